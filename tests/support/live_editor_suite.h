#pragma once
// One real PCB editor for a whole test suite, and the verbs on its board. A
// suite of live-edit tests derives from LiveEditorSuite<Itself>; it may hide
// base_args() and editor_options() with its own (the helpers below call the
// suite's).
// Server tests only: the verbs run in the test process, through the families.

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/base/hashing.h"
#include "kicad-core/board_model/revision.h"
#include "kicad-core/ipc/connection.h"
#include "kicad-core/ipc/failures.h"
#include "kicad-core/ipc/kiapi.h"
#include "kicad-core/ipc/live_service.h"
#include "kicad-trelvo/shared/board/board_edit_args.h"
#include "kicad-trelvo/road/families.h"
#include "tests/support/live_editor.h"

namespace trelvo_test {

template <typename Suite>
class LiveEditorSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    kcore::ipc::install_ipc_live_road();
    editor_ = new LiveEditor(Suite::editor_options());
  }
  // The demo the suite's editor opens; a suite may hide it with its own.
  static LiveEditorOptions editor_options() { return {}; }
  static void TearDownTestSuite() {
    delete editor_;
    editor_ = nullptr;
  }

  static nlohmann::json base_args() {
    return {{"filePath", editor_->board_path().string()}, {"socketPath", editor_->socket_address()}};
  }
  static kcore::ipc::IpcSession session() {
    auto s = kcore::ipc::open_live_board(trelvo::live_target_arg(Suite::base_args()), {});
    if (!s) throw std::runtime_error(s.error().code + ": " + s.error().message);
    return std::move(*s);
  }
  static std::string live_text(kcore::ipc::IpcSession& s) {
    return *kcore::ipc::ipc_result(kcore::ipc::save_document_to_string(*s.client, s.document));
  }
  // The verb on the editor's board at its current revision.
  static nlohmann::json call(const std::string& verb, nlohmann::json extra) {
    kcore::ipc::IpcSession s = session();
    nlohmann::json args = Suite::base_args();
    args["expectedRevision"] = kcore::sha256_hex(live_text(s));
    for (auto& [k, v] : extra.items()) args[k] = v;
    if (verb == "kicad_move_footprint") args.erase("source");  // live only: it takes no source
    std::optional<nlohmann::json> reply = trelvo::run_row(verb, args);
    if (!reply) throw std::runtime_error("no family serves " + verb);
    return *reply;
  }
  // Runs a KiCad action and waits for the board text to change.
  static std::string run_and_wait(kcore::ipc::IpcSession& s, const std::string& action, const std::string& before) {
    EXPECT_TRUE(kcore::ipc::ipc_ok(kcore::ipc::run_action(*s.client, action)));
    std::string text = before;
    for (int i = 0; i < 60 && text == before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      text = live_text(s);
    }
    return text;
  }
  static std::string standard(const std::string& text) { return *kcore::standard_revision_of_text(text); }

  static inline LiveEditor* editor_ = nullptr;
};

}  // namespace trelvo_test
