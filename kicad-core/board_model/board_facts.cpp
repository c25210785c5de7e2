#include "kicad-core/board_model/board_facts.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "kicad-core/base/rounding.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/board_model/pcb_geometry.h"
#include "kicad-core/board_model/text_validation.h"
#include "kicad-core/sexpr/scan.h"
#include "kicad-core/sexpr/span_tree.h"

namespace kcore {
namespace board_facts_file {

using nlohmann::json;

struct Extent {
  double x0 = std::numeric_limits<double>::infinity(), y0 = x0;
  double x1 = -std::numeric_limits<double>::infinity(), y1 = x1;
  bool any = false;
  void add(double x, double y) {
    if (!std::isfinite(x) || !std::isfinite(y)) return;
    x0 = std::min(x0, x);
    y0 = std::min(y0, y);
    x1 = std::max(x1, x);
    y1 = std::max(y1, y);
    any = true;
  }
};

// The footprint's own box in board coordinates: the courtyard's points
// placed, else its pads' rectangles placed and grown by 0.25 mm.
void add_footprint_box(const PcbFootprint& f, Extent& box) {
  const double fx = f.at ? f.at->x : 0, fy = f.at ? f.at->y : 0;
  const double rot = f.at ? f.at->rotation.value_or(0) : 0;
  Extent local;
  if (!f.courtyard_points.empty()) {
    for (const PcbPoint& p : f.courtyard_points) {
      const PcbPoint b = local_to_board(p, fx, fy, rot);
      local.add(b.x, b.y);
    }
  } else {
    for (const PcbPad& pad : f.pads) {
      if (!pad.x || !pad.y) continue;
      const double hw = pad.width.value_or(0) / 2, hh = pad.height.value_or(0) / 2;
      // A pad's angle in the file already includes the footprint's.
      const double pr = (pad.rotation.value_or(0) - rot) * std::numbers::pi / 180.0;
      const double c = std::cos(pr), s = std::sin(pr);
      for (const auto& [dx, dy] : {std::pair{-hw, -hh}, {hw, -hh}, {hw, hh}, {-hw, hh}}) {
        const PcbPoint corner{*pad.x + dx * c + dy * s, *pad.y - dx * s + dy * c};
        const PcbPoint b = local_to_board(corner, fx, fy, rot);
        local.add(b.x, b.y);
      }
    }
    if (local.any) {
      local.x0 -= 0.25;
      local.y0 -= 0.25;
      local.x1 += 0.25;
      local.y1 += 0.25;
    }
  }
  if (!local.any) return;
  box.add(local.x0, local.y0);
  box.add(local.x1, local.y1);
}

}  // namespace board_facts_file

namespace board_facts_file {

nlohmann::json title_block_json(const SpanNode* tb) {
  using nlohmann::json;
  json out = json::object();
  if (!tb) return out;
  json comments = json::array();
  for (const SpanNode& child : tb->children()) {
    if (!child.is_list()) continue;
    const SpanList kids = child.children();
    const std::optional<std::string_view> head = span_head(kids);
    if (!head) continue;
    if (*head == "comment") {
      const std::optional<double> n = span_f64_at(kids, 1);
      const std::optional<std::string_view> text = span_text_at(kids, 2);
      if (!n || !text) continue;
      json number = *n;
      if (std::floor(*n) == *n && std::fabs(*n) < 1e15) number = static_cast<std::int64_t>(*n);
      comments.push_back({{"n", std::move(number)}, {"text", std::string(*text)}});
      continue;
    }
    for (std::string_view key : {"title", "date", "rev", "company"})
      if (*head == key && !out.contains(std::string(key)))
        if (auto v = span_text_at(kids, 1)) out[std::string(key)] = std::string(*v);
  }
  if (!comments.empty()) out["comments"] = std::move(comments);
  return out;
}

}  // namespace board_facts_file

std::optional<nlohmann::json> read_title_block(std::string_view board_text) {
  Result<SpanDoc> doc = parse_span_tree(board_text);
  if (!doc) return std::nullopt;
  return board_facts_file::title_block_json(span_find_child(doc->root().children(), "title_block"));
}

std::optional<nlohmann::json> read_title_block(std::string_view board_text, const ValidatedBoard& board) {
  // The token tree found the same nodes the span tree would (no white space
  // they read differently, no repair moved a byte, and a sound board the span
  // tree reads whole): the first list headed title_block is the one.
  const std::string_view source = board.doc.source();
  if (board.repairs != 0 || board.doc.facts().strictReadsOtherWords || source.data() != board_text.data() ||
      board_text.size() > (std::size_t{1} << 30) - 1)
    return read_title_block(board_text);
  for (TokenTree item : board.root().children()) {
    if (!item.is_list() || item.size() == 0 || !item.child(0).is_atom()) continue;
    const std::string_view head = item.child(0).text();
    if (head != "title_block") continue;
    // The head points into the text; the "(" before it (past white space)
    // starts the list. A head that is no plain word leaves a doubt.
    if (head.data() < source.data() || head.data() >= source.data() + source.size())
      return read_title_block(board_text);
    std::size_t at = static_cast<std::size_t>(head.data() - source.data());
    while (at > 0 && sexpr_scan::is_strict_ws(static_cast<unsigned char>(source[at - 1]))) --at;
    if (at == 0 || source[at - 1] != '(') return read_title_block(board_text);
    Result<SpanDoc> node = parse_span_tree(source.substr(at - 1));
    if (!node || !node->is_list()) return read_title_block(board_text);
    return board_facts_file::title_block_json(&node->root());
  }
  return nlohmann::json::object();
}

std::optional<nlohmann::json> board_extents(const Pcb& pcb, bool yup) {
  using board_facts_file::Extent;
  Extent box;
  if (pcb.outline) {
    box.add(pcb.outline->min_x, pcb.outline->min_y);
    box.add(pcb.outline->max_x, pcb.outline->max_y);
  }
  for (const PcbFootprint& f : pcb.footprints) board_facts_file::add_footprint_box(f, box);
  for (const PcbSegment& s : pcb.segments) {
    if (s.start) box.add(s.start->x, s.start->y);
    if (s.end) box.add(s.end->x, s.end->y);
  }
  for (const PcbVia& v : pcb.vias)
    if (v.at) box.add(v.at->x, v.at->y);
  if (!box.any) return std::nullopt;
  const double w = box.x1 - box.x0, h = box.y1 - box.y0;
  double y0 = box.y0, y1 = box.y1;
  if (yup) {
    y0 = -box.y1;
    y1 = -box.y0;
  }
  auto r = [](double v) { return round6(v); };
  return nlohmann::json{{"x0", r(box.x0)},       {"y0", r(y0)},      {"x1", r(box.x1)},
                        {"y1", r(y1)},           {"widthMm", r(w)},  {"heightMm", r(h)},
                        {"frame", yup ? "standard (y up)" : "kicad (y down)"}};
}

}  // namespace kcore
