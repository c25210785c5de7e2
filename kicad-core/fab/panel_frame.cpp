// The panel frame: outline, V-cuts with their label, the mouse-bite rout
// path and holes, tooling holes and fiducials.
#include "kicad-core/fab/panel_frame.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "kicad-core/base/rounding.h"
#include "kicad-core/geometry/panel_layout.h"
#include "kicad-core/sexpr/numbers.h"

namespace kcore {

using nlohmann::json;

namespace panelframe {

struct Line {
  double x1, y1, x2, y2;
};
struct Spot {
  double x, y;
};

std::string num(double v) { return format_decimal6(v); }

Result<SexprNode> parse_panel_snippet(const std::string& text) {
  Result<SexprNode> node = parse_sexpr_snippet(text);
  if (!node) return core_error("panel_failed", node.error().message);
  return node;
}

Result<SexprNode> panel_line_node(std::string_view layer, const Line& l) {
  return parse_panel_snippet("(gr_line (start " + num(l.x1) + " " + num(l.y1) + ") (end " + num(l.x2) + " " + num(l.y2) +
                 ") (stroke (width 0.1) (type solid)) (layer \"" + std::string(layer) + "\") (uuid \"" + new_uuid() +
                 "\"))");
}

Result<SexprNode> label_node(double x, double y) {
  return parse_panel_snippet("(gr_text \"V-CUT\" (at " + num(x) + " " + num(y) + " 0) (layer \"Cmts.User\") (uuid \"" +
                 new_uuid() + "\") (effects (font (size 1 1) (thickness 0.15)) (justify left)))");
}

// A tooling or mouse-bite hole (diameter given) or, without one, a fiducial,
// under the frame's own library nickname "Panel".
Result<SexprNode> panel_footprint_node(const std::string& ref, const Spot& at, std::optional<double> hole) {
  const std::string name = hole ? "ToolingHole" : "Fiducial_1mm_Mask2mm";
  const std::string effects = " (effects (font (size 1 1) (thickness 0.15))))";
  std::string t = "(footprint \"Panel:" + name + "\" (layer \"F.Cu\") (uuid \"" + new_uuid() + "\") (at " +
                  num(at.x) + " " + num(at.y) + ")";
  t += " (property \"Reference\" \"" + ref + "\" (at 0 -2 0) (layer \"F.SilkS\") (hide yes) (uuid \"" + new_uuid() +
       "\")" + effects;
  t += " (property \"Value\" \"" + name + "\" (at 0 2 0) (layer \"F.Fab\") (hide yes) (uuid \"" + new_uuid() + "\")" +
       effects;
  if (hole) {
    const std::string d = num(*hole);
    t += " (attr exclude_from_pos_files exclude_from_bom) (pad \"\" np_thru_hole circle (at 0 0) (size " + d + " " +
         d + ") (drill " + d + ") (layers \"*.Cu\" \"*.Mask\") (uuid \"" + new_uuid() + "\")))";
  } else {
    t += " (attr smd exclude_from_pos_files exclude_from_bom) (pad \"1\" smd circle (at 0 0) (size 1 1) (layers "
         "\"F.Cu\" \"F.Mask\") (solder_mask_margin 0.5) (uuid \"" + new_uuid() + "\")))";
  }
  return parse_panel_snippet(t);
}

struct Corners {
  double F, x0, y0, PW, PH;
};

Corners corners(const PanelGeometry& g) {
  const double w = g.box.width(), h = g.box.height();
  const double rows = static_cast<double>(g.rows), cols = static_cast<double>(g.cols);
  if (!g.tabs) return {g.rail, g.box.minX, g.box.minY - g.rail, cols * w, rows * h + 2 * g.rail};
  const double F = g.rail > 0 ? g.rail + g.gap : 0;
  return {F, g.box.minX - F, g.box.minY - F, cols * w + (cols - 1) * g.gap + 2 * F,
          rows * h + (rows - 1) * g.gap + 2 * F};
}

// The rout path and hole spots of a tab panel, panel coordinates.
geo::PanelTabLayout lay_out_tabs(const PanelGeometry& g, const Corners& k) {
  const double w = g.box.width(), h = g.box.height();
  std::vector<geo::Pt> copies;
  for (std::uint64_t r = 0; r < g.rows; ++r)
    for (std::uint64_t c = 0; c < g.cols; ++c)
      copies.push_back({k.F + static_cast<double>(c) * (w + g.gap), k.F + static_cast<double>(r) * (h + g.gap)});
  return geo::lay_out_panel_tabs(copies, g.cols, w, h, g.gap, g.rail, k.PW, k.PH);
}

// The border of a rail-less tab panel, broken where a gap between copies
// meets it; panel coordinates rounded as the slot lines are, then moved.
std::vector<Line> gapped_outline(const PanelGeometry& g, const Corners& k) {
  const double w = g.box.width(), h = g.box.height();
  std::vector<geo::Span> col_gaps, row_gaps;
  for (std::uint64_t c = 0; c + 1 < g.cols; ++c) {
    col_gaps.emplace_back(static_cast<double>(c) * (w + g.gap) + w, static_cast<double>(c + 1) * (w + g.gap));
  }
  for (std::uint64_t r = 0; r + 1 < g.rows; ++r) {
    row_gaps.emplace_back(static_cast<double>(r) * (h + g.gap) + h, static_cast<double>(r + 1) * (h + g.gap));
  }
  std::vector<Line> out;
  auto along_x = [&](double y) {
    for (const auto& [p, q] : geo::panel_free_spans(0, k.PW, col_gaps))
      out.push_back({round3(p) + k.x0, round3(y) + k.y0, round3(q) + k.x0, round3(y) + k.y0});
  };
  auto along_y = [&](double x) {
    for (const auto& [p, q] : geo::panel_free_spans(0, k.PH, row_gaps))
      out.push_back({round3(x) + k.x0, round3(p) + k.y0, round3(x) + k.x0, round3(q) + k.y0});
  };
  along_x(0);
  along_y(k.PW);
  along_x(k.PH);
  along_y(0);
  return out;
}

}  // namespace panelframe

Result<std::vector<SexprNode>> build_panel_frame(const PanelGeometry& g, bool tooling_holes, bool fiducials,
                                                 json& plan, PanelRuleInputs& ruled) {
  using namespace panelframe;
  const Corners k = corners(g);
  const double x0 = k.x0, y0 = k.y0, PW = k.PW, PH = k.PH;
  // Every copy and the frame lie inside these corners.
  for (const double v : {x0, y0, x0 + PW, y0 + PH})
    if (!length_in_range(v))
      return core_error("bad_args", "the panel would reach from (" + fmt_mm(x0) + ", " + fmt_mm(y0) + ") to (" +
                                        fmt_mm(x0 + PW) + ", " + fmt_mm(y0 + PH) +
                                        ") mm, beyond the board range KiCad holds; use a smaller railMm or gapMm, or "
                                        "fewer rows or cols");
  const double w = g.box.width(), h = g.box.height();
  ruled = {.tabs = g.tabs,
           .boardWidth = w,
           .boardHeight = h,
           .panelWidth = PW,
           .panelHeight = PH,
           .gap = g.gap,
           .rail = g.rail,
           .thickness = g.thickness,
           .nearestCopper = g.nearestCopper};
  std::vector<SexprNode> items;
  auto add = [&](Result<SexprNode> node) -> bool {
    if (!node) return false;
    items.push_back(std::move(*node));
    return true;
  };
  std::optional<CoreError> failed;
  auto put = [&](Result<SexprNode> node) {
    if (!node && !failed) failed = node.error();
    add(std::move(node));
  };

  const Line outline[4] = {{x0, y0, x0 + PW, y0},
                           {x0 + PW, y0, x0 + PW, y0 + PH},
                           {x0 + PW, y0 + PH, x0, y0 + PH},
                           {x0, y0 + PH, x0, y0}};
  if (g.tabs && !(g.rail > 0)) {
    // Without rails the gaps between copies run out to the panel's border:
    // the border stops at each gap, whose slot lines close it, or KiCad
    // sees an outline that is no closed shape.
    for (const Line& l : gapped_outline(g, k)) put(panel_line_node("Edge.Cuts", l));
  } else {
    for (const Line& l : outline) put(panel_line_node("Edge.Cuts", l));
  }

  std::vector<std::pair<std::string, Spot>> holes, fids;
  double hole_d = 2.0;
  if (!g.tabs) {
    std::uint64_t cuts_y = 0;
    for (std::uint64_t i = 0; i <= g.rows; ++i) {
      if (g.rail == 0 && (i == 0 || i == g.rows)) continue;
      const double y = g.box.minY + static_cast<double>(i) * h;
      put(panel_line_node("Cmts.User", {x0 - 2, y, x0 + PW + 2, y}));
      ++cuts_y;
    }
    const std::uint64_t cuts_x = g.cols - 1;
    for (std::uint64_t i = 1; i < g.cols; ++i) {
      const double x = g.box.minX + static_cast<double>(i) * w;
      put(panel_line_node("Cmts.User", {x, y0 - 2, x, y0 + PH + 2}));
    }
    put(label_node(x0 + PW + 3, g.box.minY));
    if (g.rail >= 3) {
      const double half = g.rail / 2, m = std::max(half, 2.5);
      const double yT = y0 + half, yB = y0 + PH - half;
      hole_d = g.rail >= 6 ? 3.0 : 2.0;
      if (tooling_holes) holes = {{"TH1", {x0 + m, yT}}, {"TH2", {x0 + PW - m, yT}}, {"TH3", {x0 + m, yB}}};
      if (fiducials && PW > 4 * m + 6)
        fids = {{"FID1", {x0 + 3 * m, yT}}, {"FID2", {x0 + PW - 3 * m, yT}}, {"FID3", {x0 + 3 * m, yB}}};
    }
    json at = json::array();
    for (std::uint64_t r = 0; r < g.rows; ++r)
      for (std::uint64_t c = 0; c < g.cols; ++c)
        at.push_back({round3(static_cast<double>(c) * w), round3(static_cast<double>(r) * h + g.rail)});
    plan["panelSizeMm"] = json::array({PW, PH});
    plan["boardsAt"] = std::move(at);
    plan["separation"] = {{"kind", "vscore"}, {"cutsX", cuts_x}, {"cutsY", cuts_y}, {"layer", "Cmts.User"}};
    plan["vCuts"] = cuts_x + cuts_y;
    plan["vCutLayer"] = "Cmts.User";
    ruled.cutsX = cuts_x;
    ruled.cutsY = cuts_y;
  } else {
    const geo::PanelTabLayout tabs = lay_out_tabs(g, k);
    for (const auto& [a, b] : tabs.lines)
      put(panel_line_node("Edge.Cuts", {round3(a.x) + x0, round3(a.y) + y0, round3(b.x) + x0, round3(b.y) + y0}));
    for (std::size_t i = 0; i < tabs.holes.size(); ++i)
      put(panel_footprint_node("MB" + std::to_string(i + 1), {tabs.holes[i].x + x0, tabs.holes[i].y + y0}, 0.6));
    if (g.rail >= 5) {
      const double R = g.rail / 2;
      if (tooling_holes) holes = {{"TH1", {x0 + R, y0 + R}}, {"TH2", {x0 + PW - R, y0 + R}}, {"TH3", {x0 + R, y0 + PH - R}}};
      if (fiducials)
        fids = {{"FID1", {x0 + R + 5, y0 + R}}, {"FID2", {x0 + PW - R - 5, y0 + R}}, {"FID3", {x0 + R + 5, y0 + PH - R}}};
    }
    json at = json::array();
    for (std::uint64_t r = 0; r < g.rows; ++r)
      for (std::uint64_t c = 0; c < g.cols; ++c)
        at.push_back({round3(k.F + static_cast<double>(c) * (w + g.gap)),
                      round3(k.F + static_cast<double>(r) * (h + g.gap))});
    plan["panelSizeMm"] = json::array({round3(PW), round3(PH)});
    plan["boardsAt"] = std::move(at);
    plan["gapMm"] = g.gap;
    plan["separation"] = {{"kind", "tabs"},
                          {"tabs", tabs.tabs},
                          {"holes", tabs.holes.size()},
                          {"routLines", tabs.lines.size()},
                          {"layer", "Edge.Cuts"}};
  }
  for (const auto& [ref, at] : holes) put(panel_footprint_node(ref, at, hole_d));
  for (const auto& [ref, at] : fids) put(panel_footprint_node(ref, at, std::nullopt));
  if (failed) return *failed;
  plan["panelMm"] = json::array({round3(PW), round3(PH)});
  plan["toolingHoles"] = holes.size();
  plan["fiducials"] = fids.size();
  return items;
}

}  // namespace kcore
