#include "kicad-trelvo/road/arg_table.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-trelvo/catalog.h"
#include "kicad-trelvo/replies.h"

namespace trelvo {
namespace arg_table_file {

using nlohmann::json;

// What "...edit args" in a sketch stands for: the arguments the board edit
// runners read.
constexpr std::string_view kEditArgs[] = {"filePath", "boardPath", "expectedRevision", "dryRun",   "validate",
                                          "source",   "save",      "socketPath",       "ipcTimeoutMs", "backup",
                                          "frame"};
// Names the shared argument readers take for one another (first_string_arg
// over a list): a verb that takes one takes the others of its group.
constexpr std::string_view kPathNames[] = {"filePath", "boardPath", "pcbPath", "schPath", "schematic", "schematicPath"};
constexpr std::string_view kRefNames[] = {"reference", "ref"};
constexpr std::string_view kSymbolNames[] = {"symbolName", "symbol"};
constexpr std::string_view kFootprintNames[] = {"footprintName", "footprint"};
constexpr std::string_view kLibraryNames[] = {"libraryPath", "library", "libraryName"};
constexpr std::string_view kLibIdNames[] = {"libId", "lib_id"};
constexpr std::span<const std::string_view> kNameGroups[] = {kPathNames,      kRefNames,     kSymbolNames,
                                                             kFootprintNames, kLibraryNames, kLibIdNames};
// A list the sheet readers take (string_or_list_arg) may come as one value
// under its singular name; one way only, since a verb's own "kind" or
// "field" says nothing of a list.
struct ListNames {
  std::string_view list;
  std::span<const std::string_view> one;
};
constexpr std::string_view kOnePin[] = {"pin"};
constexpr std::string_view kOneUuid[] = {"uuid"};
constexpr std::string_view kOneReference[] = {"reference", "ref"};
constexpr std::string_view kOneLibId[] = {"libId", "lib_ids"};
constexpr std::string_view kOneKind[] = {"kind"};
constexpr std::string_view kOneField[] = {"field"};
constexpr ListNames kListNames[] = {{"pins", kOnePin},     {"uuids", kOneUuid}, {"references", kOneReference},
                                    {"libIds", kOneLibId}, {"kinds", kOneKind}, {"fields", kOneField}};
// Names a handler reads when the sketch's own is absent (first_string_arg
// over {"outputPath", "output"} and the like): one way only, since a verb's
// own "name" or "path" stands for no output or script.
struct FallbackNames {
  std::string_view key;
  std::span<const std::string_view> also;
};
constexpr std::string_view kAlsoOutput[] = {"output"};
constexpr std::string_view kAlsoName[] = {"name"};
constexpr std::string_view kAlsoPath[] = {"path"};
constexpr std::string_view kAlsoModel[] = {"model", "path"};
constexpr std::string_view kAlsoLibraryFile[] = {"filePath", "path"};
constexpr std::string_view kAlsoPathFile[] = {"filePath", "libraryPath"};
constexpr std::string_view kAlsoFootprint[] = {"footprint"};
constexpr std::string_view kAlsoRef[] = {"ref"};
constexpr std::string_view kAlsoUuid[] = {"uuid"};
constexpr std::string_view kAlsoItemIds[] = {"itemIds"};
constexpr std::string_view kAlsoOnePour[] = {"id", "name"};
constexpr FallbackNames kFallbackNames[] = {
    {"outputPath", kAlsoOutput}, {"newName", kAlsoName},          {"symbolName", kAlsoName},
    {"script", kAlsoPath},       {"step", kAlsoModel},            {"libraryPath", kAlsoLibraryFile},
    {"path", kAlsoPathFile},     {"libraryId", kAlsoFootprint},   {"designator", kAlsoRef},
    {"refs", kAlsoRef},          {"sheet", kAlsoUuid},            {"uuids", kAlsoItemIds},
    {"pours", kAlsoOnePour}};
// What any call may carry for the road and the host application.
constexpr std::string_view kCallArgs[] = {"caller", "reason", "aiThread", "timeout", "responseMode",
                                          "streamTimeoutSeconds"};

// The longest value an ignored argument is echoed with.
constexpr std::size_t kEchoLimit = 200;

bool name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Names written `name:value` or `"name":` in prose (hints, pitfalls,
// examples): the texts that tell an agent to send them.
void prose_keys(std::string_view text, std::vector<std::string>& out) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!name_start(text[i]) || (i > 0 && (name_char(text[i - 1]) || text[i - 1] == '.'))) continue;
    std::size_t end = i;
    while (end < text.size() && name_char(text[end])) ++end;
    const std::size_t name_end = end;
    if (end < text.size() && text[end] == '"') ++end;  // "name":
    if (end < text.size() && text[end] == '?') ++end;  // name?:
    if (end < text.size() && text[end] == ':' && (end + 1 >= text.size() || text[end + 1] != ':')) {
      const bool quoted = i > 0 && text[i - 1] == '"';
      const std::size_t after = end + 1 < text.size() && text[end + 1] == ' ' ? end + 2 : end + 1;
      const char v = after < text.size() ? text[after] : '\0';
      // A value must follow, so "Note: ..." in prose is no argument.
      const bool value = quoted || v == '"' || v == '[' || v == '{' || v == '-' ||
                         std::isdigit(static_cast<unsigned char>(v)) || text.substr(after).starts_with("true") ||
                         text.substr(after).starts_with("false") || text.substr(after).starts_with("null");
      if (value && std::islower(static_cast<unsigned char>(text[i]))) out.emplace_back(text.substr(i, name_end - i));
    }
    i = name_end;
  }
}

std::vector<std::string> keys_of(const VerbSpec& spec) {
  std::vector<std::string> keys = sketch_keys(spec.input);
  if (std::find(keys.begin(), keys.end(), "edit") != keys.end() || has_trait(spec, kTakesEditArgs))
    for (std::string_view k : kEditArgs) keys.emplace_back(k);
  for (std::string_view k : kCallArgs) keys.emplace_back(k);
  prose_keys(spec.summary, keys);
  prose_keys(spec.hint, keys);
  prose_keys(spec.example, keys);
  for (std::string_view pitfall : pitfalls_of(spec)) prose_keys(pitfall, keys);
  for (const ArgRename& r : spec.renames) {
    keys.emplace_back(r.from);
    keys.emplace_back(r.to);
  }
  for (const ArgNote& note : spec.argNotes) keys.emplace_back(note.key);
  if (has_trait(spec, kTakesFrame) || has_trait(spec, kStandardShaped)) keys.emplace_back("frame");
  // The board readers take a board as filePath, else boardPath; the live
  // road takes the editor's socket and call timeout on every verb it serves.
  const auto named = [&](std::string_view k) { return std::find(keys.begin(), keys.end(), k) != keys.end(); };
  if (named("filePath") && (spec.input.find("kicad_pcb") != std::string_view::npos ||
                            spec.summary.find("board") != std::string_view::npos))
    keys.emplace_back("boardPath");
  if (spec.mechanism == Mechanism::Ipc || named("socketPath")) {
    keys.emplace_back("socketPath");
    keys.emplace_back("ipcTimeoutMs");
  }
  if (has_trait(spec, kPollsJob)) keys.emplace_back("job");
  for (const ListNames& names : kListNames)
    if (named(names.list))
      for (std::string_view k : names.one) keys.emplace_back(k);
  for (std::span<const std::string_view> group : kNameGroups)
    if (std::any_of(group.begin(), group.end(), named))
      for (std::string_view k : group) keys.emplace_back(k);
  // A library verb's name is its symbol's: the readers take symbolName first.
  if (named("libraryPath") && named("name")) keys.emplace_back("symbolName");
  // After the groups: a fallback takes no group of its own.
  // Read against the keys so far, so fallbacks do not chain (script's path
  // is no filePath).
  const std::vector<std::string> before_fallbacks = keys;
  for (const FallbackNames& names : kFallbackNames)
    if (std::find(before_fallbacks.begin(), before_fallbacks.end(), names.key) != before_fallbacks.end())
      for (std::string_view k : names.also) keys.emplace_back(k);
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

const std::vector<std::string>& table_of(const VerbSpec& spec) {
  // Rows never change once built, so each table is made once, on first use.
  static std::mutex lock;
  static auto* tables = new std::map<const VerbSpec*, std::vector<std::string>>();
  std::lock_guard guard(lock);
  auto it = tables->find(&spec);
  if (it == tables->end()) it = tables->emplace(&spec, keys_of(spec)).first;
  return it->second;
}

bool stays_safe(std::string_view key) {
  return std::find(std::begin(kStaySafeFlags), std::end(kStaySafeFlags), key) != std::end(kStaySafeFlags);
}

}  // namespace arg_table_file

using nlohmann::json;

std::vector<std::string> sketch_keys(std::string_view s) {
  // Top-level keys are the names at depth 1 that open an entry: after "{"
  // or ",", or after "|" beside a key ("apply" | "execute"). After "|" in a
  // value ("symbol"|"footprint") a name is a key only when ":" follows it.
  // Nested lists and comments in parentheses are passed over.
  std::vector<std::string> out;
  int depth = 0;
  bool expect = true, in_value = false, key_if_colon = false;
  // "?" marks an optional key, so `| "projectPath"?,` names one too, and
  // "+" joins keys (`| libraryPath + name`).
  auto colon_follows = [&](std::size_t at) {
    bool optional = false;
    while (at < s.size() && (s[at] == '?' || s[at] == ' ')) optional |= s[at++] == '?';
    return optional || (at < s.size() && (s[at] == ':' || s[at] == '+'));
  };
  auto offer = [&](std::string_view token, std::size_t after) {
    const bool name = !token.empty() && arg_table_file::name_start(token[0]) &&
                      std::all_of(token.begin(), token.end(), arg_table_file::name_char);
    if (name && (expect || (key_if_colon && colon_follows(after)))) {
      out.emplace_back(token);
      in_value = false;
    }
    expect = key_if_colon = false;
  };
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '{' || c == '[' || c == '(') {
      if (++depth == 1) expect = true;
      ++i;
      continue;
    }
    if (c == '}' || c == ']' || c == ')') {
      --depth;
      ++i;
      continue;
    }
    if (c == '"') {
      std::size_t j = i + 1;
      while (j < s.size() && s[j] != '"') j += s[j] == '\\' ? 2 : 1;
      const std::size_t close = std::min(j, s.size());
      if (depth == 1) offer(s.substr(i + 1, close - i - 1), close + 1);
      i = j + 1;
      continue;
    }
    if (depth != 1) {
      ++i;
      continue;
    }
    if (c == ',' || c == '+') {  // "libraryPath": ... + "name": both are keys
      expect = true;
      in_value = false;
    } else if (c == '|') {
      expect = !in_value;
      key_if_colon = in_value;
    } else if (c == ':') {
      in_value = true;
      expect = key_if_colon = false;
    } else if (arg_table_file::name_start(c)) {
      std::size_t j = i;
      while (j < s.size() && (arg_table_file::name_char(s[j]) || s[j] == '.')) ++j;
      const std::string_view token = s.substr(i, j - i);
      if (token == "with" && !in_value) expect = true;  // "netP with netN?": both are keys
      else if (token.find('.') == std::string_view::npos) offer(token, j);
      else expect = key_if_colon = false;
      i = j;
      continue;
    }
    ++i;
  }
  return out;
}

std::span<const std::string> taken_args(const VerbSpec& spec) { return arg_table_file::table_of(spec); }

bool takes_arg(const VerbSpec& spec, std::string_view key) {
  const std::vector<std::string>& keys = arg_table_file::table_of(spec);
  return std::binary_search(keys.begin(), keys.end(), key, std::less<>());
}

json ignored_args(const VerbSpec& spec, const json& args) {
  json out = json::object();
  if (!args.is_object()) return out;
  for (const auto& [key, value] : args.items()) {
    if (key.starts_with('_') || takes_arg(spec, key)) continue;
    // The value as sent, unless it is large: a reply never echoes a whole payload back.
    // A long text is long written too, and is never written out to be measured.
    const bool long_text = value.is_string() && value.get_ref<const std::string&>().size() > arg_table_file::kEchoLimit;
    const std::size_t size =
        value.is_primitive() && !long_text ? value.dump().size() : arg_table_file::kEchoLimit + 1;
    out[key] = size <= arg_table_file::kEchoLimit || value.is_boolean() ? value : json(std::string(value.type_name()));
  }
  return out;
}

std::optional<json> refuse_untaken_safety_flag(const VerbSpec& spec, const json& ignored) {
  for (const auto& [key, value] : ignored.items()) {
    if (!arg_table_file::stays_safe(key) || value == false) continue;
    json reply = error_reply(
        "bad_args",
        std::string(spec.name) + " does not take " + key + ": it would be ignored and the call would go ahead",
        "Nothing was read or written. kicad_describe lists the arguments " + std::string(spec.name) +
            " takes (its input); drop " + key + " to run it for real.");
    reply["argument"] = key;
    reply["ignoredArgs"] = ignored;
    reply["mutated"] = false;
    return reply;
  }
  return std::nullopt;
}

}  // namespace trelvo
