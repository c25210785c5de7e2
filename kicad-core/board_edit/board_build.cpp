#include "kicad-core/board_edit/board_build.h"
#include "kicad-core/base/reasons.h"

#include <algorithm>
#include <cstdint>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kicad-core/base/file_write.h"
#include "kicad-core/base/kicad_limits.h"
#include "kicad-core/board_edit/new_items.h"
#include "kicad-core/board_edit/routines.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/sexpr/lossless_tree.h"
#include "kicad-core/sexpr/numbers.h"
#include "kicad-platform/files.h"

namespace kcore {

namespace fs = std::filesystem;

namespace {

std::string build_num(double v) { return format_decimal6(v); }

std::string build_point(std::string_view head, double x, double y) {
  return "(" + std::string(head) + " " + build_num(x) + " " + build_num(y) + ")";
}

// A net as the board writes it: by name, or with its code in the board's table.
struct BuildNetTable {
  bool by_name = true;
  std::map<std::string, std::int64_t> codes;
  std::int64_t next = 1;
  std::size_t insert_at = 0;       // after the last (net N "…") of the root
  std::vector<std::string> added;  // new declarations, in code order
};

BuildNetTable build_net_table(const SpanDoc& root) {
  BuildNetTable table;
  for (const SpanNode* n : span_children_named(root.children(), "net")) {
    const auto c = n->children();
    if (c.size() < 3 || c[1].is_list() || c[1].quoted()) continue;
    const std::optional<double> code = span_f64_at(c, 1);
    const std::optional<std::string_view> name = span_text_at(c, 2);
    if (!code || !name) continue;
    table.by_name = false;
    table.codes.emplace(std::string(*name), static_cast<std::int64_t>(*code));
    table.next = std::max(table.next, static_cast<std::int64_t>(*code) + 1);
    table.insert_at = n->end;
  }
  return table;
}

std::string pad_net_choice(BuildNetTable& table, const std::string& net) {
  NetChoice choice;
  choice.name = net;
  choice.by_name = table.by_name;
  if (!table.by_name) {
    auto it = table.codes.find(net);
    if (it == table.codes.end()) {
      it = table.codes.emplace(net, table.next++).first;
      table.added.push_back("\n\t(net " + std::to_string(it->second) + " " + sexpr_quote_simple(net) + ")");
    }
    choice.code = it->second;
  }
  return pad_net_text(choice);
}

// The pads of the footprint text whose number is `pad`, quoted or not.
std::vector<const SpanNode*> build_pads_numbered(const SpanDoc& fp, std::string_view pad) {
  std::vector<const SpanNode*> out;
  for (const SpanNode* p : span_children_named(fp.children(), "pad"))
    if (span_text_at(p->children(), 1) == std::optional<std::string_view>(pad)) out.push_back(p);
  return out;
}

}  // namespace

std::string edge_line_text(double x1, double y1, double x2, double y2) {
  return "\t(gr_line " + build_point("start", x1, y1) + " " + build_point("end", x2, y2) +
         " (stroke (width 0.1) (type default)) (layer \"Edge.Cuts\") (uuid \"" + new_uuid() + "\"))";
}

std::string edge_arc_text(double x1, double y1, double xm, double ym, double x2, double y2) {
  return "\t(gr_arc " + build_point("start", x1, y1) + " " + build_point("mid", xm, ym) + " " +
         build_point("end", x2, y2) + " (stroke (width 0.1) (type default)) (layer \"Edge.Cuts\") (uuid \"" +
         new_uuid() + "\"))";
}

OutlineSpec outline_spec(const BuildOutline& outline) {
  OutlineSpec out;
  if (const BuildRect* r = std::get_if<BuildRect>(&outline)) {
    const double x0 = r->x0, x1 = r->x1, top = r->top, bottom = r->bottom, rad = r->radius;
    auto& s = out.segments;
    if (rad <= 0) {
      s.push_back(edge_line_text(x0, top, x1, top));
      s.push_back(edge_line_text(x1, top, x1, bottom));
      s.push_back(edge_line_text(x1, bottom, x0, bottom));
      s.push_back(edge_line_text(x0, bottom, x0, top));
    } else {
      const double k = 0.2928932188134524 * rad;  // r(1 - sqrt(1/2)): the arc's midpoint inset
      s.push_back(edge_line_text(x0 + rad, top, x1 - rad, top));
      s.push_back(edge_arc_text(x1 - rad, top, x1 - k, top + k, x1, top + rad));
      s.push_back(edge_line_text(x1, top + rad, x1, bottom - rad));
      s.push_back(edge_arc_text(x1, bottom - rad, x1 - k, bottom - k, x1 - rad, bottom));
      s.push_back(edge_line_text(x1 - rad, bottom, x0 + rad, bottom));
      s.push_back(edge_arc_text(x0 + rad, bottom, x0 + k, bottom - k, x0, bottom - rad));
      s.push_back(edge_line_text(x0, bottom - rad, x0, top + rad));
      s.push_back(edge_arc_text(x0, top + rad, x0 + k, top + k, x0 + rad, top));
    }
    out.minX = x0;
    out.minY = top;
    out.maxX = x1;
    out.maxY = bottom;
    return out;
  }
  const BuildPolygon& points = std::get<BuildPolygon>(outline);
  const std::size_t n = points.size();
  if (n == 0) return out;
  out.minX = out.maxX = points[0].first;
  out.minY = out.maxY = points[0].second;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& [x, y] = points[i];
    const auto& [nx, ny] = points[(i + 1) % n];
    out.segments.push_back(edge_line_text(x, y, nx, ny));
    out.minX = std::min(out.minX, x);
    out.maxX = std::max(out.maxX, x);
    out.minY = std::min(out.minY, y);
    out.maxY = std::max(out.maxY, y);
  }
  return out;
}

PartFootprintResolver::PartFootprintResolver(const KicadPaths& paths, const fs::path& board_path,
                                             std::optional<std::string> library_path)
    : library_path_(std::move(library_path)), paths_(paths), tables_(paths_, board_path) {}

Result<ResolvedFootprint> PartFootprintResolver::resolve(std::string_view name) const {
  const std::string id(name);
  if (library_path_ && id.find(':') == std::string::npos) {
    std::string folder = *library_path_;
    while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
    const fs::path dir(folder);
    std::string text;
    if (kplat::read_file(dir / (id + ".kicad_mod"), text))
      return core_error("footprint_not_found", id + ".kicad_mod is not in " + to_forward_slashes(dir));
    return ResolvedFootprint{file_stem_string(dir) + ":" + id, std::move(text)};
  }
  if (id.find(':') == std::string::npos)
    return core_error("footprint_not_found", id + ": give Library:Footprint, or pass libraryPath (a .pretty folder)");
  Result<std::string> text = tables_.resolve(id);
  if (!text) return core_error("footprint_not_found", text.error().message);
  return ResolvedFootprint{id, std::move(*text)};
}

Result<BuiltBoard> build_board_from_parts(std::string_view template_text,
                                          const std::vector<std::string>& outline_segments,
                                          const std::vector<PartSpec>& parts, const BuildNets& nets) {
  Result<SpanDoc> root = parse_span_tree(template_text);
  if (!root) return core_error("build_failed", root.error().message);
  const int copper = board_copper_layer_count(root->children());
  BuildNetTable table = build_net_table(*root);

  BuiltBoard built;
  BuildReport& report = built.report;
  std::map<std::string, std::string> instances;
  for (const PartSpec& part : parts) {
    ++report.placed;
    Result<std::string> fp = library_instance(part.footprintText, part.libId, part.x, part.y, part.rotation,
                                              part.bottom, part.ref, part.value, copper);
    if (!fp) return core_error("build_failed", part.ref + ": " + fp.error().message);
    instances[part.ref] = std::move(*fp);
  }

  for (const auto& [net, pins] : nets) {
    for (const std::string& pin : pins) {
      const std::size_t dot = pin.find('.');
      if (dot == std::string::npos) {
        report.wrongPins.push_back({pin, net, "not Ref.Pad"});
        continue;
      }
      auto it = instances.find(pin.substr(0, dot));
      if (it == instances.end()) {
        report.wrongPins.push_back({pin, net, "no such part on the board"});
        continue;
      }
      Result<SpanDoc> fp = parse_span_tree(std::string_view(it->second));
      if (!fp) return core_error("build_failed", it->first + ": " + fp.error().message);
      const std::vector<const SpanNode*> pads = build_pads_numbered(*fp, std::string_view(pin).substr(dot + 1));
      if (pads.empty()) {
        report.wrongPins.push_back({pin, net, "the footprint has no such pad"});
        continue;
      }
      const std::string net_text = pad_net_choice(table, net);
      std::vector<TextEdit> edits;
      for (const SpanNode* p : pads) {
        if (const SpanNode* old = span_find_child(p->children(), "net")) edits.push_back({old->start, old->end, net_text});
        else if (const SpanNode* u = span_find_child(p->children(), "uuid")) push_insert_edit(edits, u->start, net_text + " ");
        else push_insert_edit(edits, p->children().back().end, " " + net_text);
      }
      Result<std::string> wired = apply_text_edits(it->second, std::move(edits));
      if (!wired) return core_error("build_failed", it->first + ": " + wired.error().message);
      it->second = std::move(*wired);
      ++report.padsWired;
    }
  }

  std::string base(template_text);
  if (!table.added.empty()) {
    std::string declarations;
    for (const std::string& d : table.added) declarations += d;
    base.insert(table.insert_at, declarations);
  }
  std::vector<std::string> items = outline_segments;
  for (auto& [ref, text] : instances) items.push_back("\t" + text);
  built.text = append_board_items(base, items);

  Result<Pcb> pcb = parse_pcb(built.text, "board.kicad_pcb");
  if (!pcb) return core_error("build_failed", pcb.error().message);
  const std::vector<PlacedPad> pads = collect_board_pads(*pcb);
  std::vector<WrongPin> read_back;
  for (const auto& [net, pins] : nets) {
    for (const std::string& pin : pins) {
      const std::size_t dot = pin.find('.');
      if (dot == std::string::npos) continue;
      const std::string_view ref = std::string_view(pin).substr(0, dot), number = std::string_view(pin).substr(dot + 1);
      auto pad = std::find_if(pads.begin(), pads.end(),
                              [&](const PlacedPad& p) { return p.reference == ref && p.number == number; });
      if (pad != pads.end() && pad->net_name != net) read_back.push_back({pin, net, pad->net_name});
    }
  }
  for (WrongPin& w : read_back) report.wrongPins.push_back(std::move(w));
  report.wrongPins.erase(std::unique(report.wrongPins.begin(), report.wrongPins.end()), report.wrongPins.end());
  return built;
}

Result<BuiltBoardWrite> write_built_board(const fs::path& board, std::string_view text,
                                          const std::optional<std::string>& existing_text) {
  if (std::optional<CoreError> refused = kicad_text_refusal(text, KicadFileKind::Board)) return *refused;
  std::error_code ec;
  if (board.has_parent_path()) fs::create_directories(board.parent_path(), ec);  // the write reports a failure
  BuiltBoardWrite out;
  if (existing_text) {
    Result<std::optional<std::string>> written =
        write_planned_copper(board, text, true, *existing_text, BackupNaming::KeepOlder);
    if (!written) return written.error();
    out.backupPath = std::move(*written);
    return out;
  }
  // Something that appeared since the build read the path is never written over.
  if (fs::symlink_status(board, ec).type() != fs::file_type::not_found)
    return with_reason(core_error("board_write_refused",
                                  "Board write refused: " + to_forward_slashes(board) + " appeared during the build"),
                       BoardReason::board_replacement_refused);
  if (std::optional<std::string> failed = write_file_atomic(board, text))
    return with_reason(core_error("write_failed", *failed), BoardReason::board_folder_unwritable);
  return out;
}

}  // namespace kcore
