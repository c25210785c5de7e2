// Lengths KiCad could not hold, over real HTTP on loopback: every writer
// refuses a coordinate or size past the board range, and a text where a
// number belongs, naming the argument; nothing is written or created.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/shared_server.h"
#include "tests/support/test_paths.h"

namespace trelvo_test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

using LengthRange = SharedServerTest<>;

TEST_F(LengthRange, WritersRefuseLengthsKicadCannotHoldAndTextsWhereNumbersBelong) {
  ASSERT_TRUE(fs::exists(kDemos9 / "ecc83" / "ecc83-pp.kicad_pcb")) << "KiCad's demos are missing (install kicad-demos)";
  TempDir tmp("length-range-");
  const fs::path demo = tmp.path / "amp.kicad_pcb", lib = tmp.path / "Mine.pretty", symbols = tmp.path / "Mine.kicad_sym";
  write_file(demo, read_file(kDemos9 / "ecc83" / "ecc83-pp.kicad_pcb"));
  const json pad = {{"number", "1"}, {"type", "smd"}, {"size", {1, 1}}, {"at", {0, 0}}};
  const json pin = {{"number", 1}, {"name", "A"}, {"type", "input"}};
  // A footprint and a symbol the good calls and the part lookups use.
  ASSERT_EQ(call("kicad_fp_create", {{"libraryPath", lib.string()}, {"name", "R"}, {"pads", {pad}}})["success"], true);
  ASSERT_EQ(call("kicad_sym_create", {{"libraryPath", symbols.string()}, {"name", "S"}, {"pins", {pin}}})["success"], true);
  const std::string demo_bytes = read_file(demo), lib_bytes = read_file(symbols);
  const fs::path board = tmp.path / "built.kicad_pcb", panel = tmp.path / "p.kicad_pcb";

  const auto with = [](json base, const json& extra) {
    base.update(extra);
    return base;
  };
  const json built = {{"pcbPath", board.string()}, {"libraryPath", lib.string()}, {"outline", {{"rect", {0, 0, 40, 30}}}}};
  const auto part = [&](const json& extra) {
    return with(built, {{"parts", {with({{"ref", "R1"}, {"footprint", "R"}, {"x", 10}, {"y", 10}}, extra)}}});
  };
  const json footprint = {{"libraryPath", lib.string()}, {"name", "Q"}};
  const json symbol = {{"libraryPath", symbols.string()}, {"name", "T"}};
  const json panelled = {{"pcbPath", demo.string()}, {"panelPath", panel.string()}};
  struct Case {
    const char* verb;
    json args;
    const char* code;
    const char* named;  // what the message names
  };
  const Case cases[] = {
      {"kicad_build_board", with(built, {{"outline", {{"rect", {0, 0, 1e300, 30}}}}}), "bad_args", "outline.rect"},
      {"kicad_build_board", with(built, {{"outline", {{"rect", {-2500, 0, 40, 30}}}}}), "bad_args", "outline.rect"},
      {"kicad_build_board", with(built, {{"outline", {{"points", {{0, 0}, {3000, 0}, {0, 5}}}}}}), "bad_args",
       "outline.points"},
      {"kicad_build_board", part({{"x", 1e300}}), "bad_args", "part R1 x is outside the supported board range"},
      {"kicad_build_board", part({{"y", -2000.5}}), "bad_args", "part R1 y is outside"},
      {"kicad_build_board", part({{"x", "NaN"}}), "bad_args", "part R1 x must be a number (mm), not \"NaN\""},
      {"kicad_build_board", part({{"y", "12"}}), "bad_args", "part R1 y must be a number"},
      {"kicad_build_board", part({{"rotation", 1e300}}), "bad_args", "part R1 rotation"},
      {"kicad_fp_create", with(footprint, {{"pads", {with(pad, {{"size", {1e300, 1}}})}}}), "bad_arg",
       "pad 1: size is outside"},
      {"kicad_fp_create", with(footprint, {{"pads", {with(pad, {{"size", 1e6}})}}}), "bad_arg", "pad 1: size"},
      {"kicad_fp_create", with(footprint, {{"pads", {with(pad, {{"at", {0, -1e6}}})}}}), "bad_arg", "pad 1: at"},
      {"kicad_fp_create", with(footprint, {{"pads", {pad}}, {"bodySize", {1e300, 1}}}), "bad_arg", "bodySize"},
      {"kicad_sym_create", with(symbol, {{"pins", {with(pin, {{"at", {1e300, 0}}})}}}), "bad_arg", "pin 1: at"},
      {"kicad_sym_create", with(symbol, {{"pins", {with(pin, {{"length", 1e9}})}}}), "bad_arg", "pin 1: length"},
      {"kicad_panelize", with(panelled, {{"railMm", 1e300}}), "bad_args", "railMm is outside"},
      {"kicad_panelize", with(panelled, {{"separation", "tabs"}, {"gapMm", 1e6}}), "bad_args", "gapMm is outside"},
      {"kicad_panelize", with(panelled, {{"railMm", "NaN"}}), "bad_args", "railMm must be a number"},
      // Each in range, together past it.
      {"kicad_panelize", with(panelled, {{"separation", "tabs"}, {"gapMm", 1999}, {"railMm", 1999}}), "bad_args",
       "beyond the board range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.verb) + " " + c.args.dump());
    const json reply = call(c.verb, c.args);
    EXPECT_EQ(reply["success"], false) << reply.dump(1);
    EXPECT_EQ(reply["errorCode"], c.code) << reply.dump(1);
    EXPECT_NE(reply.value("error", "").find(c.named), std::string::npos) << reply.dump(1);
    EXPECT_FALSE(fs::exists(board));
    EXPECT_FALSE(fs::exists(panel));
    EXPECT_FALSE(fs::exists(lib / "Q.kicad_mod"));
    EXPECT_EQ(read_file(symbols), lib_bytes);
    EXPECT_EQ(read_file(demo), demo_bytes);
  }

  // At the edge of the range the same calls write.
  json reply = call("kicad_build_board", part({{"x", 39}, {"y", 29}, {"rotation", -360}}));
  EXPECT_EQ(reply["success"], true) << reply.dump(1);
  reply = call("kicad_fp_create", with(footprint, {{"pads", {with(pad, {{"at", {-2000, 2000}}})}}}));
  EXPECT_EQ(reply["success"], true) << reply.dump(1);
  reply = call("kicad_sym_create", with(symbol, {{"pins", {with(pin, {{"at", {2000, -2000}}})}}}));
  EXPECT_EQ(reply["success"], true) << reply.dump(1);
}

// A length past the range says which unit it is read in and the range it
// must fall in, whichever verb refused it; one too large as mm that fits as
// mil says what it would be in mm.
TEST_F(LengthRange, RefusalsNameTheRangeAndTheUnitTheyAreReadIn) {
  ASSERT_TRUE(fs::exists(kDemos9 / "test_xil_95108" / "carte_test.kicad_pcb")) << "KiCad's demos are missing";
  TempDir tmp("length-units-");
  const fs::path carte = tmp.path / "carte_test.kicad_pcb", lib = tmp.path / "Mine.pretty";
  write_file(carte, read_file(kDemos9 / "test_xil_95108" / "carte_test.kicad_pcb"));
  const std::string before = read_file(carte);
  const json move = {{"filePath", carte.string()}, {"ref", "R1"}, {"x", 50}, {"y", 50}, {"dryRun", true}};
  const auto with = [](json base, const json& extra) {
    base.update(extra);
    return base;
  };
  struct Case {
    const char* verb;
    json args;
    const char* argument;
    const char* unit;
    double min;
    json asMm;         // givenAsMilInMm, or null when the number does not fit as mil either
    const char* hint;  // a part of the advice
  };
  const Case cases[] = {
      {"kicad_move_footprint", with(move, {{"x", 5125}}), "x", "mm", -2000, 130.175,
       "x is in mm, from -2000 to 2000 mm; 5125 read as mil would be 130.175 mm."},
      {"kicad_move_footprint", with(move, {{"y", -1e9}}), "y", "mm", -2000, nullptr, "y is in mm, from -2000 to 2000 mm."},
      {"kicad_move_footprint", with(move, {{"rotation", 2500}}), "rotation", "degrees", -2000, nullptr,
       "rotation is in degrees, from -2000 to 2000 degrees."},
      {"kicad_test_board",
       {{"pcbPath", (tmp.path / "b.kicad_pcb").string()},
        {"footprintName", "R_0603_1608Metric"},
        {"libraryPath", "/usr/share/kicad/footprints/Resistor_SMD.pretty"},
        {"wMm", 5000}},
       "wMm", "mm", -2000, 127, "wMm and hMm are the new board's size in mm. wMm is in mm"},
      {"kicad_fp_create",
       {{"libraryPath", lib.string()},
        {"name", "Q"},
        {"pads", {{{"number", "1"}, {"type", "smd"}, {"size", {1, 1}}, {"at", {0, 0}}}}},
        {"bodySize", {4000, 1}}},
       "bodySize", "mm", -2000, 101.6, "Each pad needs number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.verb) + " " + c.args.dump());
    const json reply = call(c.verb, c.args);
    EXPECT_EQ(reply["success"], false) << reply.dump(1);
    EXPECT_NE(reply.value("error", "").find("is outside the supported board range"), std::string::npos) << reply.dump(1);
    const json range = reply.value("supportedRange", json());
    EXPECT_EQ(range.value("argument", ""), c.argument) << reply.dump(1);
    EXPECT_EQ(range.value("unit", ""), c.unit);
    EXPECT_EQ(range.value("min", 0.0), c.min);
    EXPECT_EQ(range.value("max", 0.0), 2000);
    EXPECT_EQ(range.value("givenAsMilInMm", json()), c.asMm);
    EXPECT_NE(reply.value("_hint", "").find(c.hint), std::string::npos) << reply.dump(1);
  }
  EXPECT_EQ(read_file(carte), before);
}

}  // namespace
}  // namespace trelvo_test
