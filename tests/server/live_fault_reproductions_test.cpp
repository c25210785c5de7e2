// Live faults found by trying the server as a careful user, reproduced on
// the real PCB editor (KiCad 10 under Xvfb): a width change that answered
// "nothing to change" while the board kept its width, a net width change
// refused whole for one arc on the net, and an unplated hole over a track
// committed without the DRC preflight. Each row fails without its fix; a
// refusal leaves the editor's board as it was.
#include <cmath>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/board_model/pcb.h"
#include "kicad-core/board_edit/primitives.h"
#include "kicad-core/ipc/commit.h"
#include "kicad-core/sexpr/span_tree.h"
#include "kicad-trelvo/road/families.h"
#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/live_editor_suite.h"
#include "tests/support/test_paths.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The ecc83 demo with an arc and a locked track of our own on the net of its
// first track (net 2), dangling in a free spot of the bottom layer.
constexpr const char* kFaultArcId = "7b000000-0000-4000-8000-000000000001";
constexpr const char* kFaultLockedId = "7b000000-0000-4000-8000-000000000002";

const std::string& fault_board_text() {
  static const std::string text = kcore::append_board_items(
      trelvo_test::read_file(trelvo_test::kDemos10 / "ecc83" / "ecc83-pp.kicad_pcb"),
      {std::string("\t(arc (start 150 124) (mid 151 123.5) (end 152 124) (width 0.8) (layer \"B.Cu\") (net 2) (uuid \"") +
           kFaultArcId + "\"))\n" +
           "\t(segment (start 152 124) (end 153 124) (width 0.8) (locked yes) (layer \"B.Cu\") (net 2) (uuid \"" +
           kFaultLockedId + "\"))\n"});
  return text;
}

class LiveFaultReproductions : public trelvo_test::LiveEditorSuite<LiveFaultReproductions> {
 public:
  static trelvo_test::LiveEditorOptions editor_options() {
    trelvo_test::LiveEditorOptions o;
    o.board_text = fault_board_text();
    return o;
  }
};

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

// Every track's and arc's width on `net`, by uuid.
std::map<std::string, double> net_widths(const std::string& text, const std::string& net) {
  std::map<std::string, double> out;
  kcore::Result<kcore::Pcb> pcb = kcore::parse_pcb(text, "board", kcore::PcbDetail::Geometry);
  if (!pcb) return out;
  for (const kcore::PcbSegment& seg : pcb->segments)
    if (seg.net_name == net && seg.uuid) out[*seg.uuid] = seg.width.value_or(-1);
  for (const kcore::PcbArc& arc : pcb->arcs)
    if (arc.net_name == net && arc.uuid) out[*arc.uuid] = arc.width.value_or(-1);
  return out;
}

TEST_F(LiveFaultReproductions, SetTrackWidthThroughTheLiveRoadChangesEveryTrackAndArcOfTheNet) {
  kcore::ipc::IpcSession s = session();
  const std::string before = live_text(s);
  // The net the editor gave our arc (and the locked track beside it), with
  // every track of that net.
  TrackOnBoard track;
  if (kcore::Result<kcore::Pcb> pcb = kcore::parse_pcb(before, "board", kcore::PcbDetail::Geometry))
    for (const kcore::PcbArc& arc : pcb->arcs)
      if (arc.uuid == kFaultArcId) track = {*arc.uuid, arc.net_name, arc.width.value_or(0)};
  ASSERT_FALSE(track.net.empty()) << "the arc is on a net of the board";
  const std::map<std::string, double> old_widths = net_widths(before, track.net);
  ASSERT_TRUE(old_widths.count(kFaultLockedId)) << "the locked track is on the arc's net";
  ASSERT_GT(old_widths.size(), 2u) << "and so are tracks of the demo";
  const double wider = std::round((track.width + 0.1) * 1000) / 1000;
  json args = base_args();
  args["nets"] = {track.net};
  args["widthMm"] = wider;
  std::optional<json> reply = trelvo::run_row("kicad_set_track_width", args);
  ASSERT_TRUE(reply);
  ASSERT_EQ((*reply)["success"], true) << reply->dump(1);
  EXPECT_EQ((*reply)["mutated"], true);
  EXPECT_EQ((*reply)["undoSteps"], 1);
  EXPECT_EQ((*reply)["verified"], true) << reply->dump(1);
  EXPECT_EQ((*reply)["changed"], old_widths.size());
  EXPECT_TRUE((*reply)["drc"].is_object()) << "KiCad's DRC checked the candidate first";
  const std::string edited = live_text(s);
  EXPECT_EQ((*reply)["revision"], standard(edited));
  const std::map<std::string, double> new_widths = net_widths(edited, track.net);
  ASSERT_EQ(new_widths.size(), old_widths.size()) << "every item keeps its id";
  for (const auto& [id, width] : new_widths) EXPECT_NEAR(width, wider, 1e-6) << id;

  // The editor saves what it holds; the file road on a closed copy of the
  // same board gives every item the same width.
  std::optional<kcore::ipc::CommitSave> saved = kcore::ipc::save_after_commit(s, true);
  ASSERT_TRUE(saved && saved->saved) << (saved ? saved->error.value_or("") : "");
  const std::map<std::string, double> saved_widths = net_widths(trelvo_test::read_file(editor_->board_path()), track.net);
  EXPECT_EQ(saved_widths.size(), old_widths.size());
  for (const auto& [id, width] : saved_widths) EXPECT_NEAR(width, wider, 1e-6) << id;
  trelvo_test::TempDir closed("set-width-file-");
  const fs::path copy = closed.path / editor_->board_path().filename();
  trelvo_test::write_file(copy, before);
  json file_args = {{"filePath", copy.string()}, {"nets", {track.net}}, {"widthMm", wider}};
  const json filed = *trelvo::run_row("kicad_set_track_width", file_args);
  ASSERT_EQ(filed["success"], true) << filed.dump(1);
  EXPECT_EQ(filed["changed"], (*reply)["changed"]);
  EXPECT_EQ(net_widths(trelvo_test::read_file(copy), track.net), new_widths) << "both roads give the same board";

  const std::string undone = run_and_wait(s, "common.Interactive.undo", edited);
  EXPECT_EQ(net_widths(undone, track.net), old_widths);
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
