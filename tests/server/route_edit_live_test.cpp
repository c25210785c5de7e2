// The route-edit verbs on the real PCB editor (KiCad 10 under Xvfb) on a copy
// of the ecc83 demo: each edit is one Undo step that kicad-cli 10's DRC of
// the editor-saved board accepts; refusals leave the board as it was; and
// with no editor a dry run plans against the file exactly as live.
#include <cmath>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/base/hashing.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/ipc/drc_check.h"
#include "kicad-core/sexpr/numbers.h"
#include "kicad-core/sexpr/span_tree.h"
#include "kicad-core/routing/route_points.h"
#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/live_editor_suite.h"
#include "tests/support/pcbnew_python.h"
#include "tests/support/test_paths.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class RouteEditLive : public trelvo_test::LiveEditorSuite<RouteEditLive> {};

// The uuid of the one segment of `text` not in `before`.
std::string route_edit_new_track(const std::string& before, const std::string& text) {
  kcore::Result<kcore::Pcb> old_pcb = kcore::parse_board_pcb(before);
  kcore::Result<kcore::Pcb> pcb = kcore::parse_board_pcb(text);
  if (!old_pcb || !pcb) return "";
  for (const kcore::PcbSegment& s : pcb->segments) {
    bool known = false;
    for (const kcore::PcbSegment& o : old_pcb->segments) known = known || o.uuid == s.uuid;
    if (!known && s.uuid) return *s.uuid;
  }
  return "";
}

const kcore::PcbSegment* route_edit_segment(const kcore::Pcb& pcb, const std::string& id) {
  for (const kcore::PcbSegment& s : pcb.segments)
    if (s.uuid == id) return &s;
  return nullptr;
}

// The violations kicad-cli 10 finds on `text` and not on `base` of the
// kinds an edit of copper must not add.
json route_edit_new_copper_errors(const fs::path& board, const std::string& base, const std::string& text) {
  kcore::Result<json> before = kcore::ipc::drc_on_snapshot(trelvo_test::kCli10, board.string(), base);
  kcore::Result<json> after = kcore::ipc::drc_on_snapshot(trelvo_test::kCli10, board.string(), text);
  if (!before || !after) return json("kicad-cli 10 DRC failed");
  kcore::Result<json> added = kcore::ipc::drc_delta(*before, *after);
  if (!added) return json(added.error().message);
  json bad = json::array();
  for (const json& v : *added)
    if (v.is_object() && (v.value("type", "") == "clearance" || v.value("type", "") == "shorting_items" ||
                          v.value("type", "") == "tracks_crossing"))
      bad.push_back(v);
  return bad;
}

TEST_F(RouteEditLive, ModifiedTracksAreOneUndoStepAndKeepTheirIdNetAndLock) {
  kcore::ipc::IpcSession s = session();
  const std::string original = live_text(s);
  // A short GND track in a free spot of the demo, to change.
  json routed = call("kicad_route_net", {{"net", "GND"}, {"width", 0.4}, {"validate", false},
                                         {"points", {{{"x", 124.5}, {"y", 120}, {"layer", "F.Cu"}}, {{"x", 124.5}, {"y", 123}}}}});
  ASSERT_EQ(routed["success"], true) << routed.dump(1);
  const std::string before = live_text(s);
  const std::string id = route_edit_new_track(original, before);
  ASSERT_FALSE(id.empty());

  struct Row {
    const char* name;
    json change;
    std::vector<std::string> changed;
  };
  const Row rows[] = {
      {"width", {{"id", id}, {"width", 0.5}}, {"width"}},
      {"layer", {{"id", id}, {"layer", "B.Cu"}}, {"layer"}},
      {"end point", {{"id", id}, {"end", {124.5, 122.5}}}, {"end"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    json reply = call("kicad_modify_track", {{"changes", {row.change}}, {"save", true}});
    ASSERT_EQ(reply["success"], true) << reply.dump(1);
    EXPECT_EQ(reply["mutated"], true);
    EXPECT_EQ(reply["undoSteps"], 1);
    EXPECT_EQ(reply["verified"], true);
    EXPECT_EQ(reply["saved"], true) << reply.dump(1);
    EXPECT_EQ(reply["changes"][0]["changed"], json(row.changed));
    // The DRC the reply gives is what the edit changed, not the board's own
    // findings (the demo's silkscreen warnings).
    EXPECT_FALSE(reply["drc"].contains("violations")) << reply["drc"].dump().substr(0, 400);
    EXPECT_EQ(reply["drc"]["newErrors"], 0) << reply["drc"].dump().substr(0, 400);
    EXPECT_EQ(reply["drc"]["newWarningCount"], 0);
    const std::string edited = live_text(s);
    EXPECT_EQ(reply["revision"], kcore::sha256_hex(edited));
    kcore::Result<kcore::Pcb> pcb = kcore::parse_board_pcb(edited);
    ASSERT_TRUE(pcb);
    const kcore::PcbSegment* track = route_edit_segment(*pcb, id);
    ASSERT_TRUE(track) << "the track keeps its id";
    EXPECT_EQ(track->net_name, "GND") << "and its net";
    const std::string saved = trelvo_test::read_file(editor_->board_path());
    EXPECT_EQ(route_edit_new_copper_errors(editor_->board_path(), before, saved), json::array());
    EXPECT_EQ(standard(run_and_wait(s, "common.Interactive.undo", edited)), standard(before))
        << "one Undo takes the change back";
  }

  // The routed track copied beside itself on its own net: one Undo step.
  json copied = call("kicad_copy_routing", {{"source", {{"minX", 124}, {"minY", 119.5}, {"maxX", 125}, {"maxY", 123.5}}},
                                            {"offset", {1.5, 0}}});
  ASSERT_EQ(copied["success"], true) << copied.dump(1);
  EXPECT_EQ(copied["undoSteps"], 1);
  EXPECT_EQ(copied["segmentCount"], 1);
  EXPECT_EQ(copied["byNet"][0]["netName"], "GND");
  EXPECT_EQ(copied["itemIds"].size(), 1u);
  const std::string with_copy = live_text(s);
  EXPECT_EQ(standard(run_and_wait(s, "common.Interactive.undo", with_copy)), standard(before));

  // Refusals leave the board and its revision as they were.
  kcore::Result<kcore::Pcb> pcb = kcore::parse_board_pcb(before);
  ASSERT_TRUE(pcb);
  std::string foreign_pad;
  for (const kcore::PlacedPad& p : kcore::collect_board_pads(*pcb))
    if (!p.net_name.empty() && p.net_name != "GND") {
      foreign_pad = p.name;
      break;
    }
  ASSERT_FALSE(foreign_pad.empty());
  struct Refusal {
    const char* name;
    json args;
    const char* code;
  };
  const Refusal refusals[] = {
      {"an end on another net's pad shorts it", {{"changes", {{{"id", id}, {"end", foreign_pad}}}}}, "drc_rejected"},
      {"a stale revision", {{"expectedRevision", std::string(64, '0')}, {"itemIds", {id}}, {"width", 0.6}},
       "stale_board"},
      {"an unchanged track", {{"itemIds", {id}}, {"width", 0.4}}, "no_change"},
      {"1025 ids", {{"itemIds", std::vector<std::string>(1025, id)}, {"width", 0.6}}, "invalid_changes"},
      {"a copy box with nothing in it",
       {{"source", {{"minX", 0}, {"minY", 0}, {"maxX", 1}, {"maxY", 1}}}, {"offset", {1, 0}}}, "nothing_to_copy"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    json reply = call(r.args.contains("source") ? "kicad_copy_routing" : "kicad_modify_track", r.args);
    EXPECT_EQ(reply["success"], false) << reply.dump(1);
    EXPECT_EQ(reply["errorCode"], r.code) << reply.dump(1);
    EXPECT_EQ(reply.value("mutated", false), false);
    EXPECT_EQ(live_text(s), before);
  }

  // The live dry run and the plan against the closed file agree.
  json live_dry = call("kicad_modify_track", {{"itemIds", {id}}, {"width", 0.55}, {"dryRun", true}, {"validate", false}});
  ASSERT_EQ(live_dry["success"], true) << live_dry.dump(1);
  EXPECT_EQ(live_dry["source"], "live-editor");
  trelvo_test::TempDir closed("route-edit-");
  const fs::path copy = closed.path / "board.kicad_pcb";
  trelvo_test::write_file(copy, before);
  const json file_args = {{"filePath", copy.string()}, {"socketPath", "ipc://" + (closed.path / "none.sock").string()},
                          {"itemIds", {id}}, {"width", 0.55}, {"validate", false}};
  json file_dry = file_args;
  file_dry["dryRun"] = true;
  std::optional<json> planned = trelvo::run_row("kicad_modify_track", file_dry);
  ASSERT_TRUE(planned);
  ASSERT_EQ((*planned)["success"], true) << planned->dump(1);
  EXPECT_EQ((*planned)["source"], "file");
  EXPECT_EQ((*planned)["changes"], live_dry["changes"]);
  EXPECT_EQ((*planned)["revision"], kcore::sha256_hex(before));
  EXPECT_EQ((*planned)["drc"], json({{"skipped", true}}));
  EXPECT_TRUE((*planned)["live"]["errorCode"].is_string());
  std::optional<json> live_only = trelvo::run_row("kicad_modify_track", file_args);
  ASSERT_TRUE(live_only);
  EXPECT_EQ((*live_only)["success"], false);
  EXPECT_EQ((*live_only)["mutated"], false);
  EXPECT_NE((*live_only)["_hint"].get<std::string>().find("This edit is live only"), std::string::npos);
  EXPECT_EQ(trelvo_test::read_file(copy), before) << "the closed file is never written";
}

}  // namespace

namespace {

// A library footprint as a board item at (x, y) with its reference and pad nets.
std::string route_edit_library_part(const std::string& ref, double x, double y,
                                    const std::vector<std::pair<std::string, std::string>>& pad_nets) {
  std::string text = trelvo_test::read_file(
      "/usr/share/kicad/footprints/Connector_PinHeader_2.54mm.pretty/PinHeader_1x02_P2.54mm_Vertical.kicad_mod");
  const std::string head = "(footprint \"PinHeader_1x02_P2.54mm_Vertical\"";
  text.replace(text.find(head), head.size(),
               "(footprint \"Connector_PinHeader_2.54mm:PinHeader_1x02_P2.54mm_Vertical\" (at " +
                   kcore::fmt_mm(x) + " " + kcore::fmt_mm(y) + ")");
  const std::string reference = "\"REF**\"";
  text.replace(text.find(reference), reference.size(), "\"" + ref + "\"");
  for (const auto& [pad, net] : pad_nets) {
    const std::string pad_head = "(pad \"" + pad + "\" thru_hole";
    // After the pad's shape, at the end of its first line.
    text.insert(text.find('\n', text.find(pad_head)), net);
  }
  return text;
}

std::string pair_scratch_board() {
  std::string board =
      "(kicad_pcb (version 20241229) (generator \"pcbnew\") (generator_version \"9.0\")\n"
      "  (general (thickness 1.6) (legacy_teardrops no))\n  (paper \"A4\")\n"
      "  (layers (0 \"F.Cu\" signal) (2 \"B.Cu\" signal) (1 \"F.Mask\" user) (3 \"B.Mask\" user)\n"
      "    (5 \"F.SilkS\" user) (7 \"B.SilkS\" user) (25 \"Edge.Cuts\" user) (31 \"F.CrtYd\" user) (29 \"B.CrtYd\" user)\n"
      "    (35 \"F.Fab\" user) (33 \"B.Fab\" user))\n"
      "  (setup (pad_to_mask_clearance 0))\n"
      "  (net 0 \"\")\n  (net 1 \"X_P\")\n  (net 2 \"X_N\")\n";
  board += route_edit_library_part("J1", 100, 100, {{"1", " (net 1 \"X_P\")"}, {"2", " (net 2 \"X_N\")"}}) + "\n";
  board += route_edit_library_part("J2", 130, 100, {{"1", " (net 1 \"X_P\")"}, {"2", " (net 2 \"X_N\")"}}) + "\n";
  board += "  (gr_rect (start 90 90) (end 140 112) (stroke (width 0.05) (type default)) (fill no) (layer \"Edge.Cuts\") "
           "(uuid \"90000000-0000-4000-8000-000000000001\"))\n)\n";
  return board;
}

constexpr const char* kPairScratchProject = R"({
  "board": {"design_settings": {"rules": {"min_clearance": 0.15}}},
  "net_settings": {
    "classes": [
      {"name": "Default", "clearance": 0.2, "track_width": 0.25, "via_diameter": 0.6, "via_drill": 0.3,
       "diff_pair_width": 0.2, "diff_pair_gap": 0.25, "diff_pair_via_gap": 0.25, "priority": 2147483647},
      {"name": "DIFF", "clearance": 0.15, "track_width": 0.2, "via_diameter": 0.6, "via_drill": 0.3,
       "diff_pair_width": 0.22, "diff_pair_gap": 0.18, "diff_pair_via_gap": 0.3, "priority": 0}
    ],
    "meta": {"version": 4},
    "netclass_patterns": [{"netclass": "DIFF", "pattern": "X_*"}]
  },
  "meta": {"filename": "ecc83-pp.kicad_pro", "version": 3}
})";

class RouteEditPairLive : public trelvo_test::LiveEditorSuite<RouteEditPairLive> {
 public:
  static trelvo_test::LiveEditorOptions editor_options() {
    trelvo_test::LiveEditorOptions o;
    o.board_text = pair_scratch_board();
    o.project_text = kPairScratchProject;
    return o;
  }
};

TEST_F(RouteEditPairLive, APairFromOneCenterlineIsOneUndoStepWithItsSkew) {
  kcore::ipc::IpcSession s = session();
  const std::string before = live_text(s);
  const json pair = {{"pair", "X"},
                     {"centerline", {{104, 101.27}, {112, 101.27}, {114, 103.27}, {126, 103.27}}},
                     {"pStart", "J1.1"}, {"nStart", "J1.2"}, {"pEnd", "J2.1"}, {"nEnd", "J2.2"}};
  json dry = pair;
  dry["dryRun"] = true;
  json planned = call("kicad_route_diff_pair", dry);
  ASSERT_EQ(planned["success"], true) << planned.dump(1);
  EXPECT_EQ(planned["sizesFrom"], "netclass");
  EXPECT_EQ(planned["width"], 0.22);
  EXPECT_EQ(planned["gap"], 0.18);
  EXPECT_FALSE(planned.contains("itemIds"));
  EXPECT_EQ(live_text(s), before);

  json saved = pair;
  saved["save"] = true;
  json reply = call("kicad_route_diff_pair", saved);
  ASSERT_EQ(reply["success"], true) << reply.dump(1);
  EXPECT_EQ(reply["undoSteps"], 1);
  EXPECT_EQ(reply["saved"], true) << reply.dump(1);
  EXPECT_EQ(reply["netP"], "X_P");
  EXPECT_EQ(reply["netN"], "X_N");
  const std::string edited = live_text(s);
  EXPECT_EQ(reply["revision"], kcore::sha256_hex(edited));
  const std::string on_disk = trelvo_test::read_file(editor_->board_path());
  EXPECT_EQ(route_edit_new_copper_errors(editor_->board_path(), before, on_disk), json::array());

  // KiCad's own lengths of the saved halves give the reported skew.
  const trelvo_test::ArgvResult run = trelvo_test::run_pcbnew_script(
      trelvo_test::KicadPeer::Kicad10, trelvo_test::source_dir() / "tests/support/net_length_pcbnew.py",
      {editor_->board_path().string(), "X_P", "X_N"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const json lengths = json::parse(run.out);
  EXPECT_NEAR(std::fabs(lengths["X_P"].get<double>() - lengths["X_N"].get<double>()), reply["skewMm"].get<double>(),
              0.0002);
  EXPECT_NEAR(lengths["X_P"].get<double>(), reply["lengthP"].get<double>(), 0.0002);
  EXPECT_EQ(standard(run_and_wait(s, "common.Interactive.undo", edited)), standard(before));

  // An unknown pair, and a pair run across both of J1's pads, are refused.
  json unknown = pair;
  unknown["pair"] = "Y";
  EXPECT_EQ(call("kicad_route_diff_pair", unknown)["errorCode"], "pair_not_found");
  json crossing = pair;
  crossing["centerline"] = {{100, 96}, {100, 106}};
  for (const char* end : {"pStart", "nStart", "pEnd", "nEnd"}) crossing.erase(end);
  json refused = call("kicad_route_diff_pair", crossing);
  EXPECT_EQ(refused["errorCode"], "drc_rejected") << refused.dump(1);
  EXPECT_EQ(refused["mutated"], false);
  EXPECT_EQ(live_text(s), before);
}

// Each half of a pair takes the pair's via sizes through the net planner's own
// check: a hole as wide as its pad, or wider, is refused before anything is
// committed, also with DRC off; sound vias land, and kicad-cli 10's DRC of the
// saved board finds them a ring.
TEST_F(RouteEditPairLive, APairsViasKeepACopperRingAroundTheirHole) {
  kcore::ipc::IpcSession s = session();
  const std::string before = live_text(s);
  const json centerline = {{104, 107}, {112, 107}, {{"x", 116}, {"y", 107}, {"layer", "B.Cu"}}, {124, 107}};
  struct Case {
    const char* name;
    double via, drill;
    const char* error;  // empty: committed
  };
  const Case cases[] = {
      {"a hole wider than its pad", 0.4, 0.6, "X_P: viaDrill must be smaller than viaSize"},
      {"a hole as wide as its pad", 0.6, 0.6, "X_P: viaDrill must be smaller than viaSize"},
      {"a ring of 0.15 mm", 0.6, 0.3, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json reply = call("kicad_route_diff_pair", {{"pair", "X"}, {"centerline", centerline}, {"viaSize", c.via},
                                                      {"viaDrill", c.drill}, {"validate", false}, {"save", true}});
    if (*c.error) {
      EXPECT_EQ(reply["errorCode"], "invalid_geometry") << reply.dump(1);
      EXPECT_EQ(reply["error"], c.error);
      EXPECT_EQ(reply["mutated"], false);
      EXPECT_EQ(live_text(s), before) << "nothing was committed";
      continue;
    }
    ASSERT_EQ(reply["success"], true) << reply.dump(1);
    EXPECT_EQ(reply["viaPairs"], 1);
    const std::string edited = live_text(s);
    const std::string on_disk = trelvo_test::read_file(editor_->board_path());
    kcore::Result<json> base = kcore::ipc::drc_on_snapshot(trelvo_test::kCli10, editor_->board_path().string(), before);
    kcore::Result<json> after = kcore::ipc::drc_on_snapshot(trelvo_test::kCli10, editor_->board_path().string(), on_disk);
    ASSERT_TRUE(base && after) << "kicad-cli 10 DRC failed";
    kcore::Result<json> added = kcore::ipc::drc_delta(*base, *after);
    ASSERT_TRUE(added) << added.error().message;
    for (const json& v : *added) EXPECT_NE(v.value("type", ""), "annular_width") << v.dump();
    EXPECT_EQ(standard(run_and_wait(s, "common.Interactive.undo", edited)), standard(before));
  }
}

}  // namespace

namespace {

// The multichannel demo with its second channel's copper taken away (every
// track and via inside x 110..132), and a locked track and an arc of our own
// in a free strip above the channels.
constexpr double kChannelTwoMinX = 110, kChannelTwoMaxX = 132;
constexpr const char* kChannelLockedId = "7a000000-0000-4000-8000-000000000001";
constexpr const char* kChannelArcId = "7a000000-0000-4000-8000-000000000002";

const std::string& channel_demo_text() {
  static const std::string text =
      trelvo_test::read_file(trelvo_test::kDemos10 / "multichannel" / "multichannel_mixer.kicad_pcb");
  return text;
}

bool channel_two_holds(const std::optional<kcore::PcbPoint>& a, const std::optional<kcore::PcbPoint>& b) {
  auto in = [](const std::optional<kcore::PcbPoint>& p) {
    return p && p->x >= kChannelTwoMinX && p->x <= kChannelTwoMaxX;
  };
  return in(a) && in(b);
}

std::string channel_own_items();

std::string channel_scratch_board() {
  std::string text = channel_demo_text();
  kcore::Result<kcore::Pcb> pcb = kcore::parse_board_pcb(text);
  if (!pcb) throw std::runtime_error(pcb.error().message);
  std::vector<std::string> ids;
  for (const kcore::PcbSegment& s : pcb->segments)
    if (s.uuid && channel_two_holds(s.start, s.end)) ids.push_back(*s.uuid);
  for (const kcore::PcbVia& v : pcb->vias)
    if (v.uuid && channel_two_holds(v.at, v.at)) ids.push_back(*v.uuid);
  for (const std::string& id : ids) {
    // KiCad writes each board item from "\n\t(" to "\n\t)".
    const std::size_t at = text.find("(uuid \"" + id + "\")");
    const std::size_t from = text.rfind("\n\t(", at), to = text.find("\n\t)", at) + 3;
    text.erase(from, to - from);
  }
  return kcore::append_board_items(text, {channel_own_items()});
}

std::string channel_own_items() {
  return std::string("\t(segment (start 133 48) (end 135 48) (width 0.25) (locked yes) (layer \"F.Cu\") (net 0) ") +
         "(uuid \"" + kChannelLockedId + "\"))\n" +
         "\t(arc (start 133 50) (mid 134 50.5) (end 135 50) (width 0.25) (layer \"F.Cu\") (net 0) (uuid \"" +
         kChannelArcId + "\"))\n";
}

class RouteEditChannelLive : public trelvo_test::LiveEditorSuite<RouteEditChannelLive> {
 public:
  static trelvo_test::LiveEditorOptions editor_options() {
    trelvo_test::LiveEditorOptions o;
    o.demo_folder = "multichannel";
    o.board_file = "multichannel_mixer.kicad_pcb";
    o.board_text = channel_scratch_board();
    return o;
  }
};

// Tracks and vias inside channel two as {layer, rounded ends, width, net}.
std::multiset<std::string> channel_two_copper(const std::string& text) {
  std::multiset<std::string> out;
  kcore::Result<kcore::Pcb> pcb = kcore::parse_board_pcb(text);
  if (!pcb) return out;
  auto mm = [](double v) { return kcore::fmt_mm(std::round(v * 1e4) / 1e4); };
  for (const kcore::PcbSegment& s : pcb->segments) {
    if (!channel_two_holds(s.start, s.end)) continue;
    std::string a = mm(s.start->x) + "," + mm(s.start->y), b = mm(s.end->x) + "," + mm(s.end->y);
    if (b < a) std::swap(a, b);
    out.insert("track " + s.layer.value_or("") + " " + a + " " + b + " " + mm(s.width.value_or(0)) + " " +
               kcore::make_net_ref(*pcb, s.net.code, s.net.name).name);
  }
  for (const kcore::PcbVia& v : pcb->vias)
    if (channel_two_holds(v.at, v.at))
      out.insert("via " + mm(v.at->x) + "," + mm(v.at->y) + " " + mm(v.size.value_or(0)) + " " +
                 kcore::make_net_ref(*pcb, v.net.code, v.net.name).name);
  return out;
}

TEST_F(RouteEditChannelLive, ChannelOneRoutingCopiedToChannelTwoBySheetIsTheDemosOwnAndOneUndoStep) {
  kcore::ipc::IpcSession s = session();
  const std::string before = live_text(s);
  ASSERT_TRUE(channel_two_copper(before).empty());
  const json copy = {{"source", {{"minX", 132}, {"minY", 55}, {"maxX", 154}, {"maxY", 160}}},
                     {"offset", {-22, 0}},
                     {"refPattern", {{"from", "/CH1/"}, {"to", "/CH2/"}}},
                     {"validate", false}};
  json dry = copy;
  dry["dryRun"] = true;
  const json planned = call("kicad_copy_routing", dry);
  ASSERT_EQ(planned["success"], true) << planned.dump(1).substr(0, 2000);
  EXPECT_EQ(planned["refMap"].size(), 26u) << "every part of the channel finds its twin";
  EXPECT_EQ(planned["refMap"]["C5"], "C14");
  EXPECT_EQ(planned["refMap"]["J1"], "J7");
  EXPECT_EQ(planned["segmentCount"], 132);
  EXPECT_EQ(planned["viaCount"], 6);
  EXPECT_EQ(planned["skipped"], json::array());
  EXPECT_EQ(live_text(s), before);

  json real = copy;
  real["save"] = true;
  const json reply = call("kicad_copy_routing", real);
  ASSERT_EQ(reply["success"], true) << reply.dump(1).substr(0, 2000);
  EXPECT_EQ(reply["undoSteps"], 1);
  EXPECT_EQ(reply["saved"], true) << reply.dump(1).substr(0, 2000);
  EXPECT_EQ(reply["itemIds"].size(), 138u);
  const std::string edited = live_text(s);
  EXPECT_EQ(reply["revision"], kcore::sha256_hex(edited));
  // Channel two now carries the demo's own routing of it, net for net.
  EXPECT_EQ(channel_two_copper(edited), channel_two_copper(channel_demo_text()));
  // The demo's own channel two breaks the board's 0.3 mm clearance in six
  // places; the copy may bring those back and nothing else.
  const std::string saved = trelvo_test::read_file(editor_->board_path());
  const std::string demo = kcore::append_board_items(channel_demo_text(), {channel_own_items()});
  EXPECT_EQ(route_edit_new_copper_errors(editor_->board_path(), demo, saved), json::array());
  EXPECT_EQ(standard(run_and_wait(s, "common.Interactive.undo", edited)), standard(before))
      << "one Undo takes the whole copy back";
}

TEST_F(RouteEditChannelLive, AnArcAViaAndALockedTrackAreRefusedAndTheBoardStays) {
  kcore::ipc::IpcSession s = session();
  const std::string before = live_text(s);
  kcore::Result<kcore::Pcb> pcb = kcore::parse_board_pcb(before);
  ASSERT_TRUE(pcb);
  ASSERT_FALSE(pcb->vias.empty());
  const std::string via = pcb->vias.front().uuid.value_or("");
  const struct {
    const char* name;
    json args;
    const char* code;
    const char* error_has;
  } refusals[] = {
      {"an arc", {{"itemIds", {kChannelArcId}}, {"width", 0.4}}, "unknown_track", "is an arc"},
      {"a via", {{"itemIds", {via}}, {"width", 0.4}}, "unknown_track", "is a via, not a track"},
      {"a locked track", {{"itemIds", {kChannelLockedId}}, {"width", 0.4}}, "track_locked", "allowLocked:true"},
  };
  const std::string revision = kcore::sha256_hex(before);
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    const json reply = call("kicad_modify_track", r.args);
    EXPECT_EQ(reply["success"], false) << reply.dump(1);
    EXPECT_EQ(reply["errorCode"], r.code) << reply.dump(1);
    EXPECT_NE(reply.value("error", std::string()).find(r.error_has), std::string::npos) << reply["error"];
    EXPECT_EQ(reply.value("mutated", false), false);
    EXPECT_EQ(kcore::sha256_hex(live_text(s)), revision);
  }
}

}  // namespace
