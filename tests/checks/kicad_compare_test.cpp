// Our GenCAD and DXF writers against kicad-cli's own exporters on a KiCad demo
// board, read into the board model by a test-only converter.
//
// Principled differences, not compared: KiCad names shapes and devices with the
// library nickname ("Footprints:R_..."), adds footprint graphics and texts to its
// shapes, writes numbers without fixed decimals, and names DXF layers with dots
// (our writer turns "." into "_"); its copper DXF also draws the poured zones,
// which the board model brings only through the pours companion. KiCad rounds
// route coordinates to 0.0001 inch (ours keep six decimals), and it writes an
// oval pad of equal sides as a POLYGON outline where the board model, which
// calls that pad "round", has a circle of the same size: for those pins only
// the drill is compared.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "tests/support/run_argv.h"
#include "tests/support/test_paths.h"
#include "zelk-eda-checks/engine.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kDemo = "/usr/share/kicad/demos/ecc83/ecc83-pp.kicad_pcb";

std::string python() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : trelvo_test::find_program("python3"); }

long q(double inches) { return std::lround(inches * 10000); }  // 0.0001 inch grid

struct Gencad {
  std::set<std::array<long, 4>> board_lines;
  std::map<std::string, std::tuple<long, long, std::string, long>> components;  // place, layer, rotation
  std::map<std::string, std::string> component_shape;
  std::map<std::string, std::vector<std::tuple<std::string, long, long, std::string>>> shape_pins;  // name, x, y, padstack
  std::map<std::string, std::string> padstack_pad;
  std::map<std::string, std::string> pad_geometry;  // kind, drill, outline
  std::map<std::string, std::multiset<std::string>> signals;
  std::map<std::string, std::multiset<std::array<long, 4>>> routes;
  std::set<std::string> route_layers;
};

std::array<long, 4> segment(double a, double b, double c, double d) {
  std::array<long, 4> s{q(a), q(b), q(c), q(d)};
  if (std::make_pair(s[2], s[3]) < std::make_pair(s[0], s[1])) s = {s[2], s[3], s[0], s[1]};
  return s;
}

Gencad parse_gencad(const std::string& text) {
  Gencad g;
  std::istringstream in(text);
  std::string line, section, current, current_pad;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line[0] == '$') {
      section = line;
      continue;
    }
    std::istringstream ls(line);
    std::string word;
    ls >> word;
    auto quoted = [&]() {
      std::string rest;
      std::getline(ls >> std::ws, rest);
      if (rest.empty() || rest[0] != '"') return rest;
      const std::size_t end = rest.find('"', 1);
      const std::string value = rest.substr(1, end - 1);
      ls.str(rest.substr(end + 1));
      ls.clear();
      return value;
    };
    double a, b, c, d;
    if (section == "$BOARD" && word == "LINE" && (ls >> a >> b >> c >> d)) g.board_lines.insert(segment(a, b, c, d));
    if (section == "$PADS" && word == "PAD") {
      std::string kind, drill;
      ls >> current_pad >> kind >> drill;
      g.pad_geometry[current_pad] = kind + " " + std::to_string(drill == "0" ? 0 : q(std::stod(drill)));
    } else if (section == "$PADS" && (word == "CIRCLE" || word == "RECTANGLE")) {
      std::string out = g.pad_geometry[current_pad] + " " + word;
      while (ls >> a) out += " " + std::to_string(q(a));
      g.pad_geometry[current_pad] = out;
    }
    if (section == "$PADSTACKS" && word == "PADSTACK") ls >> current;
    if (section == "$PADSTACKS" && word == "PAD" && !g.padstack_pad.count(current)) ls >> g.padstack_pad[current];
    if (section == "$SHAPES" && word == "SHAPE") current = quoted();
    if (section == "$SHAPES" && word == "PIN") {
      const std::string name = quoted();
      std::string ps;
      ls >> ps >> a >> b;
      g.shape_pins[current].emplace_back(name, q(a), q(b), ps);
    }
    if (section == "$COMPONENTS") {
      if (word == "COMPONENT") current = quoted();
      if (word == "PLACE" && (ls >> a >> b)) std::get<0>(g.components[current]) = q(a), std::get<1>(g.components[current]) = q(b);
      if (word == "LAYER") ls >> std::get<2>(g.components[current]);
      if (word == "ROTATION" && (ls >> a)) std::get<3>(g.components[current]) = std::lround(std::fmod(a + 720, 360));
      if (word == "SHAPE") g.component_shape[current] = quoted();
    }
    if (section == "$SIGNALS") {
      if (word == "SIGNAL") current = quoted();
      if (word == "NODE") {
        const std::string ref = quoted();
        g.signals[current].insert(ref + "." + quoted());
      }
    }
    if (section == "$ROUTES") {
      if (word == "ROUTE") current = quoted();
      if (word == "LAYER") {
        std::string l;
        ls >> l;
        g.route_layers.insert(l);
      }
      if (word == "LINE" && (ls >> a >> b >> c >> d)) g.routes[current].insert(segment(a, b, c, d));
    }
  }
  return g;
}

// The pins of every component: pin name -> (x, y, pad geometry).
std::map<std::string, std::multiset<std::string>> pins_by_component(const Gencad& g) {
  std::map<std::string, std::multiset<std::string>> out;
  for (const auto& [ref, shape] : g.component_shape) {
    auto it = g.shape_pins.find(shape);
    if (it == g.shape_pins.end()) continue;
    for (const auto& [name, x, y, ps] : it->second) {
      auto pad = g.padstack_pad.find(ps);
      const std::string geometry = pad == g.padstack_pad.end() ? "?" : g.pad_geometry.at(pad->second);
      out[ref].insert(name + " " + std::to_string(x) + " " + std::to_string(y) + " " + geometry);
    }
  }
  return out;
}

struct Fixture {
  fs::path dir;
  fs::path board_file;
  json board;
  std::string cli;
};

Fixture prepare() {
  Fixture f;
  f.cli = trelvo_test::find_program("kicad-cli");
  EXPECT_FALSE(f.cli.empty()) << "kicad-cli is needed (KiCad 10 shim or /usr/bin/kicad-cli)";
  EXPECT_TRUE(fs::exists(kDemo)) << "the KiCad demo projects (kicad-demos) are needed";
  f.dir = trelvo_test::make_temp_dir("zelk-kicad-compare-");
  f.board_file = f.dir / "ecc83-pp.kicad_pcb";
  fs::copy_file(kDemo, f.board_file);
  const fs::path converter = trelvo_test::source_dir() / "tests/support/kicad_pcb_to_board.py";
  const auto res = trelvo_test::run_argv({python(), converter.string(), f.board_file.string()});
  EXPECT_EQ(res.exit_code, 0) << res.err;
  f.board = json::parse(res.out);
  return f;
}

TEST(KicadCompare, GencadMatchesKicadCliOnADemoBoard) {
  Fixture f = prepare();
  ASSERT_FALSE(f.cli.empty());
  const fs::path theirs_file = f.dir / "kicad.cad";
  const auto res = trelvo_test::run_argv({f.cli, "pcb", "export", "gencad", "-o", theirs_file.string(), f.board_file.string()}, {}, 180);
  ASSERT_EQ(res.exit_code, 0) << res.out << res.err;
  std::ifstream in(theirs_file);
  const Gencad theirs = parse_gencad(std::string(std::istreambuf_iterator<char>(in), {}));
  const json answer = edachecks::engine::run("export_gencad", {{"board", f.board}});
  ASSERT_EQ(answer["success"], true);
  const Gencad ours = parse_gencad(answer["text"]);

  EXPECT_EQ(ours.board_lines, theirs.board_lines);
  ASSERT_EQ(ours.components.size(), 15u);
  EXPECT_EQ(ours.components, theirs.components);
  EXPECT_EQ(ours.signals, theirs.signals);
  ASSERT_EQ(ours.routes.size(), theirs.routes.size());
  for (const auto& [net, segments] : ours.routes) {
    SCOPED_TRACE(net);
    auto it = theirs.routes.find(net);
    ASSERT_NE(it, theirs.routes.end());
    std::multiset<std::array<long, 4>> left = it->second;
    ASSERT_EQ(left.size(), segments.size());
    for (const auto& seg : segments) {
      auto match = std::find_if(left.begin(), left.end(), [&](const std::array<long, 4>& t) {
        for (int k = 0; k < 4; ++k)
          if (std::labs(t[k] - seg[k]) > 2) return false;
        return true;
      });
      ASSERT_NE(match, left.end()) << seg[0] << " " << seg[1] << " " << seg[2] << " " << seg[3];
      left.erase(match);
    }
  }
  EXPECT_EQ(ours.route_layers, theirs.route_layers);
  // Same pins at the same local places with the same pad shapes, sizes and drills.
  // Pins read "name x y KIND drill ..."; where KiCad wrote a POLYGON, both
  // sides are cut to "name x y DRILL drill".
  auto drill_only = [](const std::string& pin) {
    std::istringstream t(pin);
    std::string name, x, y, kind, drill;
    t >> name >> x >> y >> kind >> drill;
    return name + " " + x + " " + y + " DRILL " + drill;
  };
  auto head = [](const std::string& pin) {
    std::istringstream t(pin);
    std::string name, x, y;
    t >> name >> x >> y;
    return name + " " + x + " " + y;
  };
  auto ours_pins = pins_by_component(ours), theirs_pins = pins_by_component(theirs);
  int polygons = 0;
  for (auto& [ref, pins] : theirs_pins) {
    std::set<std::string> polygon_heads;
    std::multiset<std::string> cut_theirs, cut_ours;
    for (const std::string& pin : pins)
      if (pin.find(" POLYGON ") != std::string::npos) polygon_heads.insert(head(pin)), ++polygons;
    for (const std::string& pin : pins) cut_theirs.insert(polygon_heads.count(head(pin)) ? drill_only(pin) : pin);
    for (const std::string& pin : ours_pins[ref]) cut_ours.insert(polygon_heads.count(head(pin)) ? drill_only(pin) : pin);
    EXPECT_EQ(cut_ours, cut_theirs) << ref;
  }
  EXPECT_EQ(polygons, 4);
  EXPECT_EQ(ours_pins.size(), theirs_pins.size());
  fs::remove_all(f.dir);
}

TEST(KicadCompare, DxfMatchesKicadCliOnADemoBoard) {
  Fixture f = prepare();
  ASSERT_FALSE(f.cli.empty());
  const fs::path out = f.dir / "kicad";
  fs::create_directories(out);
  const auto res = trelvo_test::run_argv({f.cli, "pcb", "export", "dxf", "--mode-multi", "--ou", "mm", "--layers", "Edge.Cuts,B.Cu",
                                          "--drill-shape-opt", "0", "-o", out.string(), f.board_file.string()}, {}, 180);
  ASSERT_EQ(res.exit_code, 0) << res.out << res.err;
  const json answer = edachecks::engine::run("export_dxf", {{"board", f.board}, {"args", {{"layers", {"Edge.Cuts", "B.Cu"}}}}});
  ASSERT_EQ(answer["success"], true);
  for (const json& file : answer["files"]) std::ofstream(f.dir / file["name"].get<std::string>()) << file["text"].get<std::string>();

  const std::string script =
      "import sys, ezdxf\n"
      "from ezdxf import bbox\n"
      "for name in sys.argv[1:]:\n"
      "    doc = ezdxf.readfile(name)\n"
      "    msp = doc.modelspace()\n"
      "    lines = sorted(tuple(sorted([(round(e.dxf.start.x, 4), round(e.dxf.start.y, 4)), (round(e.dxf.end.x, 4), round(e.dxf.end.y, 4))]))\n"
      "                   for e in msp if e.dxftype() == 'LINE')\n"
      "    ext = bbox.extents(msp)\n"
      "    print('FILE', len(doc.audit().errors), sorted({e.dxf.layer for e in msp}), lines if len(lines) < 10 else len(lines),\n"
      "          [round(v, 3) for v in (ext.extmin.x, ext.extmin.y, ext.extmax.x, ext.extmax.y)])\n";
  const auto py = trelvo_test::run_argv({python(), "-c", script, (f.dir / "Edge_Cuts.dxf").string(), (out / "ecc83-pp-Edge_Cuts.dxf").string(),
                                         (f.dir / "B_Cu.dxf").string(), (out / "ecc83-pp-bottom_cu.dxf").string()});
  ASSERT_EQ(py.exit_code, 0) << py.err;
  std::vector<std::string> rows;
  std::istringstream in(py.out);
  for (std::string line; std::getline(in, line);) rows.push_back(line);
  ASSERT_EQ(rows.size(), 4u) << py.out;
  auto after_layers = [](const std::string& row) { return row.substr(row.find(']') + 1); };
  // The outline: the same four lines and extents; only the layer's name differs.
  EXPECT_NE(rows[0].find("FILE 0 ['Edge_Cuts']"), std::string::npos) << rows[0];
  EXPECT_NE(rows[1].find("['Edge.Cuts']"), std::string::npos) << rows[1];
  EXPECT_EQ(after_layers(rows[0]), after_layers(rows[1]));
  // The copper: ours (tracks and pads, no zones) lies within KiCad's extents.
  auto extents = [](const std::string& row) {
    std::vector<double> v;
    std::istringstream s(row.substr(row.rfind('[') + 1));
    for (double x; s >> x;) {
      v.push_back(x);
      s.ignore(2);
    }
    return v;
  };
  const std::vector<double> ours = extents(rows[2]), theirs = extents(rows[3]);
  ASSERT_EQ(ours.size(), 4u) << rows[2];
  ASSERT_EQ(theirs.size(), 4u) << rows[3];
  EXPECT_GE(ours[0], theirs[0] - 0.01);
  EXPECT_GE(ours[1], theirs[1] - 0.01);
  EXPECT_LE(ours[2], theirs[2] + 0.01);
  EXPECT_LE(ours[3], theirs[3] + 0.01);
  EXPECT_NE(rows[2].find("FILE 0 ['B_Cu']"), std::string::npos) << rows[2];
  fs::remove_all(f.dir);
}

}  // namespace
