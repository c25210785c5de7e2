// The live road against the real PCB editor (KiCad 10 through the chroot,
// KiCad 9 natively), each started once for this binary under Xvfb.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <thread>

#include "kicad-core/board_model/revision.h"
#include "kicad-core/board_model/snapshot.h"
#include "kicad-core/base/hashing.h"
#include "kicad-core/ipc/commit.h"
#include "kicad-core/ipc/connection.h"
#include "kicad-core/ipc/items.h"
#include "kicad-core/ipc/pb.h"
#include "kicad-core/ipc/revision_gate.h"
#include "kicad-core/ipc/routing_state.h"
#include "kicad-core/ipc/selection.h"
#include "kicad-core/ipc/zone_remove.h"
#include "kicad-core/ipc/failures.h"
#include "kicad-core/ipc/kiapi.h"
#include "kicad-trelvo/shared/board/board_edit_args.h"
#include "kicad-trelvo/replies.h"
#include "tests/support/live_rows.h"
#include "tests/support/files.h"
#include "tests/support/live_editor.h"

using nlohmann::json;
using trelvo_test::KicadPeer;
using trelvo_test::LiveEditor;
using trelvo_test::shared_live_editor;
namespace ipc = kcore::ipc;

namespace {

using trelvo_test::read_file;

// A loaded test machine can keep the editor's UI thread past the default
// five seconds; the checks are about answers, not speed.
json live_args(const LiveEditor& editor) {
  return {{"filePath", editor.board_path().string()}, {"socketPath", editor.socket_address()}, {"ipcTimeoutMs", 30000}};
}

kcore::LiveTarget target(const json& args) { return trelvo::live_target_arg(args); }

// A live verb's reply, as the server answers it.
json live(std::string_view verb, const json& args) {
  std::optional<json> reply = trelvo_test::live_row(verb, args, {});
  EXPECT_TRUE(reply.has_value()) << verb;
  return reply.value_or(json());
}

}  // namespace

void check_connects_reads_the_version_and_finds_the_open_board(LiveEditor& editor) {
  SCOPED_TRACE("ConnectsReadsTheVersionAndFindsTheOpenBoard");
  auto session = ipc::open_live_board(target(live_args(editor)), {});
  ASSERT_TRUE(session) << session.error().code << ": " << session.error().message;
  EXPECT_EQ(session->major, 10u);
  EXPECT_NE(session->kicad_version.find("10.0"), std::string::npos) << session->kicad_version;
  EXPECT_EQ(session->socket, editor.socket_address());
  EXPECT_EQ(session->board_path, editor.board_path().string());

  // Another board path is a mismatch that lists what is open.
  json other = live_args(editor);
  other["filePath"] = (editor.project_dir() / "other.kicad_pcb").string();
  auto mismatch = ipc::open_live_board(target(other), {});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().code, "board_mismatch");
  const json reply = trelvo::ipc_error_reply(mismatch.error());
  ASSERT_EQ(reply["openBoards"].size(), 1u);
  EXPECT_TRUE(ipc::same_board_path(reply["openBoards"][0].get<std::string>(), editor.board_path().string()));
  EXPECT_EQ(reply["kicadVersion"], session->kicad_version);
}

namespace {

ipc::IpcSession session_for(const LiveEditor& editor) {
  auto s = ipc::open_live_board(target(live_args(editor)), {});
  if (!s) throw std::runtime_error(s.error().code + ": " + s.error().message);
  return std::move(*s);
}

std::vector<ipc::AnyMessage> all_items(ipc::IpcSession& s) {
  auto items = ipc::get_items(*s.client, s.document, {1, 2, 3, 5, 7, 8, 11, 12, 13, 15, 16, 17});
  if (!ipc::ipc_ok(items)) throw std::runtime_error(std::get<1>(items).description());
  return std::get<0>(items);
}

// Waits until the live revision differs from `before` (KiCad runs actions
// asynchronously); the last revision read.
std::string wait_revision_change(ipc::IpcSession& s, const std::string& before) {
  std::string rev = before;
  for (int i = 0; i < 50 && rev == before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto r = ipc::live_board_revision(s);
    if (r) rev = *r;
  }
  return rev;
}

}  // namespace

void check_live_snapshot_equals_the_file_snapshot_after_a_save(LiveEditor& editor) {
  SCOPED_TRACE("LiveSnapshotEqualsTheFileSnapshotAfterASave");
  ipc::IpcSession s = session_for(editor);
  auto board = ipc::read_live_board(s);
  ASSERT_TRUE(board) << board.error().message;
  ASSERT_TRUE(ipc::ipc_ok(ipc::save_document(*s.client, s.document)));
  const std::string file_text = read_file(editor.board_path());
  auto live = kcore::read_board_snapshot(board->text, editor.board_path().string(), false);
  auto file = kcore::read_board_snapshot(file_text, editor.board_path().string(), false);
  ASSERT_EQ(live.index(), 0u);
  ASSERT_EQ(file.index(), 0u);
  EXPECT_EQ(std::get<0>(live), std::get<0>(file));
  EXPECT_EQ(*kcore::standard_revision_of_text(board->text), *kcore::standard_revision_of_text(file_text));
  EXPECT_FALSE(board->pcb.footprints.empty());
}

void check_codec_round_trips_every_item_of_the_real_board(LiveEditor& editor) {
  SCOPED_TRACE("CodecRoundTripsEveryItemOfTheRealBoard");
  ipc::IpcSession s = session_for(editor);
  const std::vector<ipc::AnyMessage> items = all_items(s);
  ASSERT_GT(items.size(), 50u);
  std::map<std::string, int> kinds;
  for (const ipc::AnyMessage& any : items) {
    SCOPED_TRACE(any.type_url);
    ++kinds[any.type_name()];
    // Keeping every field rebuilds the message byte for byte, at every level
    // that parses as a message.
    std::function<void(std::string_view, int)> check = [&](std::string_view bytes, int depth) {
      auto same = kcore::pb::pb_rewrite_message(
          bytes, [](std::uint32_t, std::uint8_t, kcore::pb::Slice) -> kcore::pb::Decision { return kcore::pb::Keep{}; });
      ASSERT_TRUE(kcore::pb::pb_ok(same));
      ASSERT_EQ(std::get<0>(same), bytes);
      if (depth > 6) return;
      const auto parsed = kcore::pb::pb_parse_fields(bytes);
      for (const auto& f : std::get<0>(parsed))
        if (f.wire_type == 2 && kcore::pb::pb_ok(kcore::pb::pb_parse_fields(f.value))) check(f.value, depth + 1);
    };
    check(any.value, 0);
    const ipc::LiveItem item = ipc::decode_live_item(any);
    EXPECT_NE(item.kind, ipc::LiveKind::Unknown);
    if (item.kind != ipc::LiveKind::Field) {
      EXPECT_TRUE(ipc::live_item_id(item).has_value());
    }
    if (item.kind == ipc::LiveKind::Zone) {
      auto z = kcore::pb::decode_zone(any.value);
      ASSERT_TRUE(kcore::pb::pb_ok(z));
      EXPECT_EQ(std::get<0>(z).id, *item.id);
      EXPECT_GT(std::get<0>(z).outline_area_mm2, 1.0);
    }
  }
  EXPECT_GT(kinds["kiapi.board.types.FootprintInstance"], 0);
  EXPECT_GT(kinds["kiapi.board.types.Pad"], 0);
  EXPECT_GT(kinds["kiapi.board.types.Track"], 0);
  EXPECT_GT(kinds["kiapi.board.types.Zone"], 0);
}

void check_routing_state_groups_pads_by_kicads_connectivity(LiveEditor& editor) {
  SCOPED_TRACE("RoutingStateGroupsPadsByKicadsConnectivity");
  const json r = live("kicad_routing_state", live_args(editor));
  ASSERT_EQ(r["success"], true) << r.dump().substr(0, 400);
  EXPECT_EQ(r["source"], "live-editor");
  EXPECT_EQ(r["revision"].get<std::string>().size(), 16u);
  EXPECT_EQ(r["kicadRevision"].get<std::string>().size(), 64u);
  EXPECT_EQ(r["copperLayers"], json({"F.Cu", "B.Cu"}));
  ASSERT_FALSE(r["nets"].empty());
  int joined = 0;
  std::size_t live_pads = 0;
  for (const json& net : r["nets"]) {
    SCOPED_TRACE(net["name"].get<std::string>());
    std::size_t in_groups = 0;
    for (const json& g : net["padGroups"]) in_groups += g.size();
    EXPECT_EQ(in_groups, net["padCount"].get<std::size_t>());
    EXPECT_EQ(net["connected"], net["padGroups"].size() < 2);
    live_pads += in_groups;
    if (net["connected"] == true && net["padCount"].get<int>() >= 2) ++joined;
  }
  // The demo board is routed: most nets join all their pads.
  EXPECT_GT(joined, 5);
  EXPECT_GT(live_pads, 20u);
  EXPECT_FALSE(r["pads"].empty());
  EXPECT_FALSE(r["segments"].empty());
}

void check_selection_is_set_and_read_back(LiveEditor& editor) {
  SCOPED_TRACE("SelectionIsSetAndReadBack");
  ipc::IpcSession s = session_for(editor);
  auto board = ipc::read_live_board(s);
  ASSERT_TRUE(board);
  const std::string ref = board->pcb.footprints.front().reference;
  json args = live_args(editor);
  args["refs"] = {kcore::ascii_lower(ref)};
  const json sel = live("kicad_select_items", args);
  ASSERT_EQ(sel["success"], true) << sel.dump();
  EXPECT_EQ(sel["verified"], true);
  EXPECT_EQ(sel["requested"], 1);
  EXPECT_EQ(sel["references"], json({ref}));
  EXPECT_EQ(sel["byType"]["footprint"], 1);

  const json read = live("kicad_get_selection", live_args(editor));
  ASSERT_EQ(read["success"], true) << read.dump();
  EXPECT_EQ(read["count"], 1);
  EXPECT_EQ(read["items"][0]["ref"], ref);

  // A whole net: its pads, tracks and pour.
  json net_args = live_args(editor);
  net_args["net"] = "  GND ";
  const json net = live("kicad_select_net", net_args);
  ASSERT_EQ(net["success"], true) << net.dump();
  EXPECT_EQ(net["net"], "GND");
  EXPECT_GT(net["byKind"]["pads"].get<int>(), 1);
  const json after = live("kicad_get_selection", live_args(editor));
  ASSERT_EQ(after["success"], true);
  EXPECT_EQ(after["count"], net["selected"]);
  EXPECT_EQ(after["nets"], json({"GND"}));
  net_args["net"] = "gnd";
  const json wrong = live("kicad_select_net", net_args);
  EXPECT_EQ(wrong["errorCode"], "unknown_net");
  const json listed = wrong["netsOnBoard"];
  EXPECT_NE(std::find(listed.begin(), listed.end(), json("GND")), listed.end());

  // Clearing: replace with nothing.
  const json cleared = live("kicad_select_items", live_args(editor));
  ASSERT_EQ(cleared["success"], true);
  EXPECT_EQ(cleared["count"], 0);
  EXPECT_EQ(cleared["verified"], true);
  // A selection is no edit.
  EXPECT_EQ(*ipc::live_board_revision(s), board->revision);
}

void check_dropped_commit_changes_nothing_and_a_commit_is_one_undo_step(LiveEditor& editor) {
  SCOPED_TRACE("DroppedCommitChangesNothingAndACommitIsOneUndoStep");
  ipc::IpcSession s = session_for(editor);
  auto zones = ipc::get_items(*s.client, s.document, {ipc::kKotPcbZone});
  ASSERT_TRUE(ipc::ipc_ok(zones));
  ASSERT_FALSE(std::get<0>(zones).empty());
  const std::string zone_id = *kcore::pb::zone_id_of_item(std::get<0>(zones).front().value);
  const std::string before = *ipc::live_board_revision(s);

  // Staged and dropped: the board is as it was.
  auto dropped = ipc::commit_live(s, before, "Zelk test", [&](ipc::IpcSession& x) -> std::optional<ipc::IpcErrorParts> {
    auto d = ipc::delete_items(*x.client, x.document, {zone_id});
    if (!ipc::ipc_ok(d)) return ipc::ipc_error_parts(std::get<1>(d));
    return ipc::IpcErrorParts{"test asks for a drop", false};
  });
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().code, "mutation_rolled_back");
  EXPECT_EQ(*ipc::live_board_revision(s), before);

  // A stale revision is refused before anything is touched.
  json stale = live_args(editor);
  stale["expectedRevision"] = std::string(64, '0');
  stale["itemIds"] = {zone_id};
  const json refused = live("kicad_remove_zone", stale);
  EXPECT_EQ(refused["errorCode"], "stale_board");
  EXPECT_EQ(refused["currentRevision"], before);

  // Removed for real, through the 16-digit revision, then saved.
  auto standard = kcore::standard_revision_of_text(*ipc::ipc_result(ipc::save_document_to_string(*s.client, s.document)));
  ASSERT_TRUE(standard);
  json args = live_args(editor);
  args["expectedRevision"] = *standard;
  args["itemIds"] = {zone_id};
  const json removed = live("kicad_remove_zone", args);
  ASSERT_EQ(removed["success"], true) << removed.dump();
  EXPECT_EQ(removed["removed"], json({zone_id}));
  EXPECT_EQ(removed["verified"], true);
  EXPECT_EQ(removed["mutated"], true);
  EXPECT_EQ(removed["revision"].get<std::string>().size(), 16u);
  EXPECT_EQ(removed["kicadRevision"].get<std::string>().size(), 64u);
  const std::string after = *ipc::live_board_revision(s);
  EXPECT_NE(after, before);
  ASSERT_TRUE(ipc::ipc_ok(ipc::save_document(*s.client, s.document)));
  EXPECT_EQ(read_file(editor.board_path()).find(zone_id), std::string::npos);

  // One Undo brings the zone back.
  ASSERT_TRUE(ipc::ipc_ok(ipc::run_action(*s.client, "common.Interactive.undo")));
  wait_revision_change(s, after);
  auto back = ipc::get_items_by_id(*s.client, s.document, {zone_id});
  ASSERT_TRUE(ipc::ipc_ok(back));
  EXPECT_EQ(std::get<0>(back).size(), 1u);
}


void check_a_refill_settles(LiveEditor& editor) {
  SCOPED_TRACE("ARefillSettles");
  ipc::IpcSession s = session_for(editor);
  const std::string before = *ipc::live_board_revision(s);
  ASSERT_TRUE(ipc::ipc_ok(ipc::refill_zones(*s.client, s.document, {})));
  // KiCad answers busy while it fills: such reads count as no answer.
  const ipc::SettleResult settled =
      ipc::wait_for_revision_settle(before, [&] { return ipc::settle_read_revision(s); });
  EXPECT_TRUE(settled.settled);
  ASSERT_TRUE(settled.revision.has_value());
  EXPECT_EQ(*settled.revision, *ipc::live_board_revision(s));
}

// One editor start serves every check: ctest runs each test in a process of
// its own, and the editor takes seconds and 600 MB to come up. The checks
// run in this order; the edits come last.
TEST(LiveKicad10, AgainstTheRealEditor) {
  LiveEditor& editor = shared_live_editor(KicadPeer::Kicad10);
  ASSERT_NO_FATAL_FAILURE(check_connects_reads_the_version_and_finds_the_open_board(editor));
  ASSERT_NO_FATAL_FAILURE(check_live_snapshot_equals_the_file_snapshot_after_a_save(editor));
  ASSERT_NO_FATAL_FAILURE(check_codec_round_trips_every_item_of_the_real_board(editor));
  ASSERT_NO_FATAL_FAILURE(check_routing_state_groups_pads_by_kicads_connectivity(editor));
  ASSERT_NO_FATAL_FAILURE(check_selection_is_set_and_read_back(editor));
  ASSERT_NO_FATAL_FAILURE(check_a_refill_settles(editor));
  ASSERT_NO_FATAL_FAILURE(check_dropped_commit_changes_nothing_and_a_commit_is_one_undo_step(editor));
}

TEST(LiveKicad9, RefusedByTheVersionGateUnlessATestLiftsIt) {
  LiveEditor& editor = shared_live_editor(KicadPeer::Kicad9);
  auto refused = ipc::open_live_board(target(live_args(editor)), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "unsupported_kicad");
  EXPECT_EQ(refused.error().detail_or_empty()["kicadVersion"].get<std::string>().rfind("9.0", 0), 0u);

  ipc::allow_any_kicad_version_for_tests(true);
  auto session = ipc::open_live_board(target(live_args(editor)), {});
  ipc::allow_any_kicad_version_for_tests(false);
  ASSERT_TRUE(session) << session.error().message;
  EXPECT_EQ(session->major, 9u);
  auto board = ipc::read_live_board(*session);
  ASSERT_TRUE(board) << board.error().message;
  EXPECT_EQ(board->revision, kcore::sha256_hex(board->text));
  EXPECT_FALSE(board->pcb.footprints.empty());
  // KiCad 9 has no connectivity query: the routing state says so plainly.
  ipc::allow_any_kicad_version_for_tests(true);
  auto state = ipc::routing_state_live(target(live_args(editor)), {});
  ipc::allow_any_kicad_version_for_tests(false);
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().code, "no_pcb_frame");
}
