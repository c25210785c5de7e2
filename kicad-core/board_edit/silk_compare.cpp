#include "kicad-core/board_edit/silk_compare.h"

#include <nlohmann/json.hpp>

#include "kicad-core/sexpr/lossless_tree.h"

namespace kcore {
namespace silk_compare_file {

using nlohmann::json;

constexpr std::size_t kMostDifferenceLines = 12;
constexpr std::size_t kShortValueBytes = 160;

// pts with four points or more whose first and last xy are written alike.
bool is_closed_pts(const SexprNode& node) {
  if (!node.is_list() || !sexpr_head_is(node, "pts")) return false;
  const std::vector<SexprNode>& c = sexpr_children(node);
  if (c.size() < 5 || !sexpr_head_is(c[1], "xy") || !sexpr_head_is(c.back(), "xy")) return false;
  const auto a0 = sexpr_arg(c[1], 0), a1 = sexpr_arg(c[1], 1);
  return a0 && a1 && a0 == sexpr_arg(c.back(), 0) && a1 == sexpr_arg(c.back(), 1);
}

std::size_t count_closed_pts(const SexprNode& node) {
  if (!node.is_list()) return 0;
  std::size_t n = is_closed_pts(node) ? 1 : 0;
  for (const SexprNode& c : sexpr_children(node)) n += count_closed_pts(c);
  return n;
}

json plain_tree(const SexprNode& node, const std::set<std::string>& excluded) {
  if (node.is_atom()) return std::string(sexpr_atom_text(node).value_or(""));
  json out = json::array();
  const std::vector<SexprNode>& c = sexpr_children(node);
  const std::size_t n = is_closed_pts(node) ? c.size() - 1 : c.size();
  for (std::size_t i = 0; i < n; ++i) {
    const SexprNode& child = c[i];
    if (child.is_list() && sexpr_head_is(child, "property")) {
      const std::optional<std::string> id = sexpr_uuid_child(child);
      if (id && excluded.count(*id)) continue;
    }
    out.push_back(plain_tree(child, excluded));
  }
  return out;
}

// Compact JSON, cut after 160 bytes without splitting a character.
std::string short_json(const json& value) {
  std::string text = value.dump();
  if (text.size() <= kShortValueBytes) return text;
  std::size_t cut = kShortValueBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "...";
}

std::string step_label(const json& element) {
  if (element.is_string()) return element.get<std::string>();
  if (element.is_array()) return !element.empty() && element[0].is_string() ? element[0].get<std::string>() : "?";
  return element.dump();
}

}  // namespace silk_compare_file

Result<nlohmann::json> silk_fields_of_text(std::string_view text, const std::set<std::string>& excluded_ids) {
  Result<SexprDoc> doc = parse_sexpr_file(text);
  if (!doc) return with_detail(core_error("silk_field_refused", doc.error().message), "mutated", false);
  return silk_compare_file::plain_tree(doc->root, excluded_ids);
}

void collect_json_differences(const nlohmann::json& before, const nlohmann::json& after, const std::string& path,
                              std::vector<std::string>& lines) {
  using namespace silk_compare_file;
  if (lines.size() >= kMostDifferenceLines || before == after) return;
  if (before.is_array() && after.is_array() && before.size() == after.size()) {
    for (std::size_t i = 0; i < before.size(); ++i)
      collect_json_differences(before[i], after[i], path + "/" + step_label(before[i]) + "[" + std::to_string(i) + "]",
                               lines);
    return;
  }
  lines.push_back(path + ": " + short_json(before) + " -> " + short_json(after));
}

std::map<std::string, std::size_t> closed_pts_by_footprint(std::string_view board_text) {
  std::map<std::string, std::size_t> out;
  Result<SexprDoc> doc = parse_sexpr_file(board_text);
  if (!doc) return out;
  for (const SexprNode& fp : sexpr_children(doc->root)) {
    if (!fp.is_list() || !sexpr_head_is(fp, "footprint")) continue;
    if (std::optional<std::string> id = sexpr_uuid_child(fp))
      out[*id] = silk_compare_file::count_closed_pts(fp);
  }
  return out;
}

std::vector<DroppedClosingPoints> dropped_closing_points(std::string_view before, std::string_view after,
                                                         const std::vector<std::string>& ids) {
  const std::map<std::string, std::size_t> was = closed_pts_by_footprint(before);
  const std::map<std::string, std::size_t> is = closed_pts_by_footprint(after);
  std::vector<DroppedClosingPoints> out;
  std::set<std::string> seen;  // two rows of one footprint report it once
  for (const std::string& id : ids) {
    if (!seen.insert(id).second) continue;
    const auto w = was.find(id);
    const std::size_t had = w == was.end() ? 0 : w->second;
    const auto now = is.find(id);
    const std::size_t dropped = now == is.end() ? had : (now->second < had ? had - now->second : 0);
    if (dropped) out.push_back({id, dropped});
  }
  return out;
}

}  // namespace kcore
