// Copper graphics are no tracks: kicad_board_summary and kicad_read_board
// count tracks, arcs and vias as KiCad 9's pcbnew does (BOARD.GetTracks()),
// on a demo with texts on copper and on a copy holding one graphic of each
// kind on copper layers. The pieces stay in the track list, marked graphic,
// for they are copper to keep clear of.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/pcbnew_python.h"
#include "tests/support/shared_server.h"
#include "tests/support/test_paths.h"

namespace trelvo_test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

using CopperGraphicsCounts = SharedServerTest<>;

constexpr const char* kCopperGraphics =
    "\t(gr_rect (start 100 80) (end 110 90) (stroke (width 0.2) (type solid)) (fill none) (layer \"F.Cu\") "
    "(uuid \"6f0c7a52-0000-4000-8000-000000000001\"))\n"
    "\t(gr_line (start 100 95) (end 120 95) (stroke (width 0.3) (type solid)) (layer \"B.Cu\") "
    "(uuid \"6f0c7a52-0000-4000-8000-000000000002\"))\n"
    "\t(gr_arc (start 100 100) (mid 105 102) (end 110 100) (stroke (width 0.2) (type solid)) (layer \"F.Cu\") "
    "(uuid \"6f0c7a52-0000-4000-8000-000000000003\"))\n"
    "\t(gr_circle (center 130 90) (end 132 90) (stroke (width 0.2) (type solid)) (fill none) (layer \"B.Cu\") "
    "(uuid \"6f0c7a52-0000-4000-8000-000000000004\"))\n";

TEST_F(CopperGraphicsCounts, TracksArcsAndViasAreCountedAsKicadDoes) {
  ASSERT_TRUE(fs::exists(kDemos9 / "pic_programmer")) << "KiCad's demos are missing (install kicad-demos)";
  TempDir tmp("copper-graphics-");
  std::string text = read_file(kDemos9 / "ecc83/ecc83-pp.kicad_pcb");
  text.insert(text.rfind(')'), kCopperGraphics);
  const fs::path drawn = tmp.path / "drawn.kicad_pcb";
  write_file(drawn, text);
  const fs::path pic = kDemos9 / "pic_programmer/pic_programmer.kicad_pcb";

  const ArgvResult peer = run_pcbnew_script(KicadPeer::Kicad9, source_dir() / "tests/support/track_counts_pcbnew.py",
                                            {drawn.string(), pic.string()});
  ASSERT_EQ(peer.exit_code, 0) << peer.err;
  const json kicad = json::parse(peer.out);
  ASSERT_EQ(kicad[drawn.string()]["copperGraphics"], 4) << peer.out;
  for (const fs::path& board : {drawn, pic}) {
    SCOPED_TRACE(board.string());
    const json& want = kicad[board.string()];
    const json summary = call("kicad_board_summary", {{"filePath", board.string()}, {"source", "file"}});
    ASSERT_EQ(summary["success"], true) << summary.dump(1);
    const json read = call("kicad_read_board",
                           {{"filePath", board.string()}, {"source", "file"}, {"sections", "copper"}, {"limit", 5000}});
    ASSERT_EQ(read["success"], true) << read.dump(1);
    for (const char* kind : {"tracks", "arcs", "vias"}) {
      EXPECT_EQ(summary["summary"]["counts"][kind], want[kind]) << kind;
      EXPECT_EQ(read["counts"][kind], want[kind]) << kind;
    }
    // The drawn copper is still listed, as graphic pieces.
    std::size_t graphic = 0;
    for (const char* kind : {"tracks", "arcs"})
      for (const json& t : read["data"]["copper"][kind]) graphic += t.value("graphic", false) ? 1 : 0;
    EXPECT_EQ(graphic > 0, want["copperGraphics"].get<int>() > 0);
  }
}

}  // namespace
}  // namespace trelvo_test
