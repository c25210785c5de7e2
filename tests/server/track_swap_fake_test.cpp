// A live track swap against the fake KiCad, for the outcomes the real
// editor will not produce on demand: a failed create rolled back, and a
// failed drop reported as possibly committed.
#include "kicad-core/ipc/track_swap.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/base/hashing.h"
#include "kicad-trelvo/shared/board/board_edit_args.h"
#include "tests/support/fake_kicad.h"

namespace {

using nlohmann::json;
namespace ipc = kcore::ipc;

TEST(TrackSwapFake, AFailedCreateRollsBackAndAFailedDropIsAnUnknownOutcome) {
  trelvo_test::FakeKicad fake;
  const std::string text = trelvo_test::fake_board_text();
  fake.serve_board(trelvo_test::kFakeBoardPath, text);
  fake.on("kiapi.board.commands.GetNets",
          trelvo_test::fake_ok("kiapi.board.commands.NetsResponse", trelvo_test::fake_nets_value({{1, "GND"}, {2, "VCC"}})));
  fake.on("kiapi.common.commands.DeleteItems",
          trelvo_test::fake_ok("kiapi.common.commands.DeleteItemsResponse", trelvo_test::fake_deleted_value({"old"})));
  fake.on("kiapi.common.commands.CreateItems", trelvo_test::fake_status(3, "cannot create"));
  auto session = ipc::open_live_board(
      trelvo::live_target_arg({{"filePath", trelvo_test::kFakeBoardPath}, {"socketPath", fake.socket_address()},
                               {"ipcTimeoutMs", 1000}}),
      {});
  ASSERT_TRUE(session) << session.error().message;
  kcore::Result<kcore::Pcb> pcb = kcore::parse_pcb(text, trelvo_test::kFakeBoardPath);
  ASSERT_TRUE(pcb);
  const ipc::LiveBoard board{text, *pcb, kcore::sha256_hex(text)};
  kcore::PlannedCopper copper;
  copper.netName = "VCC";
  copper.segments = {{"F.Cu", 0, 0, 0.5, 0.4, 0.3}, {"F.Cu", 0.5, 0.4, 1, 0, 0.3}};
  ipc::LiveEditSwitches switches;
  switches.validate = false;
  switches.expectedRevision = kcore::sha256_hex(text);
  auto swap = [&] {
    return ipc::swap_live_track({}, *session, switches, board, "old", copper, text, "Zelk length tune",
                                "The serpentine");
  };

  auto rolled_back = swap();
  ASSERT_FALSE(rolled_back);
  EXPECT_EQ(rolled_back.error().code, "mutation_rolled_back");
  EXPECT_EQ(rolled_back.error().detail_or_empty()["mutated"], false);

  fake.on("kiapi.common.commands.EndCommit", trelvo_test::fake_status(3, "drop failed"));
  auto unknown = swap();
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, "mutation_outcome_unknown");
  const json detail = unknown.error().detail_or_empty();
  EXPECT_TRUE(detail["mutated"].is_null()) << detail.dump();
  EXPECT_EQ(detail["rollbackError"], "API status error `AS_BAD_REQUEST`: drop failed");

  // An unknown net on the live board is refused before any commit opens.
  const std::size_t begins = fake.count("kiapi.common.commands.BeginCommit");
  copper.netName = "NOT_THERE";
  auto no_net = swap();
  ASSERT_FALSE(no_net);
  EXPECT_EQ(no_net.error().code, "unknown_net");
  EXPECT_EQ(fake.count("kiapi.common.commands.BeginCommit"), begins);
}

}  // namespace
