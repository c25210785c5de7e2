#include "kicad-trelvo/args.h"
#include "kicad-trelvo/verb_handler.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <limits>

#include <nlohmann/json.hpp>

#include "kicad-core/base/frame.h"
#include "kicad-core/base/lookup_trace.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/board_model/fpedit.h"
#include "kicad-core/board_model/queries.h"
#include "kicad-core/kicad_env/download.h"
#include "kicad-core/sexpr/numbers.h"
#include "kicad-trelvo/catalog.h"
#include "kicad-trelvo/replies.h"
#include "kicad-trelvo/road/arg_match.h"

namespace trelvo {

const nlohmann::json* find_arg(const nlohmann::json& args, std::string_view key) {
  kcore::note_lookup(args, key);
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

namespace args_file {

nlohmann::json* json_member(nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A whole number from 0 (a JSON integer), else none.
std::optional<std::uint64_t> whole_arg(const nlohmann::json& args, std::string_view key) {
  const nlohmann::json* v = find_arg(args, key);
  if (v && v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v && v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::string> text_arg(const nlohmann::json& args, std::string_view key) {
  const nlohmann::json* v = find_arg(args, key);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

std::optional<double> parse_double_whole(const std::string& s) {
  if (s.empty()) return std::nullopt;
  // Only decimal forms: no hex floats, no "inf"/"nan", no leading white space.
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'))
      return std::nullopt;
  }
  char* end = nullptr;
  const double d = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

}  // namespace args_file

using nlohmann::json;

std::optional<std::string> string_arg(const json& args, std::string_view key) {
  const json* v = find_arg(args, key);
  if (!v || !v->is_string()) return std::nullopt;
  const auto& s = v->get_ref<const std::string&>();
  if (kcore::trim_ws(s).empty()) return std::nullopt;
  return s;
}

std::optional<std::string> first_string_arg(const json& args, Keys keys) {
  for (std::string_view key : keys) {
    if (auto s = string_arg(args, key)) return s;
  }
  return std::nullopt;
}

std::optional<std::string> opt_string_arg(const json& args, std::string_view key) {
  const json* v = find_arg(args, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::string> nonempty_str_arg(const json& args, std::string_view key) {
  const json* v = find_arg(args, key);
  if (!v || !v->is_string()) return std::nullopt;
  std::string t = kcore::trim_ws(v->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return t;
}

bool bool_arg(const json& args, std::string_view key) {
  const json* v = find_arg(args, key);
  return v && v->is_boolean() && v->get<bool>();
}

bool bool_arg_or(const json& args, std::string_view key, bool fallback) {
  const json* v = find_arg(args, key);
  return v && v->is_boolean() ? v->get<bool>() : fallback;
}

bool flag_arg_default_true(const json& args, std::string_view key) {
  const json* v = find_arg(args, key);
  return !(v && v->is_boolean() && !v->get<bool>());
}

bool arg_present(const json& args, std::string_view key) { return present_arg(args, key) != nullptr; }

const json* present_arg(const json& args, std::string_view key) {
  const json* v = find_arg(args, key);
  return v && !v->is_null() ? v : nullptr;
}

std::uint64_t u64_arg_or(const json& args, std::string_view key, std::uint64_t fallback) {
  return args_file::whole_arg(args, key).value_or(fallback);
}

CountArg count_arg(const json& args, std::string_view key, std::uint64_t fallback, std::uint64_t least,
                   std::uint64_t most) {
  CountArg out{fallback, std::string(key), nullptr, "", false};
  const json* v = find_arg(args, key);
  if (!v || v->is_null()) return out;
  const std::string range = std::to_string(least) + " to " + std::to_string(most);
  const std::optional<std::uint64_t> whole = args_file::whole_arg(args, key);
  if (!whole) {
    out.given = v;
    out.why = "not a whole number from 0: the default " + std::to_string(fallback) + " was used (it takes " + range +
              ")";
    return out;
  }
  out.value = std::clamp(*whole, least, most);
  out.from_caller = true;
  if (out.value != *whole) {
    out.given = v;
    out.why = std::string(*whole < least ? "below " : "above ") + "the range " + range + ": " +
              std::to_string(out.value) + " was used";
  }
  return out;
}

void note_adjusted_counts(json& reply, std::initializer_list<const CountArg*> counts) {
  for (const CountArg* count : counts) {
    if (count == nullptr || count->given == nullptr) continue;
    reply["argumentsAdjusted"].push_back(
        {{"argument", count->key}, {"given", *count->given}, {"used", count->value}, {"why", count->why}});
  }
}

namespace args_file {

// The refusal of a flag given as something else than a JSON boolean.
kcore::CoreError not_a_boolean(std::string_view key, const json& value) {
  const std::string name(key);
  kcore::CoreError refused = kcore::core_error(
      "bad_args", name + " must be true or false (a JSON boolean), not " +
                      value.dump(-1, ' ', false, json::error_handler_t::replace));
  refused = kcore::with_detail(std::move(refused), "argument", name);
  refused = kcore::with_detail(std::move(refused), "_hint",
                               "Send " + name + " as true or false without quotes. Nothing was changed.");
  return kcore::with_detail(std::move(refused), "mutated", false);
}

}  // namespace args_file

kcore::Result<bool> flag_arg(const json& args, std::string_view key, bool fallback) {
  const json* v = find_arg(args, key);
  if (!v || v->is_null()) return fallback;
  if (v->is_boolean()) return v->get<bool>();
  return args_file::not_a_boolean(key, *v);
}

std::vector<std::string> string_entries(const json* v) {
  std::vector<std::string> out;
  if (!v || !v->is_array()) return out;
  for (const json& e : *v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

std::vector<std::string> string_list_arg(const json& args, std::string_view key) {
  std::vector<std::string> out;
  const json* v = find_arg(args, key);
  if (!v || !v->is_array()) return out;
  for (const json& e : *v) {
    if (e.is_string()) out.push_back(kcore::ascii_lower(e.get_ref<const std::string&>()));
  }
  return out;
}


std::optional<double> json_num_or_str(const json& args, std::string_view key) {
  const json* v = find_arg(args, key);
  if (!v) return std::nullopt;
  if (v->is_number()) return v->get<double>();
  if (v->is_string()) return args_file::parse_double_whole(v->get_ref<const std::string&>());
  return std::nullopt;
}

kcore::Result<std::optional<std::string>> expected_revision_arg(const json& args) {
  const json* v = find_arg(args, "expectedRevision");
  if (!v || v->is_null()) return std::optional<std::string>();
  if (v->is_string()) return std::optional<std::string>(v->get<std::string>());
  kcore::CoreError refused =
      kcore::core_error("bad_args", "expectedRevision must be a text: the revision a read of this board returned");
  refused = kcore::with_detail(std::move(refused), "_hint",
                               "Pass the revision text from kicad_placement_state, kicad_routing_state or an "
                               "earlier edit's reply, or leave expectedRevision out.");
  return kcore::with_detail(std::move(refused), "mutated", false);
}

namespace args_file {

bool path_by_name(std::string_view key) {
  if (key == "socketPath") return false;  // an IPC address
  for (std::string_view end : {"Path", "Dir", "Folder"})
    if (key.ends_with(end)) return true;
  return false;
}

json refusal(const std::string& argument, const std::string& message, std::string_view hint) {
  json reply = error_reply("bad_args", message, hint);
  reply["argument"] = argument;
  reply["mutated"] = false;
  return reply;
}

// Why a path text may not be used as it stands, judged on the very text the
// verb opens (trimmed_path_args has trimmed it): a NUL would cut the path
// short, a ${VAR} makes it relative to the server's working folder, and so
// does any other relative path. Blank names nothing.
std::optional<std::string> path_text_problem(const std::string& text) {
  if (kcore::trim_ws(text).empty()) return std::nullopt;
  if (text.find('\0') != std::string::npos)
    return "holds a NUL character, which would cut the path short";
  if (text.find("${") != std::string::npos || text.find("$(") != std::string::npos)
    return "holds a path variable, which the server does not expand in a path it opens";
  if (!std::filesystem::path(text).is_absolute()) return "must be an absolute path";
  return std::nullopt;
}

std::optional<json> relative_path_refusal(const std::string& argument, const json& value) {
  auto refused = [&](const std::string& text, const std::string& problem) {
    const std::string shown = json(text).dump(-1, ' ', false, json::error_handler_t::replace);
    if (problem == "must be an absolute path")
      return refusal(argument, argument + " must be an absolute path, not " + shown,
                     "Pass the full path on this machine (like /home/me/p/board.kicad_pcb); a relative path would "
                     "be taken against the server's own working folder. Nothing was read or written.");
    return refusal(argument, argument + " " + shown + " " + problem,
                   "Pass the full path on this machine exactly as it is (like /home/me/p/board.kicad_pcb), with "
                   "any ${KIPRJMOD} or other variable written out as the folder it stands for. Nothing was read or "
                   "written.");
  };
  if (value.is_string()) {
    if (auto problem = path_text_problem(value.get_ref<const std::string&>()))
      return refused(value.get<std::string>(), *problem);
  } else if (value.is_array()) {
    for (const json& entry : value)
      if (entry.is_string())
        if (auto problem = path_text_problem(entry.get_ref<const std::string&>()))
          return refused(entry.get<std::string>(), *problem);
  }
  return std::nullopt;
}

std::optional<json> non_boolean_flag(std::string_view key, const json& args) {
  const json* v = find_arg(args, key);
  if (v == nullptr || v->is_boolean()) return std::nullopt;
  return core_error_reply(not_a_boolean(key, *v), "");
}

}  // namespace args_file

std::vector<std::string_view> safety_flags_of(const VerbSpec& spec) {
  std::vector<std::string_view> out(std::begin(kcore::kSafetyFlags), std::end(kcore::kSafetyFlags));
  for (const ArgDecl& decl : row_args(spec))
    if ((decl.bits & kSafety) != 0)
      for (std::string_view name : arg_names(decl))
        if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  return out;
}

bool names_a_path(const VerbSpec& spec, std::string_view key) {
  const ArgDecl* decl = declared_arg(spec, key);
  return decl != nullptr && decl->kind == ArgKind::Path;
}

json not_a_boolean_reply(std::string_view key, const json& value) {
  return core_error_reply(args_file::not_a_boolean(key, value), "");
}

namespace args_file {

// Paths inside lists and objects are judged as the top-level ones are, by
// their names: `ops[2].libraryPath`, `model.filePath`. Lists of points and
// other values hold no text that is judged.
std::optional<json> nested_path_refusal(const std::string& where, const json& value, int depth) {
  if (depth > 6) return std::nullopt;
  if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i)
      if (auto refused = nested_path_refusal(where + "[" + std::to_string(i) + "]", value[i], depth + 1))
        return refused;
  } else if (value.is_object()) {
    for (const auto& [inner, inner_value] : value.items()) {
      const std::string name = where + "." + inner;
      if (path_by_name(inner))
        if (auto refused = relative_path_refusal(name, inner_value)) return refused;
      if (auto refused = nested_path_refusal(name, inner_value, depth + 1)) return refused;
    }
  }
  return std::nullopt;
}

}  // namespace args_file

std::vector<std::string_view> safety_flags_of(std::string_view verb) {
  const VerbSpec* spec = find_verb(verb);
  if (spec == nullptr) return {std::begin(kcore::kSafetyFlags), std::end(kcore::kSafetyFlags)};
  return safety_flags_of(*spec);
}

bool names_a_path(std::string_view verb, std::string_view key) {
  const VerbSpec* spec = find_verb(verb);
  return spec != nullptr && names_a_path(*spec, key);
}

std::optional<json> refuse_unsafe_args(const VerbSpec& spec, const json& args) {
  if (!args.is_object()) return std::nullopt;
  for (std::string_view flag : safety_flags_of(spec))
    if (auto refused = args_file::non_boolean_flag(flag, args)) return refused;
  // What the verb does not take never reaches it, so only its own arguments are judged.
  for (const auto& [key, value] : args.items()) {
    if (declared_arg(spec, key) == nullptr) continue;
    if (names_a_path(spec, key))
      if (auto refused = args_file::relative_path_refusal(key, value)) return refused;
    if (auto refused = args_file::nested_path_refusal(key, value, 0)) return refused;
  }
  return std::nullopt;
}

namespace args_file {

// Visits the path texts of `value` (a text, or a list's texts) with `on`;
// true when `on` says one needs trimming (and, on a value it may change,
// trimmed it).
template <class Json, class On>
bool walk_path_texts(Json& value, const On& on) {
  bool changed = false;
  if (value.is_array())
    for (Json& entry : value) changed = (entry.is_string() && on(entry)) || changed;
  else if (value.is_string())
    changed = on(value);
  return changed;
}

// The nested paths nested_path_refusal judges, visited the same way.
template <class Json, class On>
bool walk_nested_paths(Json& value, int depth, const On& on) {
  if (depth > 6) return false;
  bool changed = false;
  if (value.is_array()) {
    for (Json& entry : value) changed = walk_nested_paths(entry, depth + 1, on) || changed;
  } else if (value.is_object()) {
    for (auto& [inner, inner_value] : value.items()) {
      if (path_by_name(inner)) changed = walk_path_texts(inner_value, on) || changed;
      changed = walk_nested_paths(inner_value, depth + 1, on) || changed;
    }
  }
  return changed;
}

template <class Json, class On>
bool walk_args_paths(const VerbSpec& spec, Json& args, const On& on) {
  bool changed = false;
  for (auto& [key, value] : args.items()) {
    if (names_a_path(spec, key)) changed = walk_path_texts(value, on) || changed;
    changed = walk_nested_paths(value, 0, on) || changed;
  }
  return changed;
}

// A path text with white space around it, and what it is without.
std::optional<std::string> trimmed_path_text(const json& text) {
  const std::string& given = text.get_ref<const std::string&>();
  std::string trimmed = kcore::trim_ws(given);
  // A file:// URL stands for the path it names: opened as it is, it would be
  // a folder "file:" under the server's working folder.
  if (const std::optional<std::filesystem::path> local = kcore::file_url_path(trimmed))
    trimmed = local->generic_string();
  if (trimmed.empty() || trimmed == given) return std::nullopt;
  return trimmed;
}

}  // namespace args_file

std::optional<json> trimmed_path_args(const VerbSpec& spec, const json& args) {
  if (!args.is_object()) return std::nullopt;
  // Looked for first: arguments may hold tens of MB, copied only when a path needs it.
  const auto needs = [](const json& text) { return args_file::trimmed_path_text(text).has_value(); };
  if (!args_file::walk_args_paths(spec, args, needs)) return std::nullopt;
  json out = args;
  args_file::walk_args_paths(spec, out, [](json& text) {
    std::optional<std::string> trimmed = args_file::trimmed_path_text(text);
    if (trimmed) text = std::move(*trimmed);
    return trimmed.has_value();
  });
  return out;
}

json strip_common_args(const json& args) {
  json out = args;
  if (!out.is_object()) return out;
  for (const char* key : {"filePath", "source", "socketPath", "frame", "reason", "dryRun",
                          "expectedRevision", "save", "backup", "validate"}) {
    out.erase(key);
  }
  return out;
}

kcore::Result<std::optional<double>> opt_mm_arg(const nlohmann::json& args, std::string_view key) {
  const nlohmann::json* v = find_arg(args, key);
  if (v == nullptr || v->is_null()) return std::optional<double>();
  kcore::Result<double> r = kcore::mm_number(*v, key, false);
  if (!r) return r.error();
  return std::optional<double>(*r);
}

kcore::Result<double> length_value(const nlohmann::json& value, std::string_view key, bool positive) {
  if (!value.is_number())
    return kcore::with_detail(kcore::core_error("bad_args", std::string(key) + " must be a number (mm), not " +
                                                                value.dump(-1, ' ', false,
                                                                           nlohmann::json::error_handler_t::replace)),
                              "mutated", false);
  const double v = value.get<double>();
  if (!kcore::length_in_range(v, positive))
    return kcore::with_detail(kcore::length_range_error("bad_args", key, v, positive), "mutated", false);
  return v;
}

kcore::Result<double> length_arg_or(const nlohmann::json& args, std::string_view key, double fallback, bool positive) {
  const nlohmann::json* v = find_arg(args, key);
  if (v == nullptr || v->is_null()) return fallback;
  return length_value(*v, key, positive);
}

kcore::Result<double> mm_arg(const nlohmann::json& args, std::string_view key) {
  kcore::Result<std::optional<double>> r = opt_mm_arg(args, key);
  if (!r) return r.error();
  if (!r->has_value())
    return kcore::with_detail(kcore::core_error("missing_arg", std::string(key) + " is required (mm)"), "mutated",
                              false);
  return **r;
}

kcore::Result<std::pair<double, double>> point_arg(const nlohmann::json& args, std::string_view context,
                                                   std::string_view key) {
  if (auto p = kcore::point_from_json(find_arg(args, key))) return *p;
  return kcore::core_error("invalid_args", std::string(context) + ": " + std::string(key) + " [x, y] is required");
}

kcore::BoardQueryArgs standard_query_args(const nlohmann::json& args, QueryKeys keys) {
  kcore::BoardQueryArgs out;
  if (keys.net) out.net = args_file::text_arg(args, "net");
  if (keys.designator) {
    out.designator = args_file::text_arg(args, "designator");
    if (!out.designator) out.designator = args_file::text_arg(args, "ref");
  }
  if (keys.limit) out.limit = args_file::whole_arg(args, "limit");
  return out;
}

nlohmann::json standard_args_to_kicad_frame(const nlohmann::json& args) {
  nlohmann::json out = args;
  if (out.is_object()) out.erase("frame");
  kcore::negate_y_points(args_file::json_member(out, "points"));
  if (nlohmann::json* paths = args_file::json_member(out, "paths"); paths != nullptr && paths->is_array())
    for (nlohmann::json& path : *paths) kcore::negate_y_points(&path);
  kcore::negate_y_points(args_file::json_member(out, "polygon"));
  for (const char* key : {"at", "start", "end"}) kcore::negate_y_point(args_file::json_member(out, key));
  kcore::negate_y_point(&out);
  for (const char* key : {"refs", "zones", "create", "update"}) {
    nlohmann::json* list = args_file::json_member(out, key);
    if (list == nullptr || !list->is_array()) continue;
    for (nlohmann::json& element : *list) {
      kcore::negate_y_point(&element);
      kcore::negate_y_points(args_file::json_member(element, "polygon"));
      kcore::negate_y_points(args_file::json_member(element, "points"));
    }
  }
  return out;
}



std::optional<std::uint64_t> hwnd_arg(const nlohmann::json& args, Keys keys) {
  if (!args.is_object()) return std::nullopt;
  for (std::string_view key : keys) {
    const auto it = args.find(key);
    if (it == args.end()) continue;
    std::optional<std::uint64_t> value;
    if (it->is_number_unsigned()) {
      value = it->get<std::uint64_t>();
    } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
      value = static_cast<std::uint64_t>(it->get<std::int64_t>());
    } else if (it->is_string()) {
      std::string_view t = it->get_ref<const std::string&>();
      if (t.starts_with('+')) t.remove_prefix(1);
      const bool digits = !t.empty() && t.size() <= 20 &&
                          std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (digits) {
        // Within 64 bits: 20 digits may still overflow.
        std::uint64_t n = 0;
        bool fits = true;
        for (char c : t) {
          const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
          if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
            fits = false;
            break;
          }
          n = n * 10 + d;
        }
        if (fits) value = n;
      }
    }
    if (value == 0u) value.reset();
    return value;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> u64_or_numeric_string_arg(const nlohmann::json& args, const char* key) {
  const nlohmann::json* v = find_arg(args, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) return v->get<std::int64_t>() < 0 ? 0 : static_cast<std::uint64_t>(v->get<std::int64_t>());
  if (v->is_number_float()) {
    const double d = v->get<double>();
    if (std::isnan(d) || d <= 0) return 0;
    if (d >= 1.8e19) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(d);
  }
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  if (v->is_string()) {
    const std::string t = kcore::trim_ws(v->get<std::string>());
    if (t.empty() || t.size() > 20 || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    try {
      return std::stoull(t);
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::uint64_t script_timeout_arg(const nlohmann::json& args, std::uint64_t fallback) {
  std::uint64_t t = u64_arg_or(args, "timeoutSec", fallback);
  if (t == 0) t = 1;
  if (t > 290) t = 290;
  return t;
}

nlohmann::json object_or_empty(const nlohmann::json& args) {
  return args.is_object() ? args : nlohmann::json::object();
}

kcore::NetAsk net_ask(const json* value) {
  if (!value || value->is_null()) return kcore::net_named("");
  if (value->is_string()) return kcore::net_named(value->get<std::string>());
  kcore::NetAsk ask{std::monostate{}, kcore::python_repr(*value)};
  if (!value->is_number()) return ask;
  const double d = value->get<double>();
  if (!std::isfinite(d) || std::trunc(d) != d) return ask;
  // Past the 64-bit range a code is the nearest end: no net answers to it.
  if (value->is_number_integer() && !value->is_number_unsigned()) ask.key = value->get<std::int64_t>();
  else if (d >= 9223372036854775807.0) ask.key = std::numeric_limits<std::int64_t>::max();
  else if (d <= -9223372036854775808.0) ask.key = std::numeric_limits<std::int64_t>::min();
  else ask.key = static_cast<std::int64_t>(d);
  return ask;
}

}  // namespace trelvo
