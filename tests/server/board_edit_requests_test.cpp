// The footprint field, graphics, model, pour, move, align, outline, swap and
// add edits refuse unusable arguments through their verbs on a copy of a KiCad demo board: with two
// arguments wrong the first in the order the edit applies them is the
// refusal, an argument is judged at the step the edit meets it (a footprint
// or graphic the edit looks up before a value it then reads is named first),
// a board that cannot be read is reported before the arguments, and nothing is written.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-trelvo/road/families.h"
#include "kicad-trelvo/shared/board/board_edit_road.h"
#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/placement_boards.h"
#include "tests/support/test_paths.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct RefusedCall {
  const char* name;
  json args;  // filePath is added: the demo copy, or a board that is not there
  const char* code;
  const char* message;  // a part of the refusal's text
  bool missingBoard = false;
  const char* hint = nullptr;  // a part of its _hint, where the row is about the advice
};

constexpr const char* kEccLine = "55b08714-eb91-400c-aa94-e59c060e08e1";  // a silk line of C1
constexpr const char* kEccZone = "00000000-0000-0000-0000-00004eed97a2";   // GND on B.Cu

void expect_refusals(const char* verb, const std::vector<RefusedCall>& calls) {
  trelvo_test::TempDir dir("zelk-edit-requests-");
  const fs::path board = trelvo_test::copy_demo_board(trelvo_test::kDemos9 / "ecc83/ecc83-pp.kicad_pcb", dir.path / "ecc");
  const std::string before = trelvo_test::read_file(board);
  ASSERT_FALSE(before.empty()) << "the KiCad 9 demos are needed: " << board;
  for (const RefusedCall& c : calls) {
    SCOPED_TRACE(std::string(verb) + ": " + c.name);
    json args = c.args;
    args["filePath"] = (c.missingBoard ? dir.path / "gone.kicad_pcb" : board).string();
    const std::optional<json> reply = trelvo::run_row(verb, args);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value("success", true), false) << reply->dump();
    EXPECT_EQ(reply->value("errorCode", ""), c.code) << reply->dump();
    EXPECT_NE(reply->value("error", "").find(c.message), std::string::npos) << reply->dump();
    if (c.hint) {
      EXPECT_NE(reply->value("_hint", "").find(c.hint), std::string::npos) << reply->dump();
    }
    if (!c.missingBoard) {
      EXPECT_EQ(reply->value("mutated", json()), false) << reply->dump();
    }
  }
  EXPECT_EQ(trelvo_test::read_file(board), before);
  EXPECT_FALSE(fs::exists(board.string() + ".zelk-bak"));
}

TEST(BoardEditRequests, FootprintFieldEditsRefuseTheFirstBadArgument) {
  expect_refusals(
      "kicad_edit_footprint",
      {
          {"no ref", {{"value", 5}}, "missing_ref", "Pass ref (\"U1\") or refs"},
          {"a value that is no text before a bad lock", {{"ref", "C1"}, {"value", 5}, {"locked", "yes"}}, "invalid_args",
           "value is a string"},
          {"a blank new reference", {{"ref", "C1"}, {"newReference", " "}}, "invalid_args",
           "newReference is a non-empty string"},
          {"fields that are no object", {{"ref", "C1"}, {"fields", {1}}}, "invalid_args", "fields maps names to values"},
          {"a mandatory field removed before a bad lock", {{"ref", "C1"}, {"fields", {{"Value", nullptr}}}, {"locked", "x"}},
           "invalid_args", "Value is a mandatory field and cannot be removed"},
          {"a bad mounting type before a bad flag", {{"ref", "C1"}, {"attributes", {{"type", "bga"}}}, {"dnp", "no"}},
           "invalid_args", "type must be smd, through_hole or unspecified"},
          {"a bad flag before a bad lock", {{"ref", "C1"}, {"dnp", "no"}, {"locked", 1}}, "invalid_args",
           "dnp must be true or false"},
          {"a lock that is no boolean", {{"ref", "C1"}, {"locked", "x"}}, "invalid_args", "locked is true or false"},
          {"nothing to change", {{"ref", "C1"}, {"fields", json::object()}}, "missing_arg", "Nothing to change: pass value"},
          {"one new reference for two parts before a bad value",
           {{"refs", {"C1", "C2"}}, {"newReference", "X1"}, {"value", 5}}, "invalid_args",
           "newReference renames one footprint; pass a single ref"},
          {"edits that are no list", {{"edits", json::object()}}, "invalid_args", "edits is a list of {ref"},
          {"an edit without ref before another's bad value", {{"edits", {{{"ref", "C1"}, {"value", 5}}, {{"value", "a"}}}}},
           "missing_ref", "edits[1] has no ref"},
          // An entry names one part: refs there is said to belong at the top level.
          {"an edit naming its parts as refs", {{"edits", {{{"refs", {"C1", "C2"}}, {"fields", {{"LCSC", "C1"}}}}}}},
           "missing_ref", "edits[0] has no ref", false, "ONE footprint by ref; refs is read only at the top level"},
          {"the first edit's bad lock before the second's bad value",
           {{"edits", {{{"ref", "C1"}, {"locked", "x"}}, {{"ref", "C2"}, {"value", 3}}}}}, "invalid_args",
           "locked is true or false"},
          {"a bad value before an unknown part", {{"ref", "NOPE9"}, {"value", 5}}, "invalid_args", "value is a string"},
          {"an unreadable board before a bad value", {{"ref", "C1"}, {"value", 5}}, "board_not_found", "board not found: ", true},
      });
}

TEST(BoardEditRequests, FootprintGraphicEditsRefuseTheFirstBadArgument) {
  const auto line = [](json change) { return json{{"ref", "C1"}, {"uuid", kEccLine}, {"change", std::move(change)}}; };
  expect_refusals(
      "kicad_footprint_graphics",
      {
          {"no ref before a bad width", {{"uuid", kEccLine}, {"change", {{"width", -1}}}}, "missing_ref", "Pass ref"},
          {"a uuid that is no text", {{"ref", "C1"}, {"uuid", 5}, {"change", {{"width", -1}}}}, "missing_arg",
           "nothing to change"},
          {"an unknown part before a uuid that is no text", {{"ref", "NOPE9"}, {"uuid", 5}}, "unknown_footprint",
           "NOPE9"},
          {"a graphic that is not there before a bad width", {{"ref", "C1"}, {"uuid", "nope"}, {"change", {{"width", -1}}}},
           "invalid_args", "no footprint graphic with uuid nope"},
          {"a short point before a bad width", line({{"start", {0}}, {"width", -1}}), "invalid_args",
           "a point is [x, y] in mm"},
          {"a point with a text", line({{"end", {0, "a"}}}), "invalid_args", "y must be a number"},
          {"points that are no list before a bad width", line({{"points", "x"}, {"width", -1}}), "invalid_args",
           "points is a list of [x, y]"},
          {"one vertex", line({{"points", {{0, 0}}}}), "invalid_args", "points needs at least 2 vertices"},
          {"points the line cannot take before a short vertex", line({{"points", {{0, 0}, {1}}}}), "invalid_args",
           "only a polygon or bezier takes points"},
          {"points the line cannot take before a bad width", line({{"points", {{0, 0}, {1, 1}}}, {"width", -1}}),
           "invalid_args", "only a polygon or bezier takes points"},
          {"a bad width before a bad layer", line({{"width", 200}, {"layer", 5}}), "invalid_args", "width is mm, 0 to 100"},
          {"a bad layer before a bad fill", line({{"layer", 5}, {"fill", "maybe"}}), "invalid_args", "layer is a layer name"},
          {"a bad fill", line({{"fill", "maybe"}}), "invalid_args", "fill is true or false"},
          {"nothing to change", line(json::object()), "invalid_args", "nothing to change: pass layer, width"},
          {"an unknown part before a bad width", {{"ref", "NOPE9"}, {"uuid", kEccLine}, {"change", {{"width", -1}}}},
           "unknown_footprint", "NOPE9"},
          {"a point the line lacks before a bad width", line({{"mid", {0, 0}}, {"width", -1}}), "invalid_args",
           "this fp_line has no mid point"},
          {"a point the line lacks before a later bad point", line({{"mid", {0, 0}}, {"end", {0}}}), "invalid_args",
           "this fp_line has no mid point"},
          {"a bad point before a later point the line lacks", line({{"start", {0}}, {"mid", {0, 0}}}), "invalid_args",
           "a point is [x, y] in mm"},
          {"no ref on the listing", {{"ref", 5}}, "missing_ref", "Pass ref"},
          {"an unreadable board before a bad width", line({{"width", -1}}), "board_not_found", "board not found: ", true},
      });
}

TEST(BoardEditRequests, FootprintModelEditsRefuseTheFirstBadArgument) {
  const auto ops = [](json list) { return json{{"ref", "C1"}, {"ops", std::move(list)}}; };
  expect_refusals(
      "kicad_footprint_models",
      {
          {"no ref before a bad op", {{"ops", {{{"action", "spin"}}}}}, "missing_ref", "Pass ref"},
          {"ops that are no list", ops("x"), "missing_arg", "nothing to change"},
          {"an unknown part before ops that are no list", {{"ref", "NOPE9"}, {"ops", "x"}}, "unknown_footprint", "NOPE9"},
          {"an unknown action before an add without path", ops({{{"action", "spin"}}, {{"action", "add"}}}),
           "invalid_args", "action must be add, replace or remove, not 'spin'"},
          {"an op that is no object", ops({5}), "invalid_args", "action must be add, replace or remove, not ''"},
          {"an add without path before a bad offset", ops({{{"action", "add"}, {"offset", {1}}}}), "invalid_args",
           "add needs path"},
          {"a short offset before a bad scale", ops({{{"action", "add"}, {"path", "a.step"}, {"offset", {1}}, {"scale", "x"}}}),
           "invalid_args", "offset must be [x, y, z]"},
          {"a scale with a text before a bad rotation",
           ops({{{"action", "add"}, {"path", "a.step"}, {"scale", {1, "a", 1}}, {"rotate", 1}}}), "invalid_args",
           "scale must be three finite numbers"},
          {"one op beside the arguments", {{"ref", "C1"}, {"action", "replace"}, {"rotate", {0, 0}}}, "invalid_args",
           "rotate must be [x, y, z]"},
          {"a remove reads no placement", ops({{{"action", "remove"}, {"index", 0}, {"offset", "bad"}}, {{"action", "add"}}}),
           "invalid_args", "add needs path"},
          {"an unknown part before an add without path", {{"ref", "NOPE9"}, {"ops", {{{"action", "add"}}}}},
           "unknown_footprint", "NOPE9"},
          {"a model index out of range before a bad rotation", ops({{{"action", "replace"}, {"index", 9}, {"rotate", 1}}}),
           "invalid_args", "model index 9 out of range ("},
          {"an earlier op's index out of range before a later op's bad offset",
           ops({{{"action", "remove"}, {"index", 9}}, {{"action", "add"}, {"path", "a.step"}, {"offset", {1}}}}),
           "invalid_args", "model index 9 out of range ("},
          {"a model path not there before a bad scale", ops({{{"action", "replace"}, {"path", "nope.step"}, {"scale", "x"}}}),
           "invalid_args", "no model with path nope.step"},
          {"an unreadable board before an add without path", ops({{{"action", "add"}}}), "board_not_found", "board not found: ", true},
      });
}

TEST(BoardEditRequests, PourEditsRefuseTheFirstBadArgument) {
  const auto zone = [](json change) {
    change["id"] = kEccZone;
    return json{{"pours", {std::move(change)}}};
  };
  expect_refusals(
      "kicad_edit_pours",
      {
          {"no pours", json::object(), "invalid_args", "pours is required: [{id or net+layer"},
          {"pours that are no list", {{"pours", "x"}}, "invalid_args", "pours is required"},
          {"a pour that changes nothing", {{"pours", {{{"id", kEccZone}, {"layer", "B.Cu"}}}}}, "invalid_args",
           "changes nothing: give one of clearanceMm, minWidthMm, thermals"},
          {"a pour that is no object", {{"pours", {5}}}, "invalid_args", "pour 5 changes nothing"},
          {"a pour named by nothing before a bad priority", {{"pours", {{{"priority", "a"}}}}}, "invalid_args",
           "each pour needs id (from kicad_pour_state), pourIndex, name, or net"},
          {"a bad clearance before a bad priority", zone({{"clearanceMm", -1}, {"priority", "a"}}), "invalid_args",
           "clearanceMm must be a distance in mm (0 to 100), not -1"},
          {"a bad connection before a bad width", zone({{"connection", "glue"}, {"minWidthMm", 200}}), "invalid_args",
           "connection must be thermal, solid, none or reliefsOnThroughHole, not 'glue'"},
          {"a bad width before a bad priority", zone({{"minWidthMm", 200}, {"priority", 1000}}), "invalid_args",
           "minWidthMm must be a distance in mm (0 to 100), not 200"},
          {"a fractional priority before bad thermals", zone({{"priority", 1.5}, {"thermals", {{"gapMm", -1}}}}),
           "invalid_args", "priority must be a whole number 0 to 999, not 1.5"},
          {"a bad spoke before a bad gap", zone({{"thermals", {{"gapMm", "a"}, {"spokeMm", -1}}}}), "invalid_args",
           "spokeMm must be a distance in mm (0 to 100), not -1"},
          {"a bad gap", zone({{"thermals", {{"gapMm", "a"}, {"spokeMm", 0.5}}}}), "invalid_args",
           "gapMm must be a distance in mm (0 to 100), not \"a\""},
          {"a bad spoke before a bad island rule", zone({{"thermals", {{"spokeMm", -1}}}, {"keepIslands", "y"}}),
           "invalid_args", "spokeMm must be a distance in mm (0 to 100), not -1"},
          {"a bad island rule", zone({{"keepIslands", "y"}}), "invalid_args", "keepIslands is true or false"},
          {"the arguments as the one pour", {{"id", kEccZone}, {"priority", -1}}, "invalid_args",
           "priority must be a whole number 0 to 999, not -1"},
          {"a good pour before one named by nothing", {{"pours", {{{"id", kEccZone}, {"priority", 1}}, {{"priority", 1}}}}},
           "invalid_args", "each pour needs id"},
          {"a pour that is not there before one that changes nothing",
           {{"pours", {{{"net", "NOPE"}, {"clearanceMm", 0.3}}, {{"name", "x"}}}}}, "pour_not_found",
           "no pour matches {\"clearanceMm\":0.3,\"net\":\"NOPE\"}"},
          // The pour is matched before its values are judged.
          {"a pour that is not there before a bad priority", {{"pours", {{{"id", "nope"}, {"priority", "a"}}}}},
           "pour_not_found", "no pour matches {\"id\":\"nope\",\"priority\":\"a\"}"},
          {"a bad value stops the pours after it", {{"pours", {zone({{"priority", "a"}})["pours"][0], {{"layer", "x"}}}}},
           "invalid_args", "priority must be a whole number 0 to 999, not \"a\""},
          {"an unreadable board before a bad priority", zone({{"priority", "a"}}), "board_not_found", "board not found: ", true},
      });
}

TEST(BoardEditRequests, MovesRefuseTheFirstBadArgument) {
  const json ok = {{"ref", "C1"}, {"x", 120}, {"y", 80}};
  expect_refusals(
      "kicad_move_footprint",
      {
          {"no ref", {{"x", 1}, {"y", 2}, {"dryRun", true}}, "missing_ref", "Pass ref with x and y"},
          {"refs that are no list", {{"refs", "C1"}, {"dryRun", true}}, "invalid_refs", "refs must list 1..256 moves"},
          {"x that is no number", {{"ref", "C1"}, {"x", "1"}, {"y", 2}, {"dryRun", true}}, "invalid_geometry",
           "x must be a finite number"},
          {"x off the range before a bad side", {{"ref", "C1"}, {"x", 5000}, {"y", 2}, {"side", "up"}, {"dryRun", true}},
           "invalid_geometry", "x is outside the supported board range"},
          {"no y", {{"ref", "C1"}, {"x", 1}, {"dryRun", true}}, "invalid_geometry", "y must be a finite number"},
          {"a bad rotation before a bad side",
           {{"ref", "C1"}, {"x", 1}, {"y", 2}, {"rotation", "90"}, {"side", 3}, {"dryRun", true}}, "invalid_geometry",
           "rotation must be a finite number"},
          {"a side that is no layer", {{"ref", "C1"}, {"x", 1}, {"y", 2}, {"side", "Up"}, {"dryRun", true}}, "invalid_side",
           "side must be F.Cu or B.Cu, not 'up'"},
          {"an entry without ref before a later bad x",
           {{"refs", {ok, {{"x", 1}, {"y", 2}}, {{"ref", "R1"}, {"x", "a"}, {"y", 2}}}}, {"dryRun", true}}, "missing_ref",
           "Every move needs a ref"},
          {"an unknown footprint before a later move's bad argument",
           {{"refs", {{{"ref", "X9"}, {"x", 1}, {"y", 2}}, {{"ref", "R1"}, {"x", 1}, {"y", 2}, {"side", "up"}}}},
            {"dryRun", true}},
           "unknown_footprint", "No footprint with reference 'X9'"},
          {"a move's bad argument before a later unknown footprint",
           {{"refs", {{{"ref", "R1"}, {"x", 1}, {"y", 2}, {"side", "up"}}, {{"ref", "X9"}, {"x", 1}, {"y", 2}}}},
            {"dryRun", true}},
           "invalid_side", "side must be F.Cu or B.Cu"},
          {"an unknown footprint", {{"ref", "X9"}, {"x", 1}, {"y", 2}, {"dryRun", true}}, "unknown_footprint",
           "No footprint with reference 'X9'"},
          {"the board before the arguments", {{"ref", "C1"}, {"x", "a"}, {"y", 2}, {"dryRun", true}}, "board_not_found",
           "board not found", true},
      });
}

TEST(BoardEditRequests, AlignsRefuseTheFirstBadArgument) {
  const json two = {"C1", "C2"};
  const auto call = [](json args) {
    args["source"] = "file";
    args["dryRun"] = true;
    return args;
  };
  expect_refusals(
      "kicad_align_footprints",
      {
          {"no refs", call({{"mode", "left"}}), "missing_ref", "Pass ref"},
          {"one reference before no mode", call({{"refs", {"C1"}}}), "invalid_refs", "Align at least two footprints"},
          {"no mode before a bad line", call({{"refs", two}, {"to", "a"}}), "missing_arg", "mode: left, right"},
          {"a bad line before the mode's spelling", call({{"refs", two}, {"mode", "Left"}, {"to", "a"}}),
           "invalid_geometry", "to must be a finite number"},
          {"the mode's spelling", call({{"refs", two}, {"mode", "Left"}}), "invalid_args", "mode 'Left' is not left"},
          {"two to distribute before a bad gap", call({{"refs", two}, {"mode", "distributeX"}, {"gap", "a"}}),
           "invalid_refs", "Distribute needs at least three footprints"},
          {"a bad gap", call({{"refs", {"C1", "C2", "R1"}}, {"mode", "distributeX"}, {"gap", "a"}}), "invalid_geometry",
           "gap must be a finite number"},
          {"an unknown footprint before a bad line", call({{"refs", {"C1", "X9"}}, {"mode", "left"}, {"to", "a"}}),
           "unknown_footprint", "No footprint with reference 'X9'"},
          {"an unknown footprint before the mode's spelling", call({{"refs", {"C1", "X9"}}, {"mode", "Left"}}),
           "unknown_footprint", "No footprint with reference 'X9'"},
          {"an unknown footprint before two to distribute", call({{"refs", {"X9", "C1"}}, {"mode", "distributeY"}}),
           "unknown_footprint", "No footprint with reference 'X9'"},
          {"an unknown footprint before a bad gap",
           call({{"refs", {"C1", "C2", "X9"}}, {"mode", "distributeX"}, {"gap", "a"}}), "unknown_footprint",
           "No footprint with reference 'X9'"},
          {"an unknown footprint", call({{"refs", {"C1", "X9"}}, {"mode", "left"}}), "unknown_footprint",
           "No footprint with reference 'X9'"},
          {"the board before the arguments", call({{"refs", {"C1"}}}), "board_not_found", "board not found", true},
      });
}

TEST(BoardEditRequests, OutlineRefusesTheFirstBadArgument) {
  const auto box = [](json more) {
    json args = {{"width", 40}, {"height", 30}, {"replace", true}};
    args.update(more);
    return args;
  };
  expect_refusals(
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
          // The demo has an outline: the outline that is there answers before the shape.
          {"an outline on the board before a bad shape", {{"shape", "star"}, {"width", 40}, {"height", 30}},
           "outline_exists", "The board already has "},
          {"an outline on the board before a polygon without points", {{"shape", "polygon"}}, "outline_exists",
           "Edge.Cuts item(s); pass replace:true to replace the outline (or append:true to add a cutout)"},
          {"a line width before the outline on the board", {{"lineWidth", 5}, {"shape", "star"}}, "invalid_args",
           "lineWidth must be between 0 and 5 mm"},
          {"an unreadable board before a bad line width", box({{"lineWidth", 9}}), "board_not_found", "board not found: ",
           true},
      });
}

TEST(BoardEditRequests, SwapAndAddReadTheirPadNetsFirst) {
  const fs::path disc = trelvo_test::kDemos9.parent_path() / "footprints/Capacitor_THT.pretty";
  const auto swap = [&](json more) {
    json args = {{"libraryPath", disc.string()}, {"footprintName", "C_Disc_D5.0mm_W2.5mm_P5.00mm"}};
    args.update(more);
    return args;
  };
  expect_refusals(
      "kicad_swap_footprint",
      {
          {"no ref before bad assigns", swap({{"assigns", "9"}}), "missing_ref", "Pass ref"},
          {"two parts before bad assigns", swap({{"refs", {"C1", "C2"}}, {"assigns", "9"}}), "invalid_args",
           "takes one ref: the part whose footprint changes"},
          {"an entry without a net", swap({{"ref", "C1"}, {"assigns", "1=GND;;2"}}), "invalid_args",
           "assigns entry '2' is not pad=NET"},
          {"a net that is no text", swap({{"ref", "C1"}, {"assigns", {{"1", 5}}}}), "invalid_args",
           "nets maps pad numbers to net names"},
          // The part is looked for before its pads are assigned.
          {"an unknown part before bad assigns", swap({{"ref", "NOPE9"}, {"assigns", "x"}}), "unknown_footprint",
           "NOPE9"},
          {"an unknown part before a net that is no text", swap({{"ref", "NOPE9"}, {"assigns", {{"1", 5}}}}),
           "unknown_footprint", "NOPE9"},
          {"a pad the new footprint lacks", swap({{"ref", "C1"}, {"assigns", {{"9", "GND"}}}}), "unknown_pad",
           "the footprint has no pad 9"},
          // Pads are wired in key order: an earlier pad's refusal answers before a later net that is no text.
          {"an unknown pad before a later net that is no text", swap({{"ref", "C1"}, {"assigns", {{"1", "GND"}, {"7", "GND"}, {"8", 5}}}}),
           "unknown_pad", "the footprint has no pad 7"},
          {"an unknown net before a later net that is no text", swap({{"ref", "C1"}, {"assigns", {{"1", "NOSUCH"}, {"2", 5}}}}),
           "unknown_net", "No exact net matching 'NOSUCH'"},
          {"an unreadable board before bad assigns", swap({{"ref", "C1"}, {"assigns", "x"}}), "board_not_found",
           "board not found: ", true},
      });
  expect_refusals(
      "kicad_add_footprint",
      {
          {"a net that is no text", {{"duplicateOf", "C1"}, {"x", 10}, {"y", 10}, {"nets", {{"1", 5}}}}, "invalid_args",
           "nets maps pad numbers to net names"},
          // The part to copy is looked for before its pads are wired.
          {"an unknown part before a net that is no text",
           {{"duplicateOf", "NOPE9"}, {"x", 10}, {"y", 10}, {"nets", {{"1", 5}}}}, "unknown_footprint", "NOPE9"},
          {"an unknown pad before a later net that is no text",
           {{"duplicateOf", "C1"}, {"x", 10}, {"y", 10}, {"nets", {{"7", "GND"}, {"8", 5}}}}, "unknown_pad",
           "the footprint has no pad 7"},
          {"an unknown net before a later net that is no text",
           {{"duplicateOf", "C1"}, {"x", 10}, {"y", 10}, {"nets", {{"1", "NOSUCH"}, {"2", 5}}}}, "unknown_net",
           "No exact net matching 'NOSUCH'"},
          {"nets for a row before a net that is no text",
           {{"duplicateOf", "C1"}, {"x", 10}, {"y", 10}, {"count", 2}, {"pitch", {3, 0}}, {"nets", {{"1", 5}}}},
           "invalid_args", "nets is for a single footprint (count 1)"},
      });
}

// Flip, delete and the adds answer in the order they work: the board's text
// first, then the references, the locks, and the flip's direction last.
TEST(BoardEditRequests, TheBoardTheFootprintsAndTheLocksAnswerBeforeTheArguments) {
  trelvo_test::TempDir dir("zelk-edit-order-");
  const fs::path small = dir.path / "small.kicad_pcb";
  fs::copy_file(trelvo_test::fixtures_dir() / "board_edit" / "small.kicad_pcb", small);
  const fs::path unclosed = dir.path / "unclosed.kicad_pcb";
  trelvo_test::write_file(unclosed, "(kicad_pcb (version 20240108) (generator \"pcbnew\")\n");
  struct Case {
    const char* name;
    const char* verb;
    const fs::path* board;
    json args;
    const char* code;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"flip: an unclosed board before no ref", "kicad_flip_footprint", &unclosed, json::object(), "board_unparsable", ""},
      {"flip: an unclosed board before a bad direction", "kicad_flip_footprint", &unclosed,
       {{"ref", "R1"}, {"direction", "LR"}}, "board_unparsable", ""},
      {"flip: an unknown part before a bad direction", "kicad_flip_footprint", &small,
       {{"ref", "Q7"}, {"direction", "LR"}}, "unknown_footprint", "Q7"},
      {"flip: a locked part before a bad direction", "kicad_flip_footprint", &small,
       {{"refs", {"R1", "C1"}}, {"direction", "LR"}}, "footprint_locked",
       "C1 locked; pass allowLocked:true to edit it anyway"},
      {"flip: the direction last", "kicad_flip_footprint", &small, {{"ref", "C1"}, {"direction", "LR"}, {"allowLocked", true}},
       "invalid_args", "direction must be left_right or top_bottom, not 'LR'"},
      {"delete: an unclosed board before no ref", "kicad_delete_footprint", &unclosed, json::object(), "board_unparsable",
       ""},
      {"delete: no ref on a sound board", "kicad_delete_footprint", &small, json::object(), "missing_ref",
       "Pass ref (\"U1\") or refs"},
      {"add: an unclosed board before no x", "kicad_add_footprint", &unclosed, {{"duplicateOf", "R1"}, {"y", 1}},
       "board_unparsable", ""},
      {"hole: an unclosed board before a bad drill", "kicad_add_mounting_hole", &unclosed,
       {{"x", 1}, {"y", 1}, {"drill", 0.05}}, "board_unparsable", ""},
      {"layer count: an unclosed board before no count", "kicad_set_layer_count", &unclosed, json::object(),
       "board_unparsable", ""},
      {"layer count: no count on a sound board", "kicad_set_layer_count", &small, json::object(), "missing_arg",
       "count: 2, 4, 6 or 8"},
      {"hole: a bad drill on a sound board", "kicad_add_mounting_hole", &small, {{"x", 1}, {"y", 1}, {"drill", 0.05}},
       "invalid_args", "drill must be 0.1 to 50 mm"},
  };
  const std::string before = trelvo_test::read_file(small);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json args = c.args;
    args["filePath"] = c.board->string();
    const std::optional<json> reply = trelvo::run_row(c.verb, args);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value("errorCode", ""), c.code) << reply->dump();
    EXPECT_NE(reply->value("error", "").find(c.message), std::string::npos) << reply->dump();
    EXPECT_EQ(reply->value("mutated", json()), false) << reply->dump();
  }
  EXPECT_EQ(trelvo_test::read_file(small), before);
}

// Each refusal point lets exactly the board faults before it answer first.
TEST(BoardEditRequests, RefusalPointsAnswerTheBoardFaultsBeforeThem) {
  using trelvo::RefusalPoint;
  const kcore::CoreError refusal = kcore::core_error("invalid_args", "the request");
  const std::string sound = "(kicad_pcb (version 20240108) (generator \"pcbnew\"))";
  struct Case {
    const char* name;
    std::string text;
    RefusalPoint where;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"a sound board, at start", sound, RefusalPoint::AtStart, "invalid_args"},
      {"a sound board, once the text parses", sound, RefusalPoint::OnceTextParses, "invalid_args"},
      {"a sound board, once the Pcb parses", sound, RefusalPoint::OncePcbParses, "invalid_args"},
      {"no board, at start", "(footprint \"R\")", RefusalPoint::AtStart, "invalid_args"},
      {"no board, once the text parses", "(footprint \"R\")", RefusalPoint::OnceTextParses, "not_a_board"},
      {"no board, once the Pcb parses", "(footprint \"R\")", RefusalPoint::OncePcbParses, "not_a_board"},
      {"an unclosed board, once the text parses", "(kicad_pcb (version 1)", RefusalPoint::OnceTextParses,
       "board_unparsable"},
      {"an unclosed board, at start", "(kicad_pcb (version 1)", RefusalPoint::AtStart, "invalid_args"},
      {"an unclosed board, once the Pcb parses", "(kicad_pcb (version 1)", RefusalPoint::OncePcbParses,
       "board_unparsable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const kcore::BoardToEdit board(c.text);
    EXPECT_EQ(trelvo::refusal_at(c.where, board, refusal).code, c.code);
    // The routine never runs on a refused request.
    bool ran = false;
    const kcore::BoardEditRoutine routine =
        trelvo::routine_of(c.where, kcore::Result<int>(refusal),
                           [&ran](int, const kcore::BoardToEdit&) -> kcore::Result<kcore::BoardEditResult> {
                             ran = true;
                             return kcore::core_error("internal_error", "ran");
                           });
    kcore::Result<kcore::BoardEditResult> result = routine(board);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, c.code);
    EXPECT_FALSE(ran);
  }
}

}  // namespace
