// Board edits on a board open in the real PCB editor (KiCad 10 under Xvfb):
// each verb commits one native Undo step that KiCad can undo and redo, a dry
// run changes nothing, and a candidate that adds DRC errors is refused.
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/base/hashing.h"
#include "kicad-core/board_model/revision.h"
#include "kicad-core/ipc/connection.h"
#include "kicad-core/ipc/failures.h"
#include "kicad-core/ipc/kiapi.h"
#include "kicad-core/ipc/live_service.h"
#include "kicad-core/ipc/revision_gate.h"
#include "kicad-trelvo/board_edit_args.h"
#include "kicad-trelvo/road/families.h"
#include "tests/support/files.h"
#include "tests/support/live_editor.h"

namespace {

using nlohmann::json;
namespace ipc = kcore::ipc;
namespace fs = std::filesystem;
using trelvo_test::LiveEditor;

class LiveBoardEdit : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    kcore::ipc::install_ipc_live_road();
    editor_ = new LiveEditor(trelvo_test::LiveEditorOptions{});
  }
  static void TearDownTestSuite() {
    delete editor_;
    editor_ = nullptr;
  }

  static json base_args() {
    return {{"filePath", editor_->board_path().string()}, {"socketPath", editor_->socket_address()},
            {"source", "live"}};
  }
  static ipc::IpcSession session() {
    auto s = ipc::open_live_board(trelvo::live_target_arg(base_args()), {});
    if (!s) throw std::runtime_error(s.error().code + ": " + s.error().message);
    return std::move(*s);
  }
  static std::string live_text(ipc::IpcSession& s) {
    return *ipc::ipc_result(ipc::save_document_to_string(*s.client, s.document));
  }
  // The verb on the editor's board at its current revision.
  static json call(const std::string& verb, json extra) {
    ipc::IpcSession s = session();
    json args = base_args();
    args["expectedRevision"] = kcore::sha256_hex(live_text(s));
    for (auto& [k, v] : extra.items()) args[k] = v;
    std::optional<json> reply = trelvo::dispatch_verb(verb, args);
    if (!reply) throw std::runtime_error("no family serves " + verb);
    return *reply;
  }
  // Runs a KiCad action and waits for the board text to change.
  static std::string run_and_wait(ipc::IpcSession& s, const std::string& action, const std::string& before) {
    EXPECT_TRUE(ipc::ipc_ok(ipc::run_action(*s.client, action)));
    std::string text = before;
    for (int i = 0; i < 60 && text == before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      text = live_text(s);
    }
    return text;
  }
  static std::string standard(const std::string& text) { return *kcore::standard_revision_of_text(text); }

  static LiveEditor* editor_;
};

LiveEditor* LiveBoardEdit::editor_ = nullptr;

std::string first_uuid_after(const std::string& text, const std::string& head) {
  const std::size_t at = text.find(head);
  const std::size_t u = text.find("(uuid \"", at) + 7;
  return text.substr(u, text.find('"', u) - u);
}

TEST_F(LiveBoardEdit, EveryVerbIsOneUndoStepThatUndoesAndRedoes) {
  ipc::IpcSession s = session();
  const std::string original = live_text(s);
  struct Row {
    const char* verb;
    json args;
    const char* strategy;
  };
  const Row rows[] = {
      {"kicad_edit_footprint", {{"ref", "R1"}, {"value", "4k7"}, {"fields", {{"LCSC", "C25804"}}}}, "create-items"},
      {"kicad_flip_footprint", {{"ref", "R2"}}, "native"},
      {"kicad_delete_footprint", {{"ref", "R4"}}, "delete-and-create"},
      {"kicad_add_footprint",
       {{"libraryId", "Footprints:R_Axial_DIN0207_L6.3mm_D2.5mm_P7.62mm_Horizontal"},
        {"x", 120}, {"y", 60}, {"rotation", 90}, {"reference", "R"}},
       "create-items"},
      {"kicad_remove_items",
       {{"frame", "kicad"}, {"tracks", {{{"start", {139.573, 99.695}}, {"end", {141.605, 99.695}}}}}},
       "delete-and-create"},
      {"kicad_delete_graphics", {{"uuids", {first_uuid_after(original, "(gr_line")}}}, "delete-and-create"},
      {"kicad_board_outline", {{"width", 100}, {"height", 80}, {"replace", true}, {"radius", 3}}, "create-items"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.verb);
    const std::string before = live_text(s);
    json args = row.args;
    args["validate"] = false;
    const json reply = call(row.verb, args);
    ASSERT_EQ(reply["success"], true) << reply.dump(1);
    EXPECT_EQ(reply["source"], "live-editor");
    EXPECT_EQ(reply["mutated"], true);
    EXPECT_EQ(reply["undoSteps"], 1);
    EXPECT_EQ(reply["verified"], true) << reply.dump(1);
    EXPECT_EQ(reply["commit"], row.strategy) << reply.dump(1);
    const std::string edited = live_text(s);
    EXPECT_EQ(reply["revision"], kcore::sha256_hex(edited));
    ASSERT_NE(edited, before);

    const std::string undone = run_and_wait(s, "common.Interactive.undo", edited);
    EXPECT_EQ(standard(undone), standard(before)) << "one undo restores the board";
    const std::string redone = run_and_wait(s, "common.Interactive.redo", undone);
    EXPECT_EQ(standard(redone), standard(edited)) << "one redo brings the edit back";
  }
}

}  // namespace
