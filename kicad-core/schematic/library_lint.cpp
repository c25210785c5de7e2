#include "kicad-core/schematic/library_lint.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <system_error>
#include <variant>

#include <nlohmann/json.hpp>

#include "kicad-core/base/structure_checks.h"
#include "kicad-core/board_model/fpedit.h"
#include "kicad-core/kicad_env/family_records.h"
#include "kicad-core/kicad_env/format_age.h"
#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/kicad_env/lib_tables.h"
#include "kicad-core/schematic/sch_reasons.h"
#include "kicad-core/schematic/symedit.h"
#include "kicad-platform/files.h"

namespace kcore {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::size_t kMagicBytes = 200;
constexpr std::size_t kHeadBytes = 500;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A letter or digit of any script, or "_": any byte of a multi-byte
// character counts, since only ASCII punctuation must be told apart.
bool word_start_byte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || c == '_';
}

std::string trimmed_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  return std::string(text.substr(i));
}

// NAME_<digits>_<digits>: a unit or body-style drawing, not a symbol.
bool sub_symbol_name(std::string_view name) {
  auto digits_before = [&](std::size_t end) {
    std::size_t i = end;
    while (i > 0 && name[i - 1] >= '0' && name[i - 1] <= '9') --i;
    return i;
  };
  const std::size_t style = digits_before(name.size());
  if (style == name.size() || style == 0 || name[style - 1] != '_') return false;
  const std::size_t unit = digits_before(style - 1);
  return unit != style - 1 && unit > 0 && name[unit - 1] == '_';
}

json file_failure(const fs::path& file, std::string error) {
  return {{"path", path_to_utf8(file)}, {"_error", std::move(error)}};
}

std::optional<std::string> read_library_text(const fs::path& file, json& failure) {
  std::string bytes;
  if (std::optional<std::string> why = kplat::read_file(file, bytes)) {
    failure = file_failure(file, "read failed: " + *why);
    return std::nullopt;
  }
  return lossy_utf8(bytes);
}

json version_json(const std::optional<std::uint64_t>& v) { return v ? json(*v) : json(nullptr); }

json optional_text(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// The file's version, generator and which KiCad wrote it.
void add_head_facts(json& result, std::string_view text, FormatFamily family) {
  const std::string head = cut_at_char_boundary(text, kHeadBytes);
  const std::optional<std::uint64_t> version = sniff_file_version(head);
  result["fileVersion"] = version_json(version);
  result["generator"] = optional_text(first_atom_value(head, "generator"));
  if (version) result["formatAge"] = format_age_label(family, *version);
}

json symbol_file_result(const fs::path& file) {
  json failure;
  const std::optional<std::string> text = read_library_text(file, failure);
  if (!text) return failure;
  if (!trimmed_start(cut_at_char_boundary(*text, kMagicBytes)).starts_with("(kicad_symbol_lib"))
    return file_failure(file, "not a kicad_symbol_lib (bad magic)");
  if (std::optional<std::string> why = check_symbol_library_text(*text))
    return file_failure(file, "structural: " + *why);

  std::set<std::string> all_names;
  for (std::size_t at = text->find("(symbol"); at != std::string::npos; at = text->find("(symbol", at + 1))
    if (std::optional<std::string> name = quoted_symbol_name(*text, at)) all_names.insert(std::move(*name));

  json symbols = json::array();
  std::map<std::string, std::size_t> seen;
  std::size_t line = 0;
  while (line < text->size()) {
    std::size_t end = text->find('\n', line);
    end = end == std::string::npos ? text->size() : end + 1;
    std::size_t at = line;
    while (at < end && is_space((*text)[at])) ++at;
    line = end;
    if (!std::string_view(*text).substr(at).starts_with("(symbol")) continue;
    const std::optional<std::string> name = quoted_symbol_name(*text, at);
    if (!name || sub_symbol_name(*name)) continue;
    // Pins are counted within the symbol's own list, so a small symbol never
    // borrows the pins of the one after it.
    std::string_view own = std::string_view(*text).substr(at);
    if (const auto span = check_sexpr_balance(own); std::holds_alternative<SexprSpan>(span))
      own = own.substr(0, std::get<SexprSpan>(span).close + 1);
    // Unit 0 is the body every unit shares, not a unit of its own.
    std::set<std::uint32_t> units;
    const std::string prefix = *name + "_";
    for (auto it = all_names.lower_bound(prefix); it != all_names.end() && it->starts_with(prefix); ++it) {
      const std::string_view rest = std::string_view(*it).substr(prefix.size());
      const std::size_t bar = rest.find('_');
      if (bar == std::string_view::npos || bar == 0 || bar + 1 == rest.size()) continue;
      const auto digits = [](std::string_view s) {
        return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
      };
      if (!digits(rest.substr(0, bar)) || !digits(rest.substr(bar + 1))) continue;
      if (const std::optional<std::uint32_t> unit = parse_u32_decimal(rest.substr(0, bar)); unit && *unit != 0)
        units.insert(*unit);
    }
    ++seen[*name];
    symbols.push_back({{"name", *name},
                       {"pinCount", count_open_tags(own, "pin", true)},
                       {"unitCount", std::max<std::size_t>(units.size(), 1)}});
  }
  // KiCad loads a library that defines a name twice and quietly keeps one.
  json warnings = json::array();
  for (const auto& [name, count] : seen)
    if (count > 1)
      warnings.push_back("symbol \"" + name + "\" is defined " + std::to_string(count) +
                         " times: KiCad keeps only one of them");
  json result = {{"path", path_to_utf8(file)},
                 {"structuralCheck", "balanced"},
                 {"symbolCount", symbols.size()},
                 {"symbols", std::move(symbols)},
                 {"_warnings", std::move(warnings)}};
  add_head_facts(result, *text, FormatFamily::SymbolLibrary);
  return result;
}

// After "(footprint" a quoted name (KiCad 6 and later; an unquoted one is
// read too), else after "(module" the word up to white space.
json footprint_name(std::string_view head) {
  auto after_word = [&](std::string_view word) -> std::optional<std::size_t> {
    const std::size_t at = head.find(word);
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t i = at + word.size();
    if (i >= head.size() || !is_space(head[i])) return std::nullopt;
    while (i < head.size() && is_space(head[i])) ++i;
    return i;
  };
  auto bare_word = [&](std::size_t i) -> json {
    std::size_t e = i;
    while (e < head.size() && !is_space(head[e]) && head[e] != ')' && head[e] != '(') ++e;
    return e == i ? json(nullptr) : json(std::string(head.substr(i, e - i)));
  };
  if (const auto i = after_word("(footprint")) {
    if (*i < head.size() && head[*i] == '"') {
      const std::size_t close = head.find('"', *i + 1);
      if (close == std::string_view::npos || close == *i + 1) return nullptr;
      return std::string(head.substr(*i + 1, close - *i - 1));
    }
    return bare_word(*i);
  }
  if (const auto i = after_word("(module")) return bare_word(*i);
  return nullptr;
}

json footprint_file_result(const fs::path& file) {
  json failure;
  const std::optional<std::string> text = read_library_text(file, failure);
  if (!text) return failure;
  const std::string magic = trimmed_start(cut_at_char_boundary(*text, kMagicBytes));
  if (!magic.starts_with("(footprint") && !magic.starts_with("(module"))
    return file_failure(file, "not a kicad_mod (bad magic)");
  if (std::optional<std::string> why = check_footprint_text(*text)) return file_failure(file, "structural: " + *why);
  std::vector<std::string> layers = list_atom_values(*text, "layer");
  std::sort(layers.begin(), layers.end());
  layers.erase(std::unique(layers.begin(), layers.end()), layers.end());
  if (layers.size() > 10) layers.resize(10);
  json result = {{"path", path_to_utf8(file)},
                 {"name", footprint_name(cut_at_char_boundary(*text, kHeadBytes))},
                 {"padCount", count_open_tags(*text, "pad", false)},
                 {"layers", layers},
                 {"_warnings", json::array()}};
  add_head_facts(result, *text, FormatFamily::Footprint);
  return result;
}

CoreError bad_library_path(std::string message, SchReason why) {
  return with_reason(core_error("bad_input", std::move(message)), why);
}

}  // namespace

// ---- scanners ----

std::optional<std::string> quoted_symbol_name(std::string_view text, std::size_t offset) {
  if (offset > text.size() || !text.substr(offset).starts_with("(symbol")) return std::nullopt;
  std::size_t i = offset + 7;
  const std::size_t spaces = i;
  while (i < text.size() && is_space(text[i])) ++i;
  if (i == spaces || i >= text.size() || text[i] != '"') return std::nullopt;
  const std::size_t close = text.find('"', i + 1);
  if (close == std::string_view::npos || close == i + 1) return std::nullopt;
  return std::string(text.substr(i + 1, close - i - 1));
}

std::size_t count_open_tags(std::string_view text, std::string_view word, bool word_start) {
  const std::string tag = "(" + std::string(word);
  std::size_t count = 0;
  for (std::size_t at = text.find(tag); at != std::string_view::npos; at = text.find(tag, at + tag.size())) {
    std::size_t i = at + tag.size();
    if (i >= text.size() || !is_space(text[i])) continue;
    if (word_start) {
      while (i < text.size() && is_space(text[i])) ++i;
      if (i >= text.size() || !word_start_byte(text[i])) continue;
    }
    ++count;
  }
  return count;
}

std::vector<std::string> list_atom_values(std::string_view text, std::string_view word) {
  const std::string tag = "(" + std::string(word);
  std::vector<std::string> out;
  for (std::size_t at = text.find(tag); at != std::string_view::npos; at = text.find(tag, at + tag.size())) {
    std::size_t i = at + tag.size();
    if (i >= text.size() || !is_space(text[i])) continue;
    while (i < text.size() && is_space(text[i])) ++i;
    if (i >= text.size()) break;
    if (text[i] == '"') {
      const std::size_t close = text.find('"', i + 1);
      if (close == std::string_view::npos || close == i + 1 || close + 1 >= text.size() || text[close + 1] != ')')
        continue;
      out.emplace_back(text.substr(i + 1, close - i - 1));
      continue;
    }
    const std::size_t close = text.find(')', i);
    if (close == std::string_view::npos || close == i) continue;
    const std::string_view value = text.substr(i, close - i);
    if (std::any_of(value.begin(), value.end(), is_space)) continue;
    out.emplace_back(value);
  }
  return out;
}

std::optional<std::string> first_atom_value(std::string_view text, std::string_view word) {
  std::vector<std::string> values = list_atom_values(text, word);
  if (values.empty()) return std::nullopt;
  return std::move(values.front());
}

std::string bracket_number_list(const std::vector<std::uint64_t>& numbers) {
  std::string out = "[";
  for (std::size_t i = 0; i < numbers.size(); ++i) out += (i ? ", " : "") + std::to_string(numbers[i]);
  return out + "]";
}

// ---- the structural stage ----

Result<json> lint_library_files(const fs::path& library, const std::optional<fs::path>& cli) {
  const std::string shown = path_to_utf8(library);
  std::error_code ec;
  const fs::file_status status = fs::status(library, ec);
  if (ec || !fs::exists(status))
    return bad_library_path("path not found: " + shown,
                            SchReason::LibraryPathMissing);
  std::string kind;
  std::vector<fs::path> symbol_files, footprint_files;
  if (fs::is_regular_file(status)) {
    const std::string ext = lowercase_extension(library);
    if (ext == "kicad_sym") {
      kind = "symbol_lib_file";
      symbol_files.push_back(library);
    } else if (ext == "kicad_mod") {
      kind = "footprint_file";
      footprint_files.push_back(library);
    } else {
      return bad_library_path("unsupported file extension: " + (ext.empty() ? "" : "." + ext),
                              SchReason::LibraryExtensionUnknown);
    }
  } else if (fs::is_directory(status)) {
    const bool pretty = lowercase_extension(library) == "pretty" || path_to_utf8(library).ends_with(".pretty");
    kind = pretty ? "footprint_lib_dir" : "mixed_dir";
    if (!pretty) symbol_files = files_with_lowercase_extension(library, "kicad_sym");
    footprint_files = files_with_lowercase_extension(library, "kicad_mod");
    if (symbol_files.empty() && footprint_files.empty())
      return bad_library_path("directory contains no .kicad_sym or .kicad_mod files: " + shown,
                              SchReason::LibraryFolderEmpty);
  } else {
    return bad_library_path("not a file or directory: " + shown, SchReason::LibraryNotFileOrFolder);
  }

  json symbols = json::array(), footprints = json::array(), verdicts = json::array();
  std::uint64_t symbol_count = 0, footprint_count = 0, sym_errors = 0, mod_errors = 0;
  std::set<std::uint64_t> versions, old_versions;
  std::set<std::pair<std::uint64_t, std::string>> ages;
  auto note_version = [&](const json& result, FormatFamily family) {
    if (!result["fileVersion"].is_number_unsigned()) return;
    const std::uint64_t v = result["fileVersion"].get<std::uint64_t>();
    if (v == 0) return;
    versions.insert(v);
    if (predates_kicad8(family, v)) old_versions.insert(v);
    ages.insert({v, format_age_label(family, v)});
  };
  for (const fs::path& file : symbol_files) {
    json result = symbol_file_result(file);
    if (result.contains("_error")) {
      ++sym_errors;
    } else {
      symbol_count += result["symbolCount"].get<std::uint64_t>();
      note_version(result, FormatFamily::SymbolLibrary);
    }
    symbols.push_back(std::move(result));
  }
  for (const fs::path& file : footprint_files) {
    json result = footprint_file_result(file);
    if (result.contains("_error")) {
      ++mod_errors;
    } else {
      ++footprint_count;
      note_version(result, FormatFamily::Footprint);
    }
    footprints.push_back(std::move(result));
  }
  // KiCad's verdict on every symbol library, the broken ones too: its own
  // reason for refusing a file is worth more than ours.
  for (const fs::path& file : symbol_files) {
    json verdict = parser_verdict_json(kicad_parser_check(cli, file));
    verdict["path"] = path_to_utf8(file);
    verdicts.push_back(std::move(verdict));
  }
  json format_ages = json::array();
  for (const auto& [version, label] : ages) format_ages.push_back({{"fileVersion", version}, {"label", label}});
  return json{{"kind", kind},
              {"source_path", shown},
              {"summary",
               {{"symbolCount", symbol_count},
                {"footprintCount", footprint_count},
                {"symFileErrorCount", sym_errors},
                {"modFileErrorCount", mod_errors},
                {"fileFormatVersions", std::vector<std::uint64_t>(versions.begin(), versions.end())},
                {"formatAges", std::move(format_ages)},
                {"olderThanKicad8", std::vector<std::uint64_t>(old_versions.begin(), old_versions.end())}}},
              {"symbols", std::move(symbols)},
              {"footprints", std::move(footprints)},
              {"kicadParser", std::move(verdicts)}};
}

bool is_kicad_refusal(const json& verdict) {
  return verdict.is_object() && verdict.value("available", false) == true && verdict.contains("ok") &&
         verdict["ok"].is_boolean() && !verdict["ok"].get<bool>() && !verdict.value("timedOut", false);
}

// ---- the content stage's records ----

namespace {

double lint_number(const json& list, std::size_t i) {
  return list.is_array() && list.size() > i && list[i].is_number() ? list[i].get<double>() : 0.0;
}

json lint_pad_entry(const json& pad) {
  const json& size = pad.contains("size") ? pad["size"] : json();
  const double w = lint_number(size, 0), h = lint_number(size, 1);
  // A pad turned by 90 degrees covers h x w on the board's axes: the land
  // checks compare boxes, so the box is the turned pad's.
  const double a = (pad.contains("rotation") && pad["rotation"].is_number() ? pad["rotation"].get<double>() : 0.0) *
                   M_PI / 180.0;
  const double c = std::fabs(std::cos(a)), s = std::fabs(std::sin(a));
  json hole = nullptr;
  if (pad.contains("drill") && pad["drill"].is_array() && !pad["drill"].empty()) {
    double widest = 0;
    for (const json& d : pad["drill"])
      if (d.is_number()) widest = std::max(widest, d.get<double>());
    hole = widest;
  }
  bool mechanical = pad.value("type", json()) == "np_thru_hole";
  if (pad.contains("layers") && pad["layers"].is_array()) {
    bool copper = false;
    for (const json& l : pad["layers"])
      if (l.is_string() && l.get<std::string>().ends_with(".Cu")) copper = true;
    mechanical = mechanical || !copper;
  }
  const json& at = pad.contains("at") ? pad["at"] : json();
  return {{"number", pad.contains("number") && pad["number"].is_string() ? pad["number"] : json("")},
          {"x", lint_number(at, 0)},
          {"y", lint_number(at, 1)},
          {"w", w * c + h * s},
          {"h", w * s + h * c},
          {"hole", hole},
          {"mechanical", mechanical},
          {"plated", !mechanical}};
}

}  // namespace

json lint_footprint_entry(const std::string& name, const json& footprint) {
  json pads = json::array();
  if (footprint.contains("pads") && footprint["pads"].is_array())
    for (const json& pad : footprint["pads"]) pads.push_back(lint_pad_entry(pad));
  json courtyard = nullptr;
  if (footprint.contains("courtyard") && footprint["courtyard"].is_object()) {
    const json& box = footprint["courtyard"];
    auto corner = [&](const char* key, std::size_t i) {
      const json* list = box.contains(key) ? &box[key] : nullptr;
      return list && list->is_array() && list->size() > i ? (*list)[i] : json(nullptr);
    };
    courtyard = {corner("min", 0), corner("min", 1), corner("max", 0), corner("max", 1)};
  }
  // "F.SilkS line" -> 2: grouped per silkscreen layer.
  std::map<std::string, json> by_layer;
  if (footprint.contains("graphics") && footprint["graphics"].is_object())
    for (const auto& [key, count] : footprint["graphics"].items()) {
      const std::size_t space = key.find(' ');
      const std::string layer = key.substr(0, space);
      if (layer.find("SilkS") == std::string::npos) continue;
      by_layer[layer][space == std::string::npos ? "" : key.substr(space + 1)] = count;
    }
  json silk = json::array();
  for (auto& [layer, graphics] : by_layer) silk.push_back({layer, std::move(graphics)});
  json bodies = json::array();
  if (footprint.contains("models") && footprint["models"].is_array())
    for (const json& m : footprint["models"])
      if (!m.value("hidden", false) && m.contains("path") && m["path"].is_string()) bodies.push_back(m["path"]);
  const json description = footprint.value("description", json());
  return {{"name", name},
          {"pads", std::move(pads)},
          {"courtyard", std::move(courtyard)},
          {"silk", std::move(silk)},
          {"bodies", std::move(bodies)},
          {"description", description.is_string() ? description : json("")}};
}

std::optional<json> lint_symbol_entry(const json& info) {
  if (info.value("power", false)) return std::nullopt;
  json pins = json::array();
  if (info.contains("pins") && info["pins"].is_array())
    for (const json& pin : info["pins"]) {
      const json style = pin.value("bodyStyle", json());
      if (style.is_number_unsigned() && style.get<std::uint64_t>() >= 2) continue;
      if (style.is_number_integer() && !style.is_number_unsigned() && style.get<std::int64_t>() >= 2) continue;
      const json number = pin.value("number", json());
      pins.push_back({{"number", number.is_string() ? number : json("")}, {"name", pin.value("name", json())}});
    }
  std::string footprint;
  std::string part_number;
  bool have_part_number = false;
  if (info.contains("fields") && info["fields"].is_object())
    for (const auto& [key, value] : info["fields"].items()) {
      if (key == "Footprint" && value.is_string()) footprint = value.get<std::string>();
      if (have_part_number || !value.is_string() || trim_ws(value.get<std::string>()).empty()) continue;
      std::string squeezed;
      for (char ch : ascii_lower(key))
        if (ch != '_' && ch != ' ' && ch != '-') squeezed += ch;
      if (squeezed == "mpn" || squeezed == "manufacturerpartnumber" || squeezed == "mfrpartnumber" ||
          squeezed == "mfrpn" || squeezed == "partnumber") {
        part_number = value.get<std::string>();
        have_part_number = true;
      }
    }
  return json{{"name", info.value("name", json(""))},
              {"pins", std::move(pins)},
              {"footprint", footprint},
              {"partNumber", part_number}};
}

namespace {

json unread_entry(std::string name, std::string error) { return {{"name", std::move(name)}, {"error", std::move(error)}}; }

std::optional<json> read_footprint_record(const fs::path& file) {
  std::string bytes;
  if (kplat::read_file(file, bytes)) return std::nullopt;
  Result<json> record = read_footprint_file(lossy_utf8(bytes));
  if (!record) return std::nullopt;
  return std::move(*record);
}

}  // namespace

LintLibraryInput lint_library_input(const json& report, const fs::path& library, const KicadPaths& paths) {
  json symbols = json::array(), unread = json::array(), findings = json::array(), footprints = json::array();
  const json data = report.value("data", report);
  const json footprint_results = data.value("footprints", json::array());
  for (const json& entry : footprint_results) {
    const std::string path = entry.value("path", "");
    if (entry.contains("_error")) {
      unread.push_back(unread_entry(path, entry["_error"].get<std::string>()));
      continue;
    }
    const std::optional<json> record = read_footprint_record(fs::path(path));
    if (!record) {
      unread.push_back(unread_entry(path, "the footprint reader could not take it"));
      continue;
    }
    const json name = record->value("name", json());
    footprints.push_back(lint_footprint_entry(name.is_string() ? name.get<std::string>() : "", *record));
  }
  for (const json& entry : data.value("symbols", json::array())) {
    const std::string path = entry.value("path", "");
    if (entry.contains("_error")) {
      unread.push_back(unread_entry(path, entry["_error"].get<std::string>()));
      continue;
    }
    std::string bytes;
    if (kplat::read_file(fs::path(path), bytes)) continue;
    // One parse per library; every symbol is read from the same tree.
    Result<SexprDoc> doc = parse_symbol_library(lossy_utf8(bytes));
    for (const json& symbol : entry.value("symbols", json::array())) {
      if (!symbol.contains("name") || !symbol["name"].is_string()) continue;
      const std::string name = symbol["name"].get<std::string>();
      Result<json> info = doc ? symbol_info(doc->root, name) : Result<json>(doc.error());
      if (!info) {
        unread.push_back(unread_entry(path + ":" + name, "the symbol reader could not take it"));
        continue;
      }
      if (std::optional<json> record = lint_symbol_entry(*info)) symbols.push_back(std::move(*record));
    }
  }
  json verdicts = data.value("kicadParser", report.value("kicadParser", json()));
  if (verdicts.is_object()) verdicts = json::array({verdicts});
  if (verdicts.is_array())
    for (const json& v : verdicts)
      if (is_kicad_refusal(v)) {
        const std::string error = v.value("error", "");
        findings.push_back({{"name", file_name_or_path(fs::path(v.value("path", "")))},
                            {"kind", "library"},
                            {"rule", "tool_refuses_file"},
                            {"severity", "error"},
                            {"detail", "kicad-cli: " + (error.empty() ? std::string("refused the file") : error)}});
      }

  LintLibraryInput out;
  auto library_json = std::make_shared<json>(
      json{{"symbols", std::move(symbols)}, {"unread", std::move(unread)}, {"findings", std::move(findings)}});
  if (footprint_results.is_array() && !footprint_results.empty()) {
    (*library_json)["footprints"] = std::move(footprints);
    out.library = std::move(library_json);
    return out;
  }
  // A symbol library alone: its linked footprints serve the pin-to-pad rules.
  std::error_code ec;
  const fs::path base = fs::is_directory(library, ec) ? library
                        : library.has_parent_path() ? library.parent_path()
                                                    : fs::path(".");
  std::set<std::string> ids;
  for (const json& s : (*library_json)["symbols"]) {
    const std::string link = s.value("footprint", "");
    if (link.find(':') != std::string::npos) ids.insert(link);
  }
  json linked = json::array();
  for (const std::string& id : ids) {
    const std::size_t colon = id.find(':');
    fs::path file = base / (id.substr(0, colon) + ".pretty") / (id.substr(colon + 1) + ".kicad_mod");
    if (!fs::is_regular_file(file, ec)) {
      Result<fs::path> found = load_library_footprint(id, base, paths);
      if (!found) continue;
      file = *found;
    }
    const std::optional<json> record = read_footprint_record(file);
    if (!record) continue;
    linked.push_back(lint_footprint_entry(id, *record));
    out.referenced.push_back(id);
  }
  (*library_json)["footprints"] = std::move(linked);
  out.library = std::move(library_json);
  return out;
}

}  // namespace kcore
