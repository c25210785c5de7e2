// Sheet pictures over real HTTP: kicad-cli 10 plots a copy of a demo, the
// server rasterises it, and rsvg-convert with ImageMagick's compare judge the
// picture; baselines are set, compared unchanged and compared after a symbol
// moved.
#include <cmath>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/schematic/sch_hier.h"
#include "kicad-core/schematic/sheet_file.h"
#include "kicad-core/schematic/symbols.h"
#include "tests/support/files.h"
#include "tests/support/http_client.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/run_argv.h"
#include "tests/support/server_process.h"
#include "tests/support/shared_server.h"
#include "tests/support/test_paths.h"

namespace sch_render_verb_test {

namespace fs = std::filesystem;
using nlohmann::json;
using trelvo_test::read_file;
using trelvo_test::write_file;

// Moves a placed symbol's body (its fields stay); answers (old, new) places.
std::pair<std::pair<double, double>, std::pair<double, double>> shift_symbol(const fs::path& sheet,
                                                                             const std::string& reference, double dx) {
  auto read = kcore::read_schematic(sheet);
  EXPECT_TRUE(read) << read.error().message;
  if (!read) return {};
  kcore::SexprNode& root = read->doc.root;
  const auto at = kcore::symbol_index_by_reference(root, reference);
  EXPECT_TRUE(at) << reference;
  if (!at) return {};
  kcore::SexprNode& item = root.children[*at];
  const auto before = kcore::sexpr_at_xy(item).value_or(std::make_pair(0.0, 0.0));
  kcore::shift_at(*kcore::sexpr_find_child(item, "at"), dx, 0);
  write_file(sheet, kcore::sexpr_to_text(read->doc));
  return {before, {before.first + dx, before.second}};
}

struct SchRenderVerbServer {
  static trelvo_test::ServerOptions options() {
    return trelvo_test::ServerOptions()
        .with_env("PATH", "/var/cache/kicad-trelvo/bin:/usr/sbin:/usr/bin:/sbin:/bin")
        .with_env("ProgramFiles", "/nonexistent-zelk");
  }
  static constexpr bool kWarmUp = true;
};

class SchRenderVerb : public trelvo_test::SharedServerTest<SchRenderVerbServer> {
 protected:
  void SetUp() override {
    for (const fs::path& need : {trelvo_test::kCli10, trelvo_test::kDemos9 / "ecc83", trelvo_test::kDemos9 / "complex_hierarchy"})
      if (!fs::exists(need)) FAIL() << "missing KiCad peer " << need << " (run scripts/install-deps.sh)";
    for (const char* tool : {"rsvg-convert", "compare"})
      if (trelvo_test::find_program(tool).empty()) FAIL() << "missing " << tool << " (run scripts/install-deps.sh)";
  }
  trelvo_test::TempDir t_{"zelk-sch-render-verb-"};
};

TEST_F(SchRenderVerb, PicturesMatchRsvgAndBaselinesSeeAMovedSymbol) {
  fs::copy(trelvo_test::kDemos9 / "ecc83", t_.path / "ecc83", fs::copy_options::recursive);
  const fs::path sheet = t_.path / "ecc83" / "ecc83-pp.kicad_sch";
  const fs::path out = t_.path / "pictures";
  // Files of the caller's in the output folder stay.
  fs::create_directories(out / "svg");
  write_file(out / "notes.txt", "mine");
  write_file(out / "svg" / "mine.svg", "<svg/>");
  const json args = {{"filePath", sheet.string()}, {"outputDir", out.string()}, {"width", 1200}};

  json set = args;
  set["baseline"] = "set";
  const json stored = call("kicad_render_schematic", set);
  ASSERT_TRUE(stored["success"]) << stored.dump();
  EXPECT_EQ(stored["output"], "Rendered and stored as the baseline");
  EXPECT_EQ(stored["width"], 1200);
  EXPECT_EQ(stored["sheetPath"], "/");
  EXPECT_TRUE(stored["baseline"]["set"]);
  EXPECT_EQ(read_file(out / "notes.txt"), "mine");
  EXPECT_EQ(read_file(out / "svg" / "mine.svg"), "<svg/>");
  EXPECT_TRUE(fs::exists(t_.path / "ecc83" / ".zelk" / "baselines")) << "baselines live beside the project";

  // rsvg-convert draws the same SVG at the same width: a small drift only.
  const fs::path theirs = t_.path / "rsvg.png";
  const auto rsvg = trelvo_test::run_argv({trelvo_test::find_program("rsvg-convert"), "-w", "1200", "-b", "white", "-o",
                                           theirs.string(), stored["svg"].get<std::string>()});
  ASSERT_EQ(rsvg.exit_code, 0) << rsvg.err;
  const auto cmp = trelvo_test::run_argv({trelvo_test::find_program("compare"), "-metric", "AE", "-fuzz", "20%",
                                          stored["png"].get<std::string>(), theirs.string(), "null:"});
  ASSERT_TRUE(cmp.exit_code == 0 || cmp.exit_code == 1) << cmp.err;
  const double pixels = stored["width"].get<double>() * stored["height"].get<double>();
  EXPECT_LT(std::stod(cmp.err), pixels * 0.005) << "pixels differing beyond the fuzz: " << cmp.err;

  // Nothing changed: no drift, whatever width is asked now.
  json compare = args;
  compare["baseline"] = "compare";
  compare["width"] = 2000;
  const json same = call("kicad_render_schematic", compare);
  ASSERT_TRUE(same["success"]) << same.dump();
  EXPECT_EQ(same["width"], 1200) << "compare renders at the baseline's width";
  EXPECT_EQ(same["baseline"]["driftPercent"], 0);
  EXPECT_TRUE(same["baseline"]["pass"]);
  EXPECT_TRUE(same["baseline"]["changedRegionMm"].is_null());
  EXPECT_EQ(same["output"], "Drift 0% (threshold 0.5%): pass");

  // One resistor moved 30 mm right: the changed region holds both places.
  const auto [from, to] = shift_symbol(sheet, "R1", 30.48);
  const json moved = call("kicad_render_schematic", compare);
  ASSERT_TRUE(moved["success"]) << moved.dump();
  const json& region = moved["baseline"]["changedRegionMm"];
  ASSERT_TRUE(region.is_array()) << moved.dump();
  EXPECT_GT(moved["baseline"]["driftPercent"].get<double>(), 0);
  EXPECT_TRUE(moved["baseline"]["sourceChanged"]);
  EXPECT_TRUE(fs::exists(moved["baseline"]["diffPng"].get<std::string>()));
  for (const auto& [x, y] : {from, to}) {
    EXPECT_LE(region[0].get<double>(), x + 2.54) << region.dump();
    EXPECT_GE(region[2].get<double>(), x - 2.54) << region.dump();
    EXPECT_LE(region[1].get<double>(), y + 2.54) << region.dump();
    EXPECT_GE(region[3].get<double>(), y - 2.54) << region.dump();
  }
  EXPECT_EQ(read_file(out / "notes.txt"), "mine");
}

TEST_F(SchRenderVerb, SubSheetsByNameOrPathAndBadInput) {
  fs::copy(trelvo_test::kDemos9 / "complex_hierarchy", t_.path / "ch", fs::copy_options::recursive);
  const fs::path root = t_.path / "ch" / "complex_hierarchy.kicad_sch";
  const json by_name = call("kicad_render_schematic", {{"filePath", root.string()}, {"sheet", "AMPLI_HT_VERTICAL"},
                                                       {"width", 8}});
  ASSERT_TRUE(by_name["success"]) << by_name.dump();
  EXPECT_EQ(by_name["width"], 16) << "the width is clamped";
  EXPECT_EQ(by_name["sheetPath"], "/ampli_ht_vertical/");
  const json by_path = call("kicad_render_schematic", {{"filePath", root.string()}, {"sheet", "/ampli_ht_vertical/"},
                                                       {"drawingSheet", false}});
  ASSERT_TRUE(by_path["success"]) << by_path.dump();
  EXPECT_EQ(by_path["svg"], by_name["svg"]);
  EXPECT_EQ(by_path["width"], 2000);

  const std::string before = read_file(root);
  struct Case {
    const char* why;
    json args;
    const char* code;
  };
  const Case cases[] = {
      {"an unknown sheet", {{"filePath", root.string()}, {"sheet", "Nope"}}, "sheet_not_found"},
      {"an unknown baseline word", {{"filePath", root.string()}, {"baseline", "keep"}}, "bad_arg"},
      {"compare with no baseline", {{"filePath", root.string()}, {"baseline", "compare"}}, "no_baseline"},
      {"a board", {{"filePath", (t_.path / "ch" / "complex_hierarchy.kicad_pcb").string()}}, "wrong_file_type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const json reply = call("kicad_render_schematic", c.args);
    EXPECT_FALSE(reply["success"]) << reply.dump();
    EXPECT_EQ(reply["errorCode"], c.code) << reply.dump();
  }
  EXPECT_EQ(call("kicad_render_schematic", cases[0].args)["sheets"].size(), 3u);
  EXPECT_EQ(read_file(root), before);
}

}  // namespace sch_render_verb_test
