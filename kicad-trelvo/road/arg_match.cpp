#include "kicad-trelvo/road/arg_match.h"

#include <algorithm>
#include <cctype>
#include <map>

#include <nlohmann/json.hpp>

#include "kicad-core/base/util.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/catalog.h"
#include "kicad-trelvo/replies.h"
#include "kicad-trelvo/road/test_hooks.h"

namespace trelvo {
namespace arg_match_file {

using nlohmann::json;

// What any call may carry for the road and the host application.
constexpr std::string_view kCallArgs[] = {"caller", "reason", "aiThread", "timeout", "responseMode",
                                          "streamTimeoutSeconds"};
// The road's own test keys, read only with the test hooks on.
constexpr std::string_view kTestArgs[] = {"_testHold", "_traceArgs"};

// The longest value an ignored argument is echoed with.
constexpr std::size_t kEchoLimit = 200;

json echoed(const json& value) {
  // The value as sent, unless it is large: a reply never echoes a whole payload back.
  // A long text is long written too, and is never written out to be measured.
  const bool long_text = value.is_string() && value.get_ref<const std::string&>().size() > kEchoLimit;
  const std::size_t size = value.is_primitive() && !long_text ? value.dump().size() : kEchoLimit + 1;
  return size <= kEchoLimit || value.is_boolean() ? value : json(std::string(value.type_name()));
}

// Calls `on` with each name of the argument, its own first, until it answers true.
template <class On>
bool any_name(const ArgDecl& decl, const On& on) {
  if (on(decl.name)) return true;
  std::string_view rest = decl.aliases;
  while (!rest.empty()) {
    const std::size_t space = rest.find(' ');
    if (space != 0 && on(rest.substr(0, space))) return true;
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  return false;
}

bool names_of(const ArgDecl& decl, std::string_view key) {
  return any_name(decl, [&](std::string_view name) { return name == key; });
}

const ArgDecl* find_decl(std::span<const ArgDecl> decls, std::string_view key) {
  for (const ArgDecl& decl : decls)
    if (names_of(decl, key)) return &decl;
  return nullptr;
}

// A declared flag one of whose names folds as `folded` does.
const ArgDecl* folded_flag(std::span<const ArgDecl> decls, const std::string& folded) {
  for (const ArgDecl& decl : decls) {
    if (decl.kind != ArgKind::Flag) continue;
    if (any_name(decl, [&](std::string_view name) { return folded_key(name) == folded; })) return &decl;
  }
  return nullptr;
}

bool blank_text(const json& value) {
  return value.is_string() && kcore::trim_ws(value.get_ref<const std::string&>()).empty();
}

// The name of a text or path argument the verb uses among those sent, by
// the declaration's rule (the first holding a JSON string, else the first
// holding a text that is not blank); none when none qualifies.
std::optional<std::string_view> used_name(const ArgDecl& decl, const json& sent) {
  for (std::string_view name : arg_names(decl)) {
    const auto it = sent.find(name);
    if (it == sent.end() || !it->is_string()) continue;
    if ((decl.bits & kFirstText) != 0 || !blank_text(*it)) return name;
  }
  return std::nullopt;
}

// Whether `value` under another name of the argument names a second thing
// the verb leaves unused: with kFirstText any value (only the first text is
// read), else a text that is not blank.
bool names_another(const ArgDecl& decl, const json& value, const json& used) {
  if (value == used) return false;
  if ((decl.bits & kFirstText) != 0) return true;
  return value.is_string() && !blank_text(value);
}

json untaken_flag_refusal(const VerbSpec& spec, const std::string& key, const json& ignored) {
  json reply = error_reply(
      "bad_args", std::string(spec.name) + " does not take " + key + ": it would be ignored and the call would go ahead",
      "Nothing was read or written. kicad_describe lists the arguments " + std::string(spec.name) +
          " takes (its input); drop " + key + " to run it for real.");
  reply["argument"] = key;
  reply["ignoredArgs"] = ignored;
  reply["mutated"] = false;
  return reply;
}

json two_spellings_refusal(const std::string& first, const std::string& second) {
  json reply = error_reply("bad_args", first + " and " + second + " are one flag given twice with different values",
                           "Nothing was read or written. Send the flag once, as " + first + ".");
  reply["argument"] = second;
  reply["mutated"] = false;
  return reply;
}

}  // namespace arg_match_file

using nlohmann::json;

std::string folded_key(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '_' || c == '-' || std::isspace(u)) continue;
    out.push_back(static_cast<char>(std::tolower(u)));
  }
  return out;
}

bool spells_stay_safe_flag(std::string_view key) {
  const std::string folded = folded_key(key);
  return std::any_of(std::begin(kStaySafeFlags), std::end(kStaySafeFlags),
                     [&](std::string_view flag) { return folded_key(flag) == folded; });
}

std::span<const ArgDecl> row_args(const VerbSpec& spec) { return spec.args; }

const ArgDecl* declared_arg(const VerbSpec& spec, std::string_view key) {
  return arg_match_file::find_decl(row_args(spec), key);
}

bool takes_arg(const VerbSpec& spec, std::string_view key) {
  return road_owned_arg(key) || declared_arg(spec, key) != nullptr;
}

std::vector<std::string_view> arg_names(const ArgDecl& decl) {
  std::vector<std::string_view> out;
  arg_match_file::any_name(decl, [&](std::string_view name) {
    out.push_back(name);
    return false;
  });
  return out;
}

bool road_owned_arg(std::string_view key) {
  using namespace arg_match_file;
  if (std::find(std::begin(kCallArgs), std::end(kCallArgs), key) != std::end(kCallArgs)) return true;
  return test_hooks_enabled() && std::find(std::begin(kTestArgs), std::end(kTestArgs), key) != std::end(kTestArgs);
}

std::optional<json> sort_call_args(const VerbSpec& spec, const json& sent, std::optional<json>& handed,
                                   json& ignored) {
  using namespace arg_match_file;
  ignored = json::object();
  if (!sent.is_object()) return std::nullopt;
  const std::span<const ArgDecl> decls = row_args(spec);
  std::vector<std::string> dropped;
  std::map<std::string, std::string> renamed;  // the flag's own name -> the spelling sent
  std::optional<std::string> untaken_flag;
  for (const auto& [key, value] : sent.items()) {
    if (road_owned_arg(key)) continue;
    const bool stay_safe = spells_stay_safe_flag(key);
    if (const ArgDecl* decl = find_decl(decls, key)) {
      // A stay-safe name the verb takes as something else (a rules text
      // under validate) is no flag there: true would run the edit.
      if (stay_safe && decl->kind != ArgKind::Flag && decl->kind != ArgKind::Any && value == true) {
        untaken_flag = untaken_flag.value_or(key);
        ignored[key] = echoed(value);
        dropped.push_back(key);
      }
      continue;
    }
    if (stay_safe) {
      if (const ArgDecl* flag = folded_flag(decls, folded_key(key))) {
        // The verb's own spelling, when the call sent it, is the one used.
        const std::vector<std::string_view> names = arg_names(*flag);
        const bool own_sent =
            std::any_of(names.begin(), names.end(), [&](std::string_view n) { return sent.contains(n); });
        const auto earlier = renamed.find(std::string(flag->name));
        if (!own_sent && earlier == renamed.end()) {
          if (!value.is_boolean()) return not_a_boolean_reply(key, value);
          renamed.emplace(std::string(flag->name), key);
          continue;
        }
        if (!own_sent && sent[earlier->second] != value) return two_spellings_refusal(earlier->second, key);
        ignored[key] = echoed(value);
        dropped.push_back(key);
        continue;
      }
      if (value != false) untaken_flag = untaken_flag.value_or(key);
    } else if (has_trait(spec, kJudgesItsArgs)) {
      ignored[key] = echoed(value);  // listed, and handed on to the verb, which refuses it
      continue;
    }
    ignored[key] = echoed(value);
    dropped.push_back(key);
  }
  // Two names of one argument naming two things: the verb uses one, the
  // other goes in the reply and never reaches the handler.
  for (const ArgDecl& decl : decls) {
    if (decl.aliases.empty() || (decl.kind != ArgKind::Text && decl.kind != ArgKind::Path)) continue;
    const std::optional<std::string_view> used = used_name(decl, sent);
    if (!used) continue;
    const json& value = sent[std::string(*used)];
    for (std::string_view name : arg_names(decl)) {
      if (name == *used) continue;
      const auto it = sent.find(name);
      if (it == sent.end() || !names_another(decl, *it, value)) continue;
      ignored[std::string(name)] = echoed(*it);
      dropped.emplace_back(name);
    }
  }
  // Refused with every key the call would have lost listed.
  if (untaken_flag) return untaken_flag_refusal(spec, *untaken_flag, ignored);
  if (dropped.empty() && renamed.empty()) return std::nullopt;
  // Built from the kept keys alone: a dropped value may be tens of MB.
  json out = json::object();
  for (const auto& [key, value] : sent.items()) {
    if (std::find(dropped.begin(), dropped.end(), key) != dropped.end()) continue;
    const auto spelled = std::find_if(renamed.begin(), renamed.end(), [&](const auto& r) { return r.second == key; });
    out[spelled != renamed.end() ? spelled->first : key] = value;
  }
  handed = std::move(out);
  return std::nullopt;
}

}  // namespace trelvo
