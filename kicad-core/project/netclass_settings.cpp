// The net classes of a project file: which class a net falls in, the read
// form of the classes, and their edits.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>

#include <nlohmann/json.hpp>

#include "kicad-core/board_model/pcb.h"
#include "kicad-core/project/design_rules.h"
#include "kicad-core/project/net_patterns.h"
#include "kicad-platform/files.h"

namespace kcore {
using nlohmann::json;

namespace {

constexpr std::int64_t kNoPriority = std::numeric_limits<std::int64_t>::max();

constexpr NetclassField kNetclassFields[] = {
    {"clearance", "clearance"},
    {"trackWidth", "track_width"},
    {"viaDiameter", "via_diameter"},
    {"viaDrill", "via_drill"},
    {"microviaDiameter", "microvia_diameter"},
    {"microviaDrill", "microvia_drill"},
    {"diffPairWidth", "diff_pair_width"},
    {"diffPairGap", "diff_pair_gap"},
    {"diffPairViaGap", "diff_pair_via_gap"},
    {"wireWidth", "wire_width", true},
    {"busWidth", "bus_width", true},
    {"priority", "priority", true},
};

const json& netclass_settings_of(const json& project) {
  static const json kNull;
  if (!project.is_object()) return kNull;
  const auto it = project.find("net_settings");
  return it == project.end() || !it->is_object() ? kNull : *it;
}

const json& netclass_member(const json& object, const char* key) {
  static const json kNull;
  if (!object.is_object()) return kNull;
  const auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

std::optional<std::string> netclass_name_of(const json& cls) {
  const json& name = netclass_member(cls, "name");
  if (!name.is_string()) return std::nullopt;
  return name.get<std::string>();
}

// A priority as KiCad reads it: a whole number, else none.
std::int64_t netclass_priority(const json& cls) {
  const json& p = netclass_member(cls, "priority");
  if (!p.is_number_integer()) return kNoPriority;
  return *json_as_i64(&p);
}

struct AssignmentRecord {
  std::string net;
  std::string netclass;
};

// "netclass_assignments" read as records: a string value gives one, a list
// one per string in it; keys in sorted order (the order of a parsed object).
std::vector<AssignmentRecord> netclass_assignments(const json& settings) {
  std::vector<AssignmentRecord> out;
  const json& all = netclass_member(settings, "netclass_assignments");
  if (!all.is_object()) return out;
  for (auto it = all.begin(); it != all.end(); ++it) {
    if (it->is_string()) out.push_back({it.key(), it->get<std::string>()});
    if (it->is_array())
      for (const json& name : *it)
        if (name.is_string()) out.push_back({it.key(), name.get<std::string>()});
  }
  return out;
}

struct PatternRecord {
  std::string netclass;
  std::string pattern;
};

// The entries of "netclass_patterns" whose class and pattern are both texts.
std::vector<PatternRecord> netclass_patterns(const json& settings) {
  std::vector<PatternRecord> out;
  const json& all = netclass_member(settings, "netclass_patterns");
  if (!all.is_array()) return out;
  for (const json& entry : all) {
    const json& cls = netclass_member(entry, "netclass");
    const json& pattern = netclass_member(entry, "pattern");
    if (cls.is_string() && pattern.is_string()) out.push_back({cls.get<std::string>(), pattern.get<std::string>()});
  }
  return out;
}

// The value stored for a field: whole-number fields are cut towards zero
// (values past the 64-bit range stop at its end), the rest stay fractions.
json netclass_stored_value(const NetclassField& field, double value) {
  if (!field.integer) return value;
  if (value >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(std::trunc(value));
}

// The net settings object, made when missing, with list-shaped classes and
// patterns.
json& ensure_net_settings(json& project) {
  json& settings = project["net_settings"];
  if (!settings.is_object())
    settings = {{"classes", json::array()}, {"meta", {{"version", 5}}}, {"netclass_patterns", json::array()}};
  for (const char* key : {"classes", "netclass_patterns"})
    if (!settings[key].is_array()) settings[key] = json::array();
  return settings;
}

CoreError unknown_netclass(const std::string& name, bool for_assign) {
  return core_error("unknown_netclass", "no netclass named " + name +
                                            (for_assign ? "; create it with set first (both may go in one call)" : ""));
}

}  // namespace

bool stored_json_equal(const json& a, const json& b) {
  if (a.is_number() && b.is_number()) return a.is_number_float() == b.is_number_float() && a == b;
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!stored_json_equal(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      const auto other = b.find(it.key());
      if (other == b.end() || !stored_json_equal(*it, *other)) return false;
    }
    return true;
  }
  return a == b;
}

std::span<const NetclassField> netclass_fields() { return kNetclassFields; }

json builtin_netclass() {
  return {{"bus_width", 12},
          {"clearance", 0.2},
          {"diff_pair_gap", 0.25},
          {"diff_pair_via_gap", 0.25},
          {"diff_pair_width", 0.2},
          {"line_style", 0},
          {"microvia_diameter", 0.3},
          {"microvia_drill", 0.1},
          {"name", "Default"},
          {"pcb_color", "rgba(0, 0, 0, 0.000)"},
          {"priority", 2147483647},
          {"schematic_color", "rgba(0, 0, 0, 0.000)"},
          {"track_width", 0.2},
          {"via_diameter", 0.6},
          {"via_drill", 0.3},
          {"wire_width", 6}};
}

json netclass_list(const json& project) {
  const json& classes = netclass_member(netclass_settings_of(project), "classes");
  return classes.is_array() ? classes : json::array();
}

const json* find_netclass(const json& classes, std::string_view name) {
  if (!classes.is_array()) return nullptr;
  for (const json& cls : classes)
    if (const std::optional<std::string> n = netclass_name_of(cls); n && *n == name) return &cls;
  return nullptr;
}

json netclass_summary(const json& cls) {
  json out = {{"name", netclass_member(cls, "name")}};
  for (const NetclassField& field : kNetclassFields)
    if (cls.is_object() && cls.contains(field.stored)) out[std::string(field.arg)] = cls[std::string(field.stored)];
  return out;
}

json netclasses_by_priority(const json& classes) {
  std::vector<std::pair<std::int64_t, const json*>> keyed;
  if (classes.is_array())
    for (const json& cls : classes) {
      std::int64_t key = netclass_priority(cls);
      if (key == kNoPriority) key = kNoPriority - 1;
      if (netclass_name_of(cls) == "Default") key = kNoPriority;
      keyed.emplace_back(key, &cls);
    }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json out = json::array();
  for (const auto& [key, cls] : keyed) out.push_back(*cls);
  return out;
}

// ---- which class a net falls in ----

struct NetclassResolver::State {
  json classes;
  json builtin = builtin_netclass();
  const json* fallback = nullptr;  // the Default class, or the built-in record
  // A net's assigned classes that exist, in record order, and whether its
  // first assigned class is one of them.
  struct Assigned {
    std::vector<std::size_t> existing;
    bool first_exists = false;
  };
  std::map<std::string, Assigned, std::less<>> assigned;
  struct Pattern {
    NetPattern matcher;
    std::optional<std::size_t> cls;  // the class it names, when the project has it
    std::int64_t priority = kNoPriority;
  };
  std::vector<Pattern> patterns;
  std::vector<std::size_t> by_priority;  // indices of patterns with a class, best first

  std::optional<std::size_t> class_named(std::string_view name) const {
    for (std::size_t i = 0; i < classes.size(); ++i)
      if (netclass_name_of(classes[i]) == name) return i;
    return std::nullopt;
  }

  // The class index of a net, given which patterns match it.
  template <class Matches>
  std::optional<std::size_t> resolve(std::string_view net, const Matches& matches) const {
    if (net.empty()) return class_named("Default");
    if (const auto it = assigned.find(net); it != assigned.end() && it->second.first_exists)
      return it->second.existing.front();
    for (std::size_t p : by_priority)
      if (matches(p)) return patterns[p].cls;
    return class_named("Default");
  }

  // Every existing class that claims the net, explicit and pattern alike, in
  // the order KiCad merges them: best priority first, ties in claim order.
  template <class Matches>
  std::vector<std::size_t> claimants(std::string_view net, const Matches& matches) const {
    std::vector<std::size_t> out;
    if (net.empty()) return out;
    const auto add = [&](std::size_t cls) {
      if (std::find(out.begin(), out.end(), cls) == out.end()) out.push_back(cls);
    };
    if (const auto it = assigned.find(net); it != assigned.end())
      for (std::size_t cls : it->second.existing) add(cls);
    for (std::size_t p = 0; p < patterns.size(); ++p)
      if (patterns[p].cls && matches(p)) add(*patterns[p].cls);
    std::stable_sort(out.begin(), out.end(), [&](std::size_t a, std::size_t b) {
      return netclass_priority(classes[a]) < netclass_priority(classes[b]);
    });
    return out;
  }

  // The class a net is named by, with each value KiCad enforces on it: taken
  // from the best claimant that sets it, else Default, else the built-in one.
  json effective(std::optional<std::size_t> named, const std::vector<std::size_t>& claims) const {
    json out = named ? classes[*named] : *fallback;
    if (!out.is_object()) return out;
    for (const NetclassField& field : kNetclassFields) {
      if (field.stored == "priority") continue;
      const std::string key(field.stored);
      const json* value = nullptr;
      for (std::size_t cls : claims)
        if (const json& v = netclass_member(classes[cls], key.c_str()); !v.is_null()) {
          value = &v;
          break;
        }
      if (!value)
        for (const json* source : {fallback, &builtin})
          if (const json& v = netclass_member(*source, key.c_str()); !v.is_null()) {
            value = &v;
            break;
          }
      if (value) out[key] = *value;
    }
    return out;
  }
};

NetclassResolver::NetclassResolver(const json& project) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.classes = netclass_list(project);
  const json& settings = netclass_settings_of(project);
  for (const AssignmentRecord& a : netclass_assignments(settings)) {
    const auto [it, first] = s.assigned.try_emplace(a.net);
    const std::optional<std::size_t> cls = s.class_named(a.netclass);
    if (first) it->second.first_exists = cls.has_value();
    if (cls) it->second.existing.push_back(*cls);
  }
  for (const PatternRecord& p : netclass_patterns(settings)) {
    State::Pattern compiled{NetPattern(p.pattern), s.class_named(p.netclass)};
    if (compiled.cls) compiled.priority = netclass_priority(s.classes[*compiled.cls]);
    s.patterns.push_back(std::move(compiled));
  }
  for (std::size_t i = 0; i < s.patterns.size(); ++i)
    if (s.patterns[i].cls) s.by_priority.push_back(i);
  std::stable_sort(s.by_priority.begin(), s.by_priority.end(),
                   [&](std::size_t a, std::size_t b) { return s.patterns[a].priority < s.patterns[b].priority; });
  const std::optional<std::size_t> dflt = s.class_named("Default");
  s.fallback = dflt ? &s.classes[*dflt] : &s.builtin;
}

NetclassResolver::~NetclassResolver() = default;

std::optional<std::size_t> NetclassResolver::class_index(std::string_view net) const {
  return state_->resolve(net, [&](std::size_t p) { return state_->patterns[p].matcher.matches(net); });
}

std::vector<std::size_t> NetclassResolver::claimants(std::string_view net) const {
  return state_->claimants(net, [&](std::size_t p) { return state_->patterns[p].matcher.matches(net); });
}

json NetclassResolver::class_for(std::string_view net) const {
  return state_->effective(class_index(net), claimants(net));
}

std::optional<std::size_t> NetclassResolver::class_index(std::string_view net,
                                                         const std::vector<bool>& pattern_hits) const {
  return state_->resolve(net, [&](std::size_t p) { return p < pattern_hits.size() && pattern_hits[p]; });
}

bool NetclassResolver::pattern_matches(std::size_t index, std::string_view net) const {
  return state_->patterns.at(index).matcher.matches(net);
}

json netclass_for_net(const json& project, std::string_view net) { return NetclassResolver(project).class_for(net); }

std::vector<std::string> board_net_names(const std::filesystem::path& board) {
  std::string text;
  if (kplat::read_file(board, text)) return {};
  Result<Pcb> pcb = parse_pcb(text, path_to_utf8(board));
  if (!pcb) return {};
  std::vector<std::string> names;
  names.reserve(pcb->nets.size());
  for (PcbNet& net : pcb->nets)
    if (!net.name.empty()) names.push_back(std::move(net.name));
  return names;
}

namespace {

// The values KiCad enforces on a net of `cls` when they are not all the
// class's own: a value the class leaves unset comes from the next class
// that claims the net, else from Default. Null when every value is its own.
json merged_values(const NetclassResolver& resolver, const json& cls, std::string_view net) {
  json effective = netclass_summary(resolver.class_for(net));
  effective.erase("name");
  const json own = netclass_summary(cls);
  for (const auto& [key, value] : effective.items())
    if (!own.contains(key) || own[key] != value) return effective;
  return nullptr;
}

}  // namespace

json netclass_report(const json& project, const std::vector<std::string>& board_nets) {
  const NetclassResolver resolver(project);
  const json& settings = netclass_settings_of(project);
  const std::vector<PatternRecord> patterns = netclass_patterns(settings);
  const std::vector<AssignmentRecord> assignments = netclass_assignments(settings);
  const json classes = netclass_list(project);

  // Each pattern meets each net once; each net is classed once from those answers.
  std::vector<std::vector<bool>> hits(board_nets.size(), std::vector<bool>(patterns.size()));
  std::vector<std::optional<std::string>> class_of(board_nets.size());
  const json builtin = builtin_netclass();
  for (std::size_t n = 0; n < board_nets.size(); ++n) {
    for (std::size_t p = 0; p < patterns.size(); ++p) hits[n][p] = resolver.pattern_matches(p, board_nets[n]);
    const std::optional<std::size_t> index = resolver.class_index(board_nets[n], hits[n]);
    class_of[n] = netclass_name_of(index ? classes[*index] : builtin);
  }

  json entries = json::array();
  for (const json& cls : classes) {
    const std::string name = netclass_name_of(cls).value_or("");
    json entry = netclass_summary(cls);
    json own_patterns = json::array();
    for (std::size_t p = 0; p < patterns.size(); ++p) {
      if (patterns[p].netclass != name) continue;
      json matches = json::array();
      for (std::size_t n = 0; n < board_nets.size(); ++n)
        if (hits[n][p]) matches.push_back(board_nets[n]);
      own_patterns.push_back(
          {{"pattern", patterns[p].pattern}, {"regex", is_regex_pattern(patterns[p].pattern)}, {"matches", matches}});
    }
    json explicit_nets = json::array();
    for (const AssignmentRecord& a : assignments)
      if (a.netclass == name) explicit_nets.push_back(a.net);
    json nets = json::array(), merged = json::array();
    for (std::size_t n = 0; n < board_nets.size(); ++n) {
      if (class_of[n] != name) continue;
      nets.push_back(board_nets[n]);
      if (json values = merged_values(resolver, cls, board_nets[n]); !values.is_null()) {
        json from = json::array();
        for (std::size_t c : resolver.claimants(board_nets[n])) from.push_back(netclass_member(classes[c], "name"));
        merged.push_back({{"net", board_nets[n]}, {"classes", std::move(from)}, {"values", std::move(values)}});
      }
    }
    entry["patterns"] = std::move(own_patterns);
    entry["mergedNets"] = std::move(merged);
    entry["explicitNets"] = std::move(explicit_nets);
    entry["netCount"] = nets.size();
    entry["nets"] = std::move(nets);
    entries.push_back(std::move(entry));
  }
  const json& raw = netclass_member(project, "net_settings");
  return {{"classes", std::move(entries)},
          {"classCount", classes.size()},
          {"patternCount", patterns.size()},
          {"boardNetCount", board_nets.size()},
          {"raw", project.is_object() && project.contains("net_settings") ? raw : json(nullptr)}};
}

// ---- edits ----

namespace {

void netclass_apply_set(json& project, const std::vector<NetclassUpdate>& updates, json& changes) {
  for (const NetclassUpdate& update : updates) {
    const json current = netclass_list(project);
    const json* dflt = find_netclass(current, "Default");
    json& settings = ensure_net_settings(project);
    json& classes = settings["classes"];
    json* existing = nullptr;
    for (json& cls : classes)
      if (netclass_name_of(cls) == update.name) {
        existing = &cls;
        break;
      }
    if (existing) {
      for (const auto& [index, value] : update.values) {
        const NetclassField& field = kNetclassFields[index];
        const std::string key(field.stored);
        const json next = netclass_stored_value(field, value);
        const bool present = existing->is_object() && existing->contains(key);
        if (present && stored_json_equal((*existing)[key], next)) continue;
        changes.push_back({{"class", update.name}, {"field", key}, {"from", present ? (*existing)[key] : json(nullptr)},
                           {"to", next}});
        (*existing)[key] = next;
      }
      continue;
    }
    json made = dflt && dflt->is_object() ? *dflt : builtin_netclass();
    made["name"] = update.name;
    if (update.name != "Default") made["priority"] = 0;
    for (const auto& [index, value] : update.values)
      made[std::string(kNetclassFields[index].stored)] = netclass_stored_value(kNetclassFields[index], value);
    changes.push_back({{"class", update.name}, {"created", true}, {"values", netclass_summary(made)}});
    classes.push_back(std::move(made));
  }
}

Status netclass_apply_assign(json& project, const NetclassAssign& assign, json& changes) {
  if (!find_netclass(netclass_list(project), assign.netclass)) return unknown_netclass(assign.netclass, true);
  json& patterns = ensure_net_settings(project)["netclass_patterns"];
  for (const std::string& pattern : assign.patterns) {
    const bool present = std::any_of(patterns.begin(), patterns.end(), [&](const json& e) {
      return netclass_member(e, "pattern") == json(pattern) && netclass_member(e, "netclass") == json(assign.netclass);
    });
    if (present) continue;
    patterns.push_back({{"netclass", assign.netclass}, {"pattern", pattern}});
    changes.push_back({{"assigned", pattern}, {"netclass", assign.netclass}});
  }
  return ok_status();
}

void netclass_apply_unassign(json& project, const NetclassUnassign& unassign, json& changes) {
  json& patterns = ensure_net_settings(project)["netclass_patterns"];
  const auto text = [](const json& entry, const char* key) {
    const json& v = netclass_member(entry, key);
    return v.is_string() ? v.get<std::string>() : std::string();
  };
  json kept = json::array();
  for (json& entry : patterns) {
    const std::string pattern = text(entry, "pattern"), cls = text(entry, "netclass");
    const bool named = std::find(unassign.patterns.begin(), unassign.patterns.end(), pattern) != unassign.patterns.end();
    if (named && (!unassign.netclass || *unassign.netclass == cls)) {
      changes.push_back({{"unassigned", pattern}, {"netclass", cls}});
      continue;
    }
    kept.push_back(std::move(entry));
  }
  patterns = std::move(kept);
}

Status netclass_apply_remove(json& project, const std::string& name, json& changes) {
  if (name == "Default") return core_error("invalid_remove", "the Default netclass cannot be removed");
  json& settings = ensure_net_settings(project);
  json& classes = settings["classes"];
  const std::size_t before = classes.size();
  classes.erase(std::remove_if(classes.begin(), classes.end(),
                               [&](const json& cls) { return netclass_name_of(cls) == name; }),
                classes.end());
  if (classes.size() == before) return unknown_netclass(name, false);
  changes.push_back({{"removedClass", name}});
  json& patterns = settings["netclass_patterns"];
  patterns.erase(std::remove_if(patterns.begin(), patterns.end(),
                                [&](const json& e) { return netclass_member(e, "netclass") == json(name); }),
                 patterns.end());
  return ok_status();
}

}  // namespace

Status apply_netclass_edit(json& project, const NetclassEdit& edit, json& changes) {
  if (edit.set) netclass_apply_set(project, *edit.set, changes);
  if (edit.assign)
    if (Status done = netclass_apply_assign(project, *edit.assign, changes); !done) return done;
  if (edit.unassign) netclass_apply_unassign(project, *edit.unassign, changes);
  if (edit.remove)
    if (Status done = netclass_apply_remove(project, *edit.remove, changes); !done) return done;
  return ok_status();
}

}  // namespace kcore
