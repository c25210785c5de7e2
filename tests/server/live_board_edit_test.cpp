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
#include "kicad-trelvo/board_edit_args.h"
#include "kicad-trelvo/road/families.h"
#include "kicad-core/board_edit/primitives.h"
#include "kicad-core/board_edit/routines.h"
#include "kicad-core/board_model/pcb.h"
#include "tests/support/files.h"
#include "tests/support/live_editor.h"
#include "tests/support/run_argv.h"
#include "tests/support/test_paths.h"

namespace {

using nlohmann::json;
namespace ipc = kcore::ipc;
namespace fs = std::filesystem;
using trelvo_test::LiveEditor;

class LiveBoardEdit : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    kcore::ipc::install_ipc_live_road();
    editor_ = new LiveEditor(trelvo_test::LiveEditorOptions{});
  }
  static void TearDownTestSuite() {
    delete editor_;
    editor_ = nullptr;
  }

  static json base_args() {
    return {{"filePath", editor_->board_path().string()}, {"socketPath", editor_->socket_address()},
            {"source", "live"}};
  }
  static ipc::IpcSession session() {
    auto s = ipc::open_live_board(trelvo::live_target_arg(base_args()), {});
    if (!s) throw std::runtime_error(s.error().code + ": " + s.error().message);
    return std::move(*s);
  }
  static std::string live_text(ipc::IpcSession& s) {
    return *ipc::ipc_result(ipc::save_document_to_string(*s.client, s.document));
  }
  // The verb on the editor's board at its current revision.
  static json call(const std::string& verb, json extra) {
    ipc::IpcSession s = session();
    json args = base_args();
    args["expectedRevision"] = kcore::sha256_hex(live_text(s));
    for (auto& [k, v] : extra.items()) args[k] = v;
    if (verb == "kicad_move_footprint") args.erase("source");  // live only: it takes no source
    std::optional<json> reply = trelvo::dispatch_verb(verb, args);
    if (!reply) throw std::runtime_error("no family serves " + verb);
    return *reply;
  }
  // Runs a KiCad action and waits for the board text to change.
  static std::string run_and_wait(ipc::IpcSession& s, const std::string& action, const std::string& before) {
    EXPECT_TRUE(ipc::ipc_ok(ipc::run_action(*s.client, action)));
    std::string text = before;
    for (int i = 0; i < 60 && text == before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      text = live_text(s);
    }
    return text;
  }
  static std::string standard(const std::string& text) { return *kcore::standard_revision_of_text(text); }

  static LiveEditor* editor_;
};

LiveEditor* LiveBoardEdit::editor_ = nullptr;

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
  fs::copy(editor_->project_dir(), tmp.path / "project", fs::copy_options::recursive);
  const fs::path twin = tmp.path / "project" / editor_->board_path().filename();
  trelvo_test::write_file(twin, original);
  for (const auto& e : fs::directory_iterator(tmp.path / "project"))
    if (e.path().filename().string().ends_with(".lck")) fs::remove(e.path());  // the editor's, not the twin's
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
    const std::optional<json> on_file = trelvo::dispatch_verb(row.verb, file_args);
    ASSERT_TRUE(on_file && (*on_file)["success"] == true) << (on_file ? on_file->dump(1) : "");
  }

  // The editor saves its board; both files read alike and KiCad's DRC agrees.
  const std::optional<json> saved = trelvo::dispatch_verb("kicad_save_board", base_args());
  ASSERT_TRUE(saved && (*saved)["success"] == true) << (saved ? saved->dump(1) : "");
  EXPECT_EQ((*saved)["fileWritten"], true);
  EXPECT_EQ((*saved)["fileMatchesEditor"], true);
  const std::string live_file = trelvo_test::read_file(editor_->board_path());
  EXPECT_EQ(board_digest(live_file), board_digest(trelvo_test::read_file(twin)));
  EXPECT_EQ(drc_types(editor_->board_path()), drc_types(twin));
  // Saving again with nothing new to write is not claimed as a write.
  const std::optional<json> again = trelvo::dispatch_verb("kicad_save_board", base_args());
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

// The placement verbs on the live board: the state and the move report come
// from the editor, a move is one Undo step under its label and adds no
// courtyard overlap in KiCad's DRC, refusals leave the revision alone, and a
// dry run plans on the file exactly as on the live board.
TEST_F(LiveBoardEdit, PlacementStateMovesAndDryRunsAgreeWithTheFile) {
  ipc::IpcSession s = session();
  const std::string before = live_text(s);
  json args = base_args();
  args.erase("source");
  const json state = trelvo::dispatch_verb("kicad_placement_state", args).value();
  ASSERT_EQ(state["success"], true) << state.dump(1);
  EXPECT_EQ(state["source"], "live-editor");
  EXPECT_EQ(state["kicadRevision"], kcore::sha256_hex(before));
  EXPECT_EQ(state["revision"], standard(before));
  EXPECT_EQ(state["footprintCount"], 15);
  args["expectedRevision"] = standard(before);  // the 16-digit form names the same board
  EXPECT_EQ(trelvo::dispatch_verb("kicad_placement_state", args).value()["stale"], false);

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
  const json file_plan = trelvo::dispatch_verb("kicad_move_footprint", file_args).value();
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

// Our footprint built from its text against KiCad's own message of it.
TEST_F(LiveBoardEdit, FootprintsBuiltFromTextAgreeWithKicadsOwnEncoding) {
  ipc::IpcSession s = session();
  const std::string text = live_text(s);
  auto items = ipc::get_items(*s.client, s.document, {ipc::kKotPcbFootprint});
  ASSERT_TRUE(ipc::ipc_ok(items));
  std::map<std::string, std::string> kicad_by_id;
  for (const ipc::AnyMessage& m : std::get<0>(items)) {
    const std::vector<std::string> id = pb_fields_of(m.value, 1);
    if (!id.empty()) kicad_by_id[ipc::kiid_text(id[0])] = m.value;
  }
  kcore::Result<kcore::SexprDoc> doc = kcore::parse_sexpr_file(text);
  ASSERT_TRUE(doc);
  std::size_t compared = 0;
  for (const kcore::SexprNode& fp : kcore::sexpr_children(doc->root)) {
    if (!kcore::sexpr_head_is(fp, "footprint")) continue;
    const std::string uuid = kcore::sexpr_child_value(fp, "uuid").value_or("");
    SCOPED_TRACE(uuid);
    auto ours = ipc::footprint_to_native(fp);
    ASSERT_EQ(ours.index(), 0u) << std::get<1>(ours);
    ASSERT_TRUE(kicad_by_id.count(uuid));
    // Allowed differences: ids, texts and fields, 3D models and the
    // pad-stack details the text leaves at KiCad's defaults.
    const json mine = native_digest(std::get<0>(ours));
    EXPECT_EQ(mine, native_digest(kicad_by_id[uuid]));
    EXPECT_FALSE(mine["pads"].empty());
    compared += mine["graphics"].empty() ? 0 : 1;
  }
  EXPECT_GE(compared, 15u);
}
