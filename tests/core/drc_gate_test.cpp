// The DRC gate with real kicad-cli 10 and 9 on KiCad 9's ecc83 demo: a GND
// via across another net's routed track is refused with KiCad's own words,
// an unchanged board passes (kicad-cli 9 says it could not refill), and a
// candidate whose error list KiCad caps cannot be certified.
#include "kicad-core/ipc/drc_gate.h"

#include <cmath>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/base/reasons.h"
#include "kicad-core/board_edit/new_items.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/geometry/plane.h"
#include "kicad-core/sexpr/span_tree.h"
#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const fs::path kGateBoard = trelvo_test::kDemos9 / "ecc83/ecc83-pp.kicad_pcb";

kcore::NetChoice gate_net(const kcore::Pcb& pcb, const std::string& name) {
  kcore::Result<kcore::NetChoice> net = kcore::resolve_net_name(pcb, kcore::net_named(name));
  EXPECT_TRUE(net) << name;
  return net ? *net : kcore::NetChoice{};
}

// The board with a via where a track of one net passes closest to another
// net's track on the same layer, wide enough to touch both: tied to its net
// by that net's own track, KiCad keeps its net and sees the short.
std::string via_on_foreign_track(const std::string& text, const kcore::Pcb& pcb) {
  double best = 1e9;
  kcore::geo::Pt at{};
  std::string net;
  for (const kcore::PcbSegment& g : pcb.segments) {
    if (g.net_name.empty() || !g.start || !g.end) continue;
    for (const kcore::PcbSegment& o : pcb.segments) {
      if (o.net_name.empty() || o.net_name == g.net_name || o.layer != g.layer || !o.start || !o.end) continue;
      for (int k = 0; k <= 20; ++k) {
        const kcore::geo::Pt p{g.start->x + (g.end->x - g.start->x) * k / 20,
                               g.start->y + (g.end->y - g.start->y) * k / 20};
        const kcore::geo::Pt q = kcore::geo::closest_point_on_segment(p, {o.start->x, o.start->y},
                                                                       {o.end->x, o.end->y});
        const double d = std::hypot(q.x - p.x, q.y - p.y);
        if (d < best) {
          best = d;
          at = {(p.x + q.x) / 2, (p.y + q.y) / 2};
          net = g.net_name;
        }
      }
    }
  }
  EXPECT_LT(best, 3.0) << "no track near another net's";
  return kcore::append_board_items(
      text, {kcore::via_sexpr(at.x, at.y, best + 0.6, 0.3, {"F.Cu", "B.Cu"}, gate_net(pcb, net))});
}

kcore::ipc::DrcGateRequest gate_request(const fs::path& cli, const std::string& baseline, std::string candidate) {
  return {cli, kGateBoard.string(), baseline, std::move(candidate)};
}

TEST(DrcGate, ViaOnAnotherNetsTrackIsRefusedByKicad10And9) {
  const std::string text = trelvo_test::read_file(kGateBoard);
  kcore::Result<kcore::Pcb> pcb = kcore::parse_pcb(text, kGateBoard.string());
  ASSERT_TRUE(pcb);
  const std::string candidate = via_on_foreign_track(text, *pcb);
  ASSERT_FALSE(testing::Test::HasFailure());
  for (const fs::path& cli : {trelvo_test::kCli10, trelvo_test::kCli9}) {
    SCOPED_TRACE(cli.string());
    ASSERT_TRUE(fs::exists(cli)) << "kicad-cli missing: " << cli;
    kcore::Result<json> gate = kcore::ipc::drc_gate(gate_request(cli, text, candidate));
    ASSERT_FALSE(gate) << gate->dump();
    EXPECT_EQ(gate.error().code, "drc_rejected");
    const json detail = gate.error().detail_or_empty();
    ASSERT_TRUE(detail["violations"].is_array());
    EXPECT_EQ(gate.error().message,
              "the vias add " + std::to_string(detail["violations"].size()) + " DRC error(s); nothing was written");
    std::set<std::string> types;
    for (const json& v : detail["violations"]) {
      EXPECT_EQ(v["severity"], "error");
      types.insert(v["type"].get<std::string>());
    }
    EXPECT_TRUE(types.count("shorting_items") || types.count("clearance")) << detail.dump();
    EXPECT_EQ(detail["mutated"], false);
  }
}

// The live writes go through the same gate; each refusal says what it left
// alone and carries its own reason.
TEST(DrcGate, LiveWritesAreRefusedInTheirOwnWords) {
  const std::string text = trelvo_test::read_file(kGateBoard);
  kcore::Result<kcore::Pcb> pcb = kcore::parse_pcb(text, kGateBoard.string());
  ASSERT_TRUE(pcb);
  const std::string candidate = via_on_foreign_track(text, *pcb);
  ASSERT_FALSE(testing::Test::HasFailure());
  ASSERT_TRUE(fs::exists(trelvo_test::kCli10)) << "kicad-cli 10 missing";
  using kcore::ipc::DrcGateWrite;
  struct Row {
    DrcGateWrite write;
    const char* subject;
    const char* message;
    kcore::BoardReason reason;
  };
  const Row rows[] = {
      {DrcGateWrite::live_copper, "The serpentine", "The serpentine adds DRC errors; no live copper was changed",
       kcore::BoardReason::live_copper_drc_rejected},
      {DrcGateWrite::live_items, "The edit",
       "The edit adds DRC errors (KiCad's DRC on a snapshot of the live board with the edit applied); nothing was "
       "changed",
       kcore::BoardReason::live_drc_rejected},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    kcore::ipc::DrcGateRequest request = gate_request(trelvo_test::kCli10, text, candidate);
    request.subject = row.subject;
    request.write = row.write;
    kcore::Result<kcore::ipc::DrcGatePass> gate = kcore::ipc::drc_gate_record(request);
    ASSERT_FALSE(gate) << gate->report->dump();
    EXPECT_EQ(gate.error().code, "drc_rejected");
    EXPECT_EQ(gate.error().message, row.message);
    EXPECT_EQ(kcore::board_reason(gate.error()), row.reason);
    const json detail = gate.error().detail_or_empty();
    EXPECT_FALSE(detail["violations"].empty());
    EXPECT_EQ(detail["mutated"], false);
    EXPECT_FALSE(detail.contains("newWarnings")) << detail.dump();
  }
}

TEST(DrcGate, UnchangedBoardPassesAndKicad9SaysItCouldNotRefill) {
  const std::string text = trelvo_test::read_file(kGateBoard);
  ASSERT_TRUE(fs::exists(trelvo_test::kCli9)) << "kicad-cli 9 missing";
  kcore::Result<kcore::ipc::DrcGatePass> pass = kcore::ipc::drc_gate_record(gate_request(trelvo_test::kCli9, text, text));
  ASSERT_TRUE(pass) << pass.error().message;
  // The record keeps KiCad's own report beside the verdict.
  EXPECT_EQ((*pass->report)["refillSkipped"], true) << pass->report->dump();
  EXPECT_TRUE((*pass->report)["violations"].is_array());
  const json* gate = pass->verdict.get();
  EXPECT_EQ((*gate)["newErrors"], 0);
  EXPECT_EQ((*gate)["newWarningCount"], 0);
  EXPECT_EQ((*gate)["zonesRefilled"], false);
  EXPECT_EQ((*gate)["refillSkipped"], true);
  EXPECT_NE((*gate)["refillNote"].get<std::string>().find("kicad-cli 9."), std::string::npos) << gate->dump();
}

TEST(DrcGate, CappedErrorListAnswersIncomplete) {
  // 220 overlapping GND vias: more hole errors of one type than KiCad lists.
  const std::string text = trelvo_test::read_file(kGateBoard);
  kcore::Result<kcore::Pcb> pcb = kcore::parse_pcb(text, kGateBoard.string());
  ASSERT_TRUE(pcb);
  std::vector<std::string> vias;
  for (int i = 0; i < 220; ++i)
    vias.push_back(kcore::via_sexpr(125 + 0.15 * i, 100, 0.6, 0.3, {"F.Cu", "B.Cu"}, gate_net(*pcb, "GND")));
  ASSERT_TRUE(fs::exists(trelvo_test::kCli10)) << "kicad-cli 10 missing";
  kcore::Result<json> gate =
      kcore::ipc::drc_gate(gate_request(trelvo_test::kCli10, text, kcore::append_board_items(text, vias)));
  ASSERT_FALSE(gate);
  EXPECT_EQ(gate.error().code, "drc_incomplete") << gate.error().message;
  EXPECT_FALSE(gate.error().detail_or_empty()["cappedErrorTypes"].empty());
  EXPECT_EQ(gate.error().detail_or_empty()["mutated"], false);
}

}  // namespace
