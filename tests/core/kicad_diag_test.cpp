#include "kicad-core/kicad_env/kicad_diag.h"

#include <fstream>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/kicad_env/render.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_paths.h"
#include "tests/support/files.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

class KicadDiagTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = trelvo_test::make_temp_dir("zelk-diag-");
    env_.set("HOME", (tmp_ / "home").string()).set("LOCALAPPDATA", (tmp_ / "local").string()).unset("USERPROFILE");
    logs_ = tmp_ / "local" / "Zelk Bridge" / "kicad-logs";
    fs::create_directories(logs_);
  }
  void TearDown() override { fs::remove_all(tmp_); }
  fs::path tmp_, logs_;
  trelvo_test::ScopedEnv env_;
};

}  // namespace

TEST(KicadErrors, DialogsByWholeErrorWordsWithTheirLongestText) {
  std::vector<kcore::KicadDialog> dialogs = {
      {1, " Error ", std::vector<kcore::DialogChild>{{"Static", "File failed to load"}, {"Button", "OK long label here"}}},
      {2, "Errors found", std::vector<kcore::DialogChild>{{"Static", "x"}}},
      {3, "Warning", std::nullopt},
      {4, "  ", std::vector<kcore::DialogChild>{{"Static", "untitled"}}},
  };
  json r = kcore::kicad_error_dialog_entries(dialogs, false);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0]["title"], "Error");
  EXPECT_EQ(r[0]["message"], "File failed to load");
  EXPECT_EQ(r[0]["messageVia"], "win32");
  EXPECT_EQ(r[0]["allText"], json::array({"File failed to load"}));
  EXPECT_EQ(r[0]["level"], "error");
  EXPECT_EQ(r[1]["message"], "");
  EXPECT_EQ(r[1]["messageVia"], nullptr);
  EXPECT_EQ(r[1]["readTextWith"],
            "desktop_ui_tree {\"hwnd\":3,\"maxDepth\":8}: read it IMMEDIATELY; these dialogs are transient");
  r = kcore::kicad_error_dialog_entries(dialogs, true);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[1]["title"], "Errors found");
  EXPECT_EQ(r[1]["level"], "info");
}

TEST(KicadLogTail, LinesAreClassified) {
  struct Case {
    const char* line;
    const char* level;
  };
  const Case cases[] = {{"12:00:01: Debug: x", "info"}, {"Error: y", "error"},      {"nothing failed here", "error"},
                        {"deprecated call", "warning"}, {"  fatal: z", "fatal"},    {"TRACE something", "trace"},
                        {"info:ok", "info"},            {"Unable to open", "error"}, {"warnings", "warning"}};
  for (const Case& c : cases) EXPECT_EQ(kcore::classify_log_line(c.line), c.level) << c.line;
}

TEST_F(KicadDiagTest, LeftoverPluginPayloadIsFound) {
  EXPECT_TRUE(kcore::plugin_leftover_payload().empty());
  const fs::path site = tmp_ / "home" / ".local" / "share" / "kicad" / "9.0" / "3rdparty" / "Python311" / "site-packages";
  fs::create_directories(site);
  // A user's own loader is not the retired plugin's.
  std::ofstream(site / "usercustomize.py") << "import site\n";
  EXPECT_TRUE(kcore::plugin_leftover_payload().empty());
  std::ofstream(site / "usercustomize.py") << "# Zelk Bridge loader\nimport zelk_bridge\n";
  EXPECT_EQ(kcore::plugin_leftover_payload(), std::vector<std::string>{(site / "usercustomize.py").string()});
}

TEST(RenderFraming, PadBoxesAndTheirUnion) {
  std::vector<kcore::Box> boxes;
  for (const auto& [x, y] : std::vector<std::pair<double, double>>{{0, 0}, {10, 0}, {5, 4}})
    boxes.push_back(kcore::pad_frame_box({{"x", x}, {"y", y}, {"sizeX", 1}, {"sizeY", 2}}));
  EXPECT_EQ(kcore::union_bounds(boxes), (kcore::Box{-1, -1, 11, 5}));
  EXPECT_FALSE(kcore::union_bounds({}));
  boxes.push_back({NAN, NAN, 20, NAN});
  EXPECT_EQ(kcore::union_bounds(boxes), (kcore::Box{-1, -1, 20, 5}));
  EXPECT_EQ(kcore::pad_frame_box({{"sizeX", "big"}}), (kcore::Box{0, 0, 0, 0}));
  EXPECT_EQ(kcore::stem_or_board("/a/widget.kicad_pcb"), "widget");
}

// The pack of a KiCad demo board whose footprints name VRML models: kicad-cli
// 10 writes the STEP but exits 2 ("Cannot use VRML models when exporting to
// non-mesh formats"); the pack is made all the same and names the bodies it
// lacks. The STEP comes from the real kicad-cli 10; only the silkscreen
// renders, which this pack may go without, are refused to keep the test short.
TEST_F(KicadDiagTest, OstrelPackOfABoardWithVrmlModels) {
  ASSERT_TRUE(fs::exists(trelvo_test::kCli10)) << trelvo_test::kCli10 << " is missing (scripts/install-deps.sh)";
  const fs::path demo = trelvo_test::kDemos9 / "ecc83";
  ASSERT_TRUE(fs::exists(demo)) << demo << " is missing (kicad-demos from bookworm-backports)";
  trelvo_test::copy_project(demo, tmp_ / "ecc83");
  const fs::path cli = tmp_ / "kicad-cli";
  std::ofstream(cli) << "#!/bin/sh\nif [ \"$2\" = render ]; then exit 7; fi\nexec " << trelvo_test::kCli10.string()
                     << " \"$@\"\n";
  ::chmod(cli.c_str(), 0755);
  const fs::path board = tmp_ / "ecc83" / "ecc83-pp.kicad_pcb";
  const kcore::Result<kcore::OstrelPack> pack = kcore::make_ostrel_pack(cli, board, tmp_ / "out");
  ASSERT_TRUE(pack) << pack.error().message.substr(0, 800);
  EXPECT_EQ(pack->step, tmp_ / "out" / "ecc83-pp.step");
  EXPECT_TRUE(fs::is_regular_file(tmp_ / "out" / "ecc83-pp.step"));
  ASSERT_TRUE(pack->models);
  const std::string skipped = pack->models->at("skipped").dump();
  EXPECT_NE(skipped.find("\"ref\":\"U1\""), std::string::npos) << skipped;
  EXPECT_NE(skipped.find("ecc83.wrl"), std::string::npos) << skipped;
  EXPECT_TRUE(pack->models->at("substituted").is_array());
  for (const auto& e : fs::directory_iterator(tmp_ / "out")) EXPECT_FALSE(e.is_directory()) << e.path();
}

TEST(RenderFraming, ZoomAndPivotFitThePartsWithTheMargin) {
  const kcore::Box board{0, 0, 100, 50};
  struct Case {
    kcore::Box parts;
    double margin, zoom, px, py;
  };
  const Case cases[] = {
      {{0, 0, 100, 50}, 2, 1.0, 0, 0},          // as large as the board: clamped to 1
      {{10, 10, 10.01, 10.01}, 0.01, 50, -4, 1.5},  // tiny: at most 50
      {{70, 20, 80, 30}, 2, 3.57, 2.5, 0},      // 50 / (10 + 4) = 3.571...
      {{40, 0, 60, 10}, 0, 5, 0, 2},            // y down in, y up out
  };
  for (const Case& c : cases) {
    const kcore::Framing f = kcore::frame_on_parts(board, c.parts, c.margin);
    EXPECT_DOUBLE_EQ(f.zoom, c.zoom);
    EXPECT_DOUBLE_EQ(f.pivotX, c.px);
    EXPECT_DOUBLE_EQ(f.pivotY, c.py);
    EXPECT_FALSE(std::signbit(f.pivotX) && f.pivotX == 0);
  }
}
