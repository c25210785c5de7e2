// Live faults found by trying the server as a careful user, reproduced on
// the real PCB editor (KiCad 10 under Xvfb): a width change that answered
// "nothing to change" while the board kept its width, and an unplated hole
// over a track committed without the DRC preflight. Each row fails without
// its fix; a refusal leaves the editor's board as it was.
#include <cmath>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/board_model/pcb.h"
#include "kicad-core/board_edit/primitives.h"
#include "kicad-trelvo/road/families.h"
#include "tests/support/live_editor_suite.h"

namespace {

using nlohmann::json;

class LiveFaultReproductions : public trelvo_test::LiveEditorSuite<LiveFaultReproductions> {};

// The board's first segment on a named net, with its width, from the
// editor's text.
struct TrackOnBoard {
  std::string id, net;
  double width = 0;
  double x = 0, y = 0;  // its middle
};

TrackOnBoard first_track(const std::string& text) {
  kcore::Result<kcore::Pcb> pcb = kcore::parse_board_pcb(text);
  if (!pcb) return {};
  for (const kcore::PcbSegment& s : pcb->segments)
    if (!s.net_name.empty() && s.uuid && s.width && s.start && s.end)
      return {*s.uuid, s.net_name, *s.width, (s.start->x + s.end->x) / 2, (s.start->y + s.end->y) / 2};
  return {};
}

double width_of(const std::string& text, const std::string& id) {
  kcore::Result<kcore::Pcb> pcb = kcore::parse_board_pcb(text);
  if (!pcb) return -1;
  for (const kcore::PcbSegment& s : pcb->segments)
    if (s.uuid == id) return s.width.value_or(-1);
  return -1;
}

TEST_F(LiveFaultReproductions, AWidthChangeChangesTheWidthAsOneUndoStep) {
  kcore::ipc::IpcSession s = session();
  const std::string before = live_text(s);
  const TrackOnBoard track = first_track(before);
  ASSERT_FALSE(track.id.empty()) << "the demo board has a track on a net";
  const double wider = std::round((track.width + 0.2) * 1000) / 1000;

  json reply = call("kicad_modify_track", {{"changes", {{{"id", track.id}, {"width", wider}}}}, {"validate", false}});
  ASSERT_EQ(reply["success"], true) << reply.dump(1);
  EXPECT_EQ(reply["mutated"], true) << reply.dump(1);
  EXPECT_EQ(reply["undoSteps"], 1);
  EXPECT_EQ(reply["verified"], true);
  const std::string edited = live_text(s);
  EXPECT_NEAR(width_of(edited, track.id), wider, 1e-6) << "the editor's board has the new width";
  EXPECT_EQ(reply["revision"], kcore::sha256_hex(edited));

  const std::string undone = run_and_wait(s, "common.Interactive.undo", edited);
  EXPECT_NEAR(width_of(undone, track.id), track.width, 1e-6) << "one Undo brings the old width back";
  EXPECT_EQ(standard(undone), standard(before));
}

TEST_F(LiveFaultReproductions, SetTrackWidthThroughTheLiveRoadChangesEveryTrackOfTheNet) {
  kcore::ipc::IpcSession s = session();
  const std::string before = live_text(s);
  const TrackOnBoard track = first_track(before);
  ASSERT_FALSE(track.id.empty());
  const double wider = std::round((track.width + 0.1) * 1000) / 1000;
  json args = base_args();
  args["nets"] = {track.net};
  args["widthMm"] = wider;
  args["validate"] = false;
  std::optional<json> reply = trelvo::run_row("kicad_set_track_width", args);
  ASSERT_TRUE(reply);
  ASSERT_EQ((*reply)["success"], true) << reply->dump(1);
  EXPECT_EQ((*reply)["mutated"], true);
  const std::string edited = live_text(s);
  kcore::Result<kcore::Pcb> pcb = kcore::parse_board_pcb(edited);
  ASSERT_TRUE(pcb);
  int gnd = 0;
  for (const kcore::PcbSegment& seg : pcb->segments)
    if (seg.net_name == track.net) {
      ++gnd;
      EXPECT_NEAR(seg.width.value_or(-1), wider, 1e-6) << *seg.uuid;
    }
  EXPECT_GT(gnd, 0);
  const std::string undone = run_and_wait(s, "common.Interactive.undo", edited);
  EXPECT_EQ(standard(undone), standard(before)) << "the whole change is one Undo step";
}

TEST_F(LiveFaultReproductions, RefusalsLeaveTheEditorsBoardAsItWas) {
  kcore::ipc::IpcSession s = session();
  const std::string original = live_text(s);
  // A GND route in a free spot with a via, so there is a via to ask about.
  const json route = {{"net", "GND"},
                      {"width", 0.4},
                      {"validate", false},
                      {"points", {{{"x", 124.5}, {"y", 120}, {"layer", "F.Cu"}},
                                  {{"x", 124.5}, {"y", 123}},
                                  {{"x", 124.5}, {"y", 123}, {"layer", "B.Cu"}},
                                  {{"x", 126}, {"y", 124.5}}}}};
  json routed = call("kicad_route_net", route);
  ASSERT_EQ(routed["success"], true) << routed.dump(1);
  const std::string before = live_text(s);
  const TrackOnBoard track = first_track(original);
  ASSERT_FALSE(track.id.empty());
  std::string via_id;
  if (kcore::Result<kcore::Pcb> pcb = kcore::parse_board_pcb(before); pcb && !pcb->vias.empty())
    via_id = pcb->vias.front().uuid.value_or("");
  ASSERT_FALSE(via_id.empty());
  struct Row {
    const char* name;
    const char* verb;
    json args;
    const char* code;
  };
  const Row rows[] = {
      {"an unplated hole over a track cuts copper: KiCad's DRC refuses it like a plated one",
       "kicad_add_mounting_hole", {{"x", track.x}, {"y", track.y}, {"drill", 1.0}}, "drc_rejected"},
      {"a via is no track: the reply says so", "kicad_modify_track",
       {{"changes", {{{"id", via_id}, {"width", 1.2}}}}, {"validate", false}}, "unknown_track"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    json reply = call(row.verb, row.args);
    EXPECT_EQ(reply["success"], false) << reply.dump(1);
    EXPECT_EQ(reply["errorCode"], row.code) << reply.dump(1);
    EXPECT_EQ(reply["mutated"], false);
    EXPECT_EQ(live_text(s), before) << "the board is unchanged";
  }
  // validate:false still places the hole, as one Undo step.
  json forced = call("kicad_add_mounting_hole", {{"x", track.x}, {"y", track.y}, {"drill", 1.0}, {"validate", false}});
  ASSERT_EQ(forced["success"], true) << forced.dump(1);
  EXPECT_EQ(forced["mutated"], true);
  const std::string placed = live_text(s);
  EXPECT_EQ(standard(run_and_wait(s, "common.Interactive.undo", placed)), standard(before));
  EXPECT_EQ(standard(run_and_wait(s, "common.Interactive.undo", before)), standard(original));
}

}  // namespace
