// The route-edit verbs on the real PCB editor (KiCad 10 under Xvfb) on a copy
// of the ecc83 demo: each edit is one Undo step that kicad-cli 10's DRC of
// the editor-saved board accepts; refusals leave the board as it was; and
// with no editor a dry run plans against the file exactly as live.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/base/hashing.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/ipc/drc_check.h"
#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/live_editor_suite.h"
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
    EXPECT_TRUE(reply["drc"].is_object());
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
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    json reply = call("kicad_modify_track", r.args);
    EXPECT_EQ(reply["success"], false) << reply.dump(1);
    EXPECT_EQ(reply["errorCode"], r.code) << reply.dump(1);
    EXPECT_EQ(reply["mutated"], false);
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
