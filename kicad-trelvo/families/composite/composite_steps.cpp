// Verbs of the composite family: each runs other verbs of the catalogue as
// steps and reshapes their replies into one answer.
#include "kicad-trelvo/families/composite/handlers.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>

#include <nlohmann/json.hpp>

#include "kicad-platform/json_read.h"
#include "kicad-core/base/rounding.h"
#include "kicad-core/base/util.h"
#include "kicad-core/board_model/diff_pairs.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/kicad_env/lib_tables.h"
#include "kicad-core/placement/replication.h"
#include "kicad-platform/files.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/replies.h"
#include "kicad-trelvo/road/test_hooks.h"
#include "kicad-trelvo/road/verbs.h"

namespace trelvo {

using nlohmann::json;
namespace fs = std::filesystem;

namespace composite_verbs {

// With the server's test hooks on, ZELK_TEST_STEP_STANDINS names a JSON file
// of scripted replies by verb; each such call is logged, one JSON line, to
// ZELK_TEST_STEP_LOG. Lets composites be tested before their steps exist.
std::optional<json> stand_in_reply(const std::string& verb, const json& args) {
  if (!test_hooks_enabled()) return std::nullopt;
  const char* file = std::getenv("ZELK_TEST_STEP_STANDINS");
  if (file == nullptr || *file == '\0') return std::nullopt;
  const std::optional<std::string> text = kplat::read_file(file);
  if (!text) return std::nullopt;
  const json scripted = kplat::outside_json_or_discarded(*text);
  if (!scripted.is_object() || !scripted.contains(verb)) return std::nullopt;
  if (const char* log = std::getenv("ZELK_TEST_STEP_LOG"); log != nullptr && *log != '\0') {
    std::string lines = kplat::read_file(log).value_or("");
    lines += json{{"verb", verb}, {"args", args}}.dump() + "\n";
    (void)kplat::replace_file_atomic(log, lines);
  }
  return scripted[verb];
}

json step(const std::string& verb, const json& args) {
  if (std::optional<json> scripted = stand_in_reply(verb, args)) return *scripted;
  return run_composite_step(verb, args);
}

bool succeeded(const json& reply) { return reply.is_object() && reply.value("success", json()) == json(true); }
bool failed(const json& reply) { return reply.is_object() && reply.value("success", json()) == json(false); }

// A step that is not built yet ends the composite: half an answer would
// read as a whole one.
std::optional<json> missing_step(const std::string& composite, const std::string& verb, const json& reply) {
  if (!reply.is_object() || reply.value("errorCode", "") != "not_implemented") return std::nullopt;
  json out = error_reply("not_implemented",
                         composite + " cannot answer: its step " + verb + " is not implemented in this build",
                         "The step's own reply is under step; run the parts the step would give by other verbs.");
  out["step"] = reply;
  return out;
}

json value_or_null(const json& obj, const char* key) {
  const json* v = find_arg(obj, key);
  return v ? *v : json(nullptr);
}

std::string text_or_empty(const json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// ---- kicad_read_sheet_file ----

json read_sheet_file(const json& args) {
  const std::optional<std::string> path = first_string_arg(args, {"path", "filePath", "sheet"});
  if (!path) return error_reply("missing_arg", "path is required", "The .kicad_sch file to read.");
  const json parts = step("kicad_sch_components", {{"filePath", *path}});
  if (std::optional<json> missing = missing_step("kicad_read_sheet_file", "kicad_sch_components", parts)) return *missing;
  if (!succeeded(parts)) return parts;
  const json* pins_flag = kcore::arg_ptr(args, "pins");
  const bool with_pins = !(pins_flag && pins_flag->is_boolean() && !pins_flag->get<bool>());
  const json* params_flag = kcore::arg_ptr(args, "params");
  const bool with_params = params_flag && params_flag->is_boolean() && params_flag->get<bool>();
  json pins;
  if (with_pins) {
    pins = step("kicad_sch_pins", {{"filePath", *path}});
    if (std::optional<json> missing = missing_step("kicad_read_sheet_file", "kicad_sch_pins", pins)) return *missing;
  }
  json entries = json::array();
  const json components = value_or_null(parts, "components");
  for (const json& c : components.is_array() ? components : json::array()) {
    const std::string designator = text_or_empty(value_or_null(c, "reference"));
    const std::string lib_id = text_or_empty(value_or_null(c, "libId"));
    const std::size_t colon = lib_id.find(':');
    std::string description;
    const json fields = value_or_null(c, "fields");
    for (const json& f : fields.is_array() ? fields : json::array())
      if (value_or_null(f, "name") == json("Description")) {
        description = text_or_empty(value_or_null(f, "value"));
        break;
      }
    const json units = value_or_null(c, "units");
    for (const json& u : units.is_array() ? units : json::array()) {
      const json at = value_or_null(u, "at");
      auto coord = [&](std::size_t i) {
        return at.is_array() && at.size() > i && at[i].is_number() ? at[i].get<double>() : 0.0;
      };
      json e = {{"designator", designator},
                {"sourceLibrary", colon == std::string::npos ? std::string() : lib_id.substr(0, colon)},
                {"libReference", colon == std::string::npos ? lib_id : lib_id.substr(colon + 1)},
                {"comment", value_or_null(c, "value")},
                {"description", description},
                {"uniqueId", value_or_null(u, "uuid")},
                {"partId", value_or_null(u, "unit")},
                {"partCount", value_or_null(c, "unitCount")},
                {"xMm", coord(0)},
                {"yMm", coord(1)},
                {"xMil", kcore::round2(coord(0) / 0.0254)},
                {"yMil", kcore::round2(coord(1) / 0.0254)},
                {"orientation", value_or_null(u, "rotation")},
                {"mirror", value_or_null(u, "mirror")},
                {"footprint", value_or_null(c, "footprint")},
                {"dnp", value_or_null(u, "dnp")},
                {"inBom", value_or_null(u, "inBom")},
                {"onBoard", value_or_null(u, "onBoard")}};
      if (with_params) {
        std::map<std::string, json> params;
        for (const json& f : fields.is_array() ? fields : json::array())
          params[text_or_empty(value_or_null(f, "name"))] = value_or_null(f, "value");
        e["params"] = params;
      }
      if (with_pins) {
        const json unit = value_or_null(u, "unit").is_null() ? json(1) : value_or_null(u, "unit");
        json list = json::array();
        const json symbols = value_or_null(pins, "symbols");
        for (const json& s : symbols.is_array() ? symbols : json::array()) {
          if (value_or_null(s, "reference") != json(designator)) continue;
          const json sp = value_or_null(s, "pins");
          for (const json& p : sp.is_array() ? sp : json::array()) {
            const json pu = value_or_null(p, "unit");
            if (pu != unit && pu != json(0)) continue;
            json pin = json::object();
            for (const char* k : {"number", "name", "type", "at", "direction", "length", "hidden"})
              pin[k] = value_or_null(p, k);
            list.push_back(std::move(pin));
          }
        }
        e["pins"] = std::move(list);
      }
      entries.push_back(std::move(e));
    }
  }
  json format = nullptr;
  if (std::optional<std::string> text = kplat::read_file(*path)) {
    const std::size_t v = text->find("(version ");
    if (v != std::string::npos) {
      const std::size_t end = text->find(')', v);
      if (end != std::string::npos) format = "kicad_sch " + kcore::trim_ws(text->substr(v + 9, end - v - 9));
    }
  }
  const std::size_t n = entries.size();
  return {{"success", true},
          {"components", std::move(entries)},
          {"count", n},
          {"format", format},
          {"path", *path},
          {"frame", "kicad (sheet mm, y down)"},
          {"_hint", "One entry per placed unit. Nets: kicad_netlist; the other sheets: kicad_sch_hierarchy."}};
}

// ---- kicad_compile ----

json compile(const json& args) {
  std::string root;
  const std::optional<std::string> file = string_arg(args, "filePath");
  if (file && kcore::ascii_lower(*file).ends_with(".kicad_sch")) {
    root = *file;
  } else if (std::optional<std::string> project = string_arg(args, "projectPath")) {
    fs::path p(*project);
    p.replace_extension("kicad_sch");
    root = kcore::to_forward_slashes(p);
  } else {
    return error_reply("missing_arg", "projectPath or filePath (the root .kicad_sch) is required",
                       "Pass the project; its root sheet is the .kicad_sch beside the .kicad_pro.");
  }
  const json erc = step("kicad_run_erc", {{"filePath", root}});
  if (std::optional<json> missing = missing_step("kicad_compile", "kicad_run_erc", erc)) return *missing;
  if (!succeeded(erc)) return erc;
  std::uint64_t limit = 200;
  if (const json* l = kcore::arg_ptr(args, "limit"); l && l->is_number_unsigned()) limit = l->get<std::uint64_t>();
  const json violations = erc.value(json::json_pointer("/data/violations"), json::array());
  std::map<std::string, std::uint64_t> by_class;
  json messages = json::array();
  std::size_t total = 0;
  for (const json& v : violations.is_array() ? violations : json::array()) {
    ++total;
    const json kind = v.is_object() && v.contains("type") ? v["type"] : value_or_null(v, "kind");
    const std::string cls = kind.is_string() ? kind.get<std::string>() : "other";
    ++by_class[cls];
    if (messages.size() < limit)
      messages.push_back({{"class", cls},
                          {"severity", value_or_null(v, "severity")},
                          {"text", v.is_object() && v.contains("description") ? v["description"] : value_or_null(v, "message")},
                          {"where", v.is_object() && v.contains("items") ? v["items"] : value_or_null(v, "sheet")}});
  }
  const json netlist = step("kicad_netlist", {{"filePath", root}});
  if (std::optional<json> missing = missing_step("kicad_compile", "kicad_netlist", netlist)) return *missing;
  const json errors = erc.value(json::json_pointer("/summary/errors"), json(0));
  const json warnings = erc.value(json::json_pointer("/summary/warnings"), json(0));
  const json nets_obj = value_or_null(netlist, "nets");
  const json nets = nets_obj.is_object() ? json(nets_obj.size()) : json(nullptr);
  json parts = nullptr;
  if (const json list = value_or_null(netlist, "parts"); list.is_array()) parts = list.size();
  else if (const json count = value_or_null(netlist, "partCount"); count.is_number_unsigned()) parts = count;
  const json clean_at = erc.value(json::json_pointer("/summary/clean"), json());
  const bool truncated = messages.size() < total;
  return {{"success", true},
          {"output", "Compiled " + root + ": " + errors.dump() + " error(s), " + warnings.dump() + " warning(s), " +
                         (nets.is_null() ? std::string("?") : nets.dump()) + " net(s)"},
          {"root", root},
          {"counts", {{"errors", errors}, {"warnings", warnings}, {"total", total}}},
          {"byClass", by_class},
          {"messages", std::move(messages)},
          {"truncated", truncated},
          {"nets", nets},
          {"parts", parts},
          {"netlistError", succeeded(netlist) ? json(nullptr) : value_or_null(netlist, "error")},
          {"clean", clean_at.is_null() ? json(errors == json(0)) : clean_at},
          {"_hint", "Fix errors first (byClass names the kinds); kicad_sch_check explains connectivity problems on one "
                    "sheet with points."}};
}

// ---- kicad_list_installed_libraries ----

json list_installed_libraries(const json& args) {
  std::string kind = "both";
  if (std::optional<std::string> k = string_arg(args, "kind")) kind = *k;
  std::vector<std::string> kinds;
  if (kind == "symbol") kinds = {"symbol"};
  else if (kind == "footprint") kinds = {"footprint"};
  else if (kind == "both") kinds = {"symbol", "footprint"};
  else return error_reply("bad_args", "kind must be symbol, footprint or both, not " + kind, "Leave kind out for both.");
  const kcore::KicadDetection detected = kcore::cached_kicad_install();
  const kcore::KicadPaths paths = kcore::kicad_path_context(
      detected.installs.empty() ? std::nullopt : std::optional<kcore::KicadInstall>(detected.installs.front()));
  std::optional<fs::path> project_dir;
  if (std::optional<std::string> project = string_arg(args, "projectPath")) {
    const fs::path p(*project);
    std::error_code ec;
    project_dir = fs::is_directory(p, ec) || !p.has_parent_path() ? p : p.parent_path();
  }
  json libraries = json::array(), skipped = json::array();
  std::size_t missing = 0;
  for (const std::string& k : kinds) {
    const kcore::LibraryResolution found = kcore::resolve_library_nickname(paths, project_dir, k);
    for (const kcore::ResolvedLibrary& row : found.libraries) {
      std::error_code ec;
      const bool exists = fs::exists(row.path, ec);
      if (!exists) ++missing;
      libraries.push_back({{"kind", k},
                           {"nickname", row.nickname},
                           {"path", kcore::to_forward_slashes(row.path)},
                           {"scope", row.scope},
                           {"exists", exists}});
    }
    for (const std::string& p : found.problems) skipped.push_back(p);
  }
  const std::size_t n = libraries.size();
  return {{"success", true},
          {"libraries", std::move(libraries)},
          {"skipped", std::move(skipped)},
          {"missing", missing},
          {"output", std::to_string(n) + " librar" + (n == 1 ? "y" : "ies") + " (" + std::to_string(missing) +
                         " missing on disk)"},
          {"_hint", "A library with exists:false is in a table but not on this machine: KiCad shows its parts as "
                    "missing."}};
}

// ---- kicad_replicate_layout ----

std::vector<std::string> text_list(const json& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const json& e : v) {
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

json replicate_layout(const json& args) {
  const std::vector<std::string> source = text_list(value_or_null(args, "source"));
  std::vector<std::vector<std::string>> targets;
  if (const json t = value_or_null(args, "targets"); t.is_array())
    for (const json& e : t) targets.push_back(text_list(e));
  if (source.size() < 2 || targets.empty())
    return error_reply("missing_arg", "source (2 or more refs) and targets ([[refs], ...]) are required",
                       "Each target lists its parts in the same order as source.");
  for (const std::vector<std::string>& t : targets)
    if (t.size() != source.size()) {
      std::string shown;
      for (const std::string& r : t) shown += (shown.empty() ? "\"" : ", \"") + r + "\"";
      return error_reply("bad_args",
                         "target [" + shown + "] has " + std::to_string(t.size()) + " parts; source has " +
                             std::to_string(source.size()),
                         "Each target lists one part per source part, in the same order.");
    }
  std::size_t anchor = 0;
  if (std::optional<std::string> a = string_arg(args, "anchor")) {
    const auto it = std::find_if(source.begin(), source.end(),
                                 [&](const std::string& r) { return kcore::ascii_lower(r) == kcore::ascii_lower(*a); });
    if (it == source.end())
      return error_reply("bad_args", "anchor " + *a + " is not in source",
                         "Pass one of the source refs, or leave anchor out for the first.");
    anchor = static_cast<std::size_t>(it - source.begin());
  }
  const std::optional<std::string> file = string_arg(args, "filePath");
  if (!file) return error_reply("missing_arg", "filePath is required", "The .kicad_pcb.");
  const json state = step("kicad_placement_state", {{"filePath", *file}});
  if (std::optional<json> missing = missing_step("kicad_replicate_layout", "kicad_placement_state", state)) return *missing;
  if (failed(state)) return state;
  const json footprints = value_or_null(state, "footprints");
  std::optional<json> not_found;
  auto lookup = [&](const std::string& ref) {
    kcore::FootprintPlacement p;
    p.ref = ref;
    for (const json& f : footprints.is_array() ? footprints : json::array()) {
      const json r = value_or_null(f, "ref");
      if (!r.is_string() || kcore::ascii_lower(r.get<std::string>()) != kcore::ascii_lower(ref)) continue;
      auto num = [&](const char* k) {
        const json v = value_or_null(f, k);
        return v.is_number() ? v.get<double>() : 0.0;
      };
      p.x = num("x");
      p.y = num("y");
      p.rotation = num("rotation");
      p.side = text_or_empty(value_or_null(f, "side"));
      return p;
    }
    if (!not_found)
      not_found = error_reply("part_not_found", ref + " is not on the board", "kicad_placement_state lists the parts.");
    return p;
  };
  std::vector<kcore::FootprintPlacement> src;
  for (const std::string& r : source) src.push_back(lookup(r));
  std::vector<std::vector<kcore::FootprintPlacement>> dst;
  for (const std::vector<std::string>& t : targets) {
    dst.emplace_back();
    for (const std::string& r : t) dst.back().push_back(lookup(r));
  }
  if (not_found) return *not_found;
  kcore::Result<std::vector<kcore::ReplicaMove>> moves = kcore::plan_replica_moves(src, dst, anchor);
  if (!moves)
    return error_reply(moves.error().code, moves.error().message,
                       "Flip the target part to the source's side first (kicad_move_footprint side, or flip it in "
                       "KiCad).");
  json refs = json::array();
  for (const kcore::ReplicaMove& m : *moves)
    refs.push_back({{"ref", m.ref}, {"x", m.x}, {"y", m.y}, {"rotation", m.rotation}});
  json move_args = {{"filePath", *file}, {"refs", refs}};
  for (const char* k : {"expectedRevision", "dryRun", "allowOverlap", "allowOutside", "allowLocked", "save"})
    if (const json* v = find_arg(args, k)) move_args[k] = *v;
  if (!move_args.contains("expectedRevision"))
    if (const json rev = value_or_null(state, "revision"); !rev.is_null()) move_args["expectedRevision"] = rev;
  json reply = step("kicad_move_footprint", move_args);
  if (std::optional<json> missing = missing_step("kicad_replicate_layout", "kicad_move_footprint", reply)) return *missing;
  if (!reply.is_object()) reply = json::object();
  reply["moves"] = std::move(refs);
  reply["anchor"] = source[anchor];
  return reply;
}

// ---- kicad_diff_pairs ----

// A dry run stops before the class step: nothing can be written even by a
// step that would not honour the flag.
json diff_pairs_dry_run(const std::string& what, const json& write, const std::optional<json>& pair) {
  json reply = {{"success", true},
                {"dryRun", true},
                {"output", "Dry run, nothing written: " + what},
                {"wouldRun", {{"verb", "kicad_netclasses"}, {"args", write}}},
                {"_hint", "Call without dryRun to write the class into the project."}};
  if (pair) reply["pair"] = *pair;
  return reply;
}

json diff_pairs(const json& args) {
  const std::optional<std::string> file = string_arg(args, "filePath");
  if (!file)
    return error_reply("missing_arg", "filePath is required", "The .kicad_pcb (its project holds the net classes).");
  const json source = find_arg(args, "source") ? *find_arg(args, "source") : json("auto");
  const json listed = step("kicad_list_nets", {{"filePath", *file}, {"source", source}});
  if (std::optional<json> missing = missing_step("kicad_diff_pairs", "kicad_list_nets", listed)) return *missing;
  if (!succeeded(listed)) return listed;
  std::vector<std::string> names;
  const json nets = value_or_null(listed, "nets");
  for (const json& n : nets.is_array() ? nets : json::array()) {
    if (n.is_string()) names.push_back(n.get<std::string>());
    else if (const json name = value_or_null(n, "name"); name.is_string()) names.push_back(name.get<std::string>());
  }
  const json classes = step("kicad_netclasses", {{"filePath", *file}});
  if (std::optional<json> missing = missing_step("kicad_diff_pairs", "kicad_netclasses", classes)) return *missing;
  const json dry = kcore::safety_flag(args, "dryRun");
  if (std::optional<std::string> name = string_arg(args, "name")) {
    if (const json* r = kcore::arg_ptr(args, "remove"); r && *r == json(true)) {
      const json write = {{"filePath", *file}, {"remove", *name}, {"dryRun", dry}};
      if (dry == json(true)) return diff_pairs_dry_run("Would remove the net class " + *name, write, std::nullopt);
      json reply = step("kicad_netclasses", write);
      if (std::optional<json> missing = missing_step("kicad_diff_pairs", "kicad_netclasses", reply)) return *missing;
      return reply;
    }
    const std::optional<std::string> pos = string_arg(args, "pos"), neg = string_arg(args, "neg");
    if (!pos || !neg)
      return error_reply("missing_arg", "pos and neg are required to define a pair",
                         "Pass the positive and negative nets, e.g. USB_D+ and USB_D-.");
    for (const std::string& n : {*pos, *neg})
      if (std::find(names.begin(), names.end(), n) == names.end())
        return error_reply("no_such_net", n + " is not a net on this board", "kicad_list_nets lists them, spelled exactly.");
    const std::optional<kcore::DiffPairSuffix> p = kcore::diff_pair_suffix(*pos), q = kcore::diff_pair_suffix(*neg);
    if (!p || !q || !p->positive || q->positive || p->key != q->key)
      return error_reply("not_a_kicad_pair",
                         *pos + " and " + *neg +
                             " do not pair by name: KiCad's router pairs nets that differ only by +/-, P/N or _P/_N",
                         "Rename the nets in the schematic (USB_D+ / USB_D-), update the board from the schematic, "
                         "then define the pair.");
    json set = {{"name", *name}};
    if (const json* width = find_arg(args, "widthMm")) set["diffPairWidth"] = *width;
    if (const json* gap = find_arg(args, "gapMm")) set["diffPairGap"] = *gap;
    const json write = {{"filePath", *file},
                        {"set", set},
                        {"assign", {{"netclass", *name}, {"patterns", {*pos, *neg}}}},
                        {"dryRun", dry}};
    const json pair = {{"name", *name}, {"pos", *pos}, {"neg", *neg}};
    if (dry == json(true))
      return diff_pairs_dry_run("Would define the pair " + *name + " (" + *pos + ", " + *neg + ") as a net class", write,
                                pair);
    json reply = step("kicad_netclasses", write);
    if (std::optional<json> missing = missing_step("kicad_diff_pairs", "kicad_netclasses", reply)) return *missing;
    if (succeeded(reply)) {
      reply["pair"] = pair;
      reply["_hint"] = "The pair's class is written. Route it with kicad_route_pair; kicad_diff_pairs lists it with its "
                       "class.";
    }
    return reply;
  }
  auto class_of = [&](const std::string& net) -> json {
    const json list = value_or_null(classes, "classes");
    for (const json& c : list.is_array() ? list : json::array()) {
      const json members = value_or_null(c, "nets");
      if (members.is_array() && std::find(members.begin(), members.end(), json(net)) != members.end())
        return value_or_null(c, "name");
    }
    return nullptr;
  };
  json pairs = json::array();
  for (const kcore::DiffPair& p : kcore::group_diff_pairs(names)) {
    const json a = class_of(p.pos), b = class_of(p.neg);
    pairs.push_back({{"name", p.name},
                     {"pos", p.pos},
                     {"neg", p.neg},
                     {"netclass", !a.is_null() && a == b ? a : json(nullptr)},
                     {"netclasses", {a, b}}});
  }
  const std::size_t n = pairs.size();
  return {{"success", true},
          {"pairs", std::move(pairs)},
          {"output", std::to_string(n) + " differential pair(s)"},
          {"_hint", "These are the pairs KiCad's router recognises by name. A pair's width and gap come from its net "
                    "class (diffPairWidth, diffPairGap); define one with name, pos and neg."}};
}

}  // namespace composite_verbs

}  // namespace trelvo
