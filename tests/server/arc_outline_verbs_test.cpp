// The placement verbs on a board whose outline is one polygon of arc corners
// (no editor serves it, so the file answers): the state reports the whole
// outline, and dry-run moves inside it pass while moves off it are refused.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/base/hashing.h"
#include "kicad-core/ipc/live_service.h"
#include "kicad-trelvo/road/families.h"
#include "tests/support/files.h"
#include "tests/support/test_paths.h"

namespace arc_outline_verbs_test {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(ArcOutlineVerbs, StateAndDryRunMovesReadTheWholeOutline) {
  kcore::ipc::install_ipc_live_road();
  trelvo_test::TempDir dir("zelk-arc-outline-");
  const fs::path board = dir.path / "arc_outline_corners.kicad_pcb";
  fs::copy_file(trelvo_test::fixtures_dir() / "pcb/arc_outline_corners.kicad_pcb", board);
  const std::string before = trelvo_test::read_file(board);
  auto call = [&](const std::string& verb, json args) {
    args["filePath"] = board.string();
    args["socketPath"] = "ipc://" + (dir.path / "no-editor.sock").string();
    return trelvo::run_row(verb, args).value();
  };

  // The rounded rectangle 100..140 x 80..110, as KiCad 9's pcbnew draws it.
  const json outline = {{"minX", 100}, {"minY", 80}, {"maxX", 140}, {"maxY", 110}};
  const json state = call("kicad_placement_state", json::object());
  ASSERT_EQ(state["success"], true) << state.dump(1);
  EXPECT_EQ(state["outline"], outline) << state.dump(1).substr(0, 800);

  const json inside = call("kicad_move_footprint", {{"ref", "R1"}, {"x", 128.5}, {"y", 108.5}, {"dryRun", true}});
  ASSERT_EQ(inside["success"], true) << inside.dump(1);
  EXPECT_EQ(inside["checks"]["outlineChecked"], true);
  EXPECT_EQ(inside["checks"]["outline"], outline);
  EXPECT_EQ(inside["checks"]["ok"], true);

  const json off = call("kicad_move_footprint", {{"ref", "R1"}, {"x", 139.5}, {"y", 95}, {"dryRun", true}});
  EXPECT_EQ(off["success"], false);
  EXPECT_EQ(off["errorCode"], "outside_outline") << off.dump(1);
  EXPECT_EQ(off["outsideRefs"], json({"R1"}));
  EXPECT_EQ(off["checks"]["outline"], outline);
  EXPECT_EQ(off["mutated"], false);

  // Inside the box, but R1's courtyard reaches into the rounded-off corner.
  const json corner = call("kicad_move_footprint", {{"ref", "R1"}, {"x", 101.6}, {"y", 81}, {"dryRun", true}});
  EXPECT_EQ(corner["errorCode"], "outside_outline") << corner.dump(1);
  EXPECT_EQ(corner["checks"]["outline"], outline);

  EXPECT_EQ(trelvo_test::read_file(board), before);
}

}  // namespace arc_outline_verbs_test
