// The routing family on a board open in the real PCB editor (KiCad 10 under
// Xvfb): the standard snapshot, KiCad's DRC, the zone fills and the pads
// agree with what KiCad itself reads of the editor-saved board; file writes
// are refused while the editor holds the board; and a route laid live is the
// route the file road writes.
#include <filesystem>
#include <map>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/board_edit/primitives.h"
#include "kicad-core/board_model/pcb.h"
#include "tests/support/files.h"
#include "tests/support/live_editor_suite.h"
#include "tests/support/pcbnew_python.h"
#include "tests/support/route_demo.h"
#include "tests/support/run_argv.h"
#include "tests/support/test_paths.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class LiveRouting : public trelvo_test::LiveEditorSuite<LiveRouting> {
 public:
  static trelvo_test::LiveEditorOptions editor_options() {
    trelvo_test::LiveEditorOptions o;
    o.demo_folder = "pic_programmer";
    o.board_file = "pic_programmer.kicad_pcb";
    return o;
  }

 protected:
  // A verb with the suite's board and no revision.
  static json plain(const std::string& verb, json extra) {
    json args = base_args();
    for (auto& [k, v] : extra.items()) args[k] = v;
    std::optional<json> reply = trelvo::run_row(verb, args);
    return reply ? *reply : json{{"success", false}, {"error", "no family serves " + verb}};
  }
  static void save() {
    const json saved = plain("kicad_save_board", json::object());
    ASSERT_EQ(saved.value("success", false), true) << saved.dump(1);
  }
};

// Tracks and vias of a board text, leaving UUIDs aside: nm positions,
// layers, widths, nets.
std::multiset<std::string> live_routing_copper(const std::string& text) {
  kcore::Result<kcore::Pcb> pcb = kcore::parse_board_pcb(text);
  std::multiset<std::string> out;
  if (!pcb) return {pcb.error().message};
  auto nm = [](double v) { return std::to_string(std::llround(v * 1e6)); };
  for (const kcore::PcbSegment& sg : pcb->segments)
    out.insert("segment " + nm(sg.start->x) + " " + nm(sg.start->y) + " " + nm(sg.end->x) + " " + nm(sg.end->y) +
               " " + nm(*sg.width) + " " + sg.layer.value_or("") + " " + sg.net.name.value_or("?"));
  for (const kcore::PcbVia& v : pcb->vias)
    out.insert("via " + nm(v.at->x) + " " + nm(v.at->y) + " " + nm(*v.size) + " " + nm(*v.drill) + " " +
               (v.layers.empty() ? "" : v.layers.front() + "-" + v.layers.back()) + " " + v.net.name.value_or("?"));
  return out;
}

// kicad-cli 10's DRC of a board, as the live check runs it (zones refilled).
json live_routing_cli_drc(const fs::path& board) {
  const fs::path report = board.parent_path() / "cli-drc.json";
  const trelvo_test::ArgvResult r =
      trelvo_test::run_argv({trelvo_test::kKicad10, "pcb", "drc", "--format", "json", "--severity-all",
                             "--all-track-errors", "--refill-zones", "-o", report.string(), board.string()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  return json::parse(trelvo_test::read_file(report), nullptr, false);
}

TEST_F(LiveRouting, ReadsAgreeWithKicadOnTheEditorSavedBoard) {
  save();
  trelvo_test::TempDir tmp("zelk-live-routing-");
  const fs::path saved = tmp.path / "pic_programmer.kicad_pcb";
  fs::copy_file(editor_->board_path(), saved);
  for (const char* f : {"pic_programmer.kicad_pro"})
    if (fs::exists(editor_->project_dir() / f)) fs::copy_file(editor_->project_dir() / f, tmp.path / f);

  // The standard snapshot live and from the saved file: the same board.
  json live = plain("kicad_routing_state", {{"model", "standard"}, {"source", "live"}});
  json file = plain("kicad_routing_state", {{"model", "standard"}, {"source", "file"}});
  ASSERT_EQ(live.value("success", false), true) << live.dump().substr(0, 500);
  ASSERT_EQ(file.value("success", false), true) << file.dump().substr(0, 500);
  EXPECT_EQ(live["source"], "live-editor");
  EXPECT_EQ(file["source"], "file");
  EXPECT_EQ(live["kicadRevision"].get<std::string>().size(), 64u);
  EXPECT_FALSE(file.contains("kicadRevision"));
  EXPECT_TRUE(file["_hint"].get<std::string>().starts_with("Read from the file: unsaved edits"));
  EXPECT_TRUE(live["_hint"].get<std::string>().starts_with("The Morvane Standard board model"));
  for (const char* k : {"source", "file", "kicadVersion", "kicadRevision", "live", "_hint"}) live.erase(k), file.erase(k);
  EXPECT_EQ(live, file);

  // Text bounds take the standard's 16-digit revision as the write verbs do.
  const json texts = {{{"id", "t"}, {"text", "R12"}, {"x", 120}, {"y", 88}, {"height", 1}, {"stroke", 0.15}}};
  const json measured = plain("kicad_text_bounds", {{"expectedRevision", live["revision"]}, {"texts", texts}});
  EXPECT_EQ(measured.value("success", false), true) << measured.dump().substr(0, 400);
  EXPECT_EQ(measured["texts"][0]["id"], "t");
  const json stale = plain("kicad_text_bounds", {{"expectedRevision", std::string(16, '0')}, {"texts", texts}});
  EXPECT_EQ(stale["errorCode"], "stale_board") << stale.dump().substr(0, 400);

  // KiCad's DRC on the live board counts what kicad-cli 10 finds in the saved one.
  const json checked = plain("kicad_routing_validate", json::object());
  ASSERT_EQ(checked.value("success", false), true) << checked.dump().substr(0, 500);
  EXPECT_EQ(checked["stale"], false);
  EXPECT_EQ(checked["revision"].get<std::string>().size(), 16u);
  EXPECT_EQ(checked["kicadRevision"].get<std::string>().size(), 64u);
  const json cli = live_routing_cli_drc(editor_->board_path());
  ASSERT_TRUE(cli.is_object());
  std::size_t errors = 0, warnings = 0;
  for (const json& v : cli["violations"]) {
    errors += v["severity"] == "error";
    warnings += v["severity"] == "warning";
  }
  EXPECT_EQ(checked["errors"], errors);
  EXPECT_EQ(checked["warnings"], warnings);
  EXPECT_EQ(checked["unconnected"], cli["unconnected_items"].size());

  // The zones' fills as KiCad 10's pcbnew reads them from the saved board.
  const json zones = plain("kicad_zone_state", json::object());
  ASSERT_EQ(zones.value("success", false), true) << zones.dump().substr(0, 500);
  EXPECT_EQ(zones["revision"].get<std::string>().size(), 16u);
  EXPECT_GE(zones["zoneCount"].get<int>(), 1);
  EXPECT_EQ(zones["definitions"].size(), zones["zones"].size());
  const trelvo_test::ArgvResult oracle =
      trelvo_test::run_pcbnew_script(trelvo_test::KicadPeer::Kicad10,
                                     trelvo_test::source_dir() / "tests/support/routing_pcbnew.py",
                                     {"--zones", saved.string()});
  ASSERT_EQ(oracle.exit_code, 0) << oracle.err;
  std::map<std::string, double> want;
  const json facts = json::parse(oracle.out);
  for (const json& z : facts[saved.string()]["zones"])
    for (auto& [layer, area] : z["filled"].items()) want[layer] += area.get<double>();
  ASSERT_FALSE(want.empty()) << oracle.out.substr(0, 300);
  for (const auto& [layer, area] : want) {
    SCOPED_TRACE(layer);
    ASSERT_TRUE(zones["filledAreaByLayerMm2"].contains(layer)) << zones["filledAreaByLayerMm2"].dump();
    EXPECT_NEAR(zones["filledAreaByLayerMm2"][layer].get<double>(), area, area * 0.005);
  }
  // Only the JSON value true asks KiCad to refill.
  const json not_refill = plain("kicad_zone_state", {{"refill", "true"}});
  EXPECT_TRUE(not_refill.contains("zones"));

  // While the editor holds the board, the file writes are refused and the
  // pad listing still reads it.
  const std::string before = trelvo_test::read_file(editor_->board_path());
  for (const auto& [verb, args] : {std::pair<std::string, json>{"kicad_add_track", {{"start", "U1.1"}, {"end", json{10, 10}}}},
                                   {"kicad_add_via", {{"at", json{10, 10}}, {"net", "GND"}}},
                                   {"kicad_route", {{"points", {"U1.1", json{10, 10}}}}}}) {
    const json refused = plain(verb, args);
    EXPECT_EQ(refused["errorCode"], "board_open") << verb << refused.dump();
  }
  EXPECT_EQ(trelvo_test::read_file(editor_->board_path()), before);
  const json pads = plain("kicad_board_pads", json::object());
  EXPECT_EQ(pads.value("success", false), true) << pads.dump().substr(0, 300);
  EXPECT_GT(pads["padCount"].get<int>(), 100);

  const json cleared = plain("kicad_select_clear", json::object());
  EXPECT_EQ(cleared, json({{"success", true}, {"mutated", false}, {"source", "live-editor"}, {"_hint", "Selection cleared."}}));
}

// A net's copper ripped up live is laid again by kicad_route_net and, with
// the same arguments, by kicad_route into a closed copy: the same items.
TEST_F(LiveRouting, RouteNetLaysWhatTheFileRouteWrites) {
  kcore::ipc::IpcSession s = session();
  const std::string original = live_text(s);
  const std::string net = "/DATA-RB7";
  json route = trelvo_test::demo_net_route(original, net);
  ASSERT_TRUE(route.contains("paths"));

  const json ripped = call("kicad_ripup_nets", {{"nets", {net}}});
  ASSERT_EQ(ripped.value("success", false), true) << ripped.dump(1).substr(0, 1000);
  save();
  trelvo_test::TempDir tmp("zelk-live-route-");
  const fs::path twin = tmp.path / "pic_programmer.kicad_pcb";
  fs::copy_file(editor_->board_path(), twin);
  ASSERT_EQ(live_routing_copper(trelvo_test::read_file(twin)),
            live_routing_copper(trelvo_test::without_net_copper(original, net)));

  json file_args = route;
  file_args["filePath"] = twin.string();
  const std::optional<json> written = trelvo::run_row("kicad_route", file_args);
  ASSERT_TRUE(written && (*written)["success"] == true) << (written ? written->dump(1).substr(0, 1000) : "");
  const json laid = call("kicad_route_net", route);
  ASSERT_EQ(laid.value("success", false), true) << laid.dump(1).substr(0, 2000);
  EXPECT_EQ(laid["undoSteps"], 1);
  save();
  EXPECT_EQ(live_routing_copper(trelvo_test::read_file(editor_->board_path())),
            live_routing_copper(trelvo_test::read_file(twin)));

  run_and_wait(s, "common.Interactive.undo", live_text(s));
  run_and_wait(s, "common.Interactive.undo", live_text(s));
  EXPECT_EQ(standard(live_text(s)), standard(original));
}

}  // namespace
