// Sheet pictures over real HTTP: kicad-cli 10 plots a copy of a demo, the
// server rasterises it, and rsvg-convert with ImageMagick's compare judge the
// picture; baselines are set, compared unchanged and compared after a symbol
// moved.
#include <cmath>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/base/png_image.h"
#include "kicad-core/base/util.h"
#include "kicad-core/schematic/review_model.h"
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
  trelvo_test::copy_project(trelvo_test::kDemos9 / "ecc83", t_.path / "ecc83");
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
  trelvo_test::copy_project(trelvo_test::kDemos9 / "complex_hierarchy", t_.path / "ch");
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
    std::string error = "";  // when given, the whole message
  };
  const fs::path baselines = t_.path / "ch" / ".zelk" / "baselines";
  const Case cases[] = {
      {"an unknown sheet", {{"filePath", root.string()}, {"sheet", "Nope"}}, "sheet_not_found"},
      {"an unknown baseline word", {{"filePath", root.string()}, {"baseline", "keep"}}, "bad_arg"},
      // The record is what a compare looks for, not the picture.
      {"compare with no baseline", {{"filePath", root.string()}, {"baseline", "compare"}}, "no_baseline",
       "no baseline stored for complex_hierarchy (looked for " + (baselines / "complex_hierarchy.json").generic_string() +
           ")"},
      {"a board", {{"filePath", (t_.path / "ch" / "complex_hierarchy.kicad_pcb").string()}}, "wrong_file_type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const json reply = call("kicad_render_schematic", c.args);
    EXPECT_FALSE(reply["success"]) << reply.dump();
    EXPECT_EQ(reply["errorCode"], c.code) << reply.dump();
    if (!c.error.empty()) {
      EXPECT_EQ(reply["error"], c.error);
    }
  }
  EXPECT_EQ(call("kicad_render_schematic", cases[0].args)["sheets"].size(), 3u);
  EXPECT_EQ(read_file(root), before);
}

// The union of the model's body boxes (pins included) of every unit of a part.
std::array<double, 4> model_box(const fs::path& sheet, const std::string& reference) {
  auto read = kcore::read_schematic(sheet);
  EXPECT_TRUE(read) << read.error().message;
  std::array<double, 4> box{1e9, 1e9, -1e9, -1e9};
  if (!read) return box;
  for (const kcore::ReviewSymbol& s : kcore::read_review_model(read->doc.root).symbols)
    if (s.reference == reference && s.has_body)
      box = {std::min(box[0], s.body_min_x), std::min(box[1], s.body_min_y), std::max(box[2], s.body_max_x),
             std::max(box[3], s.body_max_y)};
  EXPECT_LT(box[0], box[2]) << reference << " has no box";
  return box;
}

std::size_t red_pixels(const fs::path& png) {
  auto pixels = kcore::decode_png_rgba(read_file(png));
  EXPECT_TRUE(pixels) << png;
  std::size_t n = 0;
  if (pixels)
    for (std::size_t i = 0; i + 3 < pixels->pixels.size(); i += 4)
      n += pixels->pixels[i] == 220 && pixels->pixels[i + 1] == 30 && pixels->pixels[i + 2] == 30;
  return n;
}

TEST_F(SchRenderVerb, ZoomFramesTwoPartsAtTheAskedWidth) {
  trelvo_test::copy_project(trelvo_test::kDemos9 / "ecc83", t_.path / "ecc83");
  const fs::path sheet = t_.path / "ecc83" / "ecc83-pp.kicad_sch";
  const fs::path out = t_.path / "frames";
  fs::create_directories(out);
  write_file(out / "notes.txt", "mine");
  const std::string before = read_file(sheet);

  // U1 has three units on the sheet; X9 is on none.
  const json zoom = call("kicad_sch_zoom", {{"sheet", sheet.string()}, {"designators", "U1, R1 ,X9"},
                                            {"width", 900}, {"outputDir", out.string()}});
  ASSERT_TRUE(zoom["success"]) << zoom.dump();
  EXPECT_TRUE(zoom["errorCode"].is_null());
  ASSERT_EQ(zoom["parts"].size(), 2u) << zoom.dump();
  EXPECT_EQ(zoom["parts"][0]["designator"], "U1");
  EXPECT_EQ(zoom["parts"][1]["designator"], "R1");
  EXPECT_EQ(zoom["notOnSheet"], json::array({"X9"}));
  EXPECT_EQ(zoom["output"], "2 part(s) framed on ecc83-pp.kicad_sch; not on this sheet: X9");
  const json& shot = zoom["shot"];
  ASSERT_TRUE(shot.is_object()) << zoom.dump();
  EXPECT_EQ(shot["width"], 900) << "the picture has the asked width";
  const fs::path png = shot["png"].get<std::string>();
  EXPECT_EQ(png, out / "ecc83-pp-zoom-U1-R1.png");
  EXPECT_EQ(kcore::png_size(png), (std::pair<std::uint32_t, std::uint32_t>{900, shot["height"].get<std::uint32_t>()}));
  EXPECT_TRUE(fs::exists(shot["plot"].get<std::string>()));
  // The framed region holds both parts as the sheet model draws them.
  const json& region = shot["regionMm"];
  for (const char* ref : {"U1", "R1"}) {
    const auto box = model_box(sheet, ref);
    EXPECT_LE(region[0].get<double>(), box[0]) << ref << " " << region.dump();
    EXPECT_LE(region[1].get<double>(), box[1]) << ref << " " << region.dump();
    EXPECT_GE(region[2].get<double>(), box[2]) << ref << " " << region.dump();
    EXPECT_GE(region[3].get<double>(), box[3]) << ref << " " << region.dump();
  }
  EXPECT_GT(red_pixels(png), 900u) << "each part is outlined";
  EXPECT_EQ(read_file(out / "notes.txt"), "mine");

  // A designator is no path: it names a file inside the output folder only.
  // The width is clamped to 200 px.
  std::string doctored = before;
  const std::string r2 = "(property \"Reference\" \"R2\"";
  ASSERT_NE(doctored.find(r2), std::string::npos);
  doctored.replace(doctored.find(r2), r2.size(), "(property \"Reference\" \"../R2\"");
  write_file(sheet, doctored);
  const json odd = call("kicad_sch_zoom", {{"sheet", sheet.string()}, {"designators", json::array({"../R2"})},
                                           {"width", 15}, {"outputDir", out.string()}});
  ASSERT_TRUE(odd["success"]) << odd.dump();
  EXPECT_EQ(odd["shot"]["width"], 200);
  EXPECT_EQ(fs::path(odd["shot"]["png"].get<std::string>()), out / "ecc83-pp-zoom-.._R2.png");
  write_file(sheet, before);

  // No part on the sheet, or no picture asked: no plot at all.
  const fs::path quiet = t_.path / "quiet";
  const json none = call("kicad_sch_zoom", {{"filePath", sheet.string()}, {"designators", json::array({"X1", "X2"})},
                                            {"outputDir", quiet.string()}});
  EXPECT_FALSE(none["success"]);
  EXPECT_EQ(none["errorCode"], "no_such_part");
  EXPECT_EQ(none["error"], "none of X1, X2 is on " + kcore::to_forward_slashes(sheet));
  EXPECT_TRUE(none["shot"].is_null());
  EXPECT_FALSE(none.contains("_reportIssues"));
  const json bare = call("kicad_sch_zoom", {{"schPath", sheet.string()}, {"designators", "R1"}, {"shot", false},
                                            {"outputDir", quiet.string()}});
  ASSERT_TRUE(bare["success"]) << bare.dump();
  EXPECT_TRUE(bare["shot"].is_null());
  EXPECT_EQ(bare["parts"][0]["regionMm"].size(), 4u);
  EXPECT_FALSE(fs::exists(quiet));
  for (const auto& [args, code] : std::vector<std::pair<json, std::string>>{
           {{{"sheet", sheet.string()}}, "missing_arg"},
           {{{"designators", "R1"}}, "missing_arg"},
           {{{"sheet", (t_.path / "ecc83" / "ecc83-pp.kicad_pcb").string()}, {"designators", "R1"}}, "parse_failed"}}) {
    const json refused = call("kicad_sch_zoom", args);
    EXPECT_FALSE(refused["success"]) << refused.dump();
    EXPECT_EQ(refused["errorCode"], code) << refused.dump();
  }
  EXPECT_EQ(read_file(sheet), before);
  EXPECT_FALSE(fs::exists(sheet.string() + ".bak"));
}

}  // namespace sch_render_verb_test
