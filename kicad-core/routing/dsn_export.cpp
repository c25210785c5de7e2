#include "kicad-core/routing/dsn_export.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <map>
#include <unordered_map>

#include "kicad-core/board_model/pcb.h"
#include "kicad-core/routing/dsn_library.h"
#include "kicad-core/routing/dsn_outline.h"
#include "kicad-core/routing/dsn_text.h"
#include "kicad-core/routing/route_rules.h"
#include "kicad-core/sexpr/scan.h"
#include "kicad-core/sexpr/token_tree.h"
#include "kicad-platform/files.h"

namespace kcore {

namespace {

CoreError dsn_failure(std::string message) { return core_error("dsn_failed", std::move(message)); }

bool finite_rule(const NetRouteRule& r) {
  return std::isfinite(r.clearance) && std::isfinite(r.trackWidth) && std::isfinite(r.viaDiameter) &&
         std::isfinite(r.viaDrill);
}

std::string host_version(TokenTree root) {
  const std::optional<std::string_view> v = token_tree_opt_arg1(token_tree_find(root, "generator_version"));
  if (!v) return "10.0";
  std::string_view major = v->substr(0, v->find('.'));
  if (major.starts_with('+')) major.remove_prefix(1);
  std::uint32_t n = 0;
  const auto [ptr, ec] = std::from_chars(major.data(), major.data() + major.size(), n);
  if (major.empty() || ec != std::errc() || ptr != major.data() + major.size() || n < 6) return "10.0";
  return std::string(*v);
}

// Net names by number, the first table entry of each number winning.
using NetNames = std::unordered_map<std::int64_t, const std::string*>;

NetNames net_names_by_code(const Pcb& pcb) {
  NetNames out;
  for (const PcbNet& n : pcb.nets)
    if (n.code) out.emplace(*n.code, &n.name);
  return out;
}

std::string track_net_name(const Pcb& pcb, const NetNames& names, const NetRef& net) {
  if (pcb.nets_by_name) return net.name.value_or("");
  if (net.name) return *net.name;
  if (net.code)
    if (const auto it = names.find(*net.code); it != names.end()) return *it->second;
  return {};
}

std::string net_clause(const std::string& net) { return net.empty() ? std::string() : " (net " + dsn_quote(net) + ")"; }

struct ZoneLines {
  std::string text;
  std::size_t planes = 0, keepouts = 0;
  std::map<std::string, double> plane_area;  // largest plane area per copper layer
};

Result<ZoneLines> zone_lines(TokenTree root, const Pcb& pcb, const std::vector<std::string>& copper) {
  ZoneLines out;
  std::size_t index = 0;
  for (TokenTree zone : token_tree_children_named(root, "zone")) {
    ++index;
    std::vector<std::string> names;
    if (const TokenTree layers = token_tree_find(zone, "layers"))
      for (std::size_t i = 1; i < layers.size(); ++i)
        if (const auto n = token_tree_atom_at(layers, i)) names.emplace_back(*n);
    if (const auto n = token_tree_opt_arg1(token_tree_find(zone, "layer"))) names.emplace_back(*n);
    std::vector<std::string> covered;
    for (const std::string& n : names) {
      const std::vector<std::string> c = copper_layers_covered({n}, copper);
      covered.insert(covered.end(), c.begin(), c.end());
    }
    if (covered.empty()) continue;
    std::vector<geo::Pt> pts;
    for (TokenTree xy : token_tree_children_named(token_tree_find(token_tree_find(zone, "polygon"), "pts"), "xy"))
      if (const auto p = token_tree_point(xy)) pts.push_back({p->first, p->second});
    if (pts.size() < 3) continue;
    for (const geo::Pt& p : pts)
      if (!std::isfinite(p.x) || !std::isfinite(p.y))
        return dsn_failure("zone " + std::to_string(index) + " has an outline point that is not a finite number");
    std::string outline;
    for (const geo::Pt& p : pts) {
      if (!outline.empty()) outline.push_back(' ');
      outline += dsn_xy(p.x, p.y);
    }
    const TokenTree keepout = token_tree_find(zone, "keepout");
    const std::optional<std::string_view> not_allowed("not_allowed");
    const bool is_keepout = keepout && (token_tree_opt_arg1(token_tree_find(keepout, "tracks")) == not_allowed ||
                                        token_tree_opt_arg1(token_tree_find(keepout, "vias")) == not_allowed);
    std::string net;
    if (const TokenTree net_name = token_tree_find(zone, "net_name")) net = std::string(token_tree_atom_at(net_name, 1).value_or(""));
    else net = pad_net_name(token_tree_find(zone, "net"), pcb);
    for (const std::string& layer : covered) {
      if (is_keepout) {
        out.text += "    (keepout \"\" (polygon " + layer + " 0 " + outline + "))\n";
        ++out.keepouts;
      } else if (!net.empty()) {
        out.text += "    (plane " + dsn_quote(net) + " (polygon " + layer + " 0 " + outline + "))\n";
        ++out.planes;
        double& area = out.plane_area[layer];
        area = std::max(area, geo::polygon_area_abs(pts));
      }
    }
  }
  return out;
}

std::string joined_quoted(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out.push_back(' ');
    out += dsn_quote(n);
  }
  return out;
}

std::string class_text(const std::string& quoted_name, const std::vector<std::string>& nets, const std::string& via,
                       double width, double clearance) {
  return "    (class " + quoted_name + " " + joined_quoted(nets) + "\n      (circuit (use_via " + dsn_quote(via) +
         "))\n      (rule (width " + dsn_um(width) + ") (clearance " + dsn_um(clearance + 0.0001) + "))\n    )\n";
}

enum class ItemCut : std::uint8_t { Skip, Whole, Footprint, Zone };

ItemCut item_cut(std::string_view head) {
  if (head == "footprint" || head == "module") return ItemCut::Footprint;  // KiCad 5 writes (module …)
  if (head == "zone") return ItemCut::Zone;
  if (head == "gr_line" || head == "gr_rect" || head == "gr_arc" || head == "gr_circle" || head == "gr_poly" ||
      head == "generator_version")
    return ItemCut::Whole;
  return ItemCut::Skip;
}

// Whether a footprint's or zone's own child list stays.
bool keep_inner(ItemCut owner, std::string_view head, std::string_view item) {
  if (owner == ItemCut::Zone) return head != "filled_polygon" && head != "fill_segments";
  if (head == "at" || head == "pad") return true;
  // Of the fields only the reference is read; the rest are most of a footprint.
  if (head == "property") return item.find("\"Reference\"") != std::string_view::npos;
  if (head == "fp_text") return item.starts_with("(fp_text reference ");  // boards before KiCad 8
  return head.starts_with("fp_") && item.find("Edge.Cuts") != std::string_view::npos;
}

std::string_view head_at(std::string_view text, std::size_t open) {
  std::size_t end = open + 1;
  while (end < text.size() && text[end] != ' ' && text[end] != '\t' && text[end] != '\n' && text[end] != '\r' &&
         text[end] != '(' && text[end] != ')' && text[end] != '"')
    ++end;
  return text.substr(open + 1, end - open - 1);
}

// The board's items the writer reads (footprints with their placement,
// reference, pads and Edge.Cuts graphics; board graphics; zones without
// their fills; the generator version), cut from the text in one pass without
// building the rest: pour fills, footprint texts and tracks are most of a
// large board, and the tracks come from the parsed board. A text this cut
// cannot serve (no list first, a list or string left open) is read whole.
std::string routing_items_text(std::string_view text) {
  const std::size_t open = text.find_first_not_of(" \t\r\n\f\v");
  if (open == std::string_view::npos || text[open] != '(') return std::string(text);
  static const auto kMarks = [] {
    std::array<bool, 256> t{};
    t[static_cast<unsigned char>('(')] = t[static_cast<unsigned char>(')')] = t[static_cast<unsigned char>('"')] = true;
    return t;
  }();
  std::string out = "(kicad_pcb";
  std::size_t depth = 0, inner = 0, from = 0;
  ItemCut cut = ItemCut::Skip;
  std::string_view inner_head;
  for (std::size_t i = open; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!kMarks[c]) continue;
    if (c == '"') {
      const sexpr_scan::QuotedScan q = sexpr_scan::scan_quoted(text, i);
      if (q.close == sexpr_scan::npos) return std::string(text);
      i = q.close;
      continue;
    }
    if (c == '(') {
      ++depth;
      if (depth == 2) {
        from = i;
        cut = item_cut(head_at(text, i));
      } else if (depth == 3 && (cut == ItemCut::Footprint || cut == ItemCut::Zone)) {
        inner = i;
        inner_head = head_at(text, i);
      }
      continue;
    }
    if (depth == 3 && (cut == ItemCut::Footprint || cut == ItemCut::Zone) &&
        !keep_inner(cut, inner_head, text.substr(inner, i + 1 - inner))) {
      out.append(text.substr(from, inner - from));
      from = i + 1;
    } else if (depth == 2 && cut != ItemCut::Skip) {
      out.push_back('\n');
      out.append(text.substr(from, i + 1 - from));
    }
    if (--depth == 0) return out + ")";
  }
  return std::string(text);
}

}  // namespace

Result<DsnExport> export_dsn(const Pcb& pcb, std::string_view board_text, const RouteRules& rules,
                             const DsnRequest& request) {
  const TokenDoc doc = parse_token_tree(routing_items_text(board_text));
  if (!doc) return dsn_failure("empty board text");
  const TokenTree root = doc.root();

  DsnExport out;
  DsnState state;
  state.pcb = &pcb;
  state.copper = copper_layer_names(pcb.layers);
  if (state.copper.empty()) return dsn_failure("the board has no copper layers");
  out.layers = state.copper;

  if (!finite_rule({rules.clearance, rules.trackWidth, rules.viaDiameter, rules.viaDrill}))
    return dsn_failure("the default routing rule has a value that is not a finite number");
  for (const RouteNetClass& cls : rules.classes)
    if (!finite_rule({cls.clearance, cls.trackWidth, cls.viaDiameter, cls.viaDrill}))
      return dsn_failure("net class " + cls.name + " has a rule that is not a finite number");

  std::vector<std::string> board_nets;
  for (const PcbNet& n : pcb.nets)
    if (!n.name.empty()) board_nets.push_back(n.name);
  out.nets = board_nets.size();
  if (request.nets) {
    const std::set<std::string> known(board_nets.begin(), board_nets.end());
    auto& selected = state.netFilter.emplace();
    for (const std::string& n : *request.nets) {
      if (known.contains(n)) selected.insert(n);
      else out.unknownNets.push_back(n);
    }
  }

  if (Status fp = write_dsn_footprints(root, state); !fp) return fp.error();
  for (const std::string& n : state.notes) out.notes.push_back(n);

  out.viaPadstack = via_padstack_name(rules.viaDiameter, rules.viaDrill);
  std::vector<std::string> vias{out.viaPadstack};
  add_via_padstack(state, out.viaPadstack, rules.viaDiameter);
  for (const RouteNetClass& cls : rules.classes) {
    const std::string name = via_padstack_name(cls.viaDiameter, cls.viaDrill);
    if (std::find(vias.begin(), vias.end(), name) == vias.end()) vias.push_back(name);
    add_via_padstack(state, name, cls.viaDiameter);
  }

  std::string wiring;
  const NetNames net_names = net_names_by_code(pcb);
  for (const PcbSegment& s : pcb.segments) {
    if (!s.start || !s.end || !s.width || !s.layer) continue;
    if (std::find(state.copper.begin(), state.copper.end(), *s.layer) == state.copper.end()) continue;
    if (!std::isfinite(s.start->x) || !std::isfinite(s.start->y) || !std::isfinite(s.end->x) ||
        !std::isfinite(s.end->y) || !std::isfinite(*s.width))
      return dsn_failure("track " + s.uuid.value_or("without uuid") + " has an end or width that is not a finite number");
    wiring += "    (wire (path " + *s.layer + " " + dsn_um(*s.width) + " " + dsn_xy(s.start->x, s.start->y) + " " +
              dsn_xy(s.end->x, s.end->y) + ")" + net_clause(track_net_name(pcb, net_names, s.net)) + " (type protect))\n";
    ++out.existingWires;
  }
  for (const PcbVia& v : pcb.vias) {
    if (!v.at || !v.size) continue;
    const double drill = v.drill.value_or(*v.size / 2);
    if (!std::isfinite(v.at->x) || !std::isfinite(v.at->y) || !std::isfinite(*v.size) || !std::isfinite(drill))
      return dsn_failure("via " + v.uuid.value_or("without uuid") + " has a position or size that is not a finite number");
    const std::string name = via_padstack_name(*v.size, drill);
    add_via_padstack(state, name, *v.size);
    wiring += "    (via " + dsn_quote(name) + " " + dsn_xy(v.at->x, v.at->y) + net_clause(track_net_name(pcb, net_names, v.net)) +
              " (type protect))\n";
    ++out.existingVias;
  }

  Result<ZoneLines> zones = zone_lines(root, pcb, state.copper);
  if (!zones) return zones.error();
  out.planes = zones->planes;
  out.keepouts = zones->keepouts;

  Result<DsnBoundary> boundary = dsn_boundary(root, pcb);
  if (!boundary) return boundary.error();
  for (const geo::Pt& p : boundary->points)
    if (!std::isfinite(p.x) || !std::isfinite(p.y))
      return dsn_failure("the board outline has a point that is not a finite number");
  out.boundarySource = boundary->source;
  out.boundaryPoints = boundary->points.size();
  if (boundary->source != kBoundaryEdgeCuts) out.notes.push_back("boundary: " + boundary->source);

  const double board_area = geo::polygon_area_abs(boundary->points);
  for (std::size_t i = 1; i + 1 < state.copper.size(); ++i) {
    const std::string& layer = state.copper[i];
    bool plane = false;
    for (const PcbLayer& l : pcb.layers)
      if (l.name == layer) {
        plane = l.kind == "power";
        break;
      }
    if (const auto it = zones->plane_area.find(layer); !plane && board_area > 0 && it != zones->plane_area.end())
      plane = it->second >= 0.5 * board_area;
    if (!plane) continue;
    out.planeLayers.push_back(layer);
    if (request.reservePlanes) out.powerLayers.push_back(layer);
    else out.notes.push_back(layer + " is a plane but reservePlanes is false: signals may cross it");
  }
  if (!out.powerLayers.empty()) {
    std::string names;
    for (const std::string& l : out.powerLayers) names += (names.empty() ? "" : ", ") + l;
    out.notes.push_back("plane layers reserved (type power, vias only): " + names);
  }

  std::string network, default_nets;
  std::vector<std::string> default_list;
  std::vector<std::vector<std::string>> class_lists(rules.classes.size());
  for (const auto& [net, pins] : state.nets) {
    if (pins.size() < 2) continue;
    network += "    (net " + dsn_quote(net) + "\n      (pins " + joined_quoted(pins) + ")\n    )\n";
    out.routedNets.push_back(net);
    std::size_t c = 0;
    while (c < rules.classes.size() &&
           std::find(rules.classes[c].nets.begin(), rules.classes[c].nets.end(), net) == rules.classes[c].nets.end())
      ++c;
    (c < rules.classes.size() ? class_lists[c] : default_list).push_back(net);
  }
  network += class_text("kicad_default", default_list, out.viaPadstack, rules.trackWidth, rules.clearance);
  for (std::size_t c = 0; c < rules.classes.size(); ++c) {
    if (class_lists[c].empty()) continue;
    const RouteNetClass& cls = rules.classes[c];
    network += class_text(dsn_quote(cls.name), class_lists[c], via_padstack_name(cls.viaDiameter, cls.viaDrill),
                          cls.trackWidth, cls.clearance);
  }

  std::string& t = out.text;
  t.reserve(board_text.size() / 2);
  t += "(pcb " + dsn_quote(request.designName + ".dsn") + "\n";
  t += "  (parser\n    (string_quote \")\n    (space_in_quoted_tokens on)\n    (host_cad \"KiCad's Pcbnew\")\n";
  t += "    (host_version \"" + host_version(root) + "\")\n  )\n";
  t += "  (resolution um 10)\n  (unit um)\n  (structure\n";
  for (std::size_t i = 0; i < state.copper.size(); ++i) {
    const std::string& layer = state.copper[i];
    const bool power = std::find(out.powerLayers.begin(), out.powerLayers.end(), layer) != out.powerLayers.end();
    t += "    (layer " + layer + "\n      (type " + (power ? "power" : "signal") + ")\n      (property\n        (index " +
         std::to_string(i) + ")\n      )\n    )\n";
  }
  t += "    (boundary\n      (path pcb 0";
  for (const geo::Pt& p : boundary->points) t += " " + dsn_xy(p.x, p.y);
  t += " " + dsn_xy(boundary->points.front().x, boundary->points.front().y) + ")\n    )\n";
  t += zones->text;
  for (const std::string& v : vias) t += "    (via " + dsn_quote(v) + ")\n";
  const std::string c = dsn_um(rules.clearance + 0.0001);
  t += "    (rule\n      (width " + dsn_um(rules.trackWidth) + ")\n      (clearance " + c + ")\n      (clearance " + c +
       " (type default_smd))\n      (clearance " + dsn_um(rules.clearance * 0.25) + " (type smd_smd))\n    )\n";
  t += "  )\n  (placement\n" + state.placement + "  )\n  (library\n" + state.images;
  for (const auto& [name, text] : state.padstacks) t += text;
  t += "  )\n  (network\n" + network + "  )\n";
  if (!wiring.empty()) t += "  (wiring\n" + wiring + "  )\n";
  t += ")\n";

  out.approximatedPads = std::move(state.approximatedPads);
  out.components = state.components;
  out.pins = state.pins;
  return out;
}

Result<DsnExport> export_board_dsn(const std::filesystem::path& board, DsnRequest request) {
  std::string text;
  if (const std::optional<std::string> err = kplat::read_file(board, text))
    return core_error("file_unreadable", "cannot read " + board.generic_string() + ": " + *err);
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos || text.compare(first, 10, "(kicad_pcb") != 0)
    return core_error("board_unparsable", board.generic_string() + " is not a KiCad board file");
  Result<Pcb> pcb = parse_pcb(text, board.generic_string());
  if (!pcb) return pcb.error();
  const RouteRules rules = load_route_rules(board, *pcb);
  if (request.designName.empty() || request.designName == "board") {
    const std::string stem = board.stem().generic_string();
    request.designName = stem.empty() ? "board" : stem;
  }
  return export_dsn(*pcb, text, rules, request);
}

}  // namespace kcore
