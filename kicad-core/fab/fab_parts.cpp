#include "kicad-core/fab/fab_parts.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <tuple>

#include <nlohmann/json.hpp>

#include "kicad-core/base/rounding.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/board_model/pcb_geometry.h"
#include "kicad-core/fab/fab_scans.h"
#include "kicad-core/geometry/plane.h"
#include "kicad-core/part_rules/csv_text.h"
#include "kicad-core/schematic/designators.h"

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

// ---- copper as capsules: an axis and a radius ----

FabSegment capsule(geo::Pt a, geo::Pt b, double radius, std::vector<std::string> layers, const std::string& net,
                   const std::string& owner = {}) {
  FabSegment s;
  s.start = a;
  s.end = b;
  s.radius = radius;
  s.layers = std::move(layers);
  s.net = net;
  s.owner = owner;
  return s;
}

std::vector<FabSegment> copper_capsules(const Pcb& pcb) {
  std::vector<FabSegment> out;
  auto is_copper = [&](const std::string& l) { return l.ends_with(".Cu"); };
  for (const PcbSegment& s : pcb.segments) {
    if (!s.start || !s.end) continue;
    const std::string layer = s.layer.value_or("F.Cu");
    if (!is_copper(layer)) continue;
    out.push_back(capsule({s.start->x, s.start->y}, {s.end->x, s.end->y}, s.width.value_or(0) / 2, {layer}, s.net_name));
  }
  for (const PcbArc& a : pcb.arcs) {
    if (!a.start || !a.mid || !a.end) continue;
    const std::string layer = a.layer.value_or("F.Cu");
    if (!is_copper(layer)) continue;
    const std::vector<PcbPoint> pts = arc_points_3pt(*a.start, *a.mid, *a.end);
    for (std::size_t i = 1; i < pts.size(); ++i)
      out.push_back(capsule({pts[i - 1].x, pts[i - 1].y}, {pts[i].x, pts[i].y}, a.width.value_or(0) / 2, {layer}, a.net_name));
  }
  for (const PcbVia& v : pcb.vias) {
    if (!v.at) continue;
    out.push_back(capsule({v.at->x, v.at->y}, {v.at->x, v.at->y}, v.size.value_or(0) / 2, {}, v.net_name));
  }
  for (const PadOnBoard& p : pads_on_board(pcb)) {
    const PcbPad& pad = *p.pad;
    const double w = pad.width.value_or(0);
    if (pad.pad_type == "np_thru_hole" && pad.drill + 1e-6 >= w) continue;  // a bare hole
    std::vector<std::string> layers;
    bool any = false;
    for (const std::string& l : pad.layers) {
      if (l == "*.Cu") {
        any = true;
        layers.clear();
        break;
      }
      if (is_copper(l)) layers.push_back(l), any = true;
    }
    if (!any) continue;
    const auto& c = p.frame.corners;
    const double e1 = std::hypot(c[1].x - c[0].x, c[1].y - c[0].y);
    const double e2 = std::hypot(c[2].x - c[1].x, c[2].y - c[1].y);
    const geo::Pt centre = p.frame.centre;
    // The axis runs along the longer side, through the centre.
    geo::Pt dir = e1 >= e2 ? geo::Pt{c[1].x - c[0].x, c[1].y - c[0].y} : geo::Pt{c[2].x - c[1].x, c[2].y - c[1].y};
    const double len = std::max(e1, e2);
    const double half = (std::max(e1, e2) - std::min(e1, e2)) / 2;
    if (len > 0) dir = {dir.x / len, dir.y / len};
    out.push_back(capsule({centre.x - dir.x * half, centre.y - dir.y * half},
                          {centre.x + dir.x * half, centre.y + dir.y * half}, std::min(e1, e2) / 2, std::move(layers),
                          pad.net_name, p.footprint->reference));
  }
  return out;
}

// The ends of an Edge.Cuts drawing, board coordinates; none for a closed shape.
struct DrawingEnds {
  bool open = false;
  PcbPoint a, b;
};

DrawingEnds drawing_ends(const PcbDrawing& d) {
  std::string kind = d.head;
  while (kind.starts_with("gr_")) kind.erase(0, 3);
  while (kind.starts_with("fp_")) kind.erase(0, 3);
  if (kind == "line" && d.start && d.end) return {true, *d.start, *d.end};
  if (kind == "arc" && d.start && d.end && d.mid) return {true, *d.start, *d.end};
  if (kind == "arc" && d.start && d.end && d.angle) {
    // The old form: start is the centre, end the arc's first point.
    const double t = *d.angle * std::numbers::pi / 180;
    const double dx = d.end->x - d.start->x, dy = d.end->y - d.start->y;
    const PcbPoint other{d.start->x + dx * std::cos(t) - dy * std::sin(t), d.start->y + dx * std::sin(t) + dy * std::cos(t)};
    return {true, *d.end, other};
  }
  return {};
}

bool counts_as_outline(const PcbDrawing& d) {
  std::string kind = d.head;
  while (kind.starts_with("gr_")) kind.erase(0, 3);
  while (kind.starts_with("fp_")) kind.erase(0, 3);
  if (kind == "line" || kind == "arc") return d.start && d.end;
  if (kind == "rect" || kind == "circle") return d.end && (d.start || d.center);
  if (kind == "poly") return d.pts.points.size() >= 2;
  return false;
}

}  // namespace

Result<Pcb> read_fab_pcb(std::string_view board_text, const std::string& path_label) {
  if (std::optional<std::string> problem = fab_root_problem(board_text)) return core_error("board_unparsable", *problem);
  return parse_pcb(board_text, path_label, PcbDetail::Geometry);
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
  using Key = std::tuple<std::string, std::string, std::string, bool>;
  std::map<Key, FabBomLine> groups;
  for (const ScannedFootprint& fp : parts) {
    if (!footprint_in_bom(fp)) continue;
    const bool dnp = has_dnp_attribute(fp);
    const std::string mpn = fab_field_value(fp, kMpnFieldNames);
    auto [it, fresh] = groups.try_emplace(Key{fp.value, fp.footprint, mpn, dnp});
    FabBomLine& line = it->second;
    if (fresh) {
      line.value = fp.value;
      line.footprint = fp.footprint;
      line.mpn = mpn;
      line.dnp = dnp;
    }
    line.references.push_back(fp.reference);
    if (line.lcsc.empty()) line.lcsc = fab_field_value(fp, kLcscFieldNames);
    if (line.manufacturer.empty()) line.manufacturer = fab_field_value(fp, kManufacturerFieldNames);
  }
  std::vector<FabBomLine> lines;
  lines.reserve(groups.size());
  for (auto& [key, line] : groups) {
    std::stable_sort(line.references.begin(), line.references.end(), [](const std::string& a, const std::string& b) {
      return designator_order(designator_sort_key(a), designator_sort_key(b));
    });
    lines.push_back(std::move(line));
  }
  std::stable_sort(lines.begin(), lines.end(), [](const FabBomLine& a, const FabBomLine& b) {
    return designator_order(designator_sort_key(a.references.front()), designator_sort_key(b.references.front()));
  });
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

std::optional<double> min_copper_gap(const Pcb& pcb, double limit_mm) {
  FabBoard copper;
  copper.pads = copper_capsules(pcb);
  // A board past the scan's bounds has no gap worth naming.
  Result<std::optional<FabGap>> smallest = smallest_copper_gap(copper, limit_mm);
  if (!smallest || !*smallest) return std::nullopt;
  return (*smallest)->gap;
}

bool outline_closed(const Pcb& pcb) {
  FabBoard edges;
  bool any = false;
  auto take = [&](const PcbDrawing& d, const PcbFootprint* fp) {
    if (d.layer != "Edge.Cuts" || !counts_as_outline(d)) return;
    any = true;
    const DrawingEnds ends = drawing_ends(d);
    if (!ends.open) return;
    PcbPoint a = ends.a, b = ends.b;
    if (fp && fp->at) {
      const double rot = fp->at->rotation.value_or(0);
      a = local_to_board(a, fp->at->x, fp->at->y, rot);
      b = local_to_board(b, fp->at->x, fp->at->y, rot);
    }
    edges.outline.push_back({{a.x, a.y}, {b.x, b.y}});
    edges.outline_ends.push_back({a.x, a.y});
    edges.outline_ends.push_back({b.x, b.y});
  };
  for (const PcbDrawing& d : pcb.drawings) take(d, nullptr);
  for (const PcbFootprint& fp : pcb.footprints)
    for (const PcbDrawing& d : fp.drawings) take(d, &fp);
  if (!any) return false;
  // Closed shapes alone leave no end to pair.
  return edges.outline.empty() || count_rounded_points(edges).closed;
}

json board_facts(const Pcb& pcb, const std::vector<ScannedFootprint>& parts) {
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
  const std::optional<double> gap = min_copper_gap(pcb, 1.0);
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
          {"outlineClosed", outline_closed(pcb)}};
}

}  // namespace kcore
