// The core names why a board read or edit failed; the verb layer gives the
// agent the advice and the sentences that name verbs. These are the replies
// every builder makes of such a failure, word for word.
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/base/kicad_limits.h"
#include "kicad-core/base/reasons.h"
#include "kicad-core/board_edit/live_road.h"
#include "kicad-core/board_edit/text_checks.h"
#include "kicad-core/board_edit/write_road.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/placement/moves.h"
#include "kicad-core/kicad_env/library_install_format.h"
#include "kicad-core/schematic/sch_render.h"
#include "kicad-trelvo/reason_words.h"
#include "kicad-trelvo/replies.h"
#include "tests/support/files.h"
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

// Why KiCad would refuse a file as written, for every kind of file: the
// same advice from every builder, and not the board edit's own.
TEST(ReasonWords, FileRefusalsCarryTheirAdviceThroughEveryBuilder) {
  const std::string too_long = std::string(1000000, 't');
  const kcore::Result<std::string> kicad9 = kcore::symbol_library_in_format(
      kcore::LibraryFormat::Kicad9,
      "(kicad_symbol_lib (version 20251024) (generator \"kicad_symbol_editor\")\n"
      "  (symbol \"S\" (jumper_pin_groups (\"1\" \"2\")) (in_bom yes))\n)\n");
  ASSERT_FALSE(kicad9);
  struct Case {
    const char* name;
    std::optional<kcore::CoreError> error;
    const char* code;
    kcore::FileReason reason;
    const char* hint;
  };
  const Case cases[] = {
      {"a sheet line too long",
       kcore::kicad_text_refusal("(kicad_sch (version 20250114)\n\t(title \"" + too_long + "\")\n)\n",
                                 kcore::KicadFileKind::Sheet),
       "text_too_long", kcore::FileReason::line_too_long,
       "Shorten the text: every text written into a KiCad file (a title, a comment, a field, a name) must keep its "
       "line within KiCad's limit. Keep long notes in a document instead."},
      {"a board number KiCad cannot read",
       kcore::kicad_text_refusal("(kicad_pcb (version 20241229)\n\t(gr_line (start 0 0) (end inf 1))\n)\n",
                                 kcore::KicadFileKind::Board),
       "non_finite_number", kcore::FileReason::number_not_finite,
       "Every coordinate and size must be a finite number within the board's range; check the inputs that produced "
       "it."},
      {"a footprint that is not one list",
       kcore::kicad_text_refusal("(footprint \"A\" (layer \"F.Cu\")", kcore::KicadFileKind::Footprint),
       "malformed_library_text", kcore::FileReason::library_text_malformed,
       "The text must be exactly one balanced list with nothing after it; check the text given."},
      {"a KiCad 10 library for a KiCad 9 primary", kicad9.error(), "kicad9_cannot_express",
       kcore::FileReason::kicad9_cannot_express,
       "Remove those items in KiCad 10's editor (or set them to KiCad 9's behaviour) and install again, or make "
       "KiCad 10 the primary KiCad."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.error);
    EXPECT_EQ(c.error->code, c.code);
    EXPECT_EQ(kcore::reason_of<kcore::FileReason>(*c.error), c.reason);
    EXPECT_FALSE(c.error->detail_or_empty().contains("_hint")) << "the core words no advice";
    EXPECT_EQ(trelvo::core_error_reply(*c.error, "a default")["_hint"], c.hint);
    EXPECT_EQ(trelvo::bare_error_reply(*c.error)["_hint"], c.hint);
    EXPECT_EQ(trelvo::board_edit_error_reply(*c.error)["_hint"], c.hint);
    EXPECT_EQ(trelvo::file_refusal_hint(*c.error), c.hint);
  }
  // The board edit's own long line keeps its board advice.
  const kcore::CoreError board_line =
      kcore::with_reason(kcore::core_error("text_too_long", "too long"), kcore::BoardReason::board_line_too_long);
  EXPECT_FALSE(trelvo::file_refusal_hint(board_line));
  EXPECT_EQ(trelvo::bare_error_reply(board_line)["_hint"],
            "Shorten the text: every text written into the board (a footprint value or field, a name) must keep its "
            "line within KiCad's limit. Keep long notes in a document instead.");
}

// A sheet whose plot kicad-cli did not write is named with the verb that
// lists the sheets, not with the plot failure's advice.
TEST(ReasonWords, AMissingSheetPlotNamesTheSheetList) {
  const kcore::Result<std::filesystem::path> none =
      kcore::choose_sheet_svg({"/o/main.svg"}, "/p/main.kicad_sch", kcore::RenderSheet{"Power", "/Power/"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, "sheet_not_found");
  EXPECT_EQ(trelvo::core_error_reply(none.error(), "kicad-cli could not plot the schematic.")["_hint"],
            "kicad_sch_hierarchy lists the sheet names; pass sheet as one of them, or omit it for the root page.");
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

// A footprint move's refusals and a board too old to edit: the core names
// the cause where it refuses, the verb layer words it, never the code alone.
TEST(ReasonWords, EditRefusalsAreWordedByTheirCause) {
  kcore::Result<kcore::Pcb> pcb = kcore::parse_pcb(
      trelvo_test::read_file(trelvo_test::fixtures_dir() / "board_edit" / "small.kicad_pcb"), "small.kicad_pcb");
  ASSERT_TRUE(pcb) << pcb.error().message;
  const auto move = [&](double x, double y) {
    kcore::MoveRequest request;
    request.moves = std::vector<kcore::MoveTarget>{{.ref = "C1", .x = x, .y = y}};
    request.allowLocked = true;  // C1 is locked in the fixture
    const kcore::Result<kcore::MovePlan> plan = kcore::move_footprints_checked(*pcb, request);
    return plan ? kcore::core_error("planned", "no refusal") : plan.error();
  };
  struct Case {
    const char* name;
    kcore::CoreError error;
    const char* code;
    kcore::BoardReason reason;
    std::string message;  // as the agent reads it; empty: the core's own
    const char* hint;
  };
  const Case cases[] = {
      {"a move onto another part", move(110, 105), "courtyard_overlap", kcore::BoardReason::courtyard_overlap, "",
       "Courtyard boxes must not overlap on the same side. Pick a free spot (kicad_placement_state lists every "
       "courtyard), or pass allowOverlap:true to place anyway and fix it afterwards."},
      {"a move off the board", move(200, 200), "outside_outline", kcore::BoardReason::outside_outline, "",
       "The courtyard must fit inside the board outline (Edge.Cuts; checks.outline is its box): a rounded or cut "
       "corner, a notch or a cut-out is not board. Pass allowOutside:true to park a footprint off the board on "
       "purpose."},
      {"a move to the other side", kcore::refuse_side_change("R1", "F.Cu", "B.Cu"), "side_change_not_supported",
       kcore::BoardReason::side_change_unsupported,
       "Footprint R1 is on F.Cu; moving it to B.Cu is a flip, which kicad_move_footprint does not do yet; nothing "
       "was moved",
       "KiCad replaces the whole footprint on an IPC update, so a flip means mirroring every pad, shape and text and "
       "swapping their layers client-side, which the bridge does not do yet. Flip the footprint in the PCB editor "
       "(select it, press F), read kicad_placement_state again, then move it with the same side or without side."},
      {"a KiCad 5 board", kcore::legacy_board_error({.version = 20171130, .module_lists = true}), "board_format_too_old",
       kcore::BoardReason::board_format_too_old, "",
       "Bring the board to the current format first: kicad_format_upgrade {filePath} rewrites it in place with "
       "kicad-cli pcb upgrade (keeping a backup), or open it in KiCad's PCB editor and save it. Reads such as "
       "kicad_list_designators work on it as it is."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.code, c.code) << c.error.message;
    EXPECT_EQ(kcore::board_reason(c.error), c.reason);
    EXPECT_EQ(c.error.message.find("kicad_"), std::string::npos) << "the core names no verb";
    const std::string message = c.message.empty() ? c.error.message : c.message;
    for (const json& reply : {trelvo::core_error_reply(c.error, "a default"), trelvo::bare_error_reply(c.error),
                              trelvo::board_edit_error_reply(c.error)}) {
      EXPECT_EQ(reply.value("error", ""), message);
      EXPECT_EQ(reply.value("_hint", ""), c.hint);
    }
  }
  // The same code without the cause is the core's sentence and the builder's default.
  const kcore::CoreError bare = kcore::core_error("courtyard_overlap", "collides");
  EXPECT_EQ(trelvo::core_error_reply(bare, "a default")["_hint"], "a default");
}

}  // namespace
