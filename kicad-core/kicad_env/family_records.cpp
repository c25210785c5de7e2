#include "kicad-core/kicad_env/family_records.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "kicad-core/sexpr/footprint_field.h"
#include "kicad-core/sexpr/text_lists.h"
#include "kicad-core/sexpr/token_tree.h"
#include "kicad-platform/child_output.h"
#include "kicad-platform/files.h"

namespace kcore {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// A JSON value as an unsigned integer only when it is one (no floats, no texts).
std::optional<std::uint64_t> strict_u64(const json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(v->get<std::int64_t>());
  }
  return std::nullopt;
}

std::optional<std::string> text_of(const json& record, std::string_view key) {
  const json* v = arg_ptr(record, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

const json& as_list(const json& list) {
  static const json kEmpty = json::array();
  return list.is_array() ? list : kEmpty;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

struct PinKey {
  std::string_view prefix;
  std::string_view digits;  // leading zeros removed
  std::string_view rest;
};

PinKey pin_key(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && !is_digit(s[i])) ++i;
  std::size_t j = i;
  while (j < s.size() && is_digit(s[j])) ++j;
  std::string_view digits = s.substr(i, j - i);
  while (!digits.empty() && digits.front() == '0') digits.remove_prefix(1);
  return PinKey{s.substr(0, i), digits, s.substr(j)};
}

// Compares digit runs as unsigned numbers, of any length.
int compare_digits(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}


bool block_has_reference(std::string_view block, const std::string& ref) {
  const TokenDoc doc = parse_token_tree_in_place(block);
  return doc && footprint_field_text(doc.root(), "Reference") == std::optional<std::string_view>(ref);
}

template <class Keep>
std::vector<fs::path> scan_folder(const fs::path& dir, Keep keep) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (keep(it->path())) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

json kicad_install_json(std::string_view version, const fs::path& base_dir, const fs::path& bin_dir,
                        const fs::path& kicad_cli, std::string_view cli_version,
                        std::string_view source, bool per_user) {
  return json{{"version", std::string(version)},   {"baseDir", path_to_utf8(base_dir)},
              {"binDir", path_to_utf8(bin_dir)},   {"kicadCli", path_to_utf8(kicad_cli)},
              {"cliVersion", std::string(cli_version)}, {"source", std::string(source)},
              {"perUser", per_user}};
}

Result<PlacementRow> placement_row(const json& parts, std::string_view ref) {
  for (const json& part : as_list(parts)) {
    const auto part_ref = text_of(part, "ref");
    if (!part_ref || !ascii_iequal(*part_ref, ref)) continue;
    PlacementRow row;
    row.x = as_f64_or_zero(arg_ptr(part, "x"));
    row.y = as_f64_or_zero(arg_ptr(part, "y"));
    row.rotation = as_f64_or_zero(arg_ptr(part, "rotation"));
    row.side = text_of(part, "side").value_or("");
    return row;
  }
  return core_error("part_not_found", std::string(ref) + " is not on the board");
}

bool by_name(const json& a, const json& b) { return record_name(a) < record_name(b); }

bool by_pin_number(const json& a, const json& b) {
  const std::string sa = json_str_or_empty(arg_ptr(a, "number"));
  const std::string sb = json_str_or_empty(arg_ptr(b, "number"));
  const PinKey ka = pin_key(sa), kb = pin_key(sb);
  if (ka.prefix != kb.prefix) return ka.prefix < kb.prefix;
  if (const int c = compare_digits(ka.digits, kb.digits); c != 0) return c < 0;
  return ka.rest < kb.rest;
}

bool by_pad_count_then_name(const json& a, const json& b) {
  const auto pa = strict_u64(arg_ptr(a, "padCount"));
  const auto pb = strict_u64(arg_ptr(b, "padCount"));
  if (pa.has_value() != pb.has_value()) return pa.has_value();
  if (pa && *pa != *pb) return *pa > *pb;
  const auto na = text_of(a, "name");
  const auto nb = text_of(b, "name");
  return na < nb;  // none before any text
}

std::vector<std::string> library_qualified_footprints(const json& records) {
  std::vector<std::string> out;
  for (const json& r : as_list(records)) {
    auto fp = text_of(r, "footprint");
    if (fp && fp->find(':') != std::string::npos) out.push_back(std::move(*fp));
  }
  return out;
}

std::vector<std::string> excluded_part_refs(const json& records) {
  static const std::vector<std::string> kExcluding = {"exclude_from_bom", "exclude_from_pos_files",
                                                      "dnp", "board_only"};
  std::vector<std::string> out;
  for (const json& r : as_list(records)) {
    const json* attrs = arg_ptr(r, "attributes");
    if (!attrs || !attrs->is_array()) continue;
    const bool excluded = std::any_of(attrs->begin(), attrs->end(), [](const json& a) {
      return a.is_string() && std::find(kExcluding.begin(), kExcluding.end(),
                                        a.get_ref<const std::string&>()) != kExcluding.end();
    });
    if (excluded) out.push_back(json_str_or_empty(arg_ptr(r, "ref")));
  }
  return out;
}

std::vector<std::string> net_texts(const json& records) {
  std::vector<std::string> out;
  for (const json& r : as_list(records)) {
    if (auto net = text_of(r, "net")) out.push_back(std::move(*net));
  }
  return out;
}

std::vector<std::string> ref_texts(const json& records) {
  std::vector<std::string> out;
  for (const json& r : as_list(records)) {
    if (auto ref = text_of(r, "ref")) out.push_back(std::move(*ref));
  }
  return out;
}

std::vector<std::string> element_names(const json& elements) {
  std::vector<std::string> out;
  for (const json& e : as_list(elements)) {
    if (e.is_string()) {
      out.push_back(e.get<std::string>());
    } else if (auto name = text_of(e, "name")) {
      out.push_back(std::move(*name));
    }
  }
  return out;
}

std::vector<std::string> refs_with_units_in_board(const json& records, std::string_view board_text) {
  const std::vector<std::string_view> blocks = lists_headed(board_text, "footprint");
  std::vector<std::string> out;
  for (const json& r : as_list(records)) {
    const auto ref = text_of(r, "ref");
    if (!ref) continue;
    const auto block = std::find_if(blocks.begin(), blocks.end(), [&](std::string_view b) {
      return block_has_reference(b, *ref);
    });
    if (block != blocks.end() && block->find("(units") != std::string_view::npos) {
      out.push_back(*ref);
    }
  }
  return out;
}

const json* first_not_footprint_or_unknown(const json& records, const std::vector<std::string>& names) {
  for (const json& r : as_list(records)) {
    if (json_str_or_empty(arg_ptr(r, "kind")) != "footprint") return &r;
    const std::string name = record_name(r);
    if (std::find(names.begin(), names.end(), name) == names.end()) return &r;
  }
  return nullptr;
}

std::vector<json> records_of_first_body_style(const json& records) {
  std::vector<json> out;
  for (const json& r : as_list(records)) {
    const auto style = strict_u64(arg_ptr(r, "bodyStyle"));
    if (!style || *style < 2) out.push_back(r);
  }
  return out;
}

std::vector<json> records_not_hidden(const json& records) {
  std::vector<json> out;
  for (const json& r : as_list(records)) {
    const json* hidden = arg_ptr(r, "hidden");
    if (!(hidden && hidden->is_boolean() && hidden->get<bool>())) out.push_back(r);
  }
  return out;
}

std::vector<json> elements_not_named(const json& elements, const std::vector<std::string>& names) {
  std::vector<json> out;
  for (const json& e : as_list(elements)) {
    if (e.is_string()) {
      const std::string& text = e.get_ref<const std::string&>();
      const bool named = std::any_of(names.begin(), names.end(),
                                     [&](const std::string& n) { return ascii_iequal(n, text); });
      if (named) continue;
    }
    out.push_back(e);
  }
  return out;
}

const json* first_error_record(const json& records) {
  for (const json& r : as_list(records)) {
    if (json_str_or_empty(arg_ptr(r, "severity")) == "error") return &r;
  }
  return nullptr;
}

std::optional<std::pair<std::string, json>> first_silk_entry(const json& map) {
  if (!map.is_object()) return std::nullopt;
  for (const auto& [key, value] : map.items()) {
    if (key.find("SilkS") != std::string::npos) return std::make_pair(key, value);
  }
  return std::nullopt;
}

json package_warning_codes(const json& packages) {
  json codes = json::array();
  for (const json& p : as_list(packages)) {
    const json* warnings = arg_ptr(p, "warnings");
    if (!warnings || !warnings->is_array()) continue;
    for (const json& w : *warnings) {
      if (auto code = text_of(w, "code")) codes.push_back(std::move(*code));
    }
  }
  return codes;
}

bool any_xy_pair(const json& list) {
  const json& l = as_list(list);
  return std::any_of(l.begin(), l.end(), [](const json& e) {
    return e.is_array() && e.size() >= 2 && e[0].is_number() && e[1].is_number();
  });
}

bool any_designator_height(const json& list) {
  const json& l = as_list(list);
  return std::any_of(l.begin(), l.end(), [](const json& e) {
    const json* d = arg_ptr(e, "designator");
    const json* h = d ? arg_ptr(*d, "heightMm") : nullptr;
    return h && h->is_number();
  });
}

bool any_second_item_number(const json& list) {
  const json& l = as_list(list);
  return std::any_of(l.begin(), l.end(),
                     [](const json& e) { return e.is_array() && e.size() >= 2 && e[1].is_number(); });
}

bool any_number(const json& list) {
  const json& l = as_list(list);
  return std::any_of(l.begin(), l.end(), [](const json& e) { return e.is_number(); });
}

std::size_t count_code(const json& list, std::string_view code) {
  const json& l = as_list(list);
  return static_cast<std::size_t>(std::count_if(l.begin(), l.end(), [&](const json& e) {
    const auto c = text_of(e, "code");
    return c && *c == code;
  }));
}

std::vector<fs::path> files_with_extension(const fs::path& dir, std::string_view ext) {
  const std::string dotted = "." + std::string(ext);
  return scan_folder(dir, [&](const fs::path& p) { return p.extension() == dotted; });
}

std::vector<fs::path> files_with_lowercase_extension(const fs::path& dir, std::string_view ext) {
  return scan_folder(dir, [&](const fs::path& p) {
    std::error_code ec;
    return lowercase_extension(p) == ext && fs::is_regular_file(p, ec);
  });
}

std::vector<std::string> footprint_names_in(const fs::path& dir) {
  static constexpr std::string_view kEnding = ".kicad_mod";
  std::vector<std::string> out;
  for (const fs::path& p : scan_folder(dir, [](const fs::path& p) {
         const std::string name = p.filename().string();
         return name.size() > kEnding.size() && name.ends_with(kEnding);
       })) {
    const std::string name = p.filename().string();
    out.push_back(name.substr(0, name.size() - kEnding.size()));
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> footprint_texts_in(const fs::path& dir) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const fs::path& p : files_with_extension(dir, "kicad_mod")) {
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) continue;
    std::string s;
    if (kplat::read_file(p, s) || !kplat::is_valid_utf8(s)) continue;
    out.emplace_back(p.stem().string(), std::move(s));
  }
  return out;
}

Result<double> spice_number_field(const json& record, std::string_view field, std::string_view label,
                                  const std::function<std::optional<double>(std::string_view)>& parse) {
  const json* v = arg_ptr(record, field);
  if (v && v->is_number()) return v->get<double>();
  if (v && v->is_string() && parse) {
    if (auto n = parse(v->get_ref<const std::string&>())) return *n;
  }
  return core_error("invalid_value", std::string(label) + " needs " + std::string(field) +
                                         " (a number, or SPICE text like 100p)");
}

}  // namespace kcore
