// Board outlines drawn as one polygon whose corners are arcs (KiCad 8 and
// later write them as (arc ...) entries in the polygon's pts): the outline
// box of the typed reader and of the placement view, the engine's board
// outline and the move checks read them whole, as KiCad 9's pcbnew does.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/board_model/pcb.h"
#include "kicad-core/board_model/snapshot.h"
#include "kicad-core/geometry/outline_ring.h"
#include "kicad-core/placement/boxes.h"
#include "kicad-core/placement/moves.h"
#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/run_argv.h"
#include "tests/support/test_paths.h"
#include "zelk-eda-checks/input.h"

namespace arc_outline_test {

namespace fs = std::filesystem;
namespace geo = kcore::geo;
using nlohmann::json;

struct ArcBoard {
  const char* file;
  const char* what;
  // Probes (mm, y down): pcbnew's answer of whether its board polygon holds
  // each one is compared with the engine's outline ring.
  std::vector<geo::Pt> probes;
  // R1 moved there: accepted or refused "outside_outline".
  struct Move {
    double x, y;
    bool accepted;
  };
  std::vector<Move> moves;
};

const std::vector<ArcBoard>& arc_boards() {
  static const std::vector<ArcBoard> boards = {
      {"arc_outline_corners.kicad_pcb", "four arc corners and nothing else",
       {{120, 95}, {100.3, 80.3}, {139.7, 109.7}, {100.5, 95}, {141, 95}},
       // (101.6, 81): inside the box, but the courtyard's corner is in the rounded-off corner.
       {{128.5, 108.5, true}, {101.6, 95, true}, {139.5, 95, false}, {120, 79, false}, {101.6, 81, false}}},
      {"arc_outline_mixed.kicad_pcb", "arc corners among plain corners",
       {{120, 95}, {100.3, 80.3}, {139.5, 80.5}, {139, 109}, {100.5, 109.5}},
       {{128.5, 100, true}, {120, 109, true}, {100.5, 95, false}, {141, 95, false}}},
      {"arc_outline_one_edge.kicad_pcb", "one edge bulging out as an arc",
       {{120, 95}, {148, 95}, {149.9, 95}, {148, 81}, {100.3, 80.3}},
       {{147, 95, true}, {139, 95, true}, {149.5, 95, false}, {120, 111, false}}},
      {"arc_outline_turned_footprint.kicad_pcb", "the outline held by a footprint turned a quarter, arc corners too",
       {{120, 95}, {140, 95}, {120, 118}, {106, 71}, {105.3, 70.3}, {134, 119}},
       // Turned, the plate runs 105..135 across and 70..120 down.
       {{120, 117, true}, {107, 95, true}, {140, 95, false}, {120, 79, true}, {120, 121, false}}},
  };
  return boards;
}

fs::path arc_board_path(const ArcBoard& b) { return trelvo_test::fixtures_dir() / "pcb" / b.file; }

// KiCad 9's pcbnew on the board: its polygon's box (nm) and its answers for the probes.
json pcbnew_outline(const ArcBoard& b) {
  std::vector<std::string> argv = {"/usr/bin/python3", (trelvo_test::fixtures_dir() / "pcb/outline_oracle.py").string(),
                                   arc_board_path(b).string()};
  for (const geo::Pt& p : b.probes) {
    argv.push_back(std::to_string(p.x));
    argv.push_back(std::to_string(p.y));
  }
  const trelvo_test::ArgvResult run = trelvo_test::run_argv(argv, {}, 120);
  EXPECT_EQ(run.exit_code, 0) << "KiCad 9's pcbnew is missing or failed: " << run.err;
  return run.exit_code == 0 ? json::parse(run.out) : json();
}

TEST(ArcOutlines, BoxesAndRingsAgreeWithPcbnew) {
  for (const ArcBoard& b : arc_boards()) {
    SCOPED_TRACE(b.what);
    const json kicad = pcbnew_outline(b);
    ASSERT_TRUE(kicad.is_object());
    ASSERT_EQ(kicad["closed"], true);
    const double want[4] = {kicad["polygon"][0].get<double>() / 1e6, kicad["polygon"][1].get<double>() / 1e6,
                            kicad["polygon"][2].get<double>() / 1e6, kicad["polygon"][3].get<double>() / 1e6};
    const std::string text = trelvo_test::read_file(arc_board_path(b));

    // The typed reader's outline box, and the placement view built on it.
    kcore::Result<kcore::Pcb> pcb = kcore::parse_pcb(text, arc_board_path(b).string());
    ASSERT_TRUE(pcb);
    ASSERT_TRUE(pcb->outline.has_value()) << "the outline went unread";
    const double got[4] = {pcb->outline->min_x, pcb->outline->min_y, pcb->outline->max_x, pcb->outline->max_y};
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(got[i], want[i], 0.001) << "side " << i;
    const kcore::PlacementView view = kcore::placement_view(*pcb);
    ASSERT_TRUE(view.outline.has_value());
    EXPECT_EQ(view.outline->maxX, pcb->outline->max_x);
    EXPECT_EQ(view.footprints.at(0).insideOutline, true);

    // The engine's board: its outline box and its ring, which holds what
    // pcbnew's polygon holds.
    auto snap = kcore::read_board_snapshot(text, arc_board_path(b).string(), false);
    ASSERT_TRUE(std::holds_alternative<json>(snap)) << std::get<std::string>(snap);
    const json& board = std::get<json>(snap);
    const std::optional<edachecks::Box> box = edachecks::outline_bbox(board);
    ASSERT_TRUE(box.has_value());
    const double engine[4] = {box->min_x, box->min_y, box->max_x, box->max_y};
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(engine[i], want[i], 0.001) << "engine side " << i;
    const edachecks::Polygon ring = edachecks::outline_polygon(board);
    for (std::size_t i = 0; i < b.probes.size(); ++i)
      EXPECT_EQ(geo::point_in_polygon(b.probes[i], ring), kicad["inside"][i].get<bool>())
          << b.probes[i].x << "," << b.probes[i].y;
  }
}

// Every KiCad 9 demo board (vme-wren, too large for a test, aside): the
// typed reader's outline box is the box of the polygon pcbnew builds.
TEST(ArcOutlines, EveryDemoBoardsBoxIsPcbnews) {
  std::vector<fs::path> boards;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(trelvo_test::kDemos9))
    if (e.path().extension() == ".kicad_pcb" && e.path().parent_path().filename() != "vme-wren") boards.push_back(e.path());
  std::sort(boards.begin(), boards.end());
  ASSERT_EQ(boards.size(), 19u) << "KiCad 9's demos (kicad-demos from bookworm-backports)";
  for (const fs::path& board : boards) {
    SCOPED_TRACE(board.string());
    const trelvo_test::ArgvResult run = trelvo_test::run_argv(
        {"/usr/bin/python3", (trelvo_test::fixtures_dir() / "pcb/outline_oracle.py").string(), board.string()}, {}, 120);
    ASSERT_EQ(run.exit_code, 0) << "KiCad 9's pcbnew is missing or failed: " << run.err;
    const json kicad = json::parse(run.out);
    kcore::Result<kcore::Pcb> pcb = kcore::parse_pcb(trelvo_test::read_file(board), board.string());
    ASSERT_TRUE(pcb);
    ASSERT_TRUE(pcb->outline.has_value());
    const double got[4] = {pcb->outline->min_x, pcb->outline->min_y, pcb->outline->max_x, pcb->outline->max_y};
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(got[i], kicad["polygon"][i].get<double>() / 1e6, 0.001) << "side " << i;
  }
}

TEST(ArcOutlines, MovesInsideAreAcceptedAndOffTheBoardRefused) {
  for (const ArcBoard& b : arc_boards()) {
    kcore::Result<kcore::Pcb> pcb = kcore::parse_pcb(trelvo_test::read_file(arc_board_path(b)), arc_board_path(b).string());
    ASSERT_TRUE(pcb);
    for (const ArcBoard::Move& m : b.moves) {
      SCOPED_TRACE(std::string(b.what) + " to " + std::to_string(m.x) + "," + std::to_string(m.y));
      kcore::MoveRequest request;
      request.moves = std::vector<kcore::MoveTarget>{{"R1", m.x, m.y, std::nullopt, std::nullopt}};
      const kcore::Result<kcore::MovePlan> plan = kcore::move_footprints_checked(*pcb, request);
      if (m.accepted) {
        ASSERT_TRUE(plan) << plan.error().message << " " << plan.error().detail_or_empty().dump();
        const json report = kcore::move_report(*plan);
        EXPECT_EQ(report["checks"]["outlineChecked"], true);
        EXPECT_EQ(report["checks"]["ok"], true);
      } else {
        ASSERT_FALSE(plan);
        EXPECT_EQ(plan.error().code, "outside_outline");
        EXPECT_EQ(plan.error().detail_or_empty()["checks"]["outline"]["maxX"], pcb->outline->max_x);
      }
    }
  }
}

// A cut-out is not board: the loops count even-odd, and an edge crossing the
// courtyard refuses the move though all four corners stand on copper.
TEST(ArcOutlines, CutOutsAndNotchesAreNotBoard) {
  const ArcBoard& corners = arc_boards().front();
  std::string text = trelvo_test::read_file(arc_board_path(corners));
  const std::string hole =
      "\t(gr_rect (start 110 90) (end 116 96) (stroke (width 0.05) (type solid)) (fill no) (layer \"Edge.Cuts\"))\n"
      "\t(gr_circle (center 130 100) (end 130.2 100) (stroke (width 0.05) (type solid)) (fill no) (layer \"Edge.Cuts\"))\n";
  text.insert(text.rfind("\t(embedded_fonts"), hole);
  kcore::Result<kcore::Pcb> pcb = kcore::parse_pcb(text, "cut-outs.kicad_pcb");
  ASSERT_TRUE(pcb);
  ASSERT_EQ(pcb->outline_loops.size(), 3u);
  const struct {
    double x, y;
    bool accepted;
    const char* what;
  } moves[] = {
      {113, 93, false, "inside the square cut-out"},
      {117, 93, false, "straddling the cut-out's right edge"},
      {118.6, 93, true, "clear of the cut-out"},
      {130, 100, false, "a small round hole under the courtyard"},
      {130, 102, true, "beside the round hole"},
  };
  for (const auto& m : moves) {
    SCOPED_TRACE(m.what);
    kcore::MoveRequest request;
    request.moves = std::vector<kcore::MoveTarget>{{"R1", m.x, m.y, std::nullopt, std::nullopt}};
    const kcore::Result<kcore::MovePlan> plan = kcore::move_footprints_checked(*pcb, request);
    EXPECT_EQ(static_cast<bool>(plan), m.accepted);
    if (!plan) {
      EXPECT_EQ(plan.error().code, "outside_outline");
    }
  }
}

TEST(ArcOutlines, RingAndExtentOfAPath) {
  // A quarter circle of radius 10 about (0, 0) from (10, 0) to (0, 10), then
  // the centre: a pie slice.
  const double h = 10 / std::sqrt(2.0);
  const geo::ArcPath slice{{{10, 0}, {h, h}, {0, 10}, {0, 0}}, {0}};
  const std::vector<geo::Pt> ring = geo::outline_ring(slice);
  ASSERT_GT(ring.size(), 10u);
  EXPECT_DOUBLE_EQ(ring.front().x, 10);
  EXPECT_DOUBLE_EQ(ring[ring.size() - 2].y, 10);  // the arc's end, exact
  for (std::size_t i = 1; i + 2 < ring.size(); ++i)
    EXPECT_NEAR(std::hypot(ring[i].x, ring[i].y), 10, 0.0011) << i;  // within KiCad's 1 um either side
  const std::optional<geo::Box> extent = geo::outline_extent(slice);
  ASSERT_TRUE(extent.has_value());
  EXPECT_NEAR(extent->max_x, 10, 1e-9);
  EXPECT_NEAR(extent->max_y, 10, 1e-9);
  EXPECT_NEAR(extent->min_x, 0, 1e-9);

  // An arc past an axis: its box reaches the circle there, not just its ends.
  const geo::ArcPath bulge{{{0, -5}, {5, 0}, {0, 5}}, {0}};
  EXPECT_NEAR(geo::outline_extent(bulge)->max_x, 5, 1e-9);
  // Collinear arc points count as the two ends; an arc index past the end as plain corners.
  EXPECT_EQ(geo::outline_ring({{{0, 0}, {1, 0}, {2, 0}}, {0}}).size(), 2u);
  EXPECT_EQ(geo::outline_ring({{{0, 0}, {1, 1}}, {1}}).size(), 2u);
  EXPECT_FALSE(geo::outline_extent({}).has_value());
}

}  // namespace arc_outline_test
