// New footprints on a board: library footprints (one, a row or a grid),
// copies of placed ones, and mounting holes.
#include <cmath>

#include <nlohmann/json.hpp>

#include "kicad-core/board_edit/routines.h"
#include "kicad-core/sexpr/lossless_tree.h"
#include "kicad-core/sexpr/numbers.h"
#include "kicad-core/base/rounding.h"

namespace kcore {

using json = nlohmann::json;

namespace {

const json& env_args(const json& env) {
  static const json kEmpty = json::object();
  const json* a = arg_ptr(env, "args");
  return a ? *a : kEmpty;
}

std::optional<std::string> env_text(const json& env, std::string_view key) {
  const json* v = arg_ptr(env, key);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

// A non-negative whole JSON number (2.0 and texts are not), else none.
std::optional<std::uint64_t> whole_number(const json* v) {
  if (!v || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  const std::int64_t n = v->get<std::int64_t>();
  if (n < 0) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

json added_rows(const Pcb& pcb, const std::vector<std::string>& refs) {
  json rows = json::array();
  for (const std::string& ref : refs) {
    for (const PcbFootprint& f : pcb.footprints) {
      if (f.reference != ref) continue;
      json at = nullptr;
      if (f.at) {
        at = {{"x", f.at->x}, {"y", f.at->y}};
        if (f.at->rotation) at["rotation"] = *f.at->rotation;
      }
      rows.push_back({{"ref", f.reference},
                      {"footprint", f.lib_id},
                      {"value", f.value},
                      {"uuid", f.uuid ? json(*f.uuid) : json(nullptr)},
                      {"at", at},
                      {"side", f.layer ? json(*f.layer) : json(nullptr)},
                      {"pads", f.pad_count}});
      break;
    }
  }
  return rows;
}

Result<std::string> duplicate_text(const std::string& board, const SpanNode& src, const json& args,
                                   const std::string& ref, const std::optional<std::string>& value,
                                   std::optional<bool> want_back, double x, double y,
                                   std::optional<double> rotation, int copper) {
  auto failed = [](const CoreError& e) { return unchanged_error("edit_failed", e.message); };
  Result<std::string> text = renew_uuids(node_text(board, src));
  if (!text) return failed(text.error());
  const json* keep = arg_ptr(args, "keepNets");
  const bool keep_nets = keep && keep->is_boolean() && keep->get<bool>();
  Result<SpanDoc> node = parse_span_tree(*text);
  if (!node) return failed(node.error());
  std::vector<TextEdit> edits;
  if (!keep_nets)
    for (const SpanNode* pad : span_children_named(node->children(), "pad"))
      for (const SpanNode* net : span_children_named(pad->children(), "net")) edits.push_back({net->start, net->end, ""});
  for (const char* name : {"path", "sheetname", "sheetfile"})
    for (const SpanNode* n : span_children_named(node->children(), name)) push_delete_edit(edits, *text, n->start, n->end);
  Result<std::string> out = apply_text_edits(*text, std::move(edits));
  if (!out) return failed(out.error());
  out = set_footprint_property(*out, "Reference", ref);
  if (!out) return failed(out.error());
  if (value) {
    out = set_footprint_property(*out, "Value", *value);
    if (!out) return failed(out.error());
  }
  const bool src_back = footprint_layer(src.children()) == "B.Cu";
  if (want_back && *want_back != src_back) {
    out = mirror_footprint_text(*out, true, copper);
    if (!out) return unchanged_error("flip_unsupported", out.error().message);
  }
  Result<SpanDoc> placed = parse_span_tree(*out);
  if (!placed) return failed(placed.error());
  const double r = rotation ? *rotation : std::get<2>(span_at(placed->children()));
  out = set_footprint_placement(*out, x, y, r);
  if (!out) return failed(out.error());
  return out;
}

}  // namespace

Result<BoardEditResult> add_footprint_routine(const json& env, const std::string& text) {
  const json& args = env_args(env);
  Result<SpanDoc> root = parse_board_spans(text);
  if (!root) return root.error();
  Result<Pcb> pcb = parse_board_pcb(text);
  if (!pcb) return pcb.error();
  const int copper = board_copper_layer_count(root->children());

  Result<double> x = mm_arg(args, "x");
  if (!x) return x.error();
  Result<double> y = mm_arg(args, "y");
  if (!y) return y.error();
  Result<std::optional<double>> rot = opt_mm_arg(args, "rotation");
  if (!rot) return rot.error();
  const double rotation = rot->value_or(0);

  std::optional<bool> want_back;  // none: the side was not given
  if (const json* s = arg_ptr(args, "side"); s && s->is_string()) {
    const std::string side = ascii_lower(trim_ws(s->get<std::string>()));
    if (side == "f.cu" || side == "f" || side == "front" || side == "top") want_back = false;
    else if (side == "b.cu" || side == "b" || side == "back" || side == "bottom") want_back = true;
    else return unchanged_error("invalid_side", "side must be F.Cu or B.Cu, not '" + side + "'");
  }
  const std::uint64_t count = whole_number(arg_ptr(args, "count")).value_or(1);
  if (count < 1 || count > 100) return unchanged_error("invalid_args", "count must be 1..100");
  const CoreError no_pitch = unchanged_error("missing_arg", "count > 1 needs pitch: [dx, dy] in mm");
  std::optional<std::pair<double, double>> pitch;
  if (const json* p = arg_ptr(args, "pitch"); p && !p->is_null()) {
    if (p->is_number()) {
      pitch = {p->get<double>(), 0.0};
    } else if (p->is_array() && p->size() == 2) {
      Result<double> dx = mm_number((*p)[0], "pitch x", false);
      if (!dx) return dx.error();
      Result<double> dy = mm_number((*p)[1], "pitch y", false);
      if (!dy) return dy.error();
      pitch = {*dx, *dy};
    } else {
      return no_pitch;
    }
  }
  if (!pitch && count != 1) return no_pitch;
  std::uint64_t columns = whole_number(arg_ptr(args, "columns")).value_or(count);
  if (columns == 0) columns = 1;
  const std::optional<std::string> value = opt_string_arg(args, "value");
  const json* nets = arg_ptr(args, "nets");
  if (nets && nets->is_object() && count >= 2)
    return unchanged_error("invalid_args", "nets is for a single footprint (count 1)");

  const SpanNode* source = nullptr;
  std::vector<std::string> refs;
  const std::optional<std::string> lib_text = env_text(env, "footprintText");
  const std::string lib_id = env_text(env, "libraryId").value_or("");
  const json* dup = arg_ptr(args, "duplicateOf");
  if (dup && dup->is_string()) {
    Result<std::vector<const SpanNode*>> found = find_footprints_by_refs(root->children(), {dup->get<std::string>()});
    if (!found) return found.error();
    source = (*found)[0];
    const std::string requested =
        opt_string_arg(args, "reference").value_or(split_trailing_number(footprint_reference(source->children())).first);
    Result<std::vector<std::string>> r = next_references(root->children(), requested, count);
    if (!r) return r.error();
    refs = std::move(*r);
  } else {
    if (!lib_text)
      return unchanged_error("missing_arg",
                             "Pass libraryId (\"Resistor_SMD:R_0603_1608Metric\"), footprintPath, or duplicateOf");
    const std::optional<std::string> requested = opt_string_arg(args, "reference");
    if (!requested)
      return unchanged_error("missing_arg", "reference is required (\"R\" for the next free number, or \"R7\")");
    Result<std::vector<std::string>> r = next_references(root->children(), *requested, count);
    if (!r) return r.error();
    refs = std::move(*r);
  }

  BoardEditResult result;
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < refs.size(); ++i) {
    const double col = static_cast<double>(i % columns), row = static_cast<double>(i / columns);
    const double xi = *x + (pitch ? col * pitch->first : 0), yi = *y + (pitch ? row * pitch->second : 0);
    Result<std::string> fp = source
        ? duplicate_text(text, *source, args, refs[i], value, want_back, xi, yi,
                         arg_ptr(args, "rotation") ? std::optional<double>(rotation) : std::nullopt, copper)
        : [&]() -> Result<std::string> {
            Result<std::string> t = library_instance(*lib_text, lib_id, xi, yi, rotation, want_back.value_or(false),
                                                     refs[i], value, copper);
            if (!t) return unchanged_error("footprint_unusable", t.error().message);
            return t;
          }();
    if (!fp) return fp.error();
    if (nets && nets->is_object()) {
      fp = assign_pad_nets(*fp, *pcb, *nets);
      if (!fp) return fp.error();
    }
    result.placementChecks.push_back(placement_check_of_footprint(*fp));
    texts.push_back(std::move(*fp));
  }
  std::string out = insert_lines_before_close(text, root->end, texts);
  Result<Pcb> after = parse_board_pcb(out);
  if (!after) return after.error();
  json rows = added_rows(*after, refs);
  if (rows.size() < refs.size()) return unchanged_error("edit_failed", "the new footprints did not read back");
  result.text = std::move(out);
  result.createdItems = std::move(texts);
  std::string label = "Zelk add ";
  for (std::size_t i = 0; i < refs.size(); ++i) label += (i ? ", " : "") + refs[i];
  result.undoLabel = label;
  result.copperChanged = true;
  const std::size_t n = rows.size();
  result.set_reply({{"added", std::move(rows)}, {"count", n}});
  return result;
}

namespace {

std::string generated_hole(double drill, bool plated, double pad, const std::string& ref) {
  const double r = (plated ? pad : drill) / 2;
  auto q = [](std::string_view s) { return sexpr_quote_simple(s); };
  auto u = [&] { return "(uuid " + q(new_uuid()) + ")"; };
  const std::string name = "MountingHole:MountingHole_" + fmt_mm(drill) + "mm" + (plated ? "_Pad" : "");
  const std::string effects = "(effects (font (size 1 1) (thickness 0.15)))";
  std::string t = "(footprint " + q(name);
  auto line = [&](const std::string& s) { t += "\n\t\t" + s; };
  line("(layer \"F.Cu\")");
  line(u());
  line("(at 0 0)");
  line("(descr " + q("Mounting hole, " + std::string(plated ? "plated" : "NPTH") + ", drill " + fmt_mm(drill) +
                     " mm (generated by the Zelk KiCad Trelvo)") + ")");
  line("(tags \"mounting hole\")");
  line("(property \"Reference\" " + q(ref) + " (at 0 " + fmt_mm(-(r + 1.25)) + ") (layer \"F.SilkS\") " + u() + " " +
       effects + ")");
  line("(property \"Value\" \"MountingHole\" (at 0 " + fmt_mm(r + 1.25) + ") (layer \"F.Fab\") " + u() + " " + effects + ")");
  line("(attr exclude_from_pos_files exclude_from_bom)");
  line("(fp_circle (center 0 0) (end " + fmt_mm(r) + " 0) (stroke (width 0.15) (type solid)) (fill no) (layer \"Cmts.User\") " + u() + ")");
  line("(fp_circle (center 0 0) (end " + fmt_mm(r + 0.25) + " 0) (stroke (width 0.05) (type solid)) (fill no) (layer \"F.CrtYd\") " + u() + ")");
  if (plated)
    line("(pad \"1\" thru_hole circle (at 0 0) (size " + fmt_mm(pad) + " " + fmt_mm(pad) + ") (drill " + fmt_mm(drill) +
         ") (layers \"*.Cu\" \"*.Mask\") (remove_unused_layers no) " + u() + ")");
  else
    line("(pad \"\" np_thru_hole circle (at 0 0) (size " + fmt_mm(drill) + " " + fmt_mm(drill) + ") (drill " +
         fmt_mm(drill) + ") (layers \"*.Cu\" \"*.Mask\") " + u() + ")");
  return t + "\n\t)";
}

}  // namespace

Result<BoardEditResult> add_mounting_hole_routine(const json& env, const std::string& text) {
  const json& args = env_args(env);
  Result<SpanDoc> root = parse_board_spans(text);
  if (!root) return root.error();
  Result<Pcb> pcb = parse_board_pcb(text);
  if (!pcb) return pcb.error();
  Result<double> x = mm_arg(args, "x");
  if (!x) return x.error();
  Result<double> y = mm_arg(args, "y");
  if (!y) return y.error();
  Result<double> drill = mm_arg(args, "drill");
  if (!drill) return drill.error();
  if (*drill < 0.1 || *drill > 50) return unchanged_error("invalid_args", "drill must be 0.1 to 50 mm");
  const json* plated_arg = arg_ptr(args, "plated");
  const bool plated = (plated_arg && plated_arg->is_boolean() && plated_arg->get<bool>()) || arg_ptr(args, "net");
  Result<std::optional<double>> pad_arg = opt_mm_arg(args, "padDiameter");
  if (!pad_arg) return pad_arg.error();
  double pad = 0;
  if (plated) {
    pad = pad_arg->value_or(round_scaled_signed(*drill * 2, 1e6));
    if (pad <= *drill) return unchanged_error("invalid_args", "padDiameter must exceed the drill for a plated hole");
  }
  Result<std::vector<std::string>> refs =
      next_references(root->children(), opt_string_arg(args, "reference").value_or("H"), 1);
  if (!refs) return refs.error();
  const std::string& ref = (*refs)[0];

  const std::optional<std::string> lib_text = env_text(env, "footprintText");
  std::string footprint = "generated";
  Result<std::string> fp = std::string();
  if (lib_text && (!arg_ptr(args, "padDiameter") || !plated)) {
    footprint = env_text(env, "libraryId").value_or("");
    fp = library_instance(*lib_text, footprint, *x, *y, 0, false, ref, std::nullopt, 2);
    if (!fp) return unchanged_error("footprint_unusable", fp.error().message);
  } else {
    fp = set_footprint_placement(generated_hole(*drill, plated, pad, ref), *x, *y, 0);
    if (!fp) return unchanged_error("edit_failed", fp.error().message);
  }
  const json* net = arg_ptr(args, "net");
  if (plated && net && net->is_string()) {
    fp = assign_pad_nets(*fp, *pcb, json{{"1", *net}});
    if (!fp) return fp.error();
  }
  BoardEditResult result;
  result.text = insert_lines_before_close(text, root->end, {*fp});
  result.placementChecks.push_back(placement_check_of_footprint(*fp));
  result.createdItems.push_back(std::move(*fp));
  result.undoLabel = "Zelk mounting hole " + ref;
  result.copperChanged = plated;
  result.set_reply({{"ref", ref},
                    {"x", *x},
                    {"y", *y},
                    {"drill", *drill},
                    {"plated", plated},
                    {"padDiameter", plated ? json(pad) : json(nullptr)},
                    {"net", net ? *net : json(nullptr)},
                    {"footprint", footprint}});
  return result;
}

}  // namespace kcore
