// kicad_modify_track's commit against a fake editor, for what the real one
// will not do on demand: a short UpdateItems count, a failed or silent
// EndCommit, a track gone or turned into a via, an edit made in the editor
// between the plan and the commit, a read-back that differs; and its
// arguments, each refused where the plan refuses, after the revision.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/base/hashing.h"
#include "kicad-core/ipc/kiapi.h"
#include "kicad-core/ipc/live_service.h"
#include "kicad-core/ipc/pb.h"
#include "kicad-core/sexpr/span_tree.h"
#include "kicad-trelvo/road/families.h"
#include "tests/support/fake_kicad.h"

namespace {

using nlohmann::json;
using trelvo_test::FakeKicad;
namespace pb = kcore::pb;

constexpr const char* kModifyTrackId = "11111111-2222-4333-8444-555555555555";

std::string modify_fake_board() {
  return kcore::append_board_items(trelvo_test::fake_board_text(),
                                   {std::string("\t(segment (start 2 2) (end 4 2) (width 0.3) (layer \"F.Cu\") "
                                                "(net \"VCC\") (uuid \"") +
                                    kModifyTrackId + "\"))"});
}

std::string modify_track_message(const std::string& id) {
  std::string out;
  pb::pb_write_bytes(out, 1, kcore::ipc::kiid_bytes(id));
  pb::pb_write_bytes(out, 2, pb::pb_encode_vector2(2000000, 2000000));
  pb::pb_write_bytes(out, 3, pb::pb_encode_vector2(4000000, 2000000));
  pb::pb_write_bytes(out, 4, pb::pb_encode_distance(300000));
  pb::pb_write_varint_field(out, 5, 1);
  pb::pb_write_varint_field(out, 6, 3);
  return out;
}

// An UpdateItemsResponse with one ok status per entry.
std::string modify_update_results(std::size_t ok_items) {
  std::string out;
  pb::pb_write_varint_field(out, 2, 1);
  for (std::size_t i = 0; i < ok_items; ++i) {
    std::string status, entry;
    pb::pb_write_varint_field(status, 1, 1);
    pb::pb_write_bytes(entry, 1, status);
    pb::pb_write_bytes(out, 3, entry);
  }
  return out;
}

trelvo_test::FakeReply modify_items_reply(const std::string& type) {
  return trelvo_test::fake_ok("kiapi.common.commands.GetItemsResponse",
                              type.empty() ? trelvo_test::fake_items_value({})
                                           : trelvo_test::fake_items_value({{type, modify_track_message(kModifyTrackId)}}));
}

TEST(RouteEditFake, CommitFailuresSayWhetherTheBoardChanged) {
  kcore::ipc::install_ipc_live_road();
  const std::string text = modify_fake_board();
  struct Case {
    const char* name;
    std::string items_type;  // what GetItemsById answers
    std::size_t updated;     // UpdateItems' ok count
    trelvo_test::FakeReply end_commit;
    const char* code;
    std::string error;
    json mutated;
    bool begins;  // a commit was opened
  };
  const trelvo_test::FakeReply end_ok = trelvo_test::fake_ok("kiapi.common.commands.EndCommitResponse", "");
  trelvo_test::FakeReply end_silent;
  end_silent.silent = true;
  const Case cases[] = {
      {"KiCad updates fewer tracks than asked", "kiapi.board.types.Track", 0, end_ok, "mutation_rolled_back",
       "KiCad did not update every requested track", false, true},
      {"EndCommit fails", "kiapi.board.types.Track", 1, trelvo_test::fake_status(3, "commit refused"),
       "mutation_outcome_unknown", "", nullptr, true},
      {"EndCommit never answers", "kiapi.board.types.Track", 1, end_silent, "mutation_outcome_unknown", "", nullptr,
       true},
      {"the track is gone from the editor", "", 1, end_ok, "unknown_track",
       "KiCad did not return every track by id; nothing changed", false, false},
      {"the editor holds a via under that id", "kiapi.board.types.Via", 1, end_ok, "unknown_track",
       "an id is not a straight track in the live editor; nothing changed", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeKicad fake;
    fake.serve_board(trelvo_test::kFakeBoardPath, text);
    fake.on("kiapi.common.commands.GetItemsById", modify_items_reply(c.items_type));
    fake.on("kiapi.common.commands.UpdateItems",
            trelvo_test::fake_ok("kiapi.common.commands.UpdateItemsResponse", modify_update_results(c.updated)));
    fake.on("kiapi.common.commands.EndCommit", c.end_commit);
    const json args = {{"filePath", trelvo_test::kFakeBoardPath}, {"socketPath", fake.socket_address()},
                       {"ipcTimeoutMs", 1000}, {"expectedRevision", kcore::sha256_hex(text)}, {"validate", false},
                       {"changes", {{{"id", kModifyTrackId}, {"width", 0.1}}}}};
    std::optional<json> r = trelvo::run_row("kicad_modify_track", args);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["success"], false) << r->dump();
    EXPECT_EQ((*r)["errorCode"], c.code) << r->dump();
    if (!c.error.empty()) { EXPECT_EQ((*r)["error"], c.error); }
    EXPECT_EQ(r->value("mutated", json("absent")), c.mutated) << r->dump();
    EXPECT_EQ(fake.count("kiapi.common.commands.BeginCommit"), c.begins ? 1u : 0u);
    if (std::string(c.code) == "mutation_outcome_unknown") {
      EXPECT_EQ((*r)["stillRunning"], c.end_commit.silent) << r->dump();
      // The fake answers the rollback (EndCommit with Drop) as it answers the commit.
      EXPECT_TRUE((*r)["rollbackError"].is_string()) << r->dump();
    }
  }
}

TEST(RouteEditFake, AnEditInTheEditorAfterThePlanAndADifferentReadBackAreCaught) {
  const std::string text = modify_fake_board();
  const std::string edited = kcore::append_board_items(text, {"\t(gr_line (start 0 9) (end 1 9) (layer \"F.SilkS\"))"});
  FakeKicad fake;
  fake.serve_board(trelvo_test::kFakeBoardPath, text);
  fake.on("kiapi.common.commands.GetItemsById", modify_items_reply("kiapi.board.types.Track"));
  fake.on("kiapi.common.commands.UpdateItems",
          trelvo_test::fake_ok("kiapi.common.commands.UpdateItemsResponse", modify_update_results(1)));
  int reads = 0;
  fake.on("kiapi.common.commands.SaveDocumentToString", [&](const std::string&) {
    return trelvo_test::fake_ok("kiapi.common.commands.SavedDocumentResponse",
                                trelvo_test::fake_saved_document_value(++reads == 1 ? text : edited));
  });
  const json args = {{"filePath", trelvo_test::kFakeBoardPath}, {"socketPath", fake.socket_address()},
                     {"ipcTimeoutMs", 1000}, {"expectedRevision", kcore::sha256_hex(text)}, {"validate", false},
                     {"itemIds", {kModifyTrackId}}, {"width", 0.5}};
  std::optional<json> stale = trelvo::run_row("kicad_modify_track", args);
  ASSERT_TRUE(stale);
  EXPECT_EQ((*stale)["errorCode"], "stale_board") << stale->dump();
  EXPECT_EQ((*stale)["currentRevision"], kcore::sha256_hex(edited));
  EXPECT_EQ((*stale)["mutated"], false);
  EXPECT_EQ(fake.count("kiapi.common.commands.BeginCommit"), 0u) << "the second check comes before the commit";

  // Committed, but the board read back still has the old width: the commit
  // stands and the reply names the track.
  reads = 0;
  fake.on("kiapi.common.commands.SaveDocumentToString",
          trelvo_test::fake_ok("kiapi.common.commands.SavedDocumentResponse", trelvo_test::fake_saved_document_value(text)));
  std::optional<json> done = trelvo::run_row("kicad_modify_track", args);
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["success"], true) << done->dump();
  EXPECT_EQ((*done)["mutated"], true);
  EXPECT_EQ((*done)["undoSteps"], 1);
  EXPECT_EQ((*done)["verified"], false);
  EXPECT_EQ((*done)["postCommitError"], std::string("read-back differs for [\"") + kModifyTrackId +
                                            "\"]; inspect the live board, do not resubmit blindly");
  EXPECT_EQ((*done)["changes"][0]["changed"], json({"width"}));
}

// The request is read once before the road; a bad argument is still answered
// where the plan answers, after the live board and its revision, and when two
// are bad the first in reading order wins. A bad argument of a later change
// now refuses before an earlier change's unknown track (pinned below).
TEST(RouteEditFake, EachBadArgumentIsRefusedAfterTheRevisionAndNothingIsCommitted) {
  kcore::ipc::install_ipc_live_road();
  const std::string text = modify_fake_board();
  FakeKicad fake;
  fake.serve_board(trelvo_test::kFakeBoardPath, text);
  const std::string rev = kcore::sha256_hex(text);
  const std::string id = kModifyTrackId;
  const json one_change = {{"id", id}, {"width", 0.5}};
  const std::string count_message =
      "Pass changes:[{id, width?, layer?, start?, end?}] (1..1024) or itemIds with width/layer";
  struct Refused {
    const char* name;
    json args;  // expectedRevision is added unless given
    const char* code;
    std::string message;  // the whole refusal text
  } rows[] = {
      {"no change at all", json::object(), "invalid_changes", count_message},
      {"an empty change list", {{"changes", json::array()}}, "invalid_changes", count_message},
      {"1025 changes", {{"changes", json(std::vector<json>(1025, one_change))}}, "invalid_changes", count_message},
      {"1025 item ids", {{"itemIds", std::vector<std::string>(1025, id)}, {"width", 0.5}}, "invalid_changes",
       count_message},
      {"item ids that are no texts", {{"itemIds", {3, 4}}, {"width", 0.5}}, "invalid_changes", count_message},
      {"a change without its id", {{"changes", {{{"width", 0.5}}}}}, "invalid_changes",
       "every change needs the track id (kicad_routing_state segments[].uuid)"},
      {"an empty item id", {{"itemIds", {""}}, {"width", 0.5}}, "invalid_changes",
       "every change needs the track id (kicad_routing_state segments[].uuid)"},
      {"the same id twice", {{"changes", {one_change, {{"id", id}, {"width", 0.6}}}}}, "invalid_changes",
       "track " + id + " appears twice"},
      {"a width below zero", {{"changes", {{{"id", id}, {"width", -1}}}}}, "invalid_geometry",
       "width is outside the supported board range"},
      {"a width that is no number", {{"itemIds", {id}}, {"width", "wide"}}, "invalid_geometry",
       "width must be a finite number"},
      {"a layer that is no text", {{"changes", {{{"id", id}, {"layer", 3}}}}}, "unknown_layer",
       "layer is a copper layer name"},
      {"a start for several ids", {{"itemIds", {id, "other"}}, {"start", {1, 1}}}, "invalid_changes",
       "start and end apply to one track; use changes:[{id,start,end}] for several"},
      {"no id before a bad width and layer", {{"changes", {{{"width", -1}, {"layer", 3}}}}}, "invalid_changes",
       "every change needs the track id (kicad_routing_state segments[].uuid)"},
      {"a start for several ids before a bad width", {{"itemIds", {id, "other"}}, {"end", "U1.1"}, {"width", 0}},
       "invalid_changes", "start and end apply to one track; use changes:[{id,start,end}] for several"},
      // Each change is answered in its turn: an earlier change's unknown track before a later change's refusal,
      // and a change's track before its own fields.
      {"an earlier unknown track before a later bad width",
       {{"changes", {{{"id", "nope"}, {"width", 0.5}}, {{"id", id}, {"width", -1}}}}}, "unknown_track",
       "nope is not a track on this board"},
      {"an unknown track before its own bad width", {{"changes", {{{"id", "nope"}, {"width", -1}}}}}, "unknown_track",
       "nope is not a track on this board"},
      {"an earlier unknown track before a later id twice",
       {{"changes", {{{"id", "nope"}, {"width", 0.5}}, {{"id", "nope"}, {"width", 0.6}}}}}, "unknown_track",
       "nope is not a track on this board"},
      {"an unknown track", {{"changes", {{{"id", "nope"}, {"width", 0.5}}}}}, "unknown_track",
       "nope is not a track on this board"},
      {"a start coordinate written as text", {{"itemIds", {id}}, {"start", {1, "2"}}}, "invalid_geometry",
       "start: coordinate must be a finite number"},
      {"an end of three numbers", {{"changes", {{{"id", id}, {"end", {1, 2, 3}}}}}}, "invalid_geometry",
       "end: Coordinates require exactly [x, y]"},
      {"an end beyond the board range", {{"changes", {{{"id", id}, {"end", {{"x", 2500}, {"y", 1}}}}}}},
       "invalid_geometry", "end: coordinate is outside the supported board range"},
      {"an end that reads as no point", {{"changes", {{{"id", id}, {"end", {1}}}}}}, "bad_point",
       "end: could not read a point from [1]"},
      {"an earlier unknown track before a later bad end",
       {{"changes", {{{"id", "nope"}, {"width", 0.5}}, {{"id", id}, {"end", {1, "2"}}}}}}, "unknown_track",
       "nope is not a track on this board"},
      {"a bad width before its own bad end", {{"changes", {{{"id", id}, {"width", -1}, {"end", {1, "2"}}}}}},
       "invalid_geometry", "width is outside the supported board range"},
      {"a layer that is no copper layer", {{"itemIds", {id}}, {"layer", "F.SilkS"}}, "unknown_layer",
       "Unknown copper layer: F.SilkS"},
      {"a stale revision before a bad width",
       {{"expectedRevision", std::string(64, '0')}, {"changes", {{{"id", id}, {"width", -1}}}}}, "stale_board",
       "expectedRevision must match the current live board"},
      {"no revision before a bad width", {{"expectedRevision", nullptr}, {"changes", {{{"id", id}, {"width", -1}}}}},
       "stale_board", "expectedRevision must match the current live board"},
  };
  for (const Refused& row : rows) {
    SCOPED_TRACE(row.name);
    json args = row.args;
    if (!args.contains("expectedRevision")) args["expectedRevision"] = rev;
    if (args["expectedRevision"].is_null()) args.erase("expectedRevision");
    args.update({{"filePath", trelvo_test::kFakeBoardPath}, {"socketPath", fake.socket_address()},
                 {"ipcTimeoutMs", 1000}, {"validate", false}});
    std::optional<json> r = trelvo::run_row("kicad_modify_track", args);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["success"], false) << r->dump();
    EXPECT_EQ((*r)["errorCode"], row.code) << r->dump();
    EXPECT_EQ((*r)["error"], row.message) << r->dump();
    EXPECT_NE(r->value("mutated", false), true) << r->dump();
  }
  EXPECT_EQ(fake.count("kiapi.common.commands.BeginCommit"), 0u);
  EXPECT_EQ(fake.count("kiapi.common.commands.UpdateItems"), 0u);
}

}  // namespace
