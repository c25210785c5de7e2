#include "kicad-core/demo/featured_part.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "kicad-core/sexpr/list_scan.h"
#include "kicad-core/sexpr/text_lists.h"

namespace kcore::demo {
namespace {

constexpr int kMaxParentDepth = 4;

double round3(double v) { return std::round(v * 1000.0) / 1000.0; }

std::optional<double> parse_number(std::string_view token) {
  double value = 0;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
  return value;
}

// The sheet's width and height in millimetres, landscape.
std::pair<double, double> paper_size(std::string_view name) {
  struct Paper {
    std::string_view name;
    double w, h;
  };
  static constexpr Paper kPapers[] = {{"A4", 297, 210},     {"A3", 420, 297},      {"A2", 594, 420},
                                      {"A1", 841, 594},     {"A0", 1189, 841},     {"A", 279.4, 215.9},
                                      {"B", 431.8, 279.4},  {"C", 558.8, 431.8},   {"D", 863.6, 558.8},
                                      {"E", 1117.6, 863.6}};
  for (const Paper& p : kPapers)
    if (p.name == name) return {p.w, p.h};
  return {420, 297};
}

std::string quoted_after(std::string_view text, std::size_t from) {
  const std::size_t end = text.find('"', from);
  return std::string(text.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from));
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::string after_colon(std::string_view id) {
  const std::size_t colon = id.find(':');
  return std::string(colon == std::string_view::npos ? id : id.substr(colon + 1));
}

// The name inside a (property "Name" ...) list.
std::string property_name(std::string_view list) {
  const std::size_t q = list.find('"');
  return q == std::string_view::npos ? std::string() : quoted_after(list, q + 1);
}

// The symbol's block from lib_symbols with any parent it extends folded in:
// the parent's drawing and pins under the child's name, the child's fields
// over the parent's.
std::optional<std::string> flattened_symbol(std::string_view lib_symbols, const std::string& id, int depth) {
  const std::string opener = "(symbol \"" + id + "\"";
  const std::size_t at = lib_symbols.find(opener);
  if (at == std::string_view::npos) return std::nullopt;
  std::string block(sexpr_block_extent(lib_symbols, at));
  const std::size_t ext = block.find("(extends \"");
  if (ext == std::string::npos || depth >= kMaxParentDepth) return block;
  const std::string parent_name = quoted_after(block, ext + 10);
  const std::size_t colon = id.find(':');
  const std::string parent_id = colon == std::string::npos ? parent_name : id.substr(0, colon + 1) + parent_name;
  std::optional<std::string> parent = flattened_symbol(lib_symbols, parent_id, depth + 1);
  if (!parent) return block;  // nothing to fold in: left as the schematic has it
  std::string flat = replace_all(*parent, "(symbol \"" + parent_id + "\"", opener);
  flat = replace_all(flat, "(symbol \"" + after_colon(parent_id) + "_", "(symbol \"" + after_colon(id) + "_");
  for (std::string_view child_property : lists_headed(block, "property")) {
    const std::string name = property_name(child_property);
    bool replaced = false;
    for (std::string_view parent_property : lists_headed(flat, "property")) {
      if (property_name(parent_property) != name) continue;
      const std::size_t pos = flat.find(parent_property);
      flat.replace(pos, parent_property.size(), child_property);
      replaced = true;
      break;
    }
    if (!replaced) {
      const std::size_t open = flat.find("(symbol \"" + after_colon(id) + "_");
      const std::size_t insert = open == std::string::npos ? flat.rfind(')') : open;
      flat.insert(insert, std::string(child_property) + "\n\t\t");
    }
  }
  return flat;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t from = 0;
  for (std::size_t nl; (nl = text.find('\n', from)) != std::string_view::npos; from = nl + 1)
    lines.push_back(text.substr(from, nl - from));
  lines.push_back(text.substr(from));
  return lines;
}

}  // namespace

std::string_view sexpr_block_extent(std::string_view text, std::size_t start) {
  if (start >= text.size()) return {};
  if (text[start] != '(') return text.substr(start);
  const ListScan scan = scan_list_children(text, start);
  if (scan.close == ListScan::npos) return text.substr(start);
  return text.substr(start, scan.close + 1 - start);
}

std::optional<std::pair<double, double>> read_point_after(std::string_view text, std::string_view pattern) {
  const std::size_t at = text.find(pattern);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t i = at + pattern.size();
  std::optional<double> numbers[2];
  for (auto& number : numbers) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    const std::size_t from = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n' && text[i] != '\r' && text[i] != ')')
      ++i;
    number = parse_number(text.substr(from, i - from));
  }
  if (!numbers[0] || !numbers[1]) return std::nullopt;
  return std::make_pair(*numbers[0], *numbers[1]);
}

bool is_direct_child_line(std::string_view line, std::string_view head) {
  return line.size() > 2 && line[0] == '\t' && line[1] == '\t' && line.substr(2).starts_with(head);
}

std::string set_property_value(std::string_view line, std::string_view name, std::string_view value) {
  const std::string opener = "(property \"" + std::string(name) + "\" \"";
  const std::size_t at = line.find(opener);
  if (at == std::string_view::npos) return std::string(line);
  const std::size_t from = at + opener.size();
  const std::size_t to = line.find('"', from);
  if (to == std::string_view::npos) return std::string(line);
  return std::string(line.substr(0, from)) + std::string(value) + std::string(line.substr(to));
}

FeaturedIds featured_part_ids(std::string_view schematic, std::string_view board, std::string_view chip_ref) {
  FeaturedIds ids;
  const std::string reference = "(property \"Reference\" \"" + std::string(chip_ref) + "\"";
  for (std::size_t at = schematic.find("(symbol"); at != std::string_view::npos; at = schematic.find("(symbol", at + 1)) {
    const std::string_view rest = schematic.substr(at + 7);
    if (!(rest.starts_with("\n") || rest.starts_with(" (lib_id") || rest.starts_with("\r\n"))) continue;
    const std::string_view block = sexpr_block_extent(schematic, at);
    if (block.find(reference) == std::string_view::npos) continue;
    const std::size_t lib = block.find("(lib_id \"");
    if (lib != std::string_view::npos) ids.symbol = quoted_after(block, lib + 9);
    break;
  }
  for (std::size_t at = board.find("(footprint \""); at != std::string_view::npos; at = board.find("(footprint \"", at + 1)) {
    const std::string_view block = sexpr_block_extent(board, at);
    if (block.find(reference) == std::string_view::npos) continue;
    ids.footprint = quoted_after(board, at + 12);
    break;
  }
  return ids;
}

std::map<std::string, std::pair<double, double>> focus_points(std::string_view schematic, std::string_view board,
                                                              const std::optional<std::string>& symbol_id,
                                                              std::string_view chip_ref) {
  std::map<std::string, std::pair<double, double>> focus;
  if (symbol_id) {
    const std::size_t at = schematic.find("(lib_id \"" + *symbol_id + "\")");
    if (at != std::string_view::npos) {
      if (const auto point = read_point_after(schematic.substr(at), "(at ")) {
        const std::size_t paper = schematic.find("(paper \"");
        const std::string size = paper == std::string_view::npos ? "A4" : quoted_after(schematic, paper + 8);
        auto [w, h] = paper_size(size);
        if (schematic.find("(paper \"" + size + "\" portrait)") != std::string_view::npos) std::swap(w, h);
        focus["schematic"] = {round3(point->first / w), round3(point->second / h)};
      }
    }
  }
  const std::size_t ref = board.find("(property \"Reference\" \"" + std::string(chip_ref) + "\"");
  if (ref == std::string_view::npos) return focus;
  const std::size_t fp = board.substr(0, ref).rfind("(footprint ");
  if (fp == std::string_view::npos) return focus;
  const auto part = read_point_after(board.substr(fp, ref - fp), "(at ");
  if (!part) return focus;
  double min_x = HUGE_VAL, min_y = HUGE_VAL, max_x = -HUGE_VAL, max_y = -HUGE_VAL;
  bool any = false;
  for (const char* head : {"gr_line", "gr_arc", "gr_rect", "gr_circle"}) {
    for (std::string_view item : lists_headed(board, head)) {
      if (item.find("(layer \"Edge.Cuts\")") == std::string_view::npos) continue;
      for (const char* pattern : {"(start ", "(end ", "(mid "}) {
        for (std::size_t at = item.find(pattern); at != std::string_view::npos; at = item.find(pattern, at + 1)) {
          const auto p = read_point_after(item.substr(at), pattern);
          if (!p) continue;
          any = true;
          min_x = std::min(min_x, p->first);
          max_x = std::max(max_x, p->first);
          min_y = std::min(min_y, p->second);
          max_y = std::max(max_y, p->second);
        }
      }
    }
  }
  if (any && max_x > min_x && max_y > min_y)
    focus["board"] = {round3(std::clamp((part->first - min_x) / (max_x - min_x), 0.0, 1.0)),
                      round3(std::clamp((part->second - min_y) / (max_y - min_y), 0.0, 1.0))};
  return focus;
}

PartCut featured_symbol_library(std::string_view schematic, std::string_view symbol_id) {
  const std::size_t lib = schematic.find("(lib_symbols");
  if (lib == std::string_view::npos) return {std::nullopt, "no lib_symbols block in the schematic"};
  const std::string_view lib_symbols = sexpr_block_extent(schematic, lib);
  const std::string id(symbol_id);
  const std::optional<std::string> block = flattened_symbol(lib_symbols, id, 0);
  if (!block) return {std::nullopt, id + " not in lib_symbols"};
  const std::string renamed = replace_all(*block, "(symbol \"" + id + "\"", "(symbol \"" + after_colon(id) + "\"");
  return {"(kicad_symbol_lib (version 20231120) (generator \"zelk-demo\")\n" + renamed + "\n)\n", ""};
}

PartCut featured_footprint_file(std::string_view board, std::string_view footprint_id, std::string_view chip_ref) {
  const std::string opener = "(footprint \"" + std::string(footprint_id) + "\"";
  const std::string reference = "(property \"Reference\" \"" + std::string(chip_ref) + "\"";
  std::string_view block;
  for (std::size_t at = board.find(opener); at != std::string_view::npos; at = board.find(opener, at + 1)) {
    const std::string_view candidate = sexpr_block_extent(board, at);
    if (candidate.find(reference) != std::string_view::npos) {
      block = candidate;
      break;
    }
  }
  if (block.empty()) return {std::nullopt, std::string(footprint_id) + " " + std::string(chip_ref) + " not on the board"};
  const std::string name(kFeaturedFootprintName);
  const std::string renamed = replace_all(std::string(block), opener, "(footprint \"" + name + "\"");
  std::vector<std::string> kept;
  bool at_dropped = false, reference_set = false, value_set = false;
  for (std::string_view line : split_lines(renamed)) {
    if (!at_dropped && is_direct_child_line(line, "(at ")) {
      at_dropped = true;
      continue;
    }
    if (is_direct_child_line(line, "(uuid \"") || is_direct_child_line(line, "(path \"") ||
        is_direct_child_line(line, "(sheetname \"") || is_direct_child_line(line, "(sheetfile \""))
      continue;
    const std::size_t first = line.find_first_not_of(" \t");
    const std::string_view body = first == std::string_view::npos ? std::string_view() : line.substr(first);
    if (body.starts_with("(net ") || body.starts_with("(pinfunction \"") || body.starts_with("(pintype \"")) continue;
    std::string out(line);
    if (!reference_set && out.find("(property \"Reference\" \"") != std::string::npos) {
      out = set_property_value(out, "Reference", "REF**");
      reference_set = true;
    } else if (!value_set && out.find("(property \"Value\" \"") != std::string::npos) {
      out = set_property_value(out, "Value", name);
      value_set = true;
    }
    kept.push_back(std::move(out));
  }
  std::string text;
  for (std::size_t i = 0; i < kept.size(); ++i) text += (i ? "\n" : "") + kept[i];
  text = replace_all(text, "(footprint \"" + name + "\"",
                     "(footprint \"" + name + "\"\n\t(version 20240108)\n\t(generator \"zelk-demo\")");
  return {text + "\n", ""};
}

}  // namespace kcore::demo
