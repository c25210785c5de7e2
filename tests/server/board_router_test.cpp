// Live-or-file routing of board edits with a stand-in live editor: which road
// an edit takes, what the live road is handed, and what falls back to the file.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/board_edit/router.h"
#include "kicad-core/board_model/revision.h"
#include "kicad-core/base/hashing.h"
#include "kicad-core/board_edit/live_road.h"
#include "kicad-core/placement/moves.h"
#include "kicad-core/ipc/connection.h"
#include "kicad-trelvo/shared/board/board_edit_args.h"
#include "kicad-trelvo/road/families.h"
#include "kicad-trelvo/road/road.h"
#include "tests/support/live_rows.h"
#include "tests/support/test_paths.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string fixture_text() {
  std::ifstream in(trelvo_test::fixtures_dir() / "board_edit" / "small.kicad_pcb", std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// An editor that serves one board and records what the router hands it.
class FakeEditor : public kcore::LiveBoardService {
 public:
  std::string text = fixture_text();
  std::string version = "10.0.6";
  kcore::BoardEditRequest last_request;
  std::vector<std::string> deleted, created;
  std::optional<kcore::NativeFlip> flip;
  std::shared_ptr<const kcore::MovePlan> moves;  // the last move committed
  std::vector<kcore::PlacementCheck> checks;

  kcore::Result<kcore::LiveConnection> open_live_board(const kcore::LiveTarget& target) override {
    return kcore::LiveConnection{target.filePath.value_or(""), version, nullptr};
  }
  kcore::Result<kcore::LiveBoard> read_live_board(kcore::LiveConnection& c) override {
    return kcore::LiveBoard{text, kcore::sha256_hex(text), c.boardPath};
  }
  kcore::Result<kcore::LiveEdited> commit_live(const kcore::BoardEditRequest& request, kcore::LiveConnection&,
                                               const kcore::LiveBoard&, const kcore::BoardEditResult& result,
                                               const kcore::LiveOps& ops) override {
    if (const auto* move = std::get_if<kcore::MoveFootprintsOps>(&ops)) {
      last_request = request;
      moves = move->plan;
      kcore::LiveEdited edited;
      edited.kind = kcore::LiveCommitKind::MoveFootprints;
      edited.end = request.dryRun ? kcore::LiveEnd::DryRun : kcore::LiveEnd::Committed;
      edited.reply = std::make_shared<const json>(json{{"source", "live-editor"}, {"mutated", !request.dryRun}});
      return edited;
    }
    const auto* replace = std::get_if<kcore::ReplaceItemsOps>(&ops);
    if (!replace) return kcore::core_error("not_supported", "the stand-in editor only deletes and creates items");
    last_request = request;
    deleted = result.deletedIds;
    created = result.createdItems;
    checks = result.placementChecks;
    flip = replace->nativeFlip;
    text = result.text;  // the editor now holds the edit
    kcore::LiveEdited edited;
    edited.revision = kcore::sha256_hex(text);
    return edited;
  }
};

class BoardRouter : public ::testing::Test {
 protected:
  void SetUp() override {
    editor_ = std::make_shared<FakeEditor>();
    kcore::set_live_board_service(editor_);
    dir_ = trelvo_test::make_temp_dir("board-router-");
    board_ = dir_ / "small.kicad_pcb";
    fs::copy_file(trelvo_test::fixtures_dir() / "board_edit" / "small.kicad_pcb", board_);
  }
  void TearDown() override {
    kcore::set_live_board_service(nullptr);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // The row's handler, with the call's context the row makes.
  json call(const std::string& verb, json args) {
    args["filePath"] = board_.string();
    auto reply = trelvo::run_row(verb, args);
    EXPECT_TRUE(reply.has_value());
    return reply.value_or(json());
  }
  std::shared_ptr<FakeEditor> editor_;
  fs::path dir_, board_;
};

TEST_F(BoardRouter, AutoGoesLiveWhenAnEditorServesTheBoard) {
  const json reply = call("kicad_delete_footprint", {{"ref", "R1"}, {"expectedRevision", kcore::sha256_hex(editor_->text)}});
  EXPECT_EQ(reply["success"], true) << reply.dump(1);
  EXPECT_EQ(reply["source"], "live-editor");
  EXPECT_EQ(editor_->deleted, std::vector<std::string>{"11111111-1111-4111-8111-111111111111"});
  EXPECT_FALSE(fs::exists(board_.string() + ".zelk-bak"));  // the file road never ran
}

TEST_F(BoardRouter, LiveEditsNeedTheRevisionUnlessTheServerWaivesIt) {
  // A caller cannot waive the revision for itself.
  const json refused = call("kicad_delete_footprint", {{"ref", "R1"}, {"_revisionOptional", true}});
  EXPECT_EQ(refused["errorCode"], "revision_required") << refused.dump(1);
  EXPECT_TRUE(editor_->deleted.empty());
  // kicad_remove_items is tested against the live board as read.
  const json removed = call("kicad_remove_items", {{"frame", "kicad"}, {"vias", {{115, 110}}}});
  EXPECT_EQ(removed["success"], true) << removed.dump(1);
  EXPECT_EQ(editor_->last_request.expectedRevision, kcore::sha256_hex(fixture_text()));
}

TEST_F(BoardRouter, ARevisionThatIsNotATextIsRefusedOnEveryRoad) {
  // A number, a flag, an object or a list would otherwise let the edit pass
  // without its stale check.
  const std::string before = fixture_text();
  for (const json& revision : {json(5), json(true), json({{"revision", "x"}}), json::array({"a"})}) {
    SCOPED_TRACE(revision.dump());
    struct Road {
      const char* verb;
      json args;
    };
    const Road roads[] = {{"kicad_delete_footprint", {{"ref", "R1"}, {"source", "file"}}},
                          {"kicad_delete_footprint", {{"ref", "R1"}}},
                          {"kicad_remove_zone", {{"zoneIds", {"z"}}}}};
    for (const Road& road : roads) {
      json args = road.args;
      args["expectedRevision"] = revision;
      const json reply = road.verb == std::string("kicad_remove_zone")
                             ? trelvo_test::live_row(road.verb, args, {}).value_or(json())
                             : call(road.verb, args);
      EXPECT_EQ(reply["errorCode"], "bad_args") << road.verb << " " << reply.dump(1);
      EXPECT_EQ(reply["mutated"], false);
      EXPECT_EQ(reply["error"], "expectedRevision must be a text: the revision a read of this board returned");
    }
  }
  EXPECT_TRUE(editor_->deleted.empty());
  EXPECT_EQ(editor_->text, before);
  std::ifstream in(board_, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), before);
}

TEST_F(BoardRouter, StandardRevisionIsTranslatedAndAnsweredInKind) {
  const std::string standard = *kcore::standard_revision_of_text(editor_->text);
  const json reply = call("kicad_flip_footprint", {{"ref", "R1"}, {"expectedRevision", standard}});
  ASSERT_EQ(reply["success"], true) << reply.dump(1);
  EXPECT_EQ(reply["revision"], *kcore::standard_revision_of_text(editor_->text));
  EXPECT_EQ(reply["kicadRevision"], kcore::sha256_hex(editor_->text));
  const json stale = call("kicad_flip_footprint", {{"ref", "R1"}, {"expectedRevision", standard}});
  EXPECT_EQ(stale["errorCode"], "stale_board");
  EXPECT_FALSE(stale.contains("source"));
}

TEST_F(BoardRouter, NativeFlipOnlyFromKicad10_0_6) {
  struct Case {
    const char* version;
    json native;
    const char* direction;
    bool expected;
  };
  const Case cases[] = {{"10.0.5", nullptr, "left_right", false},
                        {"10.0.6", nullptr, "left_right", true},
                        {"10.0.6", false, "left_right", false},
                        {"11.0.0", nullptr, "top_bottom", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " " + c.direction);
    editor_->text = fixture_text();
    editor_->version = c.version;
    json args = {{"ref", "R1"}, {"direction", c.direction}, {"expectedRevision", kcore::sha256_hex(editor_->text)}};
    if (!c.native.is_null()) args["native"] = c.native;
    const json reply = call("kicad_flip_footprint", args);
    ASSERT_EQ(reply["success"], true) << reply.dump(1);
    ASSERT_EQ(editor_->flip.has_value(), c.expected);
    EXPECT_EQ(editor_->checks[0].checkPose, !c.expected);
    if (!c.expected) continue;
    EXPECT_EQ(editor_->flip->leftRight, c.direction == std::string("left_right"));
    EXPECT_EQ(editor_->flip->footprintIds, std::vector<std::string>{"11111111-1111-4111-8111-111111111111"});
  }
}

TEST_F(BoardRouter, FallbackToTheFileOnlyWhenNoEditorServesTheBoard) {
  kcore::set_live_board_service(nullptr);  // the stand-in: nobody serves any board
  const json file = call("kicad_delete_footprint", {{"ref", "R1"}});
  EXPECT_EQ(file["success"], true) << file.dump(1);
  EXPECT_EQ(file["source"], "file");
  EXPECT_EQ(file["live"]["errorCode"], "ipc_unavailable");

  const json live_only = call("kicad_delete_graphics", {{"layer", "F.SilkS"}, {"source", "live"}});
  EXPECT_EQ(live_only["errorCode"], "ipc_unavailable");
  EXPECT_FALSE(live_only.contains("live"));

  const json forced = call("kicad_delete_graphics", {{"layer", "F.SilkS"}, {"source", "file"}});
  EXPECT_EQ(forced["success"], true);
  EXPECT_FALSE(forced.contains("live"));
}

TEST_F(BoardRouter, MoveTakesTheEditRoadLiveOrAsAFileDryRun) {
  // The editor's board, the file's standard revision, and what each road answers.
  const std::string sha = kcore::sha256_hex(fixture_text());
  const std::string standard = *kcore::standard_revision_of_text(fixture_text());
  struct Case {
    const char* name;
    bool editor;
    json args;
    const char* errorCode;  // none: success
    const char* source;
    bool committed;
  };
  const Case cases[] = {
      {"live move", true, {{"ref", "R1"}, {"x", 112}, {"y", 108}, {"rotation", 180}, {"expectedRevision", sha}},
       nullptr, "live-editor", true},
      {"live standard revision", true, {{"ref", "R1"}, {"x", 112}, {"y", 108}, {"expectedRevision", standard}},
       nullptr, "live-editor", true},
      {"live without revision", true, {{"ref", "R1"}, {"x", 112}, {"y", 108}}, "revision_required", nullptr, false},
      {"live stale", true, {{"ref", "R1"}, {"x", 112}, {"y", 108}, {"expectedRevision", std::string(64, '0')}},
       "stale_board", nullptr, false},
      {"live locked", true, {{"ref", "C1"}, {"x", 112}, {"y", 108}, {"expectedRevision", sha}}, "footprint_locked",
       nullptr, false},
      {"file dry run", false, {{"ref", "R1"}, {"x", 112}, {"y", 108}, {"dryRun", true}}, nullptr, "file", false},
      {"file dry run standard", false, {{"ref", "R1"}, {"x", 112}, {"y", 108}, {"dryRun", true},
                                        {"expectedRevision", standard}}, nullptr, "file", false},
      {"file stale", false, {{"ref", "R1"}, {"x", 112}, {"y", 108}, {"dryRun", true},
                             {"expectedRevision", std::string(16, 'a')}}, "stale_board", "file", false},
      {"file unknown ref", false, {{"ref", "R9"}, {"x", 112}, {"y", 108}, {"dryRun", true}}, "unknown_footprint",
       "file", false},
      {"file real move", false, {{"ref", "R1"}, {"x", 112}, {"y", 108}}, "ipc_unavailable", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    editor_ = std::make_shared<FakeEditor>();
    kcore::set_live_board_service(c.editor ? editor_ : nullptr);
    json reply = call("kicad_move_footprint", c.args);
    if (c.errorCode) {
      EXPECT_EQ(reply["errorCode"], c.errorCode) << reply.dump(1);
      EXPECT_EQ(reply.value("mutated", false), false);
    } else {
      EXPECT_EQ(reply["success"], true) << reply.dump(1);
    }
    if (c.source) {
      EXPECT_EQ(reply["source"], c.source) << reply.dump(1);
    } else {
      EXPECT_FALSE(reply.contains("source")) << reply.dump(1);
    }
    // Only an editor takes a real move; the file is never written.
    ASSERT_EQ(editor_->moves != nullptr, c.committed);
    if (c.committed) {
      ASSERT_EQ(editor_->moves->moves.size(), 1u);
      EXPECT_EQ(editor_->moves->moves[0].ref, "R1");
      EXPECT_DOUBLE_EQ(editor_->moves->moves[0].target.x, 112);
      EXPECT_DOUBLE_EQ(editor_->moves->moves[0].target.y, 108);
      EXPECT_EQ(editor_->last_request.expectedRevision, sha);  // a standard revision became KiCad's
      // Answered in the standard form whatever form was given.
      EXPECT_EQ(reply["revision"], standard) << reply.dump(1);
      EXPECT_EQ(reply["kicadRevision"], sha);
    }
    if (!c.editor) {
      if (std::string(c.name) == "file real move") {
        EXPECT_NE(reply["_hint"].get<std::string>().find("A real move is live only"), std::string::npos);
      } else {
        EXPECT_EQ(reply["live"]["errorCode"], "ipc_unavailable") << reply.dump(1);
        if (!reply.contains("errorCode") || reply["errorCode"] == "stale_board") {
          EXPECT_EQ(reply.contains("currentRevision") ? reply["currentRevision"] : reply["revision"], standard);
        }
      }
    }
    EXPECT_EQ(fs::file_size(board_), fixture_text().size());
    EXPECT_FALSE(fs::exists(board_.string() + ".zelk-bak"));
  }
}

TEST_F(BoardRouter, ReadsTakeTheLiveTextOrFallBackToTheFile) {
  auto read = [&](const json& args) {
    return kcore::resolve_board_text(trelvo::edit_source_arg(args).value(), trelvo::board_file_arg(args),
                                     trelvo::live_target_arg(args));
  };
  editor_->text = fixture_text() + "\n";  // the editor's text differs from the file's
  auto live = read({{"filePath", board_.string()}});
  ASSERT_TRUE(live);
  EXPECT_TRUE(live->isLive);
  EXPECT_EQ(live->text, editor_->text);

  kcore::set_live_board_service(nullptr);
  auto file = read({{"filePath", board_.string()}});
  ASSERT_TRUE(file);
  EXPECT_FALSE(file->isLive);
  EXPECT_EQ(file->text, fixture_text());
  ASSERT_TRUE(file->liveFallback);
  EXPECT_EQ(file->liveFallback->code, "ipc_unavailable");

  auto live_only = read({{"filePath", board_.string()}, {"source", "live"}});
  ASSERT_FALSE(live_only);
  EXPECT_EQ(live_only.error().code, "ipc_unavailable");
  EXPECT_FALSE(trelvo::edit_source_arg({{"source", "Live"}}));
  EXPECT_EQ(trelvo::edit_source_arg({{"source", 5}}), kcore::EditSource::Auto);
}

}  // namespace
