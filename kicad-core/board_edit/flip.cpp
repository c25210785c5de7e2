// Moving footprints to the other side: the client-side mirror of one
// footprint's text, as KiCad's own flip writes it, and the flip verb's plan.
#include <cmath>
#include <set>

#include <nlohmann/json.hpp>

#include "kicad-core/board_edit/routines.h"
#include "kicad-core/board_edit/router.h"
#include "kicad-core/board_model/pcb_geometry.h"
#include "kicad-core/sexpr/lossless_tree.h"
#include "kicad-core/sexpr/numbers.h"

namespace kcore {

using json = nlohmann::json;

namespace {

const std::set<std::string_view>& allowed_children() {
  static const std::set<std::string_view> kAllowed = {
      "layer", "uuid", "tstamp", "tedit", "at", "descr", "tags", "property", "path", "sheetname",
      "sheetfile", "attr", "units", "fp_text", "fp_line", "fp_rect", "fp_circle", "fp_arc",
      "fp_poly", "fp_curve", "pad", "model", "zone", "locked", "embedded_fonts", "embedded_files",
      "duplicate_pad_numbers_are_jumpers", "jumper_pad_groups", "net_tie_pad_groups",
      "solder_mask_margin", "solder_paste_margin", "solder_paste_margin_ratio",
      "solder_paste_ratio", "clearance", "zone_connect", "private_layers", "component_classes",
      "version", "generator", "generator_version", "placed", "autoplace_cost90",
      "autoplace_cost180", "thermal_width", "thermal_gap"};
  return kAllowed;
}

// The (at ...) of a flipped item, written the way KiCad writes that kind, so
// that a flip and the flip back give back the same bytes: a footprint's angle
// in (-180, 180] and a pad's in [0, 360), neither written when 0; a text's
// angle as the plain result of the flip's arithmetic (r to -r, or to 180 - r,
// both their own inverse), written whenever the old (at ...) wrote one.
std::string flipped_footprint_at(double x, double y, double rotation) {
  double r = normalize_angle_deg(rotation);
  if (r > 180) r -= 360;
  std::string out = "(at " + fmt_mm(x) + " " + fmt_mm(y);
  if (r != 0) out += " " + fmt_mm(r);
  return out + ")";
}

// Words after the numbers (KiCad 6's "unlocked") stay as they were.
std::string flipped_text_at(const SpanNode& old_at, double x, double y, double rotation) {
  if (std::abs(rotation) < 5e-7) rotation = 0;  // never "-0"
  const SpanList kids = old_at.children();
  std::string out = "(at " + fmt_mm(x) + " " + fmt_mm(y);
  const bool angle_written = span_f64_at(kids, 3).has_value();
  if (rotation != 0 || angle_written) out += " " + fmt_mm(rotation);
  for (std::size_t i = angle_written ? 4 : 3; i < kids.size(); ++i)
    if (!kids[i].is_list() && !span_f64_at(kids, i)) out += " " + std::string(*kids[i].text());
  return out + ")";
}

struct Mirror {
  std::string_view text;
  bool left_right;
  int copper;
  std::vector<TextEdit> edits;

  // The other side's layer name, quoted only when the original was, so a
  // second flip gives back the same bytes.
  std::string flipped_name(const SpanNode& name) const {
    const std::string other = flip_layer_name(*name.text(), copper);
    return name.quoted() ? sexpr_quote_simple(other) : other;
  }

  void layer_flip(SpanList c) {
    const SpanNode* layer = span_find_child(c, "layer");
    if (!layer || layer->children().size() < 2 || layer->children()[1].is_list()) return;
    const SpanNode& name = layer->children()[1];
    edits.push_back({name.start, name.end, flipped_name(name)});
  }

  void layers_flip(const SpanNode& layers) {
    std::string out = "(layers";
    for (std::size_t i = 1; i < layers.children().size(); ++i) {
      const SpanNode& n = layers.children()[i];
      if (n.is_list()) continue;
      out += " " + flipped_name(n);
    }
    edits.push_back({layers.start, layers.end, out + ")"});
  }

  void point_mirror(const SpanNode& node) {
    span_walk_lists(node, [&](const SpanNode& l) {
      auto head = span_head(l.children());
      if (!head || !(*head == "xy" || *head == "start" || *head == "end" || *head == "mid" || *head == "center"))
        return;
      auto x = span_f64_at(l.children(), 1), y = span_f64_at(l.children(), 2);
      if (!x || !y) return;
      edits.push_back({l.start, l.end, "(" + std::string(*head) + " " + fmt_mm(*x) + " " + fmt_mm(-*y) + ")"});
    });
    // An arc of boards before KiCad 6.0 is (start centre) (end first point)
    // (angle sweep): the mirror turns its sweep the other way.
    if (span_head_is("fp_arc", node.children()))
      if (const SpanNode* angle = span_find_child(node.children(), "angle"))
        if (auto a = span_f64_at(angle->children(), 1))
          edits.push_back({angle->start, angle->end, "(angle " + fmt_mm(-*a) + ")"});
  }

  // A new (justify mirror) goes after the last child with the same white
  // space that stands before that child (a line break and indentation in
  // KiCad's layout); a justify that held only "mirror" goes with the white
  // space before it. So a flip and the flip back give back the same bytes.
  void text_mirror(const SpanNode& effects) {
    const SpanList kids = effects.children();
    const SpanNode* justify = span_find_child(kids, "justify");
    if (!justify) {
      const SpanNode& last = kids.back();
      const std::size_t gap_start = kids.size() >= 2 ? kids[kids.size() - 2].end : effects.start + 1;
      std::string_view gap = kids.size() >= 2 ? text.substr(gap_start, last.start - gap_start) : " ";
      if (gap.empty()) gap = " ";
      edits.push_back({last.end, last.end, std::string(gap) + "(justify mirror)"});
      return;
    }
    std::vector<std::string> words;
    bool had = false;
    for (std::size_t i = 1; i < justify->children().size(); ++i) {
      const SpanNode& w = justify->children()[i];
      if (w.is_list()) continue;
      if (*w.text() == "mirror") had = true;
      else words.emplace_back(*w.text());
    }
    if (!had) words.push_back("mirror");
    if (words.empty()) {
      const std::size_t at = static_cast<std::size_t>(justify - kids.begin());
      edits.push_back({at > 0 ? kids[at - 1].end : justify->start, justify->end, ""});
      return;
    }
    std::string out = "(justify";
    for (const std::string& w : words) out += " " + w;
    edits.push_back({justify->start, justify->end, out + ")"});
  }

  // A child's own (at x y r) in footprint-local terms.
  void local_at(SpanList c, bool pad) {
    const SpanNode* at = span_find_child(c, "at");
    if (!at) return;
    const double x = span_f64_at(at->children(), 1).value_or(0);
    const double y = span_f64_at(at->children(), 2).value_or(0);
    const double r = span_f64_at(at->children(), 3).value_or(0);
    // Pads turn like the footprint; texts the other way, so they stay readable.
    const bool lr_rule = pad ? left_right : !left_right;
    const double r2 = lr_rule ? 180 - r : -r;
    edits.push_back({at->start, at->end, pad ? at_sexpr(x, -y, r2) : flipped_text_at(*at, x, -y, r2)});
  }

  std::optional<std::string> pad(const SpanNode& p) {
    const auto& c = p.children();
    if (span_find_child(c, "padstack"))
      return "pad " + std::string(span_text_at(c, 1).value_or("")) +
             " has a per-layer padstack the bridge does not flip";
    local_at(c, true);
    if (const SpanNode* layers = span_find_child(c, "layers")) layers_flip(*layers);
    if (const SpanNode* drill = span_find_child(c, "drill")) {
      if (const SpanNode* off = span_find_child(drill->children(), "offset")) {
        auto x = span_f64_at(off->children(), 1), y = span_f64_at(off->children(), 2);
        if (x && y) edits.push_back({off->start, off->end, "(offset " + fmt_mm(*x) + " " + fmt_mm(-*y) + ")"});
      }
    }
    if (const SpanNode* rd = span_find_child(c, "rect_delta")) {
      auto x = span_f64_at(rd->children(), 1), y = span_f64_at(rd->children(), 2);
      if (x && y) edits.push_back({rd->start, rd->end, "(rect_delta " + fmt_mm(*x) + " " + fmt_mm(-*y) + ")"});
    }
    if (const SpanNode* prims = span_find_child(c, "primitives")) point_mirror(*prims);
    if (const SpanNode* ch = span_find_child(c, "chamfer")) {
      std::string out = "(chamfer";
      for (std::size_t i = 1; i < ch->children().size(); ++i) {
        if (ch->children()[i].is_list()) continue;
        std::string w(*ch->children()[i].text());
        if (w == "top_left") w = "bottom_left";
        else if (w == "bottom_left") w = "top_left";
        else if (w == "top_right") w = "bottom_right";
        else if (w == "bottom_right") w = "top_right";
        out += " " + w;
      }
      edits.push_back({ch->start, ch->end, out + ")"});
    }
    return std::nullopt;
  }

  void zone(const SpanNode& z, double fx, double fy) {
    span_walk_lists(z, [&](const SpanNode& l) {
      if (span_head_is("filled_polygon", l.children())) edits.push_back({l.start, l.end, ""});
    });
    if (const SpanNode* poly = span_find_child(z.children(), "polygon")) {
      span_walk_lists(*poly, [&](const SpanNode& l) {
        if (!span_head_is("xy", l.children())) return;
        auto x = span_f64_at(l.children(), 1), y = span_f64_at(l.children(), 2);
        if (!x || !y) return;
        const double nx = left_right ? 2 * fx - *x : *x;
        const double ny = left_right ? *y : 2 * fy - *y;
        edits.push_back({l.start, l.end, "(xy " + fmt_mm(nx) + " " + fmt_mm(ny) + ")"});
      });
    }
    if (const SpanNode* layers = span_find_child(z.children(), "layers")) layers_flip(*layers);
    layer_flip(z.children());
  }
};

std::optional<double> xyz_component(const SpanNode* list, std::size_t i) {
  if (!list) return std::nullopt;
  const SpanNode* xyz = span_find_child(list->children(), "xyz");
  if (!xyz) return std::nullopt;
  return span_f64_at(xyz->children(), i);
}

}  // namespace

Result<std::string> mirror_footprint_text(std::string_view fp_text, bool left_right, int copper_layers) {
  Result<SpanDoc> root = parse_span_tree(fp_text);
  if (!root) return root.error();
  const auto& c = root->children();
  // KiCad 5 boards write (module …) for the same block.
  if (!root->is_list() || !(span_head_is("footprint", c) || span_head_is("module", c)))
    return core_error("edit_failed", "not a footprint block");
  const SpanNode* at = span_find_child(c, "at");
  if (!at) return core_error("edit_failed", "footprint has no (at ...)");
  Mirror m{fp_text, left_right, copper_layers, {}};
  const auto [fx, fy, fr] = span_at(c);
  m.edits.push_back({at->start, at->end, flipped_footprint_at(fx, fy, left_right ? 180 - fr : -fr)});
  m.layer_flip(c);
  for (std::size_t i = 2; i < c.size(); ++i) {
    const SpanNode& child = c[i];
    if (!child.is_list()) continue;
    const std::string head(span_head(child.children()).value_or(""));
    if (head == "property" || head == "fp_text") {
      m.local_at(child.children(), false);
      const SpanNode* layer = span_find_child(child.children(), "layer");
      std::string before;
      if (layer && layer->children().size() >= 2 && !layer->children()[1].is_list()) before = *layer->children()[1].text();
      m.layer_flip(child.children());
      const SpanNode* effects = span_find_child(child.children(), "effects");
      if ((before.starts_with("F.") || before.starts_with("B.")) && effects) m.text_mirror(*effects);
    } else if (head == "fp_line" || head == "fp_rect" || head == "fp_circle" || head == "fp_arc" ||
               head == "fp_poly" || head == "fp_curve") {
      m.point_mirror(child);
      m.layer_flip(child.children());
    } else if (head == "pad") {
      if (auto refused = m.pad(child)) return core_error("edit_failed", *refused);
    } else if (head == "zone") {
      m.zone(child, fx, fy);
    } else if (head == "model") {
      // KiCad 5 writes the model's offset as (at (xyz …)).
      const SpanNode* offset = span_find_child(child.children(), "offset");
      if (!offset) offset = span_find_child(child.children(), "at");
      const SpanNode* rotate = span_find_child(child.children(), "rotate");
      auto off = [](std::optional<double> v) { return v && std::abs(*v) > 1e-9; };
      if (off(xyz_component(offset, 2)) || off(xyz_component(rotate, 1)) || off(xyz_component(rotate, 2)))
        return core_error("edit_failed", "the 3D model " + std::string(span_text_at(child.children(), 1).value_or("")) +
                                             " has a y offset or an x/y rotation that a flip would have to "
                                             "mirror; the bridge does not reproduce KiCad's model transform");
    } else if (!allowed_children().count(head)) {
      return core_error("edit_failed", "footprint carries a (" + head + " ...) child the bridge cannot flip");
    }
  }
  Result<std::string> out = apply_text_edits(fp_text, std::move(m.edits));
  if (!out) return core_error("edit_failed", out.error().message);
  return out;
}

Status check_unlocked(const std::vector<const SpanNode*>& footprints, bool allow_locked) {
  if (allow_locked) return ok_status();
  std::vector<std::string> locked;
  for (const SpanNode* fp : footprints)
    if (footprint_locked(fp->children())) locked.push_back(footprint_reference(fp->children()));
  if (locked.empty()) return ok_status();
  std::string joined;
  for (const std::string& r : locked) joined += (joined.empty() ? "" : ", ") + r;
  return with_detail(unchanged_error("footprint_locked", joined + " locked; pass allowLocked:true to edit it anyway"),
                     "lockedRefs", locked);
}

Result<BoardEditResult> flip_footprints(const BoardToEdit& board, const FlipRequest& request) {
  const std::string_view text = board.text();
  Result<SpanDoc> root = board.spans();
  if (!root) return root.error();
  const std::vector<std::string>& refs = request.refs;
  Result<std::vector<const SpanNode*>> found = find_footprints_by_refs(root->children(), refs);
  if (!found) return found.error();
  if (Status s = check_unlocked(*found, request.allowLocked); !s) return s.error();
  if (request.directionRefusal) return *request.directionRefusal;
  const bool left_right = request.leftRight;
  const int copper = board_copper_layer_count(root->children());
  std::vector<FootprintReplacement> pairs;
  json rows = json::array();
  for (const SpanNode* fp : *found) {
    const std::string ref = footprint_reference(fp->children());
    Result<std::string> mirrored = mirror_footprint_text(node_text(text, *fp), left_right, copper);
    if (!mirrored)
      return with_detail(unchanged_error("flip_unsupported", ref + ": " + mirrored.error().message), "ref", ref);
    Result<SpanDoc> after = parse_span_tree(*mirrored);
    if (!after) return unchanged_error("edit_failed", after.error().message);
    const auto [bx, by, br] = span_at(fp->children());
    const auto [ax, ay, ar] = span_at(after->children());
    (void)bx, (void)by, (void)ax, (void)ay;
    rows.push_back({{"ref", ref},
                    {"from", footprint_layer(fp->children())},
                    {"to", footprint_layer(after->children())},
                    {"rotationBefore", br},
                    {"rotationAfter", ar}});
    pairs.push_back({fp, std::move(*mirrored)});
  }
  std::string label = "Zelk flip ";
  for (std::size_t i = 0; i < refs.size(); ++i) label += (i ? ", " : "") + refs[i];
  json reply = {{"flipped", rows}, {"direction", left_right ? "left_right" : "top_bottom"}};
  Result<BoardEditResult> out = plan_footprint_replacements(board, pairs, label, reply, true);
  if (out) out->legacyFormKept = true;  // the mirror rewrites only what the block already holds
  return out;
}

BoardEdit flip_edit(const Result<FlipRequest>& request) {
  if (!request)
    // The board's own fault answers before the references do.
    return {[why = request.error()](const BoardToEdit& board) -> Result<BoardEditResult> {
              if (Result<SpanDoc> root = board.spans(); !root) return root.error();
              return why;
            },
            flip_live_plan(true, true)};
  return {[request = *request](const BoardToEdit& board) { return flip_footprints(board, request); },
          flip_live_plan(request->leftRight, request->nativeAllowed)};
}

}  // namespace kcore
