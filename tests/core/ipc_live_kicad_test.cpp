// The live road against the real PCB editor (KiCad 10 through the chroot,
// KiCad 9 natively), each started once for this binary under Xvfb.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/ipc/connection.h"
#include "kicad-core/ipc/failures.h"
#include "kicad-core/ipc/kiapi.h"
#include "tests/support/live_editor.h"

using nlohmann::json;
using trelvo_test::KicadPeer;
using trelvo_test::LiveEditor;
using trelvo_test::shared_live_editor;
namespace ipc = kcore::ipc;

namespace {

json live_args(const LiveEditor& editor) {
  return {{"filePath", editor.board_path().string()}, {"socketPath", editor.socket_address()}};
}

}  // namespace

TEST(LiveKicad10, ConnectsReadsTheVersionAndFindsTheOpenBoard) {
  LiveEditor& editor = shared_live_editor(KicadPeer::Kicad10);
  auto session = ipc::open_live_board(live_args(editor), {});
  ASSERT_TRUE(session) << session.error().code << ": " << session.error().message;
  EXPECT_EQ(session->major, 10u);
  EXPECT_NE(session->kicad_version.find("10.0"), std::string::npos) << session->kicad_version;
  EXPECT_EQ(session->socket, editor.socket_address());
  EXPECT_EQ(session->board_path, editor.board_path().string());

  // Another board path is a mismatch that lists what is open.
  json other = live_args(editor);
  other["filePath"] = (editor.project_dir() / "other.kicad_pcb").string();
  auto mismatch = ipc::open_live_board(other, {});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().code, "board_mismatch");
  const json reply = ipc::ipc_error_reply(mismatch.error());
  ASSERT_EQ(reply["openBoards"].size(), 1u);
  EXPECT_TRUE(ipc::same_board_path(reply["openBoards"][0].get<std::string>(), editor.board_path().string()));
  EXPECT_EQ(reply["kicadVersion"], session->kicad_version);
}
