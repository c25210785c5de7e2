// Our Specctra design files against KiCad 9's own (pcbnew's
// ExportSpecctraDSN) on the KiCad 9 demo boards, both read by one small
// reader: components, each pin's place on the board, padstack names, the
// net -> pin sets, the boundary's area, and each net's class rules.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/board_model/pcb.h"
#include "kicad-core/geometry/plane.h"
#include "kicad-core/routing/dsn_export.h"
#include "kicad-core/routing/route_rules.h"
#include "kicad-core/routing/session_reader.h"
#include "kicad-core/sexpr/token_tree.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/pcbnew_python.h"
#include "tests/support/test_paths.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

std::string dsn_file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct DsnPin {
  std::string padstack;
  double x = 0, y = 0;  // on the board, DSN micrometres
  bool back = false;    // placed on the back side
};

// What both design files are compared on.
struct DsnFacts {
  std::map<std::string, std::map<std::string, DsnPin>> pins;  // component -> pin name -> pin
  std::map<std::string, std::set<std::string>> nets;          // net -> "REF-PIN"
  std::map<std::string, std::string> net_class;               // net -> class
  double boundary_area = 0;                                    // mm²
};

std::vector<double> dsn_numbers(kcore::TokenTree list, std::size_t from) {
  std::vector<double> out;
  for (std::size_t i = from; i < list.size(); ++i)
    if (const auto v = kcore::token_tree_number_at(list, i)) out.push_back(*v);
  return out;
}

// One small reader for both writers' files: images placed by their
// component's place (side back mirrors x, then the rotation turns
// counter-clockwise, y up), so pins land where they lie on the board.
DsnFacts read_dsn_facts(const std::string& text) {
  DsnFacts f;
  auto doc = kcore::parse_specctra(text);
  EXPECT_TRUE(doc) << doc.error().message;
  if (!doc) return f;
  const kcore::TokenTree pcb = doc->root();
  const kcore::TokenTree boundary = kcore::token_tree_find(kcore::token_tree_find(pcb, "structure"), "boundary");
  if (const kcore::TokenTree path = kcore::token_tree_find(boundary, "path")) {
    const std::vector<double> v = dsn_numbers(path, 3);
    std::vector<kcore::geo::Pt> pts;
    for (std::size_t i = 0; i + 1 < v.size(); i += 2) pts.push_back({v[i] / 1000, v[i + 1] / 1000});
    f.boundary_area = kcore::geo::polygon_area_abs(pts);
  } else if (const kcore::TokenTree rect = kcore::token_tree_find(boundary, "rect")) {
    const std::vector<double> v = dsn_numbers(rect, 2);
    if (v.size() == 4) f.boundary_area = std::fabs((v[2] - v[0]) * (v[3] - v[1])) / 1e6;
  }
  std::map<std::string, kcore::TokenTree> images;
  for (kcore::TokenTree image : kcore::token_tree_children_named(kcore::token_tree_find(pcb, "library"), "image"))
    images[std::string(kcore::token_tree_atom_at(image, 1).value_or(""))] = image;
  for (kcore::TokenTree comp : kcore::token_tree_children_named(kcore::token_tree_find(pcb, "placement"), "component")) {
    const kcore::TokenTree image = images[std::string(kcore::token_tree_atom_at(comp, 1).value_or(""))];
    for (kcore::TokenTree place : kcore::token_tree_children_named(comp, "place")) {
      const std::string ref(kcore::token_tree_atom_at(place, 1).value_or(""));
      const double px = kcore::token_tree_number_at(place, 2).value_or(0), py = kcore::token_tree_number_at(place, 3).value_or(0);
      const bool back = kcore::token_tree_atom_at(place, 4) == std::optional<std::string_view>("back");
      const double rot = kcore::token_tree_number_at(place, 5).value_or(0) * kcore::geo::kDeg;
      auto& pins = f.pins[ref];
      for (kcore::TokenTree pin : kcore::token_tree_children_named(image, "pin")) {
        // (pin padstack [(rotate r)] name x y)
        std::vector<std::string> atoms;
        for (std::size_t i = 1; i < pin.size(); ++i)
          if (const auto a = kcore::token_tree_atom_at(pin, i)) atoms.emplace_back(*a);
        if (atoms.size() < 4) continue;
        double x = std::stod(atoms[2]), y = std::stod(atoms[3]);
        if (back) x = -x;
        const double rx = x * std::cos(rot) - y * std::sin(rot), ry = x * std::sin(rot) + y * std::cos(rot);
        pins[atoms[1]] = {atoms[0], px + rx, py + ry, back};
      }
    }
  }
  const kcore::TokenTree network = kcore::token_tree_find(pcb, "network");
  for (kcore::TokenTree net : kcore::token_tree_children_named(network, "net")) {
    auto& set = f.nets[std::string(kcore::token_tree_atom_at(net, 1).value_or(""))];
    const kcore::TokenTree pins = kcore::token_tree_find(net, "pins");
    // KiCad quotes only the component of a pin reference ("TA-101"-1): the
    // number then follows as an atom of its own.
    std::vector<std::string> refs;
    for (std::size_t i = 1; i < pins.size(); ++i) {
      std::string pin(kcore::token_tree_atom_at(pins, i).value_or(""));
      if (pin.starts_with('-') && !refs.empty()) refs.back() += pin;
      else refs.push_back(pin);
    }
    // A repeated pad number is "2@2" in ours and "2@1" in KiCad's.
    for (std::string pin : refs) {
      if (const std::size_t at = pin.find('@'); at != std::string::npos) pin.resize(at + 1);
      set.insert(pin);
    }
  }
  for (kcore::TokenTree cls : kcore::token_tree_children_named(network, "class")) {
    const std::string name(kcore::token_tree_atom_at(cls, 1).value_or(""));
    for (std::size_t i = 2; i < cls.size(); ++i)
      if (const auto net = kcore::token_tree_atom_at(cls, i)) f.net_class[std::string(*net)] = name;
  }
  return f;
}

// KiCad writes sizes with six decimals (Round[A]Pad_1524.000000_um): the
// name with each number read and written whole, as ours are.
std::string whole_numbers(const std::string& name) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    if (std::isdigit(static_cast<unsigned char>(name[i]))) {
      std::size_t j = i;
      while (j < name.size() && (std::isdigit(static_cast<unsigned char>(name[j])) || name[j] == '.')) ++j;
      out += std::to_string(std::llround(std::stod(name.substr(i, j - i))));
      i = j;
      continue;
    }
    out.push_back(name[i++]);
  }
  return out;
}

// KiCad's exporter refuses these two demos (it answers false and writes
// nothing): the microwave board's outline and tinytapeout's are not one
// closed loop for it, where ours falls back to a box.
const std::set<std::string> kKicadRefuses = {"microwave.kicad_pcb", "tinytapeout-demo.kicad_pcb"};
// The Feather demo closes its root list early (a damaged teardrop form):
// KiCad reads on past it, our reader ends the board there.
const std::set<std::string> kDamaged = {"RoyalBlue54L-Feather.kicad_pcb"};

}  // namespace

TEST(DsnAgainstPcbnew, EveryKicad9DemoBoardMatchesKicadsOwnDesignFile) {
  std::vector<std::string> boards;
  for (const auto& e : fs::recursive_directory_iterator(trelvo_test::kDemos9))
    if (e.path().extension() == ".kicad_pcb" && e.path().filename() != "vme-wren.kicad_pcb")
      boards.push_back(e.path().string());
  std::sort(boards.begin(), boards.end());
  ASSERT_GE(boards.size(), 15u) << "KiCad 9's demos are missing: scripts/install-deps.sh installs kicad-demos";
  trelvo_test::TempDir tmp("zelk-dsn-");
  std::vector<std::string> args{tmp.path.string()};
  args.insert(args.end(), boards.begin(), boards.end());
  const trelvo_test::ArgvResult run = trelvo_test::run_pcbnew_script(
      trelvo_test::KicadPeer::Kicad9, trelvo_test::source_dir() / "tests/support/dsn_pcbnew.py", args);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const json kicad = json::parse(run.out);

  std::size_t named_total = 0;  // boards of rounded pads only name none
  for (const std::string& board : boards) {
    const std::string file = fs::path(board).filename().string();
    SCOPED_TRACE(file);
    const json& want = kicad.at(board);
    auto ours = kcore::export_board_dsn(board, {});
    ASSERT_TRUE(ours) << ours.error().message;
    const DsnFacts mine = read_dsn_facts(ours->text);

    // Each net's class rules as KiCad gives them.
    std::string text = dsn_file_text(board);
    auto pcb = kcore::parse_pcb(text, board);
    ASSERT_TRUE(pcb);
    const kcore::RouteRules rules = kcore::load_route_rules(board, *pcb);
    // Without a project beside it KiCad routes at its built-in 0.2 mm
    // width; ours then take the fixed defaults (0.25 mm).
    const json no_nets = json::object();
    const json& nets = fs::exists(fs::path(board).replace_extension(".kicad_pro")) ? want["nets"] : no_nets;
    for (const auto& [net, r] : nets.items()) {
      SCOPED_TRACE(net);
      const kcore::NetRouteRule got = kcore::rules_for_net(rules, net);
      // Ours are raised to the board minimums, which KiCad's classes leave
      // to its DRC.
      EXPECT_NEAR(got.trackWidth, std::max(r["trackWidth"].get<double>(), want["minTrackWidth"].get<double>()), 1e-9);
      EXPECT_NEAR(got.clearance, std::max(r["clearance"].get<double>(), want["minClearance"].get<double>()), 1e-9);
    }

    if (kKicadRefuses.contains(file)) {
      EXPECT_FALSE(want["ok"].get<bool>());
      continue;
    }
    ASSERT_TRUE(want["ok"].get<bool>());
    if (kDamaged.contains(file)) continue;
    const DsnFacts theirs = read_dsn_facts(dsn_file_text(want["dsn"].get<std::string>()));

    EXPECT_NEAR(mine.boundary_area, theirs.boundary_area, theirs.boundary_area * 0.001);
    std::set<std::string> refs_mine, refs_theirs;
    for (const auto& [ref, pins] : mine.pins) refs_mine.insert(ref);
    for (const auto& [ref, pins] : theirs.pins) refs_theirs.insert(ref);
    EXPECT_EQ(refs_mine, refs_theirs);
    std::size_t compared = 0, named = 0;
    for (const auto& [ref, pins] : theirs.pins) {
      const auto it = mine.pins.find(ref);
      if (it == mine.pins.end()) continue;
      for (const auto& [name, pin] : pins) {
        // KiCad names pads without a number "@1", "@2" and repeats "1@1";
        // ours are NP1, NP2 and 1@2.
        if (name.find('@') != std::string::npos) continue;
        SCOPED_TRACE(ref + "-" + name);
        const auto p = it->second.find(name);
        ASSERT_NE(p, it->second.end());
        EXPECT_NEAR(p->second.x, pin.x, 1.0);
        EXPECT_NEAR(p->second.y, pin.y, 1.0);
        ++compared;
        const std::string kicad_name = whole_numbers(pin.padstack);
        // Names agree where both name the same thing: round pads, and
        // rectangles and ovals unturned (KiCad turns its images, ours keep
        // the board's angle in the name), on the front (KiCad flips a back
        // footprint's image, so its pads keep the front's layer code).
        const bool comparable = pin.back ? false : p->second.padstack.starts_with("Round[") ||
                                ((p->second.padstack.starts_with("Rect[") || p->second.padstack.starts_with("Oval[")) &&
                                 p->second.padstack.find("_r") == std::string::npos &&
                                 p->second.padstack.find("_o") == std::string::npos);
        if (!comparable || kicad_name.find('_') != p->second.padstack.find('_')) continue;
        EXPECT_EQ(p->second.padstack, kicad_name);
        ++named;
      }
    }
    EXPECT_GT(compared, 0u);
    named_total += named;
    // KiCad also writes the nets of a single pin, which have nothing to route.
    std::vector<std::string> differ;
    for (const auto& [net, pins] : theirs.nets)
      if (pins.size() >= 2 && (!mine.nets.contains(net) || mine.nets.at(net) != pins)) differ.push_back(net);
    for (const auto& [net, pins] : mine.nets)
      if (!theirs.nets.contains(net)) differ.push_back(net);
    EXPECT_TRUE(differ.empty()) << differ.size() << " nets differ, first " << differ.front() << ": "
                                << json(mine.nets.at(differ.front())).dump() << " vs "
                                << json(theirs.nets.at(differ.front())).dump();
    for (const auto& [net, cls] : theirs.net_class) {
      const auto it = mine.net_class.find(net);
      if (it == mine.net_class.end()) continue;
      EXPECT_EQ(it->second, cls) << net;
    }
  }
  EXPECT_GT(named_total, 1000u);
}
