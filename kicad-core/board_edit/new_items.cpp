#include "kicad-core/board_edit/new_items.h"
#include "kicad-core/base/reasons.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <span>

#include <nlohmann/json.hpp>

#include "kicad-core/board_edit/write_road.h"
#include "kicad-core/base/file_write.h"
#include "kicad-core/base/kicad_limits.h"
#include "kicad-core/sexpr/numbers.h"
#include "kicad-core/sexpr/span_tree.h"
#include "kicad-platform/files.h"

namespace kcore {

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

CoreError refusal(const std::string& reason) {
  return with_reason(core_error("board_write_refused", "Board write refused: " + reason), BoardReason::board_replacement_refused);
}

std::string_view trim_ascii_end(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The items `next` adds at the end of `base`, when it is `base` with items
// appended as append_board_items writes them: then only they need reading,
// not two whole boards.
std::optional<std::string_view> appended_items(std::string_view base, std::string_view next) {
  std::string_view body = trim_ascii_end(base);
  const std::size_t last = body.rfind(')');
  if (last == std::string_view::npos) return std::nullopt;
  body = trim_ascii_end(body.substr(0, last));
  if (next.size() < body.size() + 3 || !next.starts_with(body) || !next.ends_with("\n)\n")) return std::nullopt;
  return next.substr(body.size(), next.size() - body.size() - 3);
}

// The segments and vias `new_text` adds, or why it is no board.
Result<std::pair<std::vector<PcbSegment>, std::vector<PcbVia>>> added_copper(std::string_view new_text,
                                                                           std::string_view base_text,
                                                                           const std::string& label) {
  if (std::optional<std::string_view> items = appended_items(base_text, new_text)) {
    if (Status ok = check_pcb_text(new_text); !ok) return ok.error();
    if (Status ok = check_pcb_text(base_text); !ok) return ok.error();
    Result<Pcb> added = parse_pcb("(kicad_pcb" + std::string(*items) + "\n)", label);
    if (!added) return added.error();
    return std::pair{std::move(added->segments), std::move(added->vias)};
  }
  Result<Pcb> next = parse_pcb(new_text, label);
  if (!next) return next.error();
  Result<Pcb> base = parse_pcb(base_text, label);
  if (!base) return base.error();
  std::vector<std::string> known;
  for (const PcbSegment& s : base->segments)
    if (s.uuid) known.push_back(*s.uuid);
  for (const PcbVia& v : base->vias)
    if (v.uuid) known.push_back(*v.uuid);
  std::sort(known.begin(), known.end());
  auto is_known = [&](const std::optional<std::string>& id) {
    return id && std::binary_search(known.begin(), known.end(), *id);
  };
  std::pair<std::vector<PcbSegment>, std::vector<PcbVia>> out;
  for (PcbSegment& s : next->segments)
    if (!is_known(s.uuid)) out.first.push_back(std::move(s));
  for (PcbVia& v : next->vias)
    if (!is_known(v.uuid)) out.second.push_back(std::move(v));
  return out;
}

// Whether the file still holds exactly `text`, read in pieces: a board of
// tens of megabytes is not loaded a second time to be compared.
std::optional<std::string> file_differs_from(const fs::path& file, std::string_view text) {
  bool same = false;
  if (std::optional<std::string> why = kplat::file_holds(file, text, same))
    return std::string("could not read ") + file.string() + ": " + *why;
  if (!same) return std::string("Board changed while planning; inspect it and retry");
  return std::nullopt;
}

}  // namespace

std::string json_string_literal(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\u%04x", c);
          out += hex;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string net_line_sexpr(const NetChoice& net) {
  if (net.by_name) return net.name.empty() ? "" : "\t\t(net " + json_string_literal(net.name) + ")\n";
  return "\t\t(net " + std::to_string(net.code.value_or(0)) + ")\n";
}

std::string segment_sexpr(double x1, double y1, double x2, double y2, double width, std::string_view layer,
                          const NetChoice& net) {
  return "\t(segment\n\t\t(start " + fmt_mm(x1) + " " + fmt_mm(y1) + ")\n\t\t(end " + fmt_mm(x2) + " " + fmt_mm(y2) +
         ")\n\t\t(width " + fmt_mm(width) + ")\n\t\t(layer \"" + std::string(layer) + "\")\n" + net_line_sexpr(net) +
         "\t\t(uuid \"" + new_uuid() + "\")\n\t)";
}

std::string via_sexpr(double x, double y, double size, double drill, const std::pair<std::string, std::string>& layers,
                      const NetChoice& net) {
  return "\t(via\n\t\t(at " + fmt_mm(x) + " " + fmt_mm(y) + ")\n\t\t(size " + fmt_mm(size) + ")\n\t\t(drill " +
         fmt_mm(drill) + ")\n\t\t(layers \"" + layers.first + "\" \"" + layers.second + "\")\n" + net_line_sexpr(net) +
         "\t\t(uuid \"" + new_uuid() + "\")\n\t)";
}

std::string zone_sexpr(const ZoneSpec& zone, bool nets_by_name) {
  const NetChoice net = zone.net.value_or(NetChoice{std::nullopt, "", nets_by_name});
  std::string t = "\t(zone\n";
  const bool keepout = zone.kind == ZoneSpec::Kind::Keepout;
  if (keepout) {
    if (!net.by_name) t += "\t\t(net 0)\n\t\t(net_name \"\")\n";
  } else {
    t += net_line_sexpr(net);
    if (!net.by_name) t += "\t\t(net_name " + json_string_literal(net.name) + ")\n";
  }
  if (zone.layers.size() == 1) {
    t += "\t\t(layer \"" + zone.layers[0] + "\")\n";
  } else {
    t += "\t\t(layers";
    for (const std::string& l : zone.layers) t += " \"" + l + "\"";
    if (zone.layers.empty()) t += " ";
    t += ")\n";
  }
  t += "\t\t(uuid \"" + new_uuid() + "\")\n";
  t += "\t\t(name " + json_string_literal(zone.name) + ")\n";
  t += "\t\t(hatch edge 0.5)\n";
  if (keepout) {
    auto rule = [](bool forbidden) { return forbidden ? "not_allowed" : "allowed"; };
    const KeepoutRules& k = zone.keepoutRules;
    // As KiCad 10 saves a rule area, so a plan compares it with the saved one.
    t += "\t\t(connect_pads\n\t\t\t(clearance 0)\n\t\t)\n\t\t(min_thickness 0.25)\n\t\t(filled_areas_thickness no)\n";
    t += std::string("\t\t(keepout\n\t\t\t(tracks ") + rule(k.tracks) + ")\n\t\t\t(vias " + rule(k.vias) +
         ")\n\t\t\t(pads " + rule(k.pads) + ")\n\t\t\t(copperpour " + rule(k.copperPour) +
         ")\n\t\t\t(footprints " + rule(k.footprints) + ")\n\t\t)\n";
    t += "\t\t(placement\n\t\t\t(enabled no)\n\t\t\t(sheetname \"\")\n\t\t)\n";
    t += "\t\t(fill\n\t\t\t(thermal_gap 0.5)\n\t\t\t(thermal_bridge_width 0.5)\n\t\t)\n";
  } else {
    if (zone.priority > 0) t += "\t\t(priority " + std::to_string(zone.priority) + ")\n";
    t += zone.connection == ZoneSpec::Connection::Solid ? "\t\t(connect_pads yes\n" : "\t\t(connect_pads\n";
    t += "\t\t\t(clearance " + fmt_mm(zone.clearanceMm) + ")\n\t\t)\n";
    t += "\t\t(min_thickness " + fmt_mm(zone.minThicknessMm) + ")\n";
    t += "\t\t(filled_areas_thickness no)\n";
    t += "\t\t(fill yes\n\t\t\t(island_removal_mode 0)\n\t\t\t(thermal_gap " + fmt_mm(zone.thermalGapMm) +
         ")\n\t\t\t(thermal_bridge_width " + fmt_mm(zone.thermalBridgeMm) + ")\n\t\t)\n";
  }
  t += "\t\t(polygon\n\t\t\t(pts\n\t\t\t\t";
  for (std::size_t i = 0; i < zone.points.size(); ++i)
    t += (i ? " " : "") + std::string("(xy ") + fmt_mm(zone.points[i].first) + " " + fmt_mm(zone.points[i].second) + ")";
  t += "\n\t\t\t)\n\t\t)\n\t)";
  return t;
}

bool not_layer_pair(const std::vector<std::string>& layers, const std::pair<std::string, std::string>& pair) {
  return !(layers.size() == 2 && layers[0] == pair.first && layers[1] == pair.second);
}

bool uuid_in_list(const std::vector<std::string>& uuids, const std::optional<std::string>& uuid) {
  return uuid && std::find(uuids.begin(), uuids.end(), *uuid) != uuids.end();
}

namespace {

// The new tracks' and vias' own checks, then the write of `pieces` (the new
// text, in order) over the board while it still holds `base_text`.
Result<std::optional<std::string>> write_checked_copper(
    const fs::path& board, const Result<std::pair<std::vector<PcbSegment>, std::vector<PcbVia>>>& added,
    std::span<const std::string_view> pieces, bool keep_backup, std::string_view base_text, BackupNaming naming) {
  if (!added) return refusal(added.error().message);
  for (const PcbSegment& s : added->first) {
    const bool ok = s.start && s.end && s.width && std::isfinite(*s.width) && std::isfinite(s.start->x) &&
                    std::isfinite(s.start->y) && std::isfinite(s.end->x) && std::isfinite(s.end->y) && *s.width > 0;
    if (!ok) return refusal("Track coordinates must be finite and width must be positive");
  }
  for (const PcbVia& v : added->second) {
    const bool ok = v.at && v.size && v.drill && std::isfinite(v.at->x) && std::isfinite(v.at->y) &&
                    std::isfinite(*v.size) && std::isfinite(*v.drill) && *v.drill > 0 && *v.drill < *v.size;
    if (!ok) return refusal("Via geometry must be finite, with 0 < drill < size");
    std::vector<std::string> layers = v.layers;
    std::sort(layers.begin(), layers.end());
    layers.erase(std::unique(layers.begin(), layers.end()), layers.end());
    if (not_layer_pair(layers, {"B.Cu", "F.Cu"})) return refusal("Only through vias spanning F.Cu to B.Cu are supported");
  }
  // Serialised with the write road's writers of the same file, so the
  // comparison with the base text below still holds at the rename.
  BoardWriteLock hold(board);
  if (kicad_lock_file(board)) return refusal("Board was opened while planning; use live routing");
  if (std::optional<std::string> why = file_differs_from(board, base_text)) return refusal(*why);
  std::optional<std::string> backup;
  kplat::ReplaceOptions options;
  const std::string uuid = new_uuid();
  options.temp_tag = uuid.substr(0, uuid.find('-'));
  if (keep_backup) {
    const fs::path b = naming == BackupNaming::KeepOlder ? unused_backup_path_for(board) : backup_path_for(board);
    options.backup = kplat::FileBackup{b, base_text, true};  // what the file holds, as just compared
    backup = to_forward_slashes(b);
  }
  if (auto failed = kplat::replace_file_atomic(board, pieces, options))
    return refusal(replace_failure_text(board, *failed));
  return backup;
}

}  // namespace

Result<std::optional<std::string>> write_planned_copper(const fs::path& board, std::string_view new_text,
                                                        bool keep_backup, std::string_view base_text,
                                                        BackupNaming naming) {
  if (std::optional<CoreError> refused = kicad_text_refusal(new_text, KicadFileKind::Board)) return *refused;
  return write_checked_copper(board, added_copper(new_text, base_text, board.string()),
                              std::span<const std::string_view>(&new_text, 1), keep_backup, base_text, naming);
}

Result<std::optional<std::string>> write_appended_copper(const fs::path& board, std::string_view base_text,
                                                         const std::vector<std::string>& items, bool keep_backup,
                                                         BackupNaming naming) {
  const AppendedBoard next = append_board_items_pieces(base_text, items);
  if (std::optional<CoreError> refused = kicad_appended_text_refusal(next.kept, next.added, KicadFileKind::Board))
    return *refused;
  // The items read alone at the depth they take in the board: its root adds
  // one level, as in the whole text.
  const std::string wrapped = "(kicad_pcb" + next.added;
  Result<std::pair<std::vector<PcbSegment>, std::vector<PcbVia>>> added =
      core_error("board_unparsable", "not an s-expression document");
  if (Status ok = check_pcb_text(wrapped); !ok) {
    added = ok.error();
  } else if (Result<Pcb> read = parse_pcb(wrapped, board.string()); !read) {
    added = read.error();
  } else {
    added = std::pair{std::move(read->segments), std::move(read->vias)};
  }
  const std::string_view pieces[] = {next.kept, next.added};
  return write_checked_copper(board, added, pieces, keep_backup, base_text, naming);
}

}  // namespace kcore
