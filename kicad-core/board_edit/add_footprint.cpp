// New footprints on a board: library footprints (one, a row or a grid),
// copies of placed ones, and mounting holes.
#include <cmath>
#include <optional>

#include <nlohmann/json.hpp>

#include "kicad-core/board_edit/routines.h"
#include "kicad-core/board_model/fpedit.h"
#include "kicad-core/sexpr/lossless_tree.h"
#include "kicad-core/sexpr/numbers.h"
#include "kicad-core/base/rounding.h"

namespace kcore {

using json = nlohmann::json;

namespace {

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

Result<std::string> duplicate_text(std::string_view board, const SpanNode& src, bool keep_nets,
                                   const std::string& ref, const std::optional<std::string>& value,
                                   std::optional<bool> want_back, double x, double y,
                                   std::optional<double> rotation, int copper) {
  auto failed = [](const CoreError& e) { return unchanged_error("edit_failed", e.message); };
  Result<std::string> text = renew_uuids(node_text(board, src));
  if (!text) return failed(text.error());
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

Result<BoardEditResult> add_footprint_routine(const AddFootprintRequest& request, const BoardToEdit& board) {
  const std::string_view text = board.text();
  Result<SpanDoc> root = board.spans();
  if (!root) return root.error();
  // The board's nets are read only when pads are to be wired.
  std::optional<Result<Pcb>> pcb;
  if (request.nets) {
    pcb = parse_board_pcb(text);
    if (!*pcb) return pcb->error();
  }
  const int copper = board_copper_layer_count(root->children());
  const std::optional<std::int64_t> version = board_file_version(text.substr(0, kFileVersionHead));
  const double rotation = request.rotation.value_or(0);
  const std::uint64_t columns = request.columns;
  const std::optional<std::pair<double, double>>& pitch = request.pitch;

  const SpanNode* source = nullptr;
  std::vector<std::string> refs;
  if (request.duplicateOf) {
    Result<std::vector<const SpanNode*>> found = find_footprints_by_refs(root->children(), {*request.duplicateOf});
    if (!found) return found.error();
    source = (*found)[0];
    const std::string requested =
        request.reference.value_or(split_trailing_number(footprint_reference(source->children())).first);
    Result<std::vector<std::string>> r = next_references(root->children(), requested, request.count);
    if (!r) return r.error();
    refs = std::move(*r);
  } else {
    if (!request.library)
      return unchanged_error("missing_arg",
                             "Pass libraryId (\"Resistor_SMD:R_0603_1608Metric\"), footprintPath, or duplicateOf");
    if (!request.reference)
      return unchanged_error("missing_arg", "reference is required (\"R\" for the next free number, or \"R7\")");
    Result<std::vector<std::string>> r = next_references(root->children(), *request.reference, request.count);
    if (!r) return r.error();
    refs = std::move(*r);
  }

  BoardEditResult result;
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < refs.size(); ++i) {
    const double col = static_cast<double>(i % columns), row = static_cast<double>(i / columns);
    const double xi = request.x + (pitch ? col * pitch->first : 0), yi = request.y + (pitch ? row * pitch->second : 0);
    Result<std::string> fp = source
        ? duplicate_text(text, *source, request.keepNets, refs[i], request.value, request.back, xi, yi,
                         request.rotation, copper)
        : [&]() -> Result<std::string> {
            Result<std::string> t = library_instance(request.library->text, request.library->id, xi, yi, rotation,
                                                     request.back.value_or(false), refs[i], request.value, copper);
            if (!t) return unchanged_error("footprint_unusable", t.error().message);
            return t;
          }();
    if (!fp) return fp.error();
    fp = footprint_in_board_form(*fp, version);
    if (!fp) return with_detail(fp.error(), "mutated", false);
    if (request.nets) {
      fp = assign_pad_nets(*fp, **pcb, *request.nets);
      if (!fp) return fp.error();
    }
    if (request.netsRefusal) return *request.netsRefusal;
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
  result.set_record({{"added", std::move(rows)}, {"count", n}});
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
  PadSpec hole;
  hole.number = plated ? "1" : "";
  hole.type = plated ? "thru_hole" : "np_thru_hole";
  hole.shape = "circle";
  hole.w = hole.h = plated ? pad : drill;
  hole.drill = std::pair{drill, drill};
  hole.layers = {"*.Cu", "*.Mask"};
  line(pad_sexpr(hole));
  return t + "\n\t)";
}

}  // namespace

Result<BoardEditResult> add_mounting_hole_routine(const MountingHoleRequest& request, const BoardToEdit& board) {
  const std::string_view text = board.text();
  Result<SpanDoc> root = board.spans();
  if (!root) return root.error();
  const bool plated = request.plated;
  const double pad = request.padDiameter;
  Result<std::vector<std::string>> refs = next_references(root->children(), request.reference, 1);
  if (!refs) return refs.error();
  const std::string& ref = (*refs)[0];

  std::string footprint = "generated";
  Result<std::string> fp = std::string();
  if (request.library && (!request.padDiameterGiven || !plated)) {
    footprint = request.library->id;
    fp = library_instance(request.library->text, footprint, request.x, request.y, 0, false, ref, std::nullopt, 2);
    if (!fp) return unchanged_error("footprint_unusable", fp.error().message);
  } else {
    fp = set_footprint_placement(generated_hole(request.drill, plated, pad, ref), request.x, request.y, 0);
    if (!fp) return unchanged_error("edit_failed", fp.error().message);
  }
  fp = footprint_in_board_form(*fp, board_file_version(text.substr(0, kFileVersionHead)));
  if (!fp) return with_detail(fp.error(), "mutated", false);
  if (plated && request.net) {
    Result<Pcb> pcb = parse_board_pcb(text);
    if (!pcb) return pcb.error();
    fp = assign_pad_nets(*fp, *pcb, PadNets{{"1", *request.net}});
    if (!fp) return fp.error();
  }
  BoardEditResult result;
  result.text = insert_lines_before_close(text, root->end, {*fp});
  result.placementChecks.push_back(placement_check_of_footprint(*fp));
  result.createdItems.push_back(std::move(*fp));
  result.undoLabel = "Zelk mounting hole " + ref;
  // An unplated hole still drills through every copper layer: a track under
  // it is cut, so the hole gets the same DRC preflight as a plated one.
  result.copperChanged = true;
  result.set_record({{"ref", ref},
                    {"x", request.x},
                    {"y", request.y},
                    {"drill", request.drill},
                    {"plated", plated},
                    {"padDiameter", plated ? json(pad) : json(nullptr)},
                    {"net", request.netValue ? *request.netValue : json(nullptr)},
                    {"footprint", footprint}});
  return result;
}

}  // namespace kcore
