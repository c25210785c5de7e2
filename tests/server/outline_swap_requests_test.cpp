// The outline and footprint swap verbs refuse unusable arguments on a copy of
// a KiCad demo board: with two arguments wrong the first in the order the
// verb reads them is the refusal, an unreadable board is reported before the
// arguments, and nothing is written.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-trelvo/road/families.h"
#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/placement_boards.h"
#include "tests/support/test_paths.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct OutlineSwapRefusal {
  const char* name;
  json args;  // filePath is added: the demo copy, or a board that is not there
  const char* code;
  const char* message;  // a part of the refusal's text
  bool missingBoard = false;
};

void expect_outline_swap_refusals(const char* verb, const std::vector<OutlineSwapRefusal>& calls) {
  trelvo_test::TempDir dir("zelk-outline-swap-");
  const fs::path board = trelvo_test::copy_demo_board(trelvo_test::kDemos9 / "ecc83/ecc83-pp.kicad_pcb", dir.path / "ecc");
  const std::string before = trelvo_test::read_file(board);
  ASSERT_FALSE(before.empty()) << "the KiCad 9 demos are needed: " << board;
  for (const OutlineSwapRefusal& c : calls) {
    SCOPED_TRACE(std::string(verb) + ": " + c.name);
    json args = c.args;
    args["filePath"] = (c.missingBoard ? dir.path / "gone.kicad_pcb" : board).string();
    const std::optional<json> reply = trelvo::run_row(verb, args);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value("success", true), false) << reply->dump();
    EXPECT_EQ(reply->value("errorCode", ""), c.code) << reply->dump();
    EXPECT_NE(reply->value("error", "").find(c.message), std::string::npos) << reply->dump();
  }
  EXPECT_EQ(trelvo_test::read_file(board), before);
  EXPECT_FALSE(fs::exists(board.string() + ".zelk-bak"));
}

TEST(OutlineSwapRequests, OutlineRefusesTheFirstBadArgument) {
  const auto box = [](json more) {
    json args = {{"width", 40}, {"height", 30}, {"replace", true}};
    args.update(more);
    return args;
  };
  expect_outline_swap_refusals(
      "kicad_board_outline",
      {
          {"a line width out of range before a bad shape", box({{"lineWidth", 5}, {"shape", "star"}}), "invalid_args",
           "lineWidth must be between 0 and 5 mm"},
          {"a line width that is no number", box({{"lineWidth", "thin"}}), "invalid_geometry",
           "lineWidth must be a finite number"},
          {"an unknown shape", box({{"shape", "star"}}), "invalid_args",
           "shape must be rectangle, rounded or polygon, not 'star'"},
          {"a polygon without points", {{"shape", "polygon"}, {"replace", true}}, "missing_arg", "points: [[x,y], ...]"},
          {"two vertices", {{"points", {{0, 0}, {1, 1}}}, {"replace", true}}, "invalid_args",
           "points needs 3 to 10000 vertices"},
          {"a short vertex before a text", {{"points", {{0, 0}, {1}, {2, "a"}}}, {"replace", true}}, "invalid_args",
           "each point is [x, y]"},
          {"no width before no height", {{"replace", true}}, "missing_arg", "width is required (mm)"},
          {"a flat rectangle", box({{"height", 0}}), "invalid_args", "width and height must be positive"},
          {"a bad corner before a bad radius", box({{"x", "left"}, {"radius", -1}}), "invalid_geometry",
           "x must be a finite number"},
          {"a rounded rectangle without radius", box({{"shape", "rounded"}}), "missing_arg", "radius is required (mm)"},
          {"a radius past half the shorter side", box({{"radius", 16}}), "invalid_args",
           "radius must be between 0 and half the shorter side"},
          // The demo has an outline: the argument is refused before the outline that is there.
          {"a bad shape on a board with an outline", {{"shape", "star"}, {"width", 40}, {"height", 30}}, "invalid_args",
           "shape must be rectangle"},
          {"an unreadable board before a bad line width", box({{"lineWidth", 9}}), "board_not_found", "board not found: ",
           true},
      });
}

TEST(OutlineSwapRequests, SwapAndAddReadTheirPadNetsFirst) {
  const fs::path disc = trelvo_test::kDemos9.parent_path() / "footprints/Capacitor_THT.pretty";
  const auto swap = [&](json more) {
    json args = {{"libraryPath", disc.string()}, {"footprintName", "C_Disc_D5.0mm_W2.5mm_P5.00mm"}};
    args.update(more);
    return args;
  };
  expect_outline_swap_refusals(
      "kicad_swap_footprint",
      {
          {"no ref before bad assigns", swap({{"assigns", "9"}}), "missing_ref", "Pass ref"},
          {"two parts before bad assigns", swap({{"refs", {"C1", "C2"}}, {"assigns", "9"}}), "invalid_args",
           "takes one ref: the part whose footprint changes"},
          {"an entry without a net", swap({{"ref", "C1"}, {"assigns", "1=GND;;2"}}), "invalid_args",
           "assigns entry '2' is not pad=NET"},
          {"a net that is no text", swap({{"ref", "C1"}, {"assigns", {{"1", 5}}}}), "invalid_args",
           "nets maps pad numbers to net names"},
          // Read once up front, the assignment is refused before the part is looked for.
          {"bad assigns before an unknown part", swap({{"ref", "NOPE9"}, {"assigns", "x"}}), "invalid_args",
           "assigns entry 'x' is not pad=NET"},
          {"a pad the new footprint lacks", swap({{"ref", "C1"}, {"assigns", {{"9", "GND"}}}}), "unknown_pad",
           "the footprint has no pad 9"},
          {"an unreadable board before bad assigns", swap({{"ref", "C1"}, {"assigns", "x"}}), "board_not_found",
           "board not found: ", true},
      });
  expect_outline_swap_refusals(
      "kicad_add_footprint",
      {
          {"a net that is no text", {{"duplicateOf", "C1"}, {"x", 10}, {"y", 10}, {"nets", {{"1", 5}}}}, "invalid_args",
           "nets maps pad numbers to net names"},
          {"nets for a row before a net that is no text",
           {{"duplicateOf", "C1"}, {"x", 10}, {"y", 10}, {"count", 2}, {"pitch", {3, 0}}, {"nets", {{"1", 5}}}},
           "invalid_args", "nets is for a single footprint (count 1)"},
      });
}

}  // namespace
