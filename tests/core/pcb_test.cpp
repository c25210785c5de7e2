#include "kicad-core/board_model/pcb.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spawn.h>
#include <sys/wait.h>

#include "kicad-core/board_model/text_validation.h"
#include "kicad-core/board_model/pcb_geometry.h"
#include "kicad-core/sexpr/token_tree.h"
#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/test_paths.h"

extern char** environ;

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

using trelvo_test::read_file;

using trelvo_test::kDemos10;
using trelvo_test::kDemos9;

kcore::Pcb parse_ok(std::string_view text) {
  kcore::Result<kcore::Pcb> r = kcore::parse_pcb(text, "board.kicad_pcb");
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  return r.ok() ? std::move(*r) : kcore::Pcb{};
}

kcore::Pcb pcb_fixture(const char* name) {
  return parse_ok(read_file(trelvo_test::fixtures_dir() / "pcb" / name));
}

// Starts a program with an argument vector (no shell); its pid or -1.
pid_t start_argv(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int run_argv(const std::vector<std::string>& argv) { return wait_exit(start_argv(argv)); }

// The two boards of 70 and 85 MB are read by the benchmark, not here.
std::vector<fs::path> boards_under(const fs::path& root) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.path().extension() != ".kicad_pcb") continue;
    if (fs::file_size(e.path()) > 50'000'000) continue;
    out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(PcbReader, FailsOnNoTokenAnAtomRootOrAListThatNeverCloses) {
  struct Case { std::string text; const char* message; };
  const std::string never_closes(kcore::kBoardNeverCloses);
  const Case cases[] = {
      {"", "Empty S-expression"},
      {" \n\t ", "Empty S-expression"},
      {"kicad_pcb", "not an s-expression document"},
      {") (kicad_pcb)", "not an s-expression document"},
      {std::string(5000, '(') + "kicad_pcb", "lists nested deeper than 400 levels"},
      // KiCad refuses a board cut short; its part that is there is no board.
      {"(kicad_pcb", never_closes.c_str()},
      {"(kicad_pcb (footprint \"R1\" (pad \"1\"", never_closes.c_str()},
      {"(kicad_sch (version 1)", never_closes.c_str()},
  };
  for (const Case& c : cases) {
    auto r = kcore::parse_pcb(c.text, "x");
    ASSERT_FALSE(r.ok()) << c.text.substr(0, 20);
    EXPECT_EQ(r.error().code, "board_unparsable");
    EXPECT_EQ(r.error().message, c.message);
    const kcore::Status judged = kcore::check_pcb_text(c.text);
    ASSERT_FALSE(judged.ok());
    EXPECT_EQ(judged.error().code, "board_unparsable");
    EXPECT_EQ(judged.error().message, c.message);
  }
  EXPECT_TRUE(kcore::check_pcb_text("(kicad_sch (version 1))").ok());
  // Lenient: another head and junk children still read.
  EXPECT_TRUE(kcore::parse_pcb("(kicad_sch (version 1))", "x").ok());
  const kcore::Pcb junk = parse_ok("(kicad_pcb (footprint) (pad) (segment (start a b)) (net x))");
  EXPECT_TRUE(junk.footprints.empty());  // one element only
  ASSERT_EQ(junk.segments.size(), 1u);
  EXPECT_FALSE(junk.segments[0].start);
  EXPECT_TRUE(junk.nets.empty());
}

TEST(PcbReader, OlderFormHeaderLayersAndNetTable) {
  const kcore::Pcb pcb = pcb_fixture("older_form.kicad_pcb");
  EXPECT_EQ(pcb.path, "board.kicad_pcb");
  EXPECT_EQ(pcb.version, "20241229");
  EXPECT_EQ(pcb.generator, "pcbnew");
  EXPECT_EQ(pcb.paper, "A4");
  EXPECT_EQ(pcb.general().dump(), R"({"thickness":1.6})");
  EXPECT_EQ(pcb.title_block_json(),
            json({{"title", "Typed reader fixture"}, {"date", "2026-12-13"},
                  {"company", "Trelvo tests"}, {"comment_1", "first comment"},
                  {"comment_4", "fourth comment"}}));  // empty rev left out
  ASSERT_EQ(pcb.layers.size(), 6u);
  EXPECT_EQ(pcb.layers[2].ordinal, "6");
  EXPECT_EQ(pcb.layers[2].name, "In2.Cu");
  EXPECT_EQ(pcb.layers[2].kind, "power");
  EXPECT_EQ(pcb.layers[2].user_name, "Ground plane");
  EXPECT_FALSE(pcb.layers[0].user_name);
  EXPECT_EQ(kcore::copper_layer_names(pcb.layers),
            (std::vector<std::string>{"F.Cu", "In1.Cu", "In2.Cu", "B.Cu"}));

  ASSERT_EQ(pcb.nets.size(), 4u);
  EXPECT_FALSE(pcb.nets_by_name);
  EXPECT_EQ(pcb.nets[0].code, 0);
  EXPECT_EQ(pcb.nets[0].name, "");
  EXPECT_EQ(pcb.nets[3].code, 3);
  EXPECT_EQ(pcb.nets[3].name, "/SIG A");

  ASSERT_TRUE(pcb.outline);
  EXPECT_EQ(pcb.outline->min_x, 0);
  EXPECT_EQ(pcb.outline->max_x, 100);  // 100.0004 rounds to the micrometre
  EXPECT_EQ(pcb.outline->width, 100);
  EXPECT_EQ(pcb.outline->height, 50);
}

TEST(PcbReader, OlderFormFootprintsPadsCourtyardsAndModels) {
  const kcore::Pcb pcb = pcb_fixture("older_form.kicad_pcb");
  ASSERT_EQ(pcb.footprints.size(), 2u);
  const kcore::PcbFootprint& r1 = pcb.footprints[0];
  EXPECT_EQ(r1.lib_id, "Resistor_SMD:R_0603_1608Metric");
  EXPECT_EQ(r1.reference, "R9");  // the later holder wins, as KiCad reads it: the fp_text after the property
  EXPECT_EQ(r1.value, "10k");
  EXPECT_TRUE(r1.locked);  // (locked no) still counts
  EXPECT_EQ(r1.attr, "smd");
  EXPECT_EQ(r1.sheetname, "/");
  EXPECT_EQ(r1.sheetfile, "fixture.kicad_sch");
  EXPECT_EQ(r1.path, "/aaaa");
  EXPECT_EQ(r1.layer, "F.Cu");
  ASSERT_TRUE(r1.at);
  EXPECT_EQ(r1.at->rotation, 90);
  ASSERT_EQ(r1.pad_count, 3u);
  EXPECT_EQ(r1.pads[0].number, "1");
  EXPECT_EQ(r1.pads[0].pad_type, "smd");
  EXPECT_EQ(r1.pads[0].shape, "roundrect");
  EXPECT_EQ(r1.pads[0].x, -0.825);
  EXPECT_EQ(r1.pads[0].rotation, 90);
  EXPECT_EQ(r1.pads[0].width, 0.8);
  EXPECT_EQ(r1.pads[0].net, (kcore::NetRef{2, "VCC"}));
  EXPECT_EQ(r1.pads[0].layers, (std::vector<std::string>{"F.Cu", "F.Mask", "F.Paste"}));
  EXPECT_FALSE(r1.pads[2].x);  // the mounting hole has no position
  EXPECT_EQ(r1.courtyard_points.size(), 4u);
  EXPECT_EQ(r1.courtyard_edges.size(), 4u);
  EXPECT_EQ(r1.courtyard_edges[3].second, (kcore::PcbPoint{-1.48, -0.73}));

  const kcore::PcbFootprint& j1 = pcb.footprints[1];
  EXPECT_EQ(j1.reference, "J1");  // from the old fp_text forms
  EXPECT_EQ(j1.value, "CONN");
  EXPECT_FALSE(j1.locked);
  EXPECT_FALSE(j1.at->rotation);
  EXPECT_FALSE(j1.pads[1].net);
  // Circle: four extreme points and 180 edges; a two-point poly: two edges.
  ASSERT_EQ(j1.courtyard_points.size(), 6u);
  EXPECT_EQ(j1.courtyard_points[0], (kcore::PcbPoint{-2, 0}));
  EXPECT_EQ(j1.courtyard_points[5], (kcore::PcbPoint{1, 1}));
  EXPECT_EQ(j1.courtyard_edges.size(), 182u);

  const std::string text = read_file(trelvo_test::fixtures_dir() / "pcb/older_form.kicad_pcb");
  const kcore::TokenDoc doc = kcore::parse_token_tree(text);
  const auto fps = kcore::token_tree_children_named(doc.root(), "footprint");
  const auto m1 = kcore::read_model_clauses(fps[0]);
  ASSERT_EQ(m1.size(), 1u);
  EXPECT_FALSE(m1[0].hidden);  // (hide no)
  EXPECT_EQ(m1[0].rotate[2], 90);
  const auto m2 = kcore::read_model_clauses(fps[1]);
  ASSERT_EQ(m2.size(), 1u);
  EXPECT_TRUE(m2[0].hidden);  // bare hide atom
  EXPECT_EQ(m2[0].scale[0], 1);
  EXPECT_EQ(m2[0].path, "foo.step");

  // Which clauses hide their body: a (hide) list that does not say no, or a
  // bare hide among the items (also beside a (hide no)).
  struct Hide {
    const char* clause;
    bool hidden;
  };
  const Hide hides[] = {
      {"(model \"a.step\")", false},
      {"(model \"a.step\" (hide yes))", true},
      {"(model \"a.step\" (hide))", true},
      {"(model \"a.step\" (hide no))", false},
      {"(model \"a.step\" hide)", true},
      {"(model \"a.step\" (hide no) hide)", true},
  };
  for (const Hide& h : hides) {
    SCOPED_TRACE(h.clause);
    const kcore::TokenDoc clause = kcore::parse_token_tree(std::string("(footprint \"F\" ") + h.clause + ")");
    const auto models = kcore::read_model_clauses(clause.root());
    ASSERT_EQ(models.size(), 1u);
    EXPECT_EQ(models[0].hidden, h.hidden);
  }
}

TEST(PcbReader, OlderFormTracksViasZones) {
  const kcore::Pcb pcb = pcb_fixture("older_form.kicad_pcb");
  ASSERT_EQ(pcb.segments.size(), 2u);
  EXPECT_EQ(pcb.segments[0].net, (kcore::NetRef{2, std::nullopt}));
  EXPECT_EQ(pcb.segments[0].width, 0.25);
  EXPECT_EQ(pcb.segments[0].uuid, "22222222-2222-4222-8222-222222222222");
  ASSERT_EQ(pcb.vias.size(), 2u);
  EXPECT_FALSE(pcb.vias[0].via_type);
  EXPECT_EQ(pcb.vias[1].via_type, "blind");
  EXPECT_EQ(pcb.vias[1].layers, (std::vector<std::string>{"F.Cu", "In1.Cu"}));
  ASSERT_EQ(pcb.zones.size(), 2u);
  EXPECT_EQ(pcb.zones[0].net, (kcore::NetRef{1, "GND"}));  // net_name supplies the name
  EXPECT_EQ(pcb.zones[0].name, "ground pour");
  EXPECT_EQ(pcb.zones[0].priority, 2);
  EXPECT_FALSE(pcb.zones[0].layer);
  EXPECT_EQ(pcb.zones[0].layers.size(), 2u);
  EXPECT_FALSE(pcb.zones[1].priority);  // "high" is no number
  EXPECT_EQ(pcb.zones[1].layer, "In1.Cu");

  EXPECT_EQ(kcore::net_ref_json(false, pcb.segments[0].net), 2);
  EXPECT_EQ(kcore::net_ref_json(false, kcore::NetRef{}), nullptr);
  EXPECT_TRUE(kcore::any_segment_width(pcb));
  EXPECT_EQ(kcore::segment_widths_on_net(pcb, 2), (std::vector<double>{0.25, 0.2}));
  EXPECT_TRUE(kcore::segment_widths_on_net(pcb, "VCC").empty());
}

TEST(PcbReader, NetsByNameForm) {
  const kcore::Pcb pcb = pcb_fixture("by_name_form.kicad_pcb");
  EXPECT_TRUE(pcb.nets_by_name);
  ASSERT_EQ(pcb.nets.size(), 3u);  // pads first, then tracks; a via's GND again adds nothing
  EXPECT_EQ(pcb.nets[0].name, "GND");
  EXPECT_EQ(pcb.nets[1].name, "3");  // a name, even though it looks like a code
  EXPECT_EQ(pcb.nets[2].name, "VCC");
  EXPECT_FALSE(pcb.nets[1].code);
  EXPECT_EQ(pcb.footprints[0].pads[1].net, (kcore::NetRef{std::nullopt, "3"}));
  EXPECT_EQ(kcore::net_ref_json(true, pcb.footprints[0].pads[0].net.value()), "GND");
  EXPECT_EQ(kcore::net_ref_json(true, kcore::NetRef{}), "");
  // Outline: a circle of radius 10 at (50, 50) and an arc bulging to y 80.
  ASSERT_TRUE(pcb.outline);
  EXPECT_EQ(pcb.outline->min_x, 40);
  EXPECT_EQ(pcb.outline->min_y, 40);
  EXPECT_EQ(pcb.outline->max_y, 80);
  EXPECT_EQ(pcb.outline->height, 40);

  // One version earlier the same clause is a net code.
  const kcore::Pcb older = parse_ok(
      "(kicad_pcb (version 20260205) (footprint \"x\" (pad \"1\" smd rect (net \"3\"))))");
  EXPECT_EQ(older.footprints[0].pads[0].net, (kcore::NetRef{3, std::nullopt}));
  EXPECT_FALSE(older.nets_by_name);  // a pad carries a code
  EXPECT_TRUE(older.nets.empty());   // no names to gather
}

TEST(PcbReader, OutlineIncludesFootprintEdgesTurnedWithTheirFootprint) {
  const kcore::Pcb pcb = parse_ok(R"((kicad_pcb
    (gr_line (start 0 0) (end 1 1) (layer "Edge.Cuts"))
    (footprint "m" (at 10 5 90)
      (fp_line (start 0 0) (end 4 2) (layer "Edge.Cuts"))
      (fp_line (start 100 100) (end 200 200) (layer "F.SilkS")))))");
  ASSERT_TRUE(pcb.outline);
  // (4, 2) turned a quarter as KiCad turns it (y down) lands at (10+2, 5-4).
  EXPECT_EQ(pcb.outline->max_x, 12);
  EXPECT_EQ(pcb.outline->max_y, 5);
  EXPECT_EQ(pcb.outline->min_y, 0);
  EXPECT_FALSE(parse_ok("(kicad_pcb (gr_line (start 0 0) (end 1 1) (layer F.SilkS)))").outline);
}

// A board with large pours reads them (and its outline) on a second thread:
// the pours, the item order and the outline come out as a small board's do.
TEST(PcbReader, LargePoursReadAsSmallOnesInFileOrder) {
  using Kind = kcore::PcbItemKind;
  auto board = [](std::size_t fill_points) {
    std::string fill;
    for (std::size_t i = 0; i < fill_points; ++i)
      fill += "(xy " + std::to_string(i % 100) + " " + std::to_string(i / 100) + ".5) ";
    auto zone = [&](const char* id) {
      return std::string("(zone (net 1) (net_name \"GND\") (layer \"F.Cu\") (uuid \"") + id +
             "\") (polygon (pts (xy 0 0) (xy 9 0) (xy 9 9))) (filled_polygon (layer \"F.Cu\") (pts " + fill + ")))";
    };
    return "(kicad_pcb (version 20241229) (layers (0 \"F.Cu\" signal) (44 \"Edge.Cuts\" user)) (net 1 \"GND\")" +
           zone("a") + " (segment (start 0 0) (end 1 0) (width 0.2) (layer \"F.Cu\") (net 1))" + zone("b") +
           " (gr_rect (start -2 -3) (end 50 30) (layer \"Edge.Cuts\"))" +
           " (footprint \"m\" (at 10 5) (fp_line (start 0 0) (end 60 0) (layer \"Edge.Cuts\")))" + zone("c") + ")";
  };
  for (const std::size_t points : {std::size_t{4}, std::size_t{12000}}) {  // 3 pours: below and above the thread's share
    const std::string text = board(points);
    const kcore::TokenDoc doc = kcore::parse_token_tree_in_place(text);
    for (const kcore::PcbDetail detail : {kcore::PcbDetail::Geometry, kcore::PcbDetail::Model}) {
      const kcore::Pcb pcb = kcore::read_pcb(doc.root(), "", detail);
      ASSERT_EQ(pcb.zones.size(), 3u) << points;
      for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(pcb.zones[i].uuid, std::string(1, static_cast<char>('a' + i))) << points;
        ASSERT_EQ(pcb.zones[i].fills.size(), 1u) << points;
        EXPECT_EQ(pcb.zones[i].fills[0].pts.points.size(), points) << points;
      }
      EXPECT_EQ(pcb.order, (std::vector<Kind>{Kind::Zone, Kind::Segment, Kind::Zone, Kind::Drawing, Kind::Footprint,
                                              Kind::Zone}))
          << points;
      ASSERT_TRUE(pcb.outline) << points;
      EXPECT_EQ(pcb.outline->min_y, -3) << points;
      EXPECT_EQ(pcb.outline->max_x, 70) << points;  // the footprint's edge reaches past the rectangle
      EXPECT_EQ(pcb.outline_loops.size(), 1u) << points;
    }
  }
}

TEST(PcbGeometry, PlacementArcsAndLayerFlips) {
  const kcore::PcbPoint p = kcore::local_to_board({1, 0}, 0, 0, 90);
  EXPECT_NEAR(p.x, 0, 1e-12);
  EXPECT_NEAR(p.y, -1, 1e-12);
  const auto half = kcore::arc_points_3pt({-1, 0}, {0, 1}, {1, 0});
  EXPECT_EQ(half.size(), 91u);
  EXPECT_EQ(half.front(), (kcore::PcbPoint{-1, 0}));
  EXPECT_EQ(half.back(), (kcore::PcbPoint{1, 0}));
  EXPECT_EQ(kcore::arc_points_3pt({0, 0}, {1, 1}, {2, 2}).size(), 2u);
  EXPECT_EQ(kcore::flip_layer_name("In1.Cu", 6), "In4.Cu");
  EXPECT_EQ(kcore::flip_layer_name("In1.Cu", 2), "In1.Cu");
  EXPECT_EQ(kcore::flip_layer_name("F.SilkS", 2), "B.SilkS");
  EXPECT_EQ(kcore::flip_layer_name("Edge.Cuts", 4), "Edge.Cuts");
}

// Every real KiCad 9 and KiCad 10 demo board passes validation and reads, with
// items in it.
TEST(PcbReaderOnDemos, EveryDemoBoardReads) {
  for (const fs::path& root : {kDemos9, kDemos10}) {
    ASSERT_TRUE(fs::is_directory(root)) << root << " is missing: install kicad-demos "
                                        << "(and the KiCad 10 chroot)";
    const auto boards = boards_under(root);
    ASSERT_GE(boards.size(), 15u) << root;
    for (const fs::path& b : boards) {
      SCOPED_TRACE(b.string());
      const std::string text = read_file(b);
      auto valid = kcore::validate_board_text(text);
      ASSERT_TRUE(std::holds_alternative<kcore::ValidatedBoard>(valid))
          << std::get<std::string>(valid);
      // Only the feather board carries KiCad 9's teardrop fault.
      EXPECT_EQ(std::get<kcore::ValidatedBoard>(valid).repairs > 0,
                b.filename() == "RoyalBlue54L-Feather.kicad_pcb" && root == kDemos9);
      const kcore::Pcb pcb = parse_ok(text);
      EXPECT_FALSE(pcb.layers.empty());
      EXPECT_FALSE(pcb.footprints.empty());
      EXPECT_FALSE(pcb.nets.empty());
      EXPECT_TRUE(pcb.outline);
      const std::int64_t version = std::stoll(pcb.version.value_or("0"));
      EXPECT_EQ(pcb.nets_by_name, version >= kcore::kNetsByNameVersion);
      EXPECT_TRUE(std::any_of(pcb.footprints.begin(), pcb.footprints.end(),
                              [](const auto& f) { return !f.reference.empty(); }));
    }
  }
}

// Our reader against KiCad's own (the pcbnew Python module of KiCad 9):
// counts, net names, and every pad in board coordinates within 1 nm.
TEST(PcbReaderOnDemos, AgreesWithPcbnewOnKicad9Boards) {
  ASSERT_TRUE(fs::exists("/usr/lib/python3/dist-packages/pcbnew.py"))
      << "KiCad 9's python3 pcbnew module is missing: install kicad from bookworm-backports";
  const fs::path tmp = trelvo_test::make_temp_dir();
  // Small and mid-size boards with bottom-side, rotated and custom pads; the
  // feather board carries KiCad 9's broken ")filter_ratio" teardrops.
  const std::vector<std::string> boards = {
      "royalblue54L_feather/RoyalBlue54L-Feather.kicad_pcb",
      "pic_programmer/pic_programmer.kicad_pcb",
      "custom_pads_test/custom_pads_test.kicad_pcb",
      "kit-dev-coldfire-xilinx_5213/kit-dev-coldfire-xilinx_5213.kicad_pcb"};
  std::vector<pid_t> runs;
  for (std::size_t k = 0; k < boards.size(); ++k)
    runs.push_back(start_argv({"/usr/bin/python3",
                               (trelvo_test::fixtures_dir() / "pcb/pcbnew_oracle.py").string(),
                               (kDemos9 / boards[k]).string(),
                               (tmp / (std::to_string(k) + ".json")).string()}));
  for (std::size_t k = 0; k < boards.size(); ++k) {
    const std::string& rel = boards[k];
    SCOPED_TRACE(rel);
    const fs::path board = kDemos9 / rel;
    const fs::path out = tmp / (std::to_string(k) + ".json");
    ASSERT_EQ(wait_exit(runs[k]), 0) << "pcbnew oracle failed";
    const json oracle = json::parse(read_file(out));
    const kcore::Pcb pcb = parse_ok(read_file(board));
    EXPECT_EQ(pcb.footprints.size(), oracle["footprints"].get<std::size_t>());
    EXPECT_EQ(pcb.segments.size(), oracle["segments"].get<std::size_t>());
    EXPECT_EQ(pcb.vias.size(), oracle["vias"].get<std::size_t>());
    EXPECT_EQ(pcb.zones.size(), oracle["zones"].get<std::size_t>());
    std::vector<std::string> names;
    for (const auto& n : pcb.nets) names.push_back(n.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, oracle["nets"].get<std::vector<std::string>>());

    const std::vector<kcore::PlacedPad> pads = kcore::collect_board_pads(pcb);
    ASSERT_EQ(pads.size(), oracle["pads"].size());
    std::size_t i = 0;
    for (const json& o : oracle["pads"]) {
      const kcore::PlacedPad& p = pads[i++];
      ASSERT_EQ(p.reference, o["ref"].get<std::string>());
      ASSERT_EQ(p.number, o["number"].get<std::string>());
      EXPECT_NEAR(p.x * 1e6, o["x"].get<double>(), 1.0) << p.name;
      EXPECT_NEAR(p.y * 1e6, o["y"].get<double>(), 1.0) << p.name;
      EXPECT_EQ(p.net_name, o["net"].get<std::string>()) << p.name;
    }
  }
  fs::remove_all(tmp);
}

// A KiCad 10 board (nets by name) against kicad-cli 10's position file:
// every footprint there, at the same place.
TEST(PcbReaderOnDemos, AgreesWithKicadCli10PositionFile) {
  const fs::path src = kDemos10 / "pic_programmer/pic_programmer.kicad_pcb";
  ASSERT_TRUE(fs::exists(src)) << "KiCad 10 demos are missing: run scripts/install-deps.sh";
  const fs::path tmp = trelvo_test::make_temp_dir();
  fs::copy_file(src, tmp / "board.kicad_pcb");
  ASSERT_EQ(run_argv({"kicad-cli", "pcb", "export", "pos", "--format", "csv", "--units", "mm",
                      "--side", "both", "-o", (tmp / "pos.csv").string(),
                      (tmp / "board.kicad_pcb").string()}),
            0)
      << "kicad-cli 10 must be on PATH (the shim in /var/cache/kicad-trelvo/bin)";
  const kcore::Pcb pcb = parse_ok(read_file(tmp / "board.kicad_pcb"));
  EXPECT_TRUE(pcb.nets_by_name);
  std::map<std::string, const kcore::PcbFootprint*> by_ref;
  for (const auto& f : pcb.footprints) by_ref[f.reference] = &f;
  std::size_t rows = 0;
  // "Ref","Val","Package",PosX,PosY,Rot,Side; fields before PosX are quoted.
  for (const std::vector<std::string>& cells : trelvo_test::kicad_csv_rows(read_file(tmp / "pos.csv"))) {
    ASSERT_EQ(cells.size(), 7u) << cells[0];
    ++rows;
    const auto it = by_ref.find(cells[0]);
    ASSERT_NE(it, by_ref.end()) << cells[0];
    EXPECT_NEAR(it->second->at->x, std::stod(cells[3]), 1e-6) << cells[0];
    EXPECT_NEAR(it->second->at->y, -std::stod(cells[4]), 1e-6) << cells[0];
  }
  EXPECT_EQ(rows, pcb.footprints.size());
  fs::remove_all(tmp);
}
