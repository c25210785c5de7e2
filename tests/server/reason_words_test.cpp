// The core names why a board read or edit failed; the verb layer gives the
// agent the advice and the sentences that name verbs. These are the replies
// every builder makes of such a failure, word for word.
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/base/reasons.h"
#include "kicad-core/board_edit/live_road.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-trelvo/replies.h"
#include "tests/support/test_paths.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

TEST(ReasonWords, BoardReadFailuresCarryTheirAdviceThroughEveryBuilder) {
  const fs::path dir = trelvo_test::make_temp_dir();
  {
    std::ofstream(dir / "legacy.kicad_pcb") << "PCBNEW-BOARD Version 1 date 01/01/2010\n$GENERAL\n";
    std::ofstream(dir / "x.kicad_sch") << "(kicad_sch)";
  }
  struct Case {
    std::optional<std::string> file;
    kcore::BoardReason reason;
    const char* hint;
  };
  const Case cases[] = {
      {std::nullopt, kcore::BoardReason::board_path_missing,
       "Pass the absolute path to a .kicad_pcb, e.g. {\"filePath\":\"C:/designs/foo/foo.kicad_pcb\"}. Call "
       "kicad_board_pads on it first to see pads, nets and copper layers."},
      {(dir / "x.kicad_sch").string(), kcore::BoardReason::board_name_not_pcb,
       "These verbs edit a .kicad_pcb. For a schematic there is nothing to route."},
      {(dir / "gone.kicad_pcb").string(), kcore::BoardReason::board_missing,
       "Absolute path, no %VAR% expansion. kicad_place_footprint can make a scratch board to route on if you have no "
       "project yet."},
      {(dir / "legacy.kicad_pcb").string(), kcore::BoardReason::board_text_not_pcb,
       "A legacy .brd or a truncated file. kicad_format_upgrade converts old formats."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hint);
    const kcore::Result<kcore::LoadedBoard> loaded = kcore::load_board_for_edit(c.file, true);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(kcore::board_reason(loaded.error()), c.reason);
    EXPECT_FALSE(loaded.error().detail_or_empty().contains("_hint")) << "the core words no advice";
    // The cause's advice wins over a builder's default, as the core's own once did.
    EXPECT_EQ(trelvo::core_error_reply(loaded.error(), "a default")["_hint"], c.hint);
    EXPECT_EQ(trelvo::bare_error_reply(loaded.error())["_hint"], c.hint);
    const json edit = trelvo::board_edit_error_reply(loaded.error());
    EXPECT_EQ(edit["_hint"], c.hint);
    EXPECT_EQ(edit["mutated"], false);
  }
  fs::remove_all(dir);
}

TEST(ReasonWords, SentencesThatNameVerbsAreWordedAboveTheCore) {
  const kcore::Status missing = kcore::require_expected_revision(std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message.find("kicad_"), std::string::npos) << missing.error().message;
  const json reply = trelvo::ipc_error_reply(missing.error());
  EXPECT_EQ(reply["errorCode"], "revision_required");
  EXPECT_EQ(reply["error"],
            "Pass expectedRevision: the revision a read of this board returned (kicad_routing_state, "
            "kicad_placement_state or a previous edit's reply)");
  EXPECT_EQ(reply["mutated"], false);
  // A cause without words of its own keeps the core's sentence and the builder's default.
  const kcore::CoreError plain = kcore::core_error("stale_board", "expectedRevision must match");
  EXPECT_EQ(trelvo::core_error_reply(plain, "read again")["error"], "expectedRevision must match");
  EXPECT_EQ(trelvo::core_error_reply(plain, "read again")["_hint"], "read again");
}

}  // namespace
