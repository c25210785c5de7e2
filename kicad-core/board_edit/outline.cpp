// Drawing the board outline on Edge.Cuts, and the record of a board graphic.
#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "kicad-core/board_edit/routines.h"
#include "kicad-core/sexpr/lossless_tree.h"
#include "kicad-core/sexpr/numbers.h"
#include "kicad-core/base/rounding.h"

namespace kcore {

using json = nlohmann::json;

namespace {

constexpr std::pair<std::string_view, std::string_view> kGraphicKinds[] = {
    {"gr_line", "line"}, {"gr_rect", "rect"},         {"gr_circle", "circle"},
    {"gr_arc", "arc"},   {"gr_poly", "polygon"},      {"gr_curve", "bezier"},
    {"gr_text", "text"}, {"gr_text_box", "textbox"}, {"dimension", "dimension"},
};

std::string tail(double width, bool fill) {
  std::string t = "(stroke (width " + fmt_mm(width) + ") (type solid))";
  if (fill) t += " (fill no)";
  return t + " (layer \"Edge.Cuts\") (uuid " + sexpr_quote_simple(new_uuid()) + "))";
}

std::string pt(std::string_view head, double x, double y) {
  return "(" + std::string(head) + " " + fmt_mm(x) + " " + fmt_mm(y) + ")";
}

}  // namespace

std::optional<std::string_view> graphic_kind(std::string_view head) {
  for (const auto& [h, k] : kGraphicKinds)
    if (h == head) return k;
  return std::nullopt;
}

json graphic_json(const SpanNode& node) {
  const auto& c = node.children();
  const std::string_view head = span_head(c).value_or("");
  json out = json::object();
  auto uuid = span_uuid_child(c);
  out["uuid"] = uuid ? json(std::string(*uuid)) : json(nullptr);
  out["kind"] = std::string(graphic_kind(head).value_or(""));
  auto layer = span_child_value(c, "layer");
  out["layer"] = layer ? json(std::string(*layer)) : json(nullptr);
  for (const char* key : {"start", "mid", "end", "center"}) {
    const SpanNode* p = span_find_child(c, key);
    if (!p) continue;
    auto x = span_f64_at(p->children(), 1), y = span_f64_at(p->children(), 2);
    if (x && y) out[key] = json::array({*x, *y});
  }
  // A polygon's arc corners are points of its outline too: each joins two.
  if (const SpanNode* pts = span_find_child(c, "pts")) {
    const std::size_t arcs = span_children_named(pts->children(), "arc").size();
    out["pointCount"] = span_children_named(pts->children(), "xy").size() + 2 * arcs;  // each arc: its two ends
    if (arcs) out["arcCount"] = arcs;
  }
  if (head == "gr_text") {
    auto t = span_text_at(c, 1);
    out["text"] = t ? json(std::string(*t)) : json(nullptr);
  }
  return out;
}

json board_graphics_json(SpanList root_children) {
  json out = json::array();
  for (const SpanNode& c : root_children)
    if (c.is_list() && graphic_kind(span_head(c.children()).value_or(""))) out.push_back(graphic_json(c));
  return out;
}

Result<BoardEditResult> outline_routine(const OutlineRequest& request, const BoardToEdit& board) {
  const std::string_view text = board.text();
  Result<SpanDoc> root = board.spans();
  if (!root) return root.error();
  Result<Pcb> before = parse_board_pcb(text);
  if (!before) return before.error();

  const double line_width = request.lineWidth;

  std::vector<const SpanNode*> existing;
  for (const SpanNode& c : root->children()) {
    if (!c.is_list()) continue;
    auto head = span_head(c.children());
    if (head && head->starts_with("gr_") && span_child_value(c.children(), "layer") == std::optional<std::string_view>("Edge.Cuts"))
      existing.push_back(&c);
  }
  const bool replace = request.replace, append = request.append;
  if (!existing.empty() && !replace && !append) {
    json listed = json::array();
    for (const json& g : board_graphics_json(root->children()))
      if (g["layer"] == "Edge.Cuts") listed.push_back(g);
    return with_detail(unchanged_error("outline_exists", "The board already has " + std::to_string(existing.size()) +
                                                             " Edge.Cuts item(s); pass replace:true to replace the "
                                                             "outline (or append:true to add a cutout)"),
                       "existing", listed);
  }
  if (request.shapeRefusal) return *request.shapeRefusal;

  std::vector<std::string> items;
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  if (const auto* polygon = std::get_if<OutlinePolygon>(&request.shape)) {
    std::string pts = "(pts";
    bool first = true;
    for (const auto& [x, y] : polygon->points) {
      if (first) x0 = x1 = x, y0 = y1 = y, first = false;
      x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
      pts += " " + pt("xy", x, y);
    }
    items.push_back("(gr_poly " + pts + ") " + tail(line_width, true));
  } else {
    const OutlineRectangle& rect = std::get<OutlineRectangle>(request.shape);
    const double w = rect.width, h = rect.height;
    if (rect.center) {
      x0 = rect.center->first - w / 2;
      y0 = rect.center->second - h / 2;
    } else if (rect.x && rect.y) {
      x0 = *rect.x, y0 = *rect.y;
    } else if (replace && before->outline) {
      x0 = before->outline->min_x, y0 = before->outline->min_y;
    } else {
      x0 = 100, y0 = 100;
    }
    x1 = x0 + w, y1 = y0 + h;
    const double r = rect.radius;
    if (r == 0) {
      items.push_back("(gr_rect " + pt("start", x0, y0) + " " + pt("end", x1, y1) + " " + tail(line_width, true));
    } else {
      const double k = r * 0.2928932188134524;
      auto line = [&](double ax_, double ay_, double bx, double by) {
        items.push_back("(gr_line " + pt("start", ax_, ay_) + " " + pt("end", bx, by) + " " + tail(line_width, false));
      };
      auto arc = [&](double sx, double sy, double mx, double my, double ex, double ey) {
        items.push_back("(gr_arc " + pt("start", sx, sy) + " " + pt("mid", mx, my) + " " + pt("end", ex, ey) + " " +
                        tail(line_width, false));
      };
      if (w - 2 * r > 1e-9) {
        line(x0 + r, y0, x1 - r, y0);
        line(x1 - r, y1, x0 + r, y1);
      }
      if (h - 2 * r > 1e-9) {
        line(x1, y0 + r, x1, y1 - r);
        line(x0, y1 - r, x0, y0 + r);
      }
      arc(x0, y0 + r, x0 + k, y0 + k, x0 + r, y0);
      arc(x1 - r, y0, x1 - k, y0 + k, x1, y0 + r);
      arc(x1, y1 - r, x1 - k, y1 - k, x1 - r, y1);
      arc(x0 + r, y1, x0 + k, y1 - k, x0, y1 - r);
    }
  }

  std::vector<TextEdit> edits;
  std::vector<std::string> removed;
  bool missing_uuid = false;
  if (replace) {
    for (const SpanNode* item : existing) {
      push_delete_edit(edits, text, item->start, item->end);
      if (auto u = span_uuid_child(item->children())) removed.emplace_back(*u);
      else missing_uuid = true;
    }
  }
  Result<std::string> after_delete = apply_text_edits(text, std::move(edits));
  if (!after_delete) return unchanged_error("edit_failed", after_delete.error().message);
  std::string out = std::move(*after_delete);
  if (!items.empty()) {
    Result<SpanDoc> again = parse_board_spans(out);
    if (!again) return again.error();
    out = insert_lines_before_close(out, again->end, items);
  }
  Result<Pcb> after = parse_board_pcb(out);
  if (!after) return after.error();
  if (missing_uuid)
    return unchanged_error("item_without_uuid",
                           "An existing Edge.Cuts item has no uuid, so a live commit could not delete it; replace "
                           "the outline in the closed file or in KiCad");

  json outline_after = nullptr;
  if (after->outline) {
    const OutlineBox& b = *after->outline;
    outline_after = {{"min_x", b.min_x}, {"min_y", b.min_y}, {"max_x", b.max_x},
                     {"max_y", b.max_y}, {"width", b.width}, {"height", b.height}};
  }
  BoardEditResult result;
  result.text = std::move(out);
  result.deletedIds = removed;
  result.createdItems = items;
  result.undoLabel = "Zelk board outline";
  result.copperChanged = false;
  result.set_record({{"shape", request.shapeName},
                    {"box", {{"x0", x0}, {"y0", y0}, {"x1", x1}, {"y1", y1}, {"widthMm", round6(x1 - x0)}, {"heightMm", round6(y1 - y0)}}},
                    {"itemsAdded", items.size()},
                    {"itemsRemoved", removed.size()},
                    {"removedIds", removed},
                    {"outlineAfter", outline_after}});
  return result;
}

}  // namespace kcore
