#include "zelk-eda-checks/writers/gencad.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/geometry/arcs.h"

#include "zelk-eda-checks/helpers.h"

namespace edachecks::gencad {

using nlohmann::json;

namespace {

struct PadstackEntry {
  std::string shape;
  double sx, sy, drill;
};

struct ShapePin {
  std::string name;
  std::size_t padstack;
  double x, y, rotation;
  bool drilled;
};

struct ShapeEntry {
  std::string name;
  std::vector<ShapePin> pins;
  bool through_hole = false;
};

std::string inch_text(double mm) { return fixed_text(mm / 25.4, 6); }
std::string angle_text(double deg) { return shortest_number(deg); }

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) out += c == '"' ? '\'' : c;
  return out + "\"";
}

class Writer {
 public:
  void line(const std::string& s) {
    text_ += s;
    text_ += '\n';
  }
  std::string& text() { return text_; }

 private:
  std::string text_;
};

}  // namespace

bool is_copper_layer(std::string_view name) {
  return name == "F.Cu" || name == "B.Cu" || (name.starts_with("In") && name.ends_with(".Cu"));
}

int copper_layer_rank(std::string_view name) {
  if (name == "F.Cu") return 0;
  if (name == "B.Cu") return 999;
  std::string_view mid = name;
  if (mid.starts_with("In")) mid.remove_prefix(2);
  if (mid.ends_with(".Cu")) mid.remove_suffix(3);
  if (mid.starts_with("+")) mid.remove_prefix(1);
  int v = 0;
  auto [p, ec] = std::from_chars(mid.data(), mid.data() + mid.size(), v);
  if (ec != std::errc() || p != mid.data() + mid.size() || mid.empty()) return 500;
  return v;
}

std::string gencad_layer(std::string_view name) {
  if (name == "F.Cu") return "TOP";
  if (name == "B.Cu") return "BOTTOM";
  if (name.starts_with("In") && name.ends_with(".Cu") && name.size() >= 5)
    return "INNER" + std::string(name.substr(2, name.size() - 5));
  return "TOP";
}

double arc_bulge(const json& edge) {
  const double a1 = num_at(edge, "angle1"), a2 = num_at(edge, "angle2");
  double sweep = kcore::geo::wrap_360(a2 - a1);
  if (sweep == 0) sweep = 360;
  const Point s = xy_pair_member(edge, "start"), c = xy_pair_member(edge, "center");
  const double start = kcore::geo::wrap_360(std::atan2(s.y - c.y, s.x - c.x) * 57.29577951308232 - a1);
  const double magnitude = std::tan(sweep * M_PI / 180.0 / 4);
  return (start < 1 || start > 359) ? magnitude : -magnitude;
}

std::string export_gencad(const json& board, std::string_view title, bool unique_pins, json& counts) {
  const json& comps = array_at(board, "components");
  const json& pads = array_at(board, "pads");
  const json& vias = array_at(board, "vias");
  const json& tracks = array_at(board, "tracks");
  const json& arcs = array_at(board, "arcs");

  std::vector<PadstackEntry> padstacks;
  auto intern = [&](const std::string& shape, double sx, double sy, double drill) {
    const PadstackEntry e{shape, round3(sx), round3(sy), round3(drill)};
    for (std::size_t i = 0; i < padstacks.size(); ++i) {
      const PadstackEntry& p = padstacks[i];
      if (p.shape == e.shape && p.sx == e.sx && p.sy == e.sy && p.drill == e.drill) return i;
    }
    padstacks.push_back(e);
    return padstacks.size() - 1;
  };

  std::vector<ShapeEntry> shapes;
  std::vector<std::pair<std::string, std::string>> assignments;
  for (const json& comp : comps) {
    const std::string ref = str_field(comp, "ref");
    const std::string pattern = str_field(comp, "pattern");
    const std::string candidate = pattern.empty() ? "SHAPE_" + ref : pattern;
    const double theta = num_at(comp, "rotation");
    const double c = std::cos(theta * M_PI / 180), s = std::sin(theta * M_PI / 180);
    const bool bottom = text_at(comp, "side") == "bottom";
    const Point origin{num_at(comp, "x"), num_at(comp, "y")};
    std::vector<ShapePin> pins;
    std::set<std::string> used;
    for (const json& pad : pads) {
      const std::optional<std::string> pref = text_at(pad, "ref");
      if (!pref || *pref != ref) continue;
      const double dx = num_at(pad, "x") - origin.x, dy = num_at(pad, "y") - origin.y;
      double lx = c * dx + s * dy;
      const double ly = c * dy - s * dx;
      if (bottom) lx = -lx;
      double rel = num_at(pad, "rotation") - theta;
      if (bottom) rel = 360 - kcore::geo::wrap_360(rel);
      rel = kcore::geo::wrap_360(rel);
      double sx = num_at(pad, "sizeX"), sy = num_at(pad, "sizeY");
      if (std::fabs(rel - 90) <= 0.5 || std::fabs(rel - 270) <= 0.5) {
        std::swap(sx, sy);
        rel = 0;
      } else if (std::fabs(rel) <= 0.5 || std::fabs(rel - 180) <= 0.5) {
        rel = 0;
      }
      std::string name = str_field(pad, "name");
      if (unique_pins && used.count(name)) {
        for (int n = 2;; ++n) {
          const std::string cand = name + "_" + std::to_string(n);
          if (!used.count(cand)) {
            name = cand;
            break;
          }
        }
      }
      used.insert(name);
      const double drill = num_at(pad, "drill");
      const std::string shape = text_at(pad, "shape").value_or("rect");
      pins.push_back({name, intern(shape, sx, sy, drill), lx, ly, rel, drill > 0});
    }
    const ShapeEntry* match = nullptr;
    for (const ShapeEntry& sh : shapes) {
      if (sh.name != candidate && !sh.name.starts_with(candidate + "_")) continue;
      if (sh.pins.size() != pins.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < pins.size() && same; ++i) {
        const ShapePin &a = sh.pins[i], &b = pins[i];
        same = a.name == b.name && a.padstack == b.padstack && std::fabs(a.x - b.x) < 0.005 &&
               std::fabs(a.y - b.y) < 0.005 && std::fabs(a.rotation - b.rotation) < 0.05;
      }
      if (same) {
        match = &sh;
        break;
      }
    }
    std::string shape_name;
    if (match) {
      shape_name = match->name;
    } else {
      auto taken = [&](const std::string& n) {
        return std::any_of(shapes.begin(), shapes.end(), [&](const ShapeEntry& e) { return e.name == n; });
      };
      shape_name = candidate;
      for (int n = 2; taken(shape_name); ++n) shape_name = candidate + "_" + std::to_string(n);
      ShapeEntry entry{shape_name, pins, false};
      for (const ShapePin& p : pins) entry.through_hole = entry.through_hole || p.drilled;
      shapes.push_back(std::move(entry));
    }
    assignments.emplace_back(ref, shape_name);
  }

  std::vector<std::size_t> via_padstack;
  for (const json& via : vias)
    via_padstack.push_back(intern("round", num_at(via, "size"), num_at(via, "size"), num_at(via, "drill")));

  auto copper = [](const json& item) {
    const std::optional<std::string> l = text_at(item, "layer");
    return l && is_copper_layer(*l);
  };
  std::vector<std::string> layers;
  for (const json* coll : {&tracks, &pads})
    for (const json& item : *coll)
      if (copper(item)) layers.push_back(str_field(item, "layer"));
  layers.push_back("F.Cu");
  layers.push_back("B.Cu");
  std::stable_sort(layers.begin(), layers.end(),
                   [](const std::string& a, const std::string& b) { return copper_layer_rank(a) < copper_layer_rank(b); });
  layers.erase(std::unique(layers.begin(), layers.end()), layers.end());

  std::vector<double> widths;
  for (const json* coll : {&tracks, &arcs})
    for (const json& item : *coll)
      if (copper(item)) widths.push_back(round3(num_at(item, "width")));
  std::sort(widths.begin(), widths.end(), plain_number_less);
  widths.erase(std::unique(widths.begin(), widths.end()), widths.end());
  auto width_index = [&](double w) {
    const double r = round3(w);
    for (std::size_t i = 0; i < widths.size(); ++i)
      if (std::fabs(widths[i] - r) < 1e-9) return i;
    return std::size_t{0};
  };

  Writer out;
  out.line("$HEADER");
  out.line("GENCAD 1.4");
  out.line("USER " + quote("Zelk EDA engine 0.24.0"));
  out.line("DRAWING " + quote(title));
  out.line("REVISION " + quote("1"));
  out.line("UNITS INCH");
  out.line("ORIGIN 0 0");
  out.line("INTERTRACK 0");
  out.line("$ENDHEADER");

  out.line("$BOARD");
  for (const json& edge : array_at(board, "outlineEdges")) {
    Point a = xy_pair_member(edge, "start"), b = xy_pair_member(edge, "end");
    if (text_at(edge, "kind") == "arc") {
      if (arc_bulge(edge) < 0) std::swap(a, b);
      const Point c = xy_pair_member(edge, "center");
      out.line("ARC " + inch_text(a.x) + " " + inch_text(a.y) + " " + inch_text(b.x) + " " + inch_text(b.y) + " " +
               inch_text(c.x) + " " + inch_text(c.y));
    } else {
      out.line("LINE " + inch_text(a.x) + " " + inch_text(a.y) + " " + inch_text(b.x) + " " + inch_text(b.y));
    }
  }
  out.line("$ENDBOARD");

  auto drill_text = [](double d) { return d > 0 ? inch_text(d) : std::string("0"); };
  out.line("$PADS");
  for (std::size_t i = 0; i < padstacks.size(); ++i) {
    const PadstackEntry& p = padstacks[i];
    const std::string id = "PAD P" + std::to_string(i) + " ";
    const bool round = p.shape == "round" || p.shape == "circle";
    const std::string rect = "RECTANGLE " + inch_text(-p.sx / 2) + " " + inch_text(-p.sy / 2) + " " +
                             inch_text(p.sx) + " " + inch_text(p.sy);
    if (round && std::fabs(p.sx - p.sy) < 1e-6) {
      out.line(id + "ROUND " + drill_text(p.drill));
      out.line("CIRCLE 0 0 " + inch_text(p.sx / 2));
    } else {
      out.line(id + (round ? "FINGER " : "RECTANGULAR ") + drill_text(p.drill));
      out.line(rect);
    }
  }
  out.line("$ENDPADS");

  out.line("$PADSTACKS");
  for (std::size_t i = 0; i < padstacks.size(); ++i) {
    out.line("PADSTACK PS" + std::to_string(i) + " " + drill_text(padstacks[i].drill));
    if (padstacks[i].drill > 0) {
      for (const std::string& l : layers) out.line("PAD P" + std::to_string(i) + " " + gencad_layer(l) + " 0 0");
    } else {
      out.line("PAD P" + std::to_string(i) + " TOP 0 0");
    }
  }
  out.line("$ENDPADSTACKS");

  out.line("$SHAPES");
  for (const ShapeEntry& sh : shapes) {
    out.line("SHAPE " + quote(sh.name));
    out.line(std::string("INSERT ") + (sh.through_hole ? "TH" : "SMD"));
    for (const ShapePin& p : sh.pins)
      out.line("PIN " + quote(p.name) + " PS" + std::to_string(p.padstack) + " " + inch_text(p.x) + " " +
               inch_text(p.y) + " TOP " + angle_text(p.rotation) + " 0");
  }
  out.line("$ENDSHAPES");

  std::vector<std::string> devices;
  out.line("$COMPONENTS");
  for (const json& comp : comps) {
    const std::string ref = str_field(comp, "ref");
    std::string shape_name;
    for (const auto& [r, s] : assignments)
      if (r == ref) {
        shape_name = s;
        break;
      }
    const bool bottom = text_at(comp, "side") == "bottom";
    const std::string device = "DEV_" + shape_name;
    if (std::find(devices.begin(), devices.end(), device) == devices.end()) devices.push_back(device);
    out.line("COMPONENT " + quote(ref));
    out.line("DEVICE " + quote(device));
    out.line("PLACE " + inch_text(num_at(comp, "x")) + " " + inch_text(num_at(comp, "y")));
    out.line(std::string("LAYER ") + (bottom ? "BOTTOM" : "TOP"));
    out.line("ROTATION " + angle_text(num_at(comp, "rotation")));
    out.line("SHAPE " + quote(shape_name) + (bottom ? " MIRRORX FLIP" : " 0 0"));
  }
  out.line("$ENDCOMPONENTS");

  out.line("$DEVICES");
  for (const std::string& d : devices) {
    std::string_view pkg = d;
    while (pkg.starts_with("DEV_")) pkg.remove_prefix(4);
    out.line("DEVICE " + quote(d));
    out.line("PACKAGE " + quote(pkg));
  }
  out.line("$ENDDEVICES");

  std::set<std::string> signal_nets;
  for (const json& pad : pads)
    if (std::string n = net_name(pad); !n.empty()) signal_nets.insert(n);
  out.line("$SIGNALS");
  for (const std::string& net : signal_nets) {
    out.line("SIGNAL " + quote(net));
    for (const json& pad : pads) {
      const std::string ref = str_field(pad, "ref");
      if (net_name(pad) == net && !ref.empty()) out.line("NODE " + quote(ref) + " " + quote(str_field(pad, "name")));
    }
  }
  out.line("$ENDSIGNALS");

  out.line("$TRACKS");
  for (std::size_t i = 0; i < widths.size(); ++i) out.line("TRACK T" + std::to_string(i) + " " + inch_text(widths[i]));
  out.line("$ENDTRACKS");

  std::set<std::string> route_nets;
  std::int64_t without_net = 0;
  for (const json* coll : {&tracks, &arcs})
    for (const json& item : *coll) {
      if (!copper(item)) continue;
      const std::string n = net_name(item);
      if (n.empty()) ++without_net;
      else route_nets.insert(n);
    }
  for (const json& via : vias)
    if (std::string n = net_name(via); !n.empty()) route_nets.insert(n);
  out.line("$ROUTES");
  for (const std::string& net : route_nets) {
    out.line("ROUTE " + quote(net));
    for (const json& t : tracks) {
      if (!copper(t) || net_name(t) != net) continue;
      const Point a = xy_of_member(t, "start"), b = xy_of_member(t, "end");
      out.line("TRACK T" + std::to_string(width_index(num_at(t, "width"))));
      out.line("LAYER " + gencad_layer(str_field(t, "layer")));
      out.line("LINE " + inch_text(a.x) + " " + inch_text(a.y) + " " + inch_text(b.x) + " " + inch_text(b.y));
    }
    for (const json& a : arcs) {
      if (!copper(a) || net_name(a) != net) continue;
      const Point c = xy_of_member(a, "center");
      const double r = num_at(a, "radius");
      const Point s = kcore::geo::point_on_circle(c, r, num_at(a, "startAngle"));
      const Point e = kcore::geo::point_on_circle(c, r, num_at(a, "endAngle"));
      out.line("TRACK T" + std::to_string(width_index(num_at(a, "width"))));
      out.line("LAYER " + gencad_layer(str_field(a, "layer")));
      out.line("ARC " + inch_text(s.x) + " " + inch_text(s.y) + " " + inch_text(e.x) + " " + inch_text(e.y) + " " +
               inch_text(c.x) + " " + inch_text(c.y));
    }
    for (std::size_t i = 0; i < vias.size(); ++i) {
      if (net_name(vias[i]) != net) continue;
      const Point p = xy_of_member(vias[i], "position");
      out.line("VIA PS" + std::to_string(via_padstack[i]) + " " + inch_text(p.x) + " " + inch_text(p.y) + " ALL " +
               inch_text(num_at(vias[i], "drill")) + " VIA" + std::to_string(i));
    }
  }
  out.line("$ENDROUTES");

  counts = {{"components", comps.size()},        {"shapes", shapes.size()},
            {"pads", padstacks.size()},          {"signals", signal_nets.size()},
            {"routes", route_nets.size()},       {"vias", vias.size()},
            {"copperWithoutNet", without_net}};
  return std::move(out.text());
}

}  // namespace edachecks::gencad
