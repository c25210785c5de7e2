// The tour's window layout: title matching, the work area and the tour's
// window size, how a model fills a viewer's canvas, and putting the user's
// windows back on the stand-in desktop, only those the tour may move.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/demo/demo_files.h"
#include "kicad-core/demo/window_layout.h"
#include "kicad-platform/desktop/enumerate.h"
#include "kicad-platform/etiquette/focus_state.h"
#include "tests/support/fake_desktop_api.h"
#include "tests/support/files.h"

namespace {

namespace fs = std::filesystem;
namespace kdemo = kcore::demo;
using nlohmann::json;

TEST(TourWindowTitles, MatchIgnoresCaseDashesAndSpacing) {
  const std::string em = "\xE2\x80\x94", en = "\xE2\x80\x93";
  struct Case {
    std::string title;
    std::string wanted;
    bool matches;
  };
  const Case cases[] = {
      {"KiCad " + em + " PCB Editor", "kicad - pcb   editor", true},
      {"tarn-m7 " + em + " PCB Editor", "pcb editor", true},
      {"tarn-m7 " + en + " Schematic Editor", "TARN-M7 - SCHEMATIC", true},
      {"*tarn-m7  " + em + "  PCB Editor", "tarn-m7 - pcb editor", true},
      {"*tarn-m7 " + em + " PCB Editor", "*tarn-m7", true},
      {"tarn-m7 " + em + " PCB Editor", "*tarn-m7", false},
      {"tarn-m7 PCB Editor", "tarn-m7 - pcb editor", false},
      {"Some Title", "   ", true},
      {"   ", "", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title + " / " + c.wanted);
    EXPECT_EQ(kdemo::title_matches(c.title, c.wanted), c.matches);
  }
  const std::vector<std::string> titles = kdemo::demo_window_titles("  ");
  EXPECT_EQ(titles[0], "tarn-m7 " + em + " Schematic Editor");
  EXPECT_EQ(titles[1], "tarn-m7 " + em + " PCB Editor");
  EXPECT_EQ(titles[3], "Zelk:LQFP-48_STM32G431 " + em + " Footprint Editor");
}

TEST(TourWorkArea, MonitorsGiveTheAreaAndTheTourTakes98Percent) {
  EXPECT_EQ(kdemo::tour_window_rect({0, 0, 1920, 1040}), (kdemo::WorkArea{19, 10, 1881, 1019}));
  EXPECT_EQ(kdemo::tour_window_rect({-1920, 40, 1000, 500}), (kdemo::WorkArea{-1920 + 10, 40 + 5, 980, 490}));
  struct Case {
    const char* label;
    json monitors;
    std::optional<kdemo::WorkArea> want;
  };
  const Case cases[] = {
      {"the primary's work area",
       json::parse(R"([{"workArea":{"x":1920,"y":0,"width":1280,"height":1000}},
                       {"primary":true,"workArea":{"x":0,"y":0,"width":1920,"height":1040},"bounds":{"x":0,"y":0,"width":1920,"height":1080}}])"),
       kdemo::WorkArea{0, 0, 1920, 1040}},
      {"bounds without a work area, left/top names",
       json::parse(R"([{"bounds":{"left":-5,"top":7,"width":800,"height":600}}])"), kdemo::WorkArea{-5, 7, 800, 600}},
      {"no width", json::parse(R"([{"workArea":{"x":0,"y":0,"height":600}}])"), std::nullopt},
      {"not a list", json::parse(R"({"monitors":1})"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string error;
    EXPECT_EQ(kdemo::work_area_from_monitors(c.monitors, &error), c.want);
    if (!c.want) {
      EXPECT_EQ(error, "no usable monitors in " + c.monitors.dump().substr(0, 200));
    }
  }
}

// A canvas of one colour, with an optional block of another.
std::vector<std::uint8_t> canvas_pixels(int w, int h, int bx0, int by0, int bx1, int by1) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3, 30);
  for (int y = by0; y < by1; ++y)
    for (int x = bx0; x < bx1; ++x) {
      const std::size_t at = (static_cast<std::size_t>(y) * w + x) * 3;
      rgb[at] = 220;
      rgb[at + 1] = 180;
    }
  return rgb;
}

TEST(TourCanvasFraming, CoverageEdgesAndTheSampleStep) {
  // 1400 px wide: 42 px insets leave 1316 px, sampled every 9 px.
  const auto plain = kdemo::frame_canvas(canvas_pixels(1400, 700, 0, 0, 0, 0), 1400, 700, 0, 0, 1400, 700, 100, 50);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->stepX, 9);
  EXPECT_EQ(plain->coverage, 0);
  EXPECT_TRUE(plain->touchedEdges.empty());
  EXPECT_FALSE(plain->content);
  EXPECT_EQ(std::vector<std::int32_t>({plain->left, plain->top, plain->right, plain->bottom}),
            std::vector<std::int32_t>({100, 50, 1500, 750}));

  const auto left = kdemo::frame_canvas(canvas_pixels(1400, 700, 0, 200, 500, 500), 1400, 700, 0, 0, 1400, 700, 0, 0);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->touchedEdges, std::vector<std::string>{"left"});
  EXPECT_GT(left->coverage, 0.1);
  EXPECT_LT(left->coverage, 0.2);

  const auto middle = kdemo::frame_canvas(canvas_pixels(400, 400, 150, 150, 250, 250), 400, 400, 0, 0, 400, 400, 10, 20);
  ASSERT_TRUE(middle && middle->content);
  EXPECT_TRUE(middle->touchedEdges.empty());
  EXPECT_NEAR((*middle->content)[0], 160, 3);
  EXPECT_NEAR((*middle->content)[1], 170, 3);

  EXPECT_FALSE(kdemo::frame_canvas(std::vector<std::uint8_t>(10, 0), 400, 400, 0, 0, 400, 400, 0, 0))
      << "a short picture";
  EXPECT_FALSE(kdemo::frame_canvas(canvas_pixels(40, 40, 0, 0, 0, 0), 40, 40, 30, 30, 20, 20, 0, 0))
      << "an empty canvas";
}

class TourWindowRestore : public trelvo_test::DesktopApiTest {
 protected:
  TourWindowRestore() { kdemo::restore_saved_windows("test-start"); }
  ~TourWindowRestore() override { kdemo::restore_saved_windows("test-end"); }
  // A KiCad window of a process the server started.
  kplat::desktop::Hwnd tour_window(const std::string& title) {
    const auto hwnd = add_kicad_window(title);
    kplat::etiquette::focus_etiquette().note_spawned_process(kplat::desktop::window_pid(hwnd));
    return hwnd;
  }
  std::vector<kplat::desktop::Hwnd> placed() const {
    std::vector<kplat::desktop::Hwnd> moved;
    for (const auto& call : desk_->calls_of("set_placement")) moved.push_back(call.hwnd);
    return moved;
  }
};

TEST_F(TourWindowRestore, OnlyTheTourWindowsStillUnderTheirTitleAreMovedBack) {
  const std::string em = " \xE2\x80\x94 ";
  const auto ours = tour_window("tarn-m7" + em + "PCB Editor");
  const auto recycled = tour_window("Untitled" + em + "Symbol Editor");
  const auto users = add_kicad_window("mine" + em + "Schematic Editor", 0, "eeschema.exe");
  const auto gone = kplat::desktop::Hwnd{0x7777};
  kdemo::save_window_bounds(ours, {"tarn-m7" + em + "PCB Editor", 10, 20, 900, 700});
  kdemo::save_window_bounds(recycled, {"Zelk:STM32G431C_6-8-B_Tx" + em + "Symbol Editor", 1, 2, 300, 300});
  kdemo::save_window_bounds(users, {"mine" + em + "Schematic Editor", 5, 5, 600, 500});
  kdemo::save_window_bounds(gone, {"gone", 0, 0, 640, 480});
  kdemo::save_restore_file();
  ASSERT_TRUE(fs::exists(kdemo::restore_file_path()));
  EXPECT_EQ(json::parse(trelvo_test::read_file(kdemo::restore_file_path())).size(), 4u);

  const kdemo::RestoreOutcome outcome = kdemo::restore_saved_windows("end");
  EXPECT_EQ(outcome.restored, 1u);
  EXPECT_EQ(placed(), std::vector<kplat::desktop::Hwnd>{ours});
  ASSERT_EQ(outcome.notes.size(), 3u);
  const std::string notes = json(outcome.notes).dump();
  EXPECT_NE(notes.find("no longer open"), std::string::npos) << notes;
  EXPECT_NE(notes.find("title is no longer"), std::string::npos) << notes;
  EXPECT_NE(notes.find("did not start"), std::string::npos) << notes;
  EXPECT_FALSE(fs::exists(kdemo::restore_file_path()));
  EXPECT_EQ(kdemo::saved_bounds_count(), 0u);
}

TEST_F(TourWindowRestore, TheFileServesAfterARestartAndATornFileRestoresNothing) {
  const auto ours = tour_window("tarn-m7 PCB Editor");
  const std::string handle = std::to_string(ours);
  struct Case {
    const char* label;
    std::string text;
    std::size_t restored;
  };
  const Case cases[] = {
      {"a whole file", R"({")" + handle + R"(":{"title":"tarn-m7 PCB Editor","x":1,"y":2,"w":800,"h":600},"junk":{"x":1}})", 1},
      {"a torn file", R"({")" + handle + R"(":{"title":"tarn-m7 PCB Editor","x":1,"y":2,"w":8)", 0},
      {"no title to check it by", R"({")" + handle + R"(":{"x":1,"y":2,"w":800,"h":600}})", 0},
      {"no size", R"({")" + handle + R"(":{"title":"tarn-m7 PCB Editor","x":1,"y":2,"w":0,"h":600}})", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    desk_->clear_calls();
    trelvo_test::write_file(kdemo::restore_file_path(), c.text);
    EXPECT_EQ(kdemo::restore_saved_windows("leftovers").restored, c.restored);
    EXPECT_EQ(placed().size(), c.restored);
    EXPECT_FALSE(fs::exists(kdemo::restore_file_path()));
  }
  EXPECT_EQ(kdemo::restore_saved_windows("leftovers").restored, 0u) << "nothing saved, no file";
  EXPECT_FALSE(fs::exists(kdemo::restore_file_path()));
}

TEST_F(TourWindowRestore, ClosingPutsTheWindowBackFirstAndForgetsIt) {
  const auto ours = tour_window("tarn-m7 PCB Editor");
  const auto other = tour_window("3D Viewer");
  kdemo::save_window_bounds(ours, {"tarn-m7 PCB Editor", 10, 20, 900, 700});
  kdemo::save_window_bounds(other, {"3D Viewer", 0, 0, 500, 400});
  kdemo::close_demo_window(ours, "KiCad tour: close the board");
  EXPECT_EQ(placed(), std::vector<kplat::desktop::Hwnd>{ours});
  EXPECT_FALSE(desk_->calls_of("post").empty()) << "closed locally when no host answers";
  EXPECT_EQ(kdemo::saved_bounds_count(), 1u);
  EXPECT_EQ(json::parse(trelvo_test::read_file(kdemo::restore_file_path())).size(), 1u);
}

TEST_F(TourWindowRestore, ViewersEarliestKicadStartAndTheDemoFolder) {
  desk_->add_process({901, 1, "kicad.exe", "C:\\KiCad\\bin\\kicad.exe", 1'765'792'800});     // 10:00
  desk_->add_process({902, 901, "pcbnew.exe", "C:\\KiCad\\bin\\pcbnew.exe", 1'765'793'100});  // 10:05
  desk_->add_process({903, 1, "eeschema.exe", "C:\\KiCad\\bin\\eeschema.exe", std::nullopt});
  desk_->add_process({904, 1, "notepad.exe", "C:\\Windows\\notepad.exe", 1'000'000'000});
  EXPECT_EQ(kdemo::earliest_kicad_start(), 1'765'792'800u);

  const auto plain = add_kicad_window("3D Viewer");
  const auto linked = add_kicad_window("PCB Editor \xE2\x80\x94 3d viewer");
  add_kicad_window("PCB Editor");
  std::vector<kplat::desktop::Hwnd> viewers = kdemo::demo_viewer_windows();  // in z order
  std::sort(viewers.begin(), viewers.end());
  EXPECT_EQ(viewers, (std::vector<kplat::desktop::Hwnd>{std::min(plain, linked), std::max(plain, linked)}));

  // The fixture's private home: Documents under it.
  EXPECT_EQ(kdemo::demo_project_dir(), home_ / "Documents" / "zelk-kicad-demo");
  EXPECT_TRUE(fs::is_directory(kdemo::demo_project_dir()));
  env_.unset("HOME").unset("USERPROFILE");
  EXPECT_EQ(kdemo::demo_project_dir().parent_path(), fs::temp_directory_path());
  EXPECT_EQ(kdemo::file_mtime_unix(home_ / "none"), std::nullopt);
  trelvo_test::write_file(home_ / "f.txt", "x");
  EXPECT_GT(kdemo::file_mtime_unix(home_ / "f.txt").value_or(0), 1'700'000'000);
  EXPECT_TRUE(kdemo::joined_path_exists(home_, "f.txt"));
}

}  // namespace
