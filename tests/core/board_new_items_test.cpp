// Texts of new board items and the planned-copper write.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/board_edit/new_items.h"
#include "kicad-core/sexpr/span_tree.h"
#include "tests/support/files.h"
#include "tests/support/run_argv.h"
#include "tests/support/test_paths.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

using trelvo_test::read_file;

struct Board {
  trelvo_test::TempDir tmp{"planned-copper-"};
  fs::path dir = tmp.path;
  fs::path path = dir / "small.kicad_pcb";
  std::string base;
  Board() {
    fs::copy_file(trelvo_test::fixtures_dir() / "board_edit" / "small.kicad_pcb", path);
    base = read_file(path);
  }
  std::string with(const std::vector<std::string>& items) const { return kcore::append_board_items(base, items); }
};

const kcore::NetChoice kGnd{1, "GND", false};

}  // namespace

TEST(BoardNewItems, SegmentAndViaTexts) {
  const std::string by_name = kcore::segment_sexpr(1, 2, 3, 4.5, 0.25, "F.Cu", {std::nullopt, "", true});
  EXPECT_EQ(by_name.find("(net"), std::string::npos);
  EXPECT_TRUE(by_name.starts_with("\t(segment\n\t\t(start 1 2)\n\t\t(end 3 4.5)\n\t\t(width 0.25)\n\t\t(layer \"F.Cu\")\n\t\t(uuid \""));
  EXPECT_TRUE(by_name.ends_with("\")\n\t)"));
  EXPECT_NE(kcore::segment_sexpr(0, 0, 1, 1, 0.2, "B.Cu", {std::nullopt, "", false}).find("\t\t(net 0)\n"), std::string::npos);
  EXPECT_NE(kcore::via_sexpr(1, 1, 0.6, 0.3, {"F.Cu", "B.Cu"}, {std::nullopt, "A\"B", true}).find("\t\t(net \"A\\\"B\")\n"),
            std::string::npos);
  EXPECT_EQ(kcore::json_string_literal("a\tb\x01"), "\"a\\tb\\u0001\"");
}

TEST(BoardNewItems, PlannedCopperRefusesWhatIsNotPlainlySafe) {
  struct Case {
    const char* why;
    std::string item;
    const char* reason;  // nullptr: written
  };
  const Case cases[] = {
      {"a sound through via", kcore::via_sexpr(112, 108, 0.6, 0.3, {"B.Cu", "F.Cu"}, kGnd), nullptr},
      {"a blind via", kcore::via_sexpr(112, 108, 0.6, 0.3, {"F.Cu", "In1.Cu"}, kGnd),
       "Only through vias spanning F.Cu to B.Cu are supported"},
      {"drill as large as the via", kcore::via_sexpr(112, 108, 0.3, 0.3, {"F.Cu", "B.Cu"}, kGnd),
       "Via geometry must be finite, with 0 < drill < size"},
      {"a zero-width track", kcore::segment_sexpr(101, 101, 102, 101, 0, "F.Cu", kGnd),
       "Track coordinates must be finite and width must be positive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Board b;
    auto out = kcore::write_planned_copper(b.path, b.with({c.item}), true, b.base);
    if (!c.reason) {
      ASSERT_TRUE(out) << out.error().message;
      EXPECT_EQ(read_file(b.path), b.with({c.item}));
      EXPECT_EQ(read_file(b.path.string() + ".zelk-bak"), b.base);
      continue;
    }
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code, "board_write_refused");
    EXPECT_EQ(out.error().message, std::string("Board write refused: ") + c.reason);
    EXPECT_FALSE(out.error().detail_or_empty().contains("mutated"));
    EXPECT_EQ(read_file(b.path), b.base);
  }
}

TEST(BoardNewItems, PlannedCopperChecksTheFileOnDisk) {
  Board b;
  const std::string next = b.with({kcore::segment_sexpr(101, 101, 102, 101, 0.2, "F.Cu", kGnd)});
  auto changed = kcore::write_planned_copper(b.path, next, true, b.base + " ");
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message, "Board write refused: Board changed while planning; inspect it and retry");
  EXPECT_FALSE(fs::exists(b.path.string() + ".zelk-bak"));

  auto no_backup = kcore::write_planned_copper(b.path, next, false, b.base);
  ASSERT_TRUE(no_backup);
  EXPECT_FALSE(no_backup->has_value());
  EXPECT_FALSE(fs::exists(b.path.string() + ".zelk-bak"));
  for (const auto& e : fs::directory_iterator(b.dir)) EXPECT_EQ(e.path().extension(), ".kicad_pcb");
}

TEST(BoardNewItems, ZoneTextsLoadInKicad) {
  kcore::ZoneSpec pour;
  pour.net = kcore::NetChoice{1, "GND", false};
  pour.layers = {"F.Cu", "B.Cu"};
  pour.points = {{100, 100}, {130, 100}, {130, 120}, {100, 120}};
  pour.name = "pour \"1\"";
  pour.priority = 2;
  pour.connection = kcore::ZoneSpec::Connection::Solid;
  const std::string copper = kcore::zone_sexpr(pour, false);
  EXPECT_NE(copper.find("\t\t(net 1)\n\t\t(net_name \"GND\")\n\t\t(layers \"F.Cu\" \"B.Cu\")\n"), std::string::npos) << copper;
  EXPECT_NE(copper.find("\t\t(name \"pour \\\"1\\\"\")\n\t\t(hatch edge 0.5)\n\t\t(priority 2)\n\t\t(connect_pads yes\n\t\t\t(clearance 0.2)\n\t\t)\n"),
            std::string::npos);
  EXPECT_NE(copper.find("\t\t\t\t(xy 100 100) (xy 130 100) (xy 130 120) (xy 100 120)\n\t\t\t)\n\t\t)\n\t)"), std::string::npos);

  kcore::ZoneSpec keepout;
  keepout.kind = kcore::ZoneSpec::Kind::Keepout;
  keepout.keepoutRules.tracks = true;
  keepout.layers = {"F.Cu"};
  keepout.points = {{105, 105}, {110, 105}, {110, 110}};
  const std::string area = kcore::zone_sexpr(keepout, false);
  EXPECT_NE(area.find("\t(zone\n\t\t(net 0)\n\t\t(net_name \"\")\n\t\t(layer \"F.Cu\")\n"), std::string::npos) << area;
  EXPECT_NE(area.find("(tracks not_allowed)\n\t\t\t(vias allowed)"), std::string::npos);
  EXPECT_EQ(area.find("priority"), std::string::npos);
  EXPECT_EQ(kcore::zone_sexpr(keepout, true).find("(net"), std::string::npos);

  Board b;
  const std::string board = b.with({copper, area, kcore::via_sexpr(115, 112, 0.6, 0.3, {"F.Cu", "B.Cu"}, kGnd)});
  auto written = kcore::write_planned_copper(b.path, board, false, b.base);
  ASSERT_TRUE(written) << written.error().message;
  const char* cli = "/var/cache/kicad-trelvo/bin/kicad-cli";
  ASSERT_TRUE(fs::exists(cli)) << "kicad-cli 10 shim missing at " << cli;
  const trelvo_test::ArgvResult r = trelvo_test::run_argv(
      {cli, "pcb", "export", "svg", "--mode-single", "--layers", "F.Cu,B.Cu", "-o", (b.dir / "z.svg").string(), b.path.string()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}
