#include "kicad-core/fab/fab_parts.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "kicad-core/base/rounding.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/fab/fab_scans.h"
#include "kicad-core/geometry/plane.h"
#include "kicad-core/part_rules/bom_groups.h"
#include "kicad-core/part_rules/csv_text.h"
#include "kicad-core/schematic/designators.h"
#include "kicad-core/sexpr/token_tree.h"

namespace kcore {

using nlohmann::json;

const std::vector<std::string_view> kMpnFieldNames = {"MPN",          "Manufacturer Part Number", "Manufacturer_Part_Number",
                                                      "MFR PN",       "MFR_PN",                   "Mfr. Part #",
                                                      "PartNumber",   "Part Number"};
const std::vector<std::string_view> kLcscFieldNames = {"LCSC",   "LCSC Part",     "LCSC Part #", "LCSC_PN", "LCSC#",
                                                       "JLCPCB Part", "JLCPCB Part #", "JLC",       "JLCPCB"};
const std::vector<std::string_view> kManufacturerFieldNames = {"Manufacturer", "MFR", "Mfr", "Manufacturer_Name"};

namespace {

bool has_word(const std::vector<std::string>& words, std::string_view w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

// The first token of the text is "(" then the atom kicad_pcb.
std::optional<std::string> fab_root_problem(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (i == text.size()) return "empty board file";
  if (text[i] != '(') return "not a kicad_pcb file";
  ++i;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  constexpr std::string_view kHead = "kicad_pcb";
  if (text.substr(i, kHead.size()) != kHead) return "not a kicad_pcb file";
  const std::size_t after = i + kHead.size();
  if (after < text.size() && !std::isspace(static_cast<unsigned char>(text[after])) && text[after] != '(' &&
      text[after] != ')')
    return "not a kicad_pcb file";
  return std::nullopt;
}

bool is_smd_footprint(const ScannedFootprint& fp) {
  if (has_word(fp.attributes, "smd")) return true;
  return fp.tht_pads == 0 && fp.smd_pads > 0 && !has_word(fp.attributes, "through_hole");
}
bool is_tht_part(const ScannedFootprint& fp) {
  return !is_smd_footprint(fp) && (has_word(fp.attributes, "through_hole") || fp.tht_pads > 0);
}

}  // namespace

Result<FabReading> read_fab_reading(std::string_view board_text, const std::string& path_label) {
  if (std::optional<std::string> problem = fab_root_problem(board_text)) return core_error("board_unparsable", *problem);
  FabBoard board;
  Result<Pcb> pcb =
      parse_pcb(board_text, path_label, PcbDetail::Geometry, [&board](TokenTree root) { board = read_fab_board(root); });
  if (!pcb) return pcb.error();
  return FabReading{std::move(*pcb), std::move(board)};
}

std::vector<ScannedFootprint> scan_board_footprints(const Pcb& pcb) {
  std::vector<ScannedFootprint> out;
  out.reserve(pcb.footprints.size());
  for (const PcbFootprint& f : pcb.footprints) {
    ScannedFootprint s;
    s.reference = f.reference;
    s.value = f.value;
    s.footprint = f.lib_id;
    if (f.layer) s.layer = *f.layer;
    s.attributes = f.attributes;
    s.properties = f.properties;
    for (const PcbPad& p : f.pads) {
      if (p.pad_type == "smd") ++s.smd_pads;
      else if (p.pad_type == "thru_hole") ++s.tht_pads;
    }
    s.has_model = f.has3d;
    out.push_back(std::move(s));
  }
  return out;
}

bool footprint_in_bom(const ScannedFootprint& fp) {
  return !has_word(fp.attributes, "exclude_from_bom") && !has_word(fp.attributes, "board_only") &&
         !fp.reference.starts_with("#");
}

bool has_dnp_attribute(const ScannedFootprint& fp) { return has_word(fp.attributes, "dnp"); }

std::string fab_field_value(const ScannedFootprint& fp, const std::vector<std::string_view>& names) {
  for (std::string_view name : names) {
    const std::string wanted = ascii_lower(name);
    for (const auto& [key, value] : fp.properties) {
      if (ascii_lower(key) != wanted) continue;
      std::string v = trim_ws(value);
      if (!v.empty()) return v;
    }
  }
  return {};
}

std::vector<FabBomLine> group_fab_bom_lines(const std::vector<ScannedFootprint>& parts) {
  std::vector<std::optional<std::string>> keys;
  std::vector<DesignatorKey> order;
  keys.reserve(parts.size());
  order.reserve(parts.size());
  for (const ScannedFootprint& fp : parts) {
    order.push_back(designator_sort_key(fp.reference));
    if (!footprint_in_bom(fp)) {
      keys.emplace_back();
      continue;
    }
    keys.push_back(part_rules::bom_line_key(part_rules::BomLineKey::ValueFootprintNumberFitted,
                                            {.value = fp.value,
                                             .footprint = fp.footprint,
                                             .mpn = fab_field_value(fp, kMpnFieldNames),
                                             .fitted = !has_dnp_attribute(fp)}));
  }
  const part_rules::BomPartLines grouped = part_rules::group_bom_parts(
      keys, [&](std::size_t a, std::size_t b) { return designator_order(order[a], order[b]); });
  std::vector<FabBomLine> lines;
  lines.reserve(grouped.order.size());
  for (std::size_t l : grouped.order) {
    const std::vector<std::size_t>& members = grouped.lines[l];
    const ScannedFootprint& first = parts[members.front()];
    FabBomLine line{.value = first.value,
                    .footprint = first.footprint,
                    .mpn = fab_field_value(first, kMpnFieldNames),
                    .dnp = has_dnp_attribute(first)};
    // The numbers come from the first part in the board's order that has them.
    std::vector<std::size_t> in_board_order = members;
    std::sort(in_board_order.begin(), in_board_order.end());
    for (std::size_t i : in_board_order) {
      if (line.lcsc.empty()) line.lcsc = fab_field_value(parts[i], kLcscFieldNames);
      if (line.manufacturer.empty()) line.manufacturer = fab_field_value(parts[i], kManufacturerFieldNames);
    }
    for (std::size_t i : members) line.references.push_back(parts[i].reference);
    lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<std::string> fab_bom_gaps(const std::vector<FabBomLine>& lines, std::string_view fab) {
  std::vector<std::string> gaps;
  for (const FabBomLine& line : lines) {
    if (line.dnp) continue;
    if (!(fab == "jlcpcb" ? line.lcsc.empty() : line.mpn.empty())) continue;
    std::string refs;
    for (const std::string& r : line.references) refs += (refs.empty() ? "" : ",") + r;
    gaps.push_back(refs + " (" + line.value + ")");
  }
  return gaps;
}

std::string fab_bom_csv(const std::vector<FabBomLine>& lines, std::string_view fab) {
  const bool jlc = fab == "jlcpcb";
  std::vector<std::vector<std::string>> rows;
  rows.push_back(jlc ? std::vector<std::string>{"Comment", "Designator", "Footprint", "LCSC Part #"}
                     : std::vector<std::string>{"Item", "Qty", "Reference(s)", "Value", "Footprint", "Manufacturer",
                                                "MPN", "LCSC", "DNP"});
  std::size_t item = 0;
  for (const FabBomLine& line : lines) {
    std::string refs;
    for (const std::string& r : line.references) refs += (refs.empty() ? "" : ",") + r;
    if (jlc) {
      if (line.dnp) continue;
      const std::size_t colon = line.footprint.rfind(':');
      rows.push_back({line.value, refs, colon == std::string::npos ? line.footprint : line.footprint.substr(colon + 1),
                      line.lcsc});
    } else {
      rows.push_back({std::to_string(++item), std::to_string(line.references.size()), refs, line.value, line.footprint,
                      line.manufacturer, line.mpn, line.lcsc, line.dnp ? "DNP" : ""});
    }
  }
  return part_rules::csv_text(rows, "\n");
}

json board_facts(const FabReading& reading, const std::vector<ScannedFootprint>& parts) {
  const Pcb& pcb = reading.pcb;
  const FabBoard& board = reading.board;
  const std::vector<FabBomLine> lines = group_fab_bom_lines(parts);
  std::uint64_t total = 0, smd = 0, tht = 0, smd_joints = 0, tht_joints = 0;
  std::vector<std::string> sides;
  for (const ScannedFootprint& fp : parts) {
    if (!footprint_in_bom(fp) || has_dnp_attribute(fp)) continue;
    ++total;
    smd += is_smd_footprint(fp);
    tht += is_tht_part(fp);
    smd_joints += fp.smd_pads;
    tht_joints += fp.tht_pads;
    sides.push_back(fp.layer.starts_with("B") ? "bottom" : "top");
  }
  std::sort(sides.begin(), sides.end());
  sides.erase(std::unique(sides.begin(), sides.end()), sides.end());

  const double w = pcb.outline ? pcb.outline->width : 0, h = pcb.outline ? pcb.outline->height : 0;

  std::vector<double> drills;
  std::uint64_t vias = 0;
  for (const PcbVia& v : pcb.vias) {
    drills.push_back(round3(v.drill.value_or(0)));
    ++vias;
  }
  for (const PcbFootprint& f : pcb.footprints)
    for (const PcbPad& p : f.pads)
      if ((p.pad_type == "thru_hole" || p.pad_type == "np_thru_hole") && p.drill > 0) drills.push_back(round3(p.drill));
  const std::uint64_t holes = drills.size();
  // A hole written as nan goes last rather than breaking the order.
  std::sort(drills.begin(), drills.end(), [](double a, double b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
  });
  drills.erase(std::unique(drills.begin(), drills.end()), drills.end());
  json drill_sizes = json::array();
  for (double d : drills)
    if (std::isfinite(d)) drill_sizes.push_back(d);

  std::optional<double> min_track;
  auto offer = [&](std::optional<double> width) {
    if (width && *width > 0 && (!min_track || *width < *min_track)) min_track = *width;
  };
  for (const PcbSegment& s : pcb.segments) offer(s.width);
  for (const PcbArc& a : pcb.arcs) offer(a.width);
  // Gaps of 1 mm and more are no fab's concern; a board past the scan's
  // bounds has no gap worth naming.
  std::optional<double> gap;
  if (Result<std::optional<FabGap>> smallest = smallest_copper_gap(board, 1.0); smallest && *smallest)
    gap = (*smallest)->gap;
  auto or_null = [](std::optional<double> v) { return v ? json(round3(*v)) : json(nullptr); };

  return {{"widthMm", round3(w)},
          {"heightMm", round3(h)},
          {"areaCm2", round3(w * h / 100)},
          {"layers", copper_layer_names(pcb.layers).size()},
          {"thicknessMm", pcb.thickness.value_or(1.6)},
          {"minTrackMm", or_null(min_track)},
          {"minSpaceMm", or_null(gap)},
          {"minDrillMm", drill_sizes.empty() ? json(nullptr) : drill_sizes.front()},
          {"holes", holes},
          {"viaCount", vias},
          {"drillSizes", std::move(drill_sizes)},
          {"smdParts", smd},
          {"thtParts", tht},
          {"uniqueParts", std::count_if(lines.begin(), lines.end(), [](const FabBomLine& l) { return !l.dnp; })},
          {"totalParts", total},
          {"smdJoints", smd_joints},
          {"thtJoints", tht_joints},
          {"assemblySides", sides},
          {"outlineClosed", !board.outline.empty() && count_rounded_points(board).closed}};
}

}  // namespace kcore
