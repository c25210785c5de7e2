// Board edits on a board open in the real PCB editor (KiCad 10 under Xvfb):
// each verb commits one native Undo step that KiCad can undo and redo, a dry
// run changes nothing, and a candidate that adds DRC errors is refused.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <filesystem>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/base/hashing.h"
#include "kicad-core/board_model/revision.h"
#include "kicad-core/ipc/connection.h"
#include "kicad-core/ipc/failures.h"
#include "kicad-core/ipc/kiapi.h"
#include "kicad-core/ipc/live_service.h"
#include "kicad-core/ipc/native_items.h"
#include "kicad-core/ipc/pb.h"
#include "kicad-core/sexpr/lossless_tree.h"
#include "kicad-core/ipc/revision_gate.h"
#include "kicad-trelvo/shared/board/board_edit_args.h"
#include "kicad-trelvo/families/routing/zone_args.h"
#include "kicad-core/board_edit/new_items.h"
#include "kicad-core/board_model/pours.h"
#include "kicad-trelvo/road/families.h"
#include "kicad-core/board_edit/primitives.h"
#include "kicad-core/board_edit/routines.h"
#include "kicad-core/board_model/pcb.h"
#include "tests/support/files.h"
#include "tests/support/live_editor.h"
#include "tests/support/live_editor_suite.h"
#include "tests/support/run_argv.h"
#include "tests/support/test_paths.h"

namespace {

using nlohmann::json;
namespace ipc = kcore::ipc;
namespace fs = std::filesystem;
using trelvo_test::LiveEditor;

class LiveBoardEdit : public trelvo_test::LiveEditorSuite<LiveBoardEdit> {
 public:
  // The editor's board, and the live road asked for by name.
  static json base_args() {
    json args = LiveEditorSuite::base_args();
    args["source"] = "live";
    return args;
  }

 protected:
  // A closed copy of the editor's project holding `text`: the file road's twin
  // (the copy leaves the editor's lock behind).
  static fs::path closed_twin(const trelvo_test::TempDir& tmp, const std::string& text) {
    trelvo_test::copy_project(editor_->project_dir(), tmp.path / "project");
    const fs::path twin = tmp.path / "project" / editor_->board_path().filename();
    trelvo_test::write_file(twin, text);
    return twin;
  }
};

std::string first_uuid_after(const std::string& text, const std::string& head) {
  const std::size_t at = text.find(head);
  const std::size_t u = text.find("(uuid \"", at) + 7;
  return text.substr(u, text.find('"', u) - u);
}

// What the typed reader sees of a board, leaving aside UUIDs and fills:
// footprints, pads on the board (1 nm) with their nets, and graphics.
json board_digest(const std::string& text) {
  kcore::Result<kcore::Pcb> pcb = kcore::parse_board_pcb(text);
  if (!pcb) return pcb.error().message;
  json fps = json::array();
  for (const kcore::PcbFootprint& f : pcb->footprints)
    fps.push_back({f.reference, f.lib_id, f.value, f.layer.value_or(""), f.at ? std::llround(f.at->x * 1e6) : 0,
                   f.at ? std::llround(f.at->y * 1e6) : 0,
                   f.at ? std::llround(kcore::normalize_angle_deg(f.at->rotation.value_or(0)) * 1000) : 0, f.locked});
  json pads = json::array();
  for (const kcore::PlacedPad& p : kcore::collect_board_pads(*pcb))
    pads.push_back({p.name, std::llround(p.x * 1e6), std::llround(p.y * 1e6), p.layers, p.net_name});
  json graphics = json::array();
  kcore::Result<kcore::SpanDoc> doc = kcore::parse_board_spans(text);
  for (json g : kcore::board_graphics_json(doc->children())) {
    g.erase("uuid");
    graphics.push_back(g);
  }
  std::sort(fps.begin(), fps.end());
  std::sort(pads.begin(), pads.end());
  std::sort(graphics.begin(), graphics.end());
  return {{"footprints", fps}, {"pads", pads}, {"graphics", graphics}};
}

// Error violations of kicad-cli 10's DRC by type.
std::map<std::string, int> drc_types(const fs::path& board) {
  const fs::path report = board.parent_path() / (board.stem().string() + "-drc.json");
  trelvo_test::ArgvResult r = trelvo_test::run_argv(
      {trelvo_test::kKicad10, "pcb", "drc", "--format", "json", "-o", report.string(), board.string()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  std::map<std::string, int> out;
  const json parsed = json::parse(trelvo_test::read_file(report), nullptr, false);
  if (parsed.is_object())
    for (const char* list : {"violations", "unconnected_items"})
      for (const json& v : parsed.value(list, json::array())) ++out[v.value("type", std::string("?"))];
  return out;
}

TEST_F(LiveBoardEdit, EveryVerbIsOneUndoStepThatUndoesAndRedoesAndMatchesTheFileRoad) {
  ipc::IpcSession s = session();
  const std::string original = live_text(s);
  // A closed copy of the same project takes the same edits on the file road.
  trelvo_test::TempDir tmp("live-twin-");
  const fs::path twin = closed_twin(tmp, original);
  struct Row {
    const char* verb;
    json args;
    const char* strategy;
  };
  const Row rows[] = {
      {"kicad_edit_footprint", {{"ref", "R1"}, {"value", "4k7"}, {"fields", {{"LCSC", "C25804"}}}}, "create-items"},
      {"kicad_edit_footprint", {{"ref", "R3"}, {"value", "10k"}, {"locked", true}}, "update-items"},
      {"kicad_flip_footprint", {{"ref", "R2"}}, "native"},
      {"kicad_delete_footprint", {{"ref", "R4"}}, "delete-and-create"},
      {"kicad_add_footprint",
       {{"libraryId", "Footprints:R_Axial_DIN0207_L6.3mm_D2.5mm_P7.62mm_Horizontal"},
        {"x", 120}, {"y", 60}, {"rotation", 90}, {"reference", "R"}},
       "create-items"},
      {"kicad_add_footprint",
       {{"footprintPath", "/usr/share/kicad/footprints/Resistor_SMD.pretty/R_0603_1608Metric.kicad_mod"},
        {"x", 120}, {"y", 90}, {"rotation", 45}, {"reference", "R"}},
       "create-items"},
      {"kicad_add_mounting_hole", {{"x", 105}, {"y", 85}, {"drill", 3.0}}, "create-items"},
      {"kicad_swap_footprint",
       {{"ref", "R1"},
        {"libraryPath", "/usr/share/kicad/footprints/Resistor_THT.pretty"},
        {"footprintName", "R_Axial_DIN0207_L6.3mm_D2.5mm_P10.16mm_Horizontal"}},
       "create-items"},
      {"kicad_remove_items",
       {{"frame", "kicad"}, {"tracks", {{{"start", {139.573, 99.695}}, {"end", {141.605, 99.695}}}}}},
       "delete-and-create"},
      {"kicad_delete_graphics", {{"uuids", {first_uuid_after(original, "(gr_line")}}}, "delete-and-create"},
      {"kicad_board_outline", {{"width", 100}, {"height", 80}, {"replace", true}, {"radius", 3}}, "create-items"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.verb);
    const std::string before = live_text(s);
    json args = row.args;
    args["validate"] = false;
    const json reply = call(row.verb, args);
    ASSERT_EQ(reply["success"], true) << reply.dump(1);
    EXPECT_EQ(reply["source"], "live-editor");
    EXPECT_EQ(reply["mutated"], true);
    EXPECT_EQ(reply["undoSteps"], 1);
    EXPECT_EQ(reply["verified"], true) << reply.dump(1);
    EXPECT_EQ(reply["commit"], row.strategy) << reply.dump(1);
    const std::string edited = live_text(s);
    EXPECT_EQ(reply["revision"], kcore::sha256_hex(edited));
    ASSERT_NE(edited, before);

    const std::string undone = run_and_wait(s, "common.Interactive.undo", edited);
    EXPECT_EQ(standard(undone), standard(before)) << "one undo restores the board";
    const std::string redone = run_and_wait(s, "common.Interactive.redo", undone);
    EXPECT_EQ(standard(redone), standard(edited)) << "one redo brings the edit back";
    if (std::string(row.strategy) == "update-items") {
      EXPECT_EQ(reply["edited"][0]["after"]["uuid"], reply["edited"][0]["before"]["uuid"]);
    }

    json file_args = row.args;
    file_args["filePath"] = twin.string();
    file_args["source"] = "file";
    const std::optional<json> on_file = trelvo::run_row(row.verb, file_args);
    ASSERT_TRUE(on_file && (*on_file)["success"] == true) << (on_file ? on_file->dump(1) : "");
  }

  // The editor saves its board; both files read alike and KiCad's DRC agrees.
  const std::optional<json> saved = trelvo::run_row("kicad_save_board", base_args());
  ASSERT_TRUE(saved && (*saved)["success"] == true) << (saved ? saved->dump(1) : "");
  EXPECT_EQ((*saved)["fileWritten"], true);
  EXPECT_EQ((*saved)["fileMatchesEditor"], true);
  const std::string live_file = trelvo_test::read_file(editor_->board_path());
  EXPECT_EQ(board_digest(live_file), board_digest(trelvo_test::read_file(twin)));
  EXPECT_EQ(drc_types(editor_->board_path()), drc_types(twin));
  // Saving again with nothing new to write is not claimed as a write.
  const std::optional<json> again = trelvo::run_row("kicad_save_board", base_args());
  ASSERT_TRUE(again && (*again)["success"] == true);
  if ((*again)["fileWritten"].is_null()) {
    EXPECT_TRUE((*again).contains("fileWrittenWhy"));
  }
}

TEST_F(LiveBoardEdit, DryRunsDrcRefusalsAndBadInputChangeNothing) {
  ipc::IpcSession s = session();
  const std::string before = live_text(s);
  // A footprint dropped onto R1 shorts its pads: KiCad's DRC on the snapshot refuses it.
  kcore::Result<kcore::Pcb> pcb = kcore::parse_board_pcb(before);
  ASSERT_TRUE(pcb);
  const kcore::PcbFootprint* r1 = nullptr;
  for (const kcore::PcbFootprint& f : pcb->footprints)
    if (f.reference == "R1") r1 = &f;
  ASSERT_TRUE(r1 && r1->at);
  const json onto_r1 = {{"libraryId", "Footprints:R_Axial_DIN0207_L6.3mm_D2.5mm_P7.62mm_Horizontal"},
                        {"x", r1->at->x}, {"y", r1->at->y}, {"rotation", r1->at->rotation.value_or(0)},
                        {"reference", "R"}};
  const json refused = call("kicad_add_footprint", onto_r1);
  EXPECT_EQ(refused["errorCode"], "drc_rejected") << refused.dump(1);
  EXPECT_EQ(refused["mutated"], false);
  EXPECT_FALSE(refused["violations"].empty());
  EXPECT_EQ(live_text(s), before);

  struct Bad {
    const char* verb;
    json args;
    const char* code;
  };
  const Bad bad[] = {
      {"kicad_delete_footprint", {{"ref", "R99"}}, "unknown_footprint"},
      {"kicad_flip_footprint", {{"ref", "Q7"}}, "unknown_footprint"},
      {"kicad_edit_footprint", {{"ref", "R1"}, {"value", 5}}, "invalid_args"},
      {"kicad_delete_footprint", {{"ref", "R1"}, {"expectedRevision", std::string(64, '0')}}, "stale_board"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.verb);
    const json reply = call(b.verb, b.args);
    EXPECT_EQ(reply["success"], false);
    EXPECT_EQ(reply["errorCode"], b.code) << reply.dump(1);
    EXPECT_EQ(reply["mutated"], false);
    EXPECT_EQ(live_text(s), before);
  }

  // A dry run answers what it would do and changes nothing.
  json dry = onto_r1;
  dry["dryRun"] = true;
  dry["validate"] = false;
  const json checked = call("kicad_add_footprint", dry);
  ASSERT_EQ(checked["success"], true) << checked.dump(1);
  EXPECT_EQ(checked["mutated"], false);
  EXPECT_EQ(checked["undoSteps"], 0);
  EXPECT_EQ(checked["wouldCreate"], 1);
  EXPECT_EQ(checked["drc"]["why"], "validate:false");
  EXPECT_EQ(checked["revision"], kcore::sha256_hex(before));
  EXPECT_EQ(live_text(s), before);

  // A move carries the whole body with its anchor, as one undo step.
  const json moved = call("kicad_move_footprint", {{"ref", "R1"}, {"x", r1->at->x + 2.5}, {"y", r1->at->y - 1.25},
                                                    {"rotation", 90}, {"allowOverlap", true}, {"allowOutside", true}});
  ASSERT_EQ(moved["success"], true) << moved.dump(1);
  EXPECT_EQ(moved["undoSteps"], 1);
  EXPECT_EQ(moved["verified"], true) << moved.dump(1);
  EXPECT_EQ(moved["after"][0]["poseMatches"], true);
  EXPECT_EQ(moved["after"][0]["children"]["ok"], true);
  EXPECT_GT(moved["ratsnest"]["totalMm"].get<double>(), 0.0) << "the moved board's ratsnest estimate";
  const std::string after_move = live_text(s);
  EXPECT_EQ(standard(run_and_wait(s, "common.Interactive.undo", after_move)), standard(before));

  json too_many = json::array();
  for (int i = 0; i < 257; ++i) too_many.push_back({{"ref", "R1"}, {"x", 100}, {"y", 100}});
  const Bad bad_moves[] = {
      {"kicad_move_footprint", {{"ref", "R99"}, {"x", 100}, {"y", 100}}, "unknown_footprint"},
      {"kicad_move_footprint", {{"refs", too_many}}, "invalid_refs"},
      {"kicad_move_footprint", {{"ref", "R1"}, {"x", 100}, {"y", 100}, {"side", "back"}}, "side_change_not_supported"},
      {"kicad_move_footprint", {{"ref", "R1"}, {"x", 100}, {"y", 100}, {"rot", 90}}, "unknown_argument"},
      {"kicad_move_footprint", {{"ref", "R1"}, {"x", 1e9}, {"y", 100}}, "invalid_geometry"},
  };
  for (const Bad& b : bad_moves) {
    SCOPED_TRACE(b.args.dump());
    const json reply = call(b.verb, b.args);
    EXPECT_EQ(reply["errorCode"], b.code) << reply.dump(1);
    EXPECT_EQ(reply["mutated"], false);
    EXPECT_EQ(live_text(s), before);
  }
  // A locked footprint moves only with allowLocked.
  ASSERT_EQ(call("kicad_edit_footprint", {{"ref", "R1"}, {"locked", true}})["success"], true);
  const std::string locked = live_text(s);
  const json refused_lock = call("kicad_move_footprint", {{"ref", "R1"}, {"x", 100}, {"y", 100}});
  EXPECT_EQ(refused_lock["errorCode"], "footprint_locked") << refused_lock.dump(1);
  EXPECT_EQ(live_text(s), locked);
  EXPECT_EQ(standard(run_and_wait(s, "common.Interactive.undo", locked)), standard(before));

  // With validate:false the same edit commits; one undo takes it back.
  json forced = onto_r1;
  forced["validate"] = false;
  const json committed = call("kicad_add_footprint", forced);
  ASSERT_EQ(committed["success"], true) << committed.dump(1);
  EXPECT_EQ(committed["undoSteps"], 1);
  const std::string undone = run_and_wait(s, "common.Interactive.undo", live_text(s));
  EXPECT_EQ(standard(undone), standard(before));
}

// The in-place road applies the attribute map in key order: an entry that is
// no boolean, or names no attribute flag, refuses the edit before anything
// is staged.
TEST_F(LiveBoardEdit, InPlaceAttributeEditsRefuseWhatNamesNoFlag) {
  ipc::IpcSession s = session();
  const std::string before = live_text(s);
  struct Case {
    json attributes;
    const char* message;
  };
  const Case cases[] = {
      {{{"baz", true}}, "unknown attribute baz"},
      {{{"baz", "yes"}}, "baz must be true or false"},
      {{{"dnp", true}, {"zz", false}}, "unknown attribute zz"},
      {{{"abc", 1}, {"dnp", true}}, "abc must be true or false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attributes.dump());
    const json reply = call("kicad_edit_footprint", {{"ref", "R1"}, {"attributes", c.attributes}});
    EXPECT_EQ(reply["success"], false) << reply.dump(1);
    EXPECT_EQ(reply["errorCode"], "invalid_args");
    EXPECT_EQ(reply["error"], c.message);
    EXPECT_EQ(reply["mutated"], false);
    EXPECT_FALSE(reply.contains("undoSteps"));
    EXPECT_EQ(live_text(s), before);
  }
}

// The placement verbs on the live board: the state and the move report come
// from the editor, a move is one Undo step under its label and adds no
// courtyard overlap in KiCad's DRC, refusals leave the revision alone, and a
// dry run plans on the file exactly as on the live board.
TEST_F(LiveBoardEdit, PlacementStateMovesAndDryRunsAgreeWithTheFile) {
  ipc::IpcSession s = session();
  const std::string before = live_text(s);
  json args = base_args();
  args.erase("source");
  const json state = trelvo::run_row("kicad_placement_state", args).value();
  ASSERT_EQ(state["success"], true) << state.dump(1);
  EXPECT_EQ(state["source"], "live-editor");
  EXPECT_EQ(state["kicadRevision"], kcore::sha256_hex(before));
  EXPECT_EQ(state["revision"], standard(before));
  // The suite's tests share one editor, so the board may already hold the
  // footprints an earlier test added: count what the editor holds now.
  kcore::Result<kcore::Pcb> held = kcore::parse_board_pcb(before);
  ASSERT_TRUE(held);
  EXPECT_EQ(state["footprintCount"], held->footprints.size());
  args["expectedRevision"] = standard(before);  // the 16-digit form names the same board
  EXPECT_EQ(trelvo::run_row("kicad_placement_state", args).value()["stale"], false);

  // The same dry run, live and on a copy of the file with no editor behind it.
  const json batch = {{"refs", {{{"ref", "r2"}, {"x", 156.21}, {"y", 97.0}}, {{"ref", "C1"}, {"x", 141.605}, {"y", 101.0}}}},
                      {"dryRun", true}};
  const json live_plan = call("kicad_move_footprint", batch);
  ASSERT_EQ(live_plan["success"], true) << live_plan.dump(1);
  trelvo_test::TempDir dir("zelk-place-live-");
  const fs::path copy = dir.path / "copy.kicad_pcb";
  trelvo_test::write_file(copy, before);
  json file_args = batch;
  file_args["filePath"] = copy.string();
  file_args["socketPath"] = "ipc://" + (dir.path / "no-editor.sock").string();
  const json file_plan = trelvo::run_row("kicad_move_footprint", file_args).value();
  ASSERT_EQ(file_plan["success"], true) << file_plan.dump(1);
  EXPECT_EQ(file_plan["source"], "file");
  for (const char* key : {"moves", "movedRefs", "checks", "undoLabel"}) EXPECT_EQ(file_plan[key], live_plan[key]) << key;
  EXPECT_EQ(live_plan["undoLabel"], "Zelk: place C1, R2");

  // Refused moves: onto U1, off the board; nothing changes.
  const json u1 = [&] {
    for (const json& f : state["footprints"])
      if (f["ref"] == "U1") return f;
    return json();
  }();
  const json refused[] = {call("kicad_move_footprint", {{"ref", "R1"}, {"x", u1["x"]}, {"y", u1["y"]}}),
                          call("kicad_move_footprint", {{"ref", "R1"}, {"x", 10}, {"y", 10}})};
  EXPECT_EQ(refused[0]["errorCode"], "courtyard_overlap") << refused[0].dump(1);
  EXPECT_EQ(refused[0]["offendingRefs"], json({"U1"}));
  EXPECT_EQ(refused[1]["errorCode"], "outside_outline") << refused[1].dump(1);
  EXPECT_EQ(live_text(s), before);

  // The real move: one step under its label, and KiCad finds no new courtyard overlap.
  json real = batch;
  real.erase("dryRun");
  const json moved = call("kicad_move_footprint", real);
  ASSERT_EQ(moved["success"], true) << moved.dump(1);
  EXPECT_EQ(moved["undoSteps"], 1);
  EXPECT_EQ(moved["undoLabel"], "Zelk: place C1, R2");
  const std::string after = live_text(s);
  EXPECT_EQ(moved["revision"], standard(after));
  EXPECT_EQ(moved["kicadRevision"], kcore::sha256_hex(after));
  EXPECT_NE(after, before);
  const fs::path moved_copy = dir.path / "moved.kicad_pcb";
  trelvo_test::write_file(moved_copy, after);
  const auto drc_before = drc_types(copy), drc_after = drc_types(moved_copy);
  auto count = [](const std::map<std::string, int>& m) { return m.count("courtyards_overlap") ? m.at("courtyards_overlap") : 0; };
  EXPECT_LE(count(drc_after), count(drc_before));
  EXPECT_EQ(standard(run_and_wait(s, "common.Interactive.undo", after)), standard(before));
}

}  // namespace

namespace {

std::vector<std::string> pb_fields_of(const std::string& bytes, std::uint32_t number) {
  std::vector<std::string> out;
  auto fields = kcore::pb::pb_parse_fields(bytes);
  if (!kcore::pb::pb_ok(fields)) return out;
  for (const kcore::pb::PbField& f : std::get<0>(fields))
    if (f.number == number) out.emplace_back(f.value);
  return out;
}

std::vector<std::uint64_t> varints_of(const std::string& bytes, std::uint32_t number) {
  std::vector<std::uint64_t> out;
  auto fields = kcore::pb::pb_parse_fields(bytes);
  for (const kcore::pb::PbField& f : std::get<0>(fields)) {
    if (f.number != number) continue;
    if (f.wire_type == 0) out.push_back(std::get<0>(kcore::pb::pb_varint_value(f.value)));
    if (f.wire_type == 2) {  // packed
      std::size_t pos = 0;
      while (pos < f.value.size()) out.push_back(std::get<0>(kcore::pb::pb_read_varint(f.value, pos)));
    }
  }
  return out;
}

// What both encodings of one footprint must agree on: each pad's number,
// board position (nm), type, shape and layer set; each graphic's layer.
json native_digest(const std::string& footprint) {
  json pads = json::array(), graphics = json::array();
  for (const std::string& def : pb_fields_of(footprint, 6))
    for (const std::string& item_bytes : pb_fields_of(def, 11)) {
      std::optional<ipc::AnyMessage> item = ipc::decode_any(item_bytes);
      if (!item) continue;
      if (item->type_name() == "kiapi.board.types.Pad") {
        const std::vector<std::string> pos = pb_fields_of(item->value, 7);
        const std::vector<std::string> stack = pb_fields_of(item->value, 6);
        std::vector<std::uint64_t> layers = stack.empty() ? std::vector<std::uint64_t>{} : varints_of(stack[0], 2);
        std::sort(layers.begin(), layers.end());
        std::vector<std::uint64_t> shape;
        if (!stack.empty())
          for (const std::string& copper : pb_fields_of(stack[0], 5)) shape = varints_of(copper, 2);
        const std::vector<std::string> number = pb_fields_of(item->value, 3);
        pads.push_back({number.empty() ? "" : number[0],
                        pos.empty() ? json(nullptr) : json(varints_of(pos[0], 1)),
                        pos.empty() ? json(nullptr) : json(varints_of(pos[0], 2)), varints_of(item->value, 5), shape,
                        layers});
      } else if (item->type_name() == "kiapi.board.types.BoardGraphicShape") {
        graphics.push_back(varints_of(item->value, 2));
      }
    }
  std::sort(pads.begin(), pads.end());
  std::sort(graphics.begin(), graphics.end());
  return {{"pads", pads}, {"graphics", graphics}};
}

}  // namespace

namespace {

// Every footprint of the editor's board built from its text by
// footprint_to_native, against KiCad's own message of it: the count of
// footprints with graphics that were compared.
std::size_t compare_native_footprints(ipc::IpcSession& s) {
  const std::string text = *ipc::ipc_result(ipc::save_document_to_string(*s.client, s.document));
  auto items = ipc::get_items(*s.client, s.document, {ipc::kKotPcbFootprint});
  EXPECT_TRUE(ipc::ipc_ok(items));
  if (!ipc::ipc_ok(items)) return 0;
  std::map<std::string, std::string> kicad_by_id;
  for (const ipc::AnyMessage& m : std::get<0>(items)) {
    const std::vector<std::string> id = pb_fields_of(m.value, 1);
    if (!id.empty()) kicad_by_id[ipc::kiid_text(id[0])] = m.value;
  }
  kcore::Result<kcore::SexprDoc> doc = kcore::parse_sexpr_file(text);
  EXPECT_TRUE(doc);
  std::size_t seen = 0, with_graphics = 0;
  for (const kcore::SexprNode& fp : kcore::sexpr_children(doc->root)) {
    if (!kcore::sexpr_head_is(fp, "footprint")) continue;
    ++seen;
    const std::string uuid = kcore::sexpr_child_value(fp, "uuid").value_or("");
    SCOPED_TRACE(uuid);
    auto ours = ipc::footprint_to_native(fp);
    // Custom pads are refused by design; every other footprint converts.
    if (ours.index() == 1) {
      const std::string& why = std::get<1>(ours);
      EXPECT_TRUE(why.find("custom") != std::string::npos || why.find("primitives") != std::string::npos) << why;
      continue;
    }
    EXPECT_TRUE(kicad_by_id.count(uuid));
    // Allowed differences: ids, texts and fields, 3D models and the
    // pad-stack details the text leaves at KiCad's defaults.
    const json mine = native_digest(std::get<0>(ours));
    EXPECT_EQ(mine, native_digest(kicad_by_id[uuid]));
    with_graphics += mine["graphics"].empty() ? 0 : 1;
  }
  EXPECT_EQ(seen, kicad_by_id.size()) << "every footprint KiCad lists is in its text";
  return with_graphics;
}

// Pad numbers and board positions (nm) of KiCad's footprint message.
std::map<std::string, std::pair<std::int64_t, std::int64_t>> kicad_pad_positions(const std::string& footprint) {
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> out;
  for (const std::string& def : pb_fields_of(footprint, 6))
    for (const std::string& item_bytes : pb_fields_of(def, 11)) {
      std::optional<ipc::AnyMessage> item = ipc::decode_any(item_bytes);
      if (!item || item->type_name() != "kiapi.board.types.Pad") continue;
      const std::vector<std::string> number = pb_fields_of(item->value, 3);
      const std::vector<std::string> pos = pb_fields_of(item->value, 7);
      if (number.empty() || pos.empty()) continue;
      const std::vector<std::uint64_t> x = varints_of(pos[0], 1), y = varints_of(pos[0], 2);
      out[number[0]] = {x.empty() ? 0 : static_cast<std::int64_t>(x[0]), y.empty() ? 0 : static_cast<std::int64_t>(y[0])};
    }
  return out;
}

}  // namespace

// Our footprint built from its text against KiCad's own message of it, and
// footprints created live where our board model puts their pads.
TEST_F(LiveBoardEdit, FootprintsBuiltFromTextAgreeWithKicadsOwnEncoding) {
  ipc::IpcSession s = session();
  EXPECT_GE(compare_native_footprints(s), 15u);

  // Created live at odd turns, then saved: KiCad's pads and our model of
  // the saved file agree to the nanometre.
  std::vector<std::string> refs;
  for (const json& add : {json{{"libraryId", "Footprints:R_Axial_DIN0207_L6.3mm_D2.5mm_P7.62mm_Horizontal"},
                               {"x", 120.0003}, {"y", 60}, {"rotation", 90}},
                          json{{"footprintPath", "/usr/share/kicad/footprints/Package_SO.pretty/SOIC-8_3.9x4.9mm_P1.27mm.kicad_mod"},
                               {"x", 131.1}, {"y", 92.7}, {"rotation", 33.3}}}) {
    json args = add;
    args["validate"] = false;
    args["reference"] = "U";
    json reply = call("kicad_add_footprint", args);
    ASSERT_EQ(reply["success"], true) << reply.dump(1);
    ASSERT_TRUE(reply["added"][0]["ref"].is_string()) << reply.dump(1);
    refs.push_back(reply["added"][0]["ref"].get<std::string>());
  }
  const std::optional<json> saved = trelvo::run_row("kicad_save_board", base_args());
  ASSERT_TRUE(saved && (*saved)["success"] == true) << (saved ? saved->dump(1) : "");
  kcore::Result<kcore::Pcb> pcb = kcore::parse_board_pcb(trelvo_test::read_file(editor_->board_path()));
  ASSERT_TRUE(pcb);
  auto items = ipc::get_items(*s.client, s.document, {ipc::kKotPcbFootprint});
  ASSERT_TRUE(ipc::ipc_ok(items));
  std::size_t pads = 0;
  for (const std::string& ref : refs) {
    SCOPED_TRACE(ref);
    std::optional<std::string> uuid;
    for (const kcore::PcbFootprint& f : pcb->footprints)
      if (f.reference == ref) uuid = f.uuid;
    ASSERT_TRUE(uuid);
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> kicad;
    for (const ipc::AnyMessage& m : std::get<0>(items))
      if (const std::vector<std::string> id = pb_fields_of(m.value, 1); !id.empty() && ipc::kiid_text(id[0]) == *uuid)
        kicad = kicad_pad_positions(m.value);
    ASSERT_FALSE(kicad.empty());
    for (const kcore::PlacedPad& p : kcore::collect_board_pads(*pcb)) {
      if (p.reference != ref) continue;
      ASSERT_TRUE(kicad.count(p.number)) << p.name;
      EXPECT_LE(std::llabs(std::llround(p.x * 1e6) - kicad[p.number].first), 1) << p.name;
      EXPECT_LE(std::llabs(std::llround(p.y * 1e6) - kicad[p.number].second), 1) << p.name;
      ++pads;
    }
  }
  EXPECT_EQ(pads, 10u);
}

// The same agreement on a second, larger demo with SMD and through-hole parts.
TEST(LiveNativeFootprints, SecondDemoBoardAgreesWithKicadsOwnEncoding) {
  LiveEditor editor(trelvo_test::LiveEditorOptions{.demo_folder = "pic_programmer",
                                                   .board_file = "pic_programmer.kicad_pcb"});
  const json args = {{"filePath", editor.board_path().string()}, {"socketPath", editor.socket_address()}};
  auto s = ipc::open_live_board(trelvo::live_target_arg(args), {});
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_GE(compare_native_footprints(*s), 40u);
}

namespace {

// The settings and filled area of one pour in a board text.
struct PourRead {
  json settings;
  double filledMm2 = -1;
};
PourRead pour_of(const std::string& text, const std::string& id) {
  PourRead out;
  kcore::Result<kcore::SpanDoc> doc = kcore::parse_board_spans(text);
  if (!doc) return out;
  for (const kcore::SpanNode* z : kcore::board_pour_zones(doc->children())) {
    json j = kcore::pour_zone_json(*z);
    if (j["id"] == id) out.settings = j;
  }
  kcore::Result<json> state = kcore::pour_state(text, true, false);
  if (state)
    for (const json& z : (*state)["zones"])
      if (z.value("id", "") == id) out.filledMm2 = z["filledMm2"].get<double>();
  return out;
}

// The definition of the zone with that uuid in a board text.
json zone_definition_of(const std::string& text, const std::string& id) {
  kcore::Result<kcore::SexprDoc> doc = kcore::parse_sexpr_file(text);
  if (!doc) return doc.error().message;
  for (const kcore::SexprNode& z : kcore::sexpr_children(doc->root))
    if (kcore::sexpr_head_is(z, "zone") && kcore::sexpr_child_value(z, "uuid") == id)
      return kcore::zone_definition_json(z);
  return nullptr;
}

json rect(double x0, double y0, double x1, double y1) {
  return json::array({json::array({x0, y0}), json::array({x1, y0}), json::array({x1, y1}), json::array({x0, y1})});
}

}  // namespace

// Pour edits, new zones and zone plans on the live board: each one Undo step
// that KiCad undoes and redoes, refusals that change nothing, and the pour
// edit equal to the same edit on the closed file once both are filled.
TEST_F(LiveBoardEdit, ZoneEditsAreOneUndoStepEachAndAgreeWithTheFileRoad) {
  ipc::IpcSession s = session();
  const std::string original = live_text(s);
  const std::string gnd = first_uuid_after(original, "(zone");
  trelvo_test::TempDir tmp("live-zones-");
  const fs::path twin = closed_twin(tmp, original);

  const json pour_edit = {{"pours", {{{"id", gnd}, {"clearanceMm", 0.4}, {"minWidthMm", 0.3}, {"priority", 2},
                                      {"thermals", {{"spokeMm", 0.6}, {"gapMm", 0.4}}}}}}};
  json owned = json::array();
  const json plan = {{"zones",
                      {{{"name", "lz-a"}, {"net", "GND"}, {"layer", "F.Cu"}, {"polygon", rect(150, 120, 160, 128)}},
                       {{"name", "lz-b"}, {"type", "keepout"}, {"layers", {"F.Cu"}}, {"polygon", rect(162, 120, 170, 128)}}}}};
  struct Row {
    const char* what;
    const char* verb;
    json args;
  };
  const Row rows[] = {
      {"pour edit", "kicad_edit_pours", pour_edit},
      {"add pour", "kicad_add_zone",
       {{"validate", false}, {"refill", false}, {"zones", {{{"net", "GND"}, {"layer", "F.Cu"}, {"priority", 3},
                                         {"connection", "solid"}, {"polygon", rect(123, 92, 134, 100)}}}}}},
      {"add keepout", "kicad_add_zone",
       {{"validate", false},
        {"zones", {{{"type", "keepout"}, {"layers", {"F.Cu"}}, {"keepout", {{"tracks", true}, {"vias", true}}},
                    {"polygon", rect(123, 130, 130, 135)}}}}}},
      {"first plan", "kicad_apply_zone_plan", plan},
      {"plan with one zone changed", "kicad_apply_zone_plan", plan},
  };
  std::map<std::string, std::string> created;  // zone id -> its verb's rendering of the zone asked for
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string before = live_text(s);
    json args = row.args;
    if (std::string(row.what) == "plan with one zone changed") args["zones"][0]["clearance"] = 0.5;
    if (std::string(row.verb) == "kicad_apply_zone_plan") args["ownedItemIds"] = owned;
    json reply = call(row.verb, args);
    ASSERT_EQ(reply["success"], true) << reply.dump(1);
    EXPECT_EQ(reply["mutated"], true);
    EXPECT_EQ(reply["undoSteps"], 1);
    const std::string edited = live_text(s);
    if (std::string(row.verb) != "kicad_apply_zone_plan") {
      EXPECT_EQ(reply["refilled"], args.value("refill", true)) << reply.dump(1);
    } else {
      EXPECT_EQ(reply["revision"], kcore::sha256_hex(edited));
      owned = reply["ownedItemIds"];
    }
    if (std::string(row.verb) == "kicad_edit_pours") {
      EXPECT_EQ(reply["verified"], true) << reply.dump(1);
      EXPECT_EQ(reply["edited"][0]["after"]["priority"], 2);
    }
    if (std::string(row.what) == "plan with one zone changed") {
      EXPECT_EQ(reply["removedIds"].size(), 1u) << reply.dump(1);
      EXPECT_EQ(reply["unchangedIds"].size(), 1u);
      EXPECT_EQ(reply["itemIds"].size(), 1u);
    }
    if (reply.contains("itemIds")) {
      EXPECT_FALSE(reply["itemIds"].empty());
      for (const json& id : reply["itemIds"]) EXPECT_NE(edited.find(id.get<std::string>()), std::string::npos);
    }
    // KiCad records a fill that changed copper as one more step of its own.
    const int steps = 1 + reply.value("refillUndoSteps", 0);
    std::string undone = edited;
    for (int i = 0; i < steps; ++i) undone = run_and_wait(s, "common.Interactive.undo", undone);
    EXPECT_EQ(standard(undone), standard(before)) << "one undo restores the board";
    std::string redone = undone;
    for (int i = 0; i < steps; ++i) redone = run_and_wait(s, "common.Interactive.redo", redone);
    EXPECT_EQ(standard(redone), standard(edited)) << "one redo brings the edit back";
  }

  // The same plan again finds every owned zone defined as planned: KiCad
  // built each zone exactly as the plan's own zone text describes it.
  json again = plan;
  again["zones"][0]["clearance"] = 0.5;
  again["ownedItemIds"] = owned;
  const std::string settled = live_text(s);
  json same = call("kicad_apply_zone_plan", again);
  ASSERT_EQ(same["success"], true) << same.dump(1);
  EXPECT_EQ(same["mutated"], false) << same.dump(1);
  EXPECT_EQ(same["drcRerun"], false);
  EXPECT_EQ(same["unchangedIds"].size(), 2u);
  EXPECT_EQ(live_text(s), settled);

  // Dry runs answer what they would do and change nothing.
  json dry_pours = pour_edit;
  dry_pours["pours"][0]["priority"] = 5;
  for (const auto& [verb, args] :
       {std::pair<const char*, json>{"kicad_edit_pours", dry_pours},
        std::pair<const char*, json>{"kicad_add_zone", {{"validate", false}, {"net", "GND"}, {"layer", "F.Cu"},
                                                        {"polygon", rect(123, 92, 134, 100)}}}}) {
    json dry = args;
    dry["dryRun"] = true;
    json reply = call(verb, dry);
    ASSERT_EQ(reply["success"], true) << reply.dump(1);
    EXPECT_EQ(reply["dryRun"], true);
    EXPECT_EQ(reply.value("mutated", false), false);
    EXPECT_EQ(reply["revision"], kcore::sha256_hex(settled));
    EXPECT_TRUE(live_text(s) == settled) << verb;
  }

  // Refusals change nothing: a keepout of tracks over a track (KiCad's DRC),
  // a stale or missing revision, an unknown net, pour or owned zone.
  struct Bad {
    const char* verb;
    json args;
    const char* code;
  };
  const Bad bad[] = {
      {"kicad_add_zone",
       {{"zones", {{{"type", "keepout"}, {"layers", {"B.Cu"}}, {"keepout", {{"tracks", true}}},
                    {"polygon", rect(139, 99, 142, 100.5)}}}}},
       "drc_rejected"},
      {"kicad_add_zone", {{"expectedRevision", nullptr}, {"net", "GND"}, {"layer", "F.Cu"}, {"polygon", rect(123, 92, 134, 100)}},
       "stale_board"},
      {"kicad_add_zone", {{"net", "NOPE"}, {"layer", "F.Cu"}, {"polygon", rect(123, 92, 134, 100)}}, "unknown_net"},
      {"kicad_edit_pours", {{"pours", {{{"id", "00000000-0000-0000-0000-000000000000"}, {"priority", 1}}}}}, "pour_not_found"},
      {"kicad_edit_pours", {{"pours", {{{"id", gnd}, {"priority", 1}}}}, {"expectedRevision", std::string(64, 'a')}},
       "stale_board"},
      {"kicad_apply_zone_plan", {{"ownedItemIds", {"00000000-0000-0000-0000-000000000001"}}, {"zones", json::array()}},
       "zone_plan_refused"},
      {"kicad_apply_zone_plan", {{"ownedItemIds", json::array()}, {"zones", {plan["zones"][0]}}, {"expectedRevision", ""}},
       "revision_required"},
      {"kicad_apply_zone_plan", {{"ownedItemIds", json::array()}, {"zones", {{{"name", "x"}, {"holes", json::array()}}}}},
       "zone_plan_refused"},
      {"kicad_apply_zone_plan", {{"ownedItemIds", json::array()}, {"zones", json::array()}, {"refill", true}},
       "separate_refill_required"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.args.dump());
    json reply = call(b.verb, b.args);
    EXPECT_EQ(reply["success"], false);
    EXPECT_EQ(reply["errorCode"], b.code) << reply.dump(1);
    EXPECT_EQ(reply.value("mutated", false), false) << reply.dump(1);
    if (std::string(b.code) == "drc_rejected") {
      EXPECT_FALSE(reply["violations"].empty());
    }
    EXPECT_TRUE(live_text(s) == settled) << "the board is unchanged";
  }

  // The editor's saved board against the same pour edit on the closed copy,
  // refilled by kicad-cli: equal settings, filled areas within 1%.
  json file_args = pour_edit;
  file_args["filePath"] = twin.string();
  file_args["source"] = "file";
  const std::optional<json> on_file = trelvo::run_row("kicad_edit_pours", file_args);
  ASSERT_TRUE(on_file && (*on_file)["success"] == true && (*on_file)["refilled"] == true)
      << (on_file ? on_file->dump(1) : "");
  const std::optional<json> saved = trelvo::run_row("kicad_save_board", base_args());
  ASSERT_TRUE(saved && (*saved)["success"] == true) << (saved ? saved->dump(1) : "");
  const std::string live_file = trelvo_test::read_file(editor_->board_path());
  const PourRead live_pour = pour_of(live_file, gnd);
  const PourRead file_pour = pour_of(trelvo_test::read_file(twin), gnd);
  EXPECT_EQ(live_pour.settings, file_pour.settings);
  ASSERT_GT(file_pour.filledMm2, 0);
  EXPECT_NEAR(live_pour.filledMm2, file_pour.filledMm2, 0.01 * file_pour.filledMm2);
  // Each zone the plan made reads back, once saved, as the plan defined it.
  kcore::Result<kcore::Pcb> pcb = kcore::parse_board_pcb(original);
  ASSERT_TRUE(pcb);
  auto specs = trelvo::parse_zone_specs(*pcb, again);
  ASSERT_TRUE(specs);
  for (const json& id : owned) {
    const json saved_definition = zone_definition_of(live_file, id.get<std::string>());
    ASSERT_FALSE(saved_definition.is_null()) << id;
    bool matches = false;
    for (const kcore::ZoneSpec& spec : *specs) {
      kcore::Result<kcore::SexprNode> planned = kcore::parse_sexpr_snippet(kcore::zone_sexpr(spec, pcb->nets_by_name));
      matches = matches || (planned && kcore::zone_definition_json(*planned) == saved_definition);
    }
    EXPECT_TRUE(matches) << saved_definition.dump(1);
  }
}
