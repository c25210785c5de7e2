// Silkscreen batches on a board open in the real PCB editor (KiCad 10 under
// Xvfb): each batch is one native Undo step, the DRC preflight counts
// warnings, and a text made live equals the same text written into a file.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/base/hashing.h"
#include "kicad-core/board_edit/silk_compare.h"
#include "kicad-core/board_edit/silk_text.h"
#include "kicad-core/board_model/revision.h"
#include "kicad-core/ipc/connection.h"
#include "kicad-core/ipc/failures.h"
#include "kicad-core/ipc/kiapi.h"
#include "kicad-core/ipc/live_service.h"
#include "kicad-core/ipc/silk_fields_batch.h"
#include "kicad-core/ipc/silk_text_batch.h"
#include "kicad-core/sexpr/lossless_tree.h"
#include "kicad-core/sexpr/span_tree.h"
#include "kicad-trelvo/shared/board/board_edit_args.h"
#include "kicad-trelvo/road/families.h"
#include "kicad-trelvo/road/road.h"
#include "kicad-trelvo/road/verbs.h"
#include "kicad-trelvo/families/routing/live_silk.h"
#include "tests/support/files.h"
#include "tests/support/live_editor.h"
#include "tests/support/live_editor_suite.h"
#include "tests/support/test_paths.h"

namespace {

using nlohmann::json;
namespace ipc = kcore::ipc;
namespace fs = std::filesystem;
using trelvo_test::LiveEditor;

// ecc83 with the Reference labels of R2, R3 and C1 put on their pad 1 (the
// footprint's anchor), for the designator planner to move off.
class LiveSilk : public trelvo_test::LiveEditorSuite<LiveSilk> {
 public:
  static trelvo_test::LiveEditorOptions editor_options() {
    const fs::path dir = trelvo_test::make_temp_dir("zelk-live-silk-");
    trelvo_test::copy_project(trelvo_test::demos_dir(trelvo_test::KicadPeer::Kicad10) / "ecc83", dir);
    const fs::path board = dir / "ecc83-pp.kicad_pcb";
    std::string text = trelvo_test::read_file(board);
    for (const char* ref : {"R2", "R3", "C1"}) {
      const std::size_t prop = text.find(std::string("(property \"Reference\" \"") + ref + "\"");
      if (prop == std::string::npos) continue;
      const std::size_t at = text.find("(at ", prop);
      text.replace(at, text.find(')', at) - at + 1, "(at 0 0)");
    }
    std::ofstream(board, std::ios::trunc) << text;
    return {.demo_folder = dir.string(), .board_file = "ecc83-pp.kicad_pcb"};
  }
};

json text_row(const std::string& text, double x, double y, const std::string& layer = "F.SilkS") {
  return {{"text", text}, {"layer", layer}, {"x", x}, {"y", y}, {"height", 1.0}, {"stroke", 0.15}};
}

json with_id(json row, const std::string& id) {
  row["id"] = id;
  return row;
}

// A board's gr_text of that uuid as comparable values: nm position and sizes,
// angle, layer, justification words, the text itself.
json gr_text_digest(const std::string& board, const std::string& uuid) {
  kcore::Result<kcore::SexprDoc> doc = kcore::parse_sexpr_file(board);
  if (!doc) return doc.error().message;
  for (const kcore::SexprNode& c : kcore::sexpr_children(doc->root)) {
    if (!kcore::sexpr_head_is(c, "gr_text") || kcore::sexpr_child_value(c, "uuid") != uuid) continue;
    const kcore::SexprNode* at = kcore::sexpr_find_child(c, "at");
    const kcore::SexprNode* effects = kcore::sexpr_find_child(c, "effects");
    const kcore::SexprNode* font = effects ? kcore::sexpr_find_child(*effects, "font") : nullptr;
    const kcore::SexprNode* size = font ? kcore::sexpr_find_child(*font, "size") : nullptr;
    const kcore::SexprNode* thickness = font ? kcore::sexpr_find_child(*font, "thickness") : nullptr;
    const kcore::SexprNode* justify = effects ? kcore::sexpr_find_child(*effects, "justify") : nullptr;
    std::set<std::string> words;
    if (justify)
      for (std::size_t i = 0; kcore::sexpr_arg(*justify, i); ++i) words.insert(*kcore::sexpr_arg(*justify, i));
    auto nm = [](std::optional<double> v) { return std::llround(v.value_or(0) * 1e6); };
    return {kcore::sexpr_arg(c, 0).value_or(""), nm(kcore::sexpr_arg_f64(*at, 0)), nm(kcore::sexpr_arg_f64(*at, 1)),
            kcore::sexpr_arg_f64(*at, 2).value_or(0), kcore::sexpr_child_value(c, "layer").value_or(""),
            nm(kcore::sexpr_arg_f64(*size, 0)), nm(kcore::sexpr_arg_f64(*size, 1)),
            nm(thickness ? kcore::sexpr_arg_f64(*thickness, 0) : std::nullopt),
            words};
  }
  return "no gr_text " + uuid;
}

TEST_F(LiveSilk, TextBatchesAreOneUndoStepAndMatchTheFileRoad) {
  ipc::IpcSession s = session();
  const std::string original = live_text(s);
  // A text of quotes and parentheses lands as one text.
  const std::string tricky = "a(\"b\")\\c";
  json first = call("kicad_silk_text_batch",
                    {{"create", {text_row(tricky, 160, 129.5), text_row("BACK", 160, 131.5, "B.SilkS")}}});
  ASSERT_EQ(first["success"], true) << first.dump(1).substr(0, 2000);
  ASSERT_EQ(first["createdIds"].size(), 2);
  EXPECT_EQ(first["undoSteps"], 1);
  EXPECT_EQ(first["verified"], true);
  EXPECT_EQ(first["bounds"].size(), 2) << first.value("postCommitBoundsError", "");
  for (std::size_t i = 0; i < 2 && i < first["bounds"].size(); ++i) {
    const json& b = first["bounds"][i];
    EXPECT_EQ(b["id"], first["createdIds"][i]);
    const double y = i == 0 ? 129.5 : 131.5;
    EXPECT_TRUE(b["boxMm"][0] < 160 && b["boxMm"][2] > 160 && b["boxMm"][1] < y && b["boxMm"][3] > y) << b;
  }
  // KiCad's text metrics of the same text give the box the created text has.
  json measured = call("kicad_text_bounds", {{"texts", {{{"text", tricky}, {"x", 160}, {"y", 129.5}, {"height", 1.0},
                                                          {"stroke", 0.15}}}}});
  ASSERT_EQ(measured["success"], true) << measured.dump(1);
  for (int k = 0; k < 4; ++k)
    EXPECT_NEAR(measured["texts"][0]["box"][k].get<double>(), first["bounds"][0]["boxMm"][k].get<double>(), 0.001)
        << measured["texts"][0] << " " << first["bounds"][0];
  const std::string made = live_text(s);
  const std::string front_id = first["createdIds"][0], back_id = first["createdIds"][1];

  // Live against file: the editor's save of the text equals gr_text_sexpr of
  // the same row written into the board text.
  ASSERT_EQ(trelvo::run_row("kicad_save_board", base_args()).value()["success"], true);
  kcore::Result<kcore::SilkTextRow> row = trelvo::parse_silk_text_row(text_row(tricky, 160, 129.5), front_id);
  ASSERT_TRUE(row);
  const std::string twin = kcore::append_board_items(original, {"\t" + kcore::gr_text_sexpr(*row)});
  const json saved_digest = gr_text_digest(trelvo_test::read_file(editor_->board_path()), front_id);
  EXPECT_EQ(saved_digest, gr_text_digest(twin, front_id));
  EXPECT_EQ(saved_digest[0], tricky);
  kcore::Result<kcore::SilkTextRow> back_row =
      trelvo::parse_silk_text_row(text_row("BACK", 160, 131.5, "B.SilkS"), back_id);
  EXPECT_EQ(gr_text_digest(made, back_id),
            gr_text_digest(kcore::append_board_items(original, {"\t" + kcore::gr_text_sexpr(*back_row)}), back_id));

  // Create, update and remove in one batch: one Undo step, undone and redone.
  json update = text_row("MOVED", 160, 131.5);
  update["id"] = front_id;
  update["align"] = "left";
  json batch = call("kicad_silk_text_batch",
                    {{"create", {text_row("NEW", 160, 133.5)}}, {"update", {update}}, {"remove", {back_id}}});
  ASSERT_EQ(batch["success"], true) << batch.dump(1).substr(0, 2000);
  EXPECT_EQ(batch["undoSteps"], 1);
  EXPECT_EQ(batch["verified"], true);
  EXPECT_EQ(batch["deletionVerified"], true);
  EXPECT_EQ(batch["updatedIds"], json({front_id}));
  const std::string edited = live_text(s);
  EXPECT_EQ(batch["revision"], kcore::sha256_hex(edited));
  EXPECT_EQ(gr_text_digest(edited, front_id)[0], "MOVED");
  EXPECT_EQ(edited.find(back_id), std::string::npos);
  const std::string undone = run_and_wait(s, "common.Interactive.undo", edited);
  EXPECT_EQ(standard(undone), standard(made));
  const std::string redone = run_and_wait(s, "common.Interactive.redo", undone);
  EXPECT_EQ(standard(redone), standard(edited));
  run_and_wait(s, "common.Interactive.undo", redone);
  run_and_wait(s, "common.Interactive.undo", live_text(s));
  EXPECT_EQ(standard(live_text(s)), standard(original));
}

TEST_F(LiveSilk, TooSmallTextAndBadRowsAreRefusedAndChangeNothing) {
  ipc::IpcSession s = session();
  const std::string original = live_text(s);
  json tiny = text_row("tiny", 125, 128);
  tiny["height"] = 0.3;
  tiny["stroke"] = 0.03;
  json refused = call("kicad_silk_text_batch", {{"create", {tiny}}});
  EXPECT_EQ(refused["errorCode"], "drc_rejected") << refused.dump(1).substr(0, 2000);
  EXPECT_NE(refused.value("_hint", "").find("minimum text size"), std::string::npos);
  EXPECT_TRUE(live_text(s) == original);

  json rows_2001 = json::array();
  for (int i = 0; i < 2001; ++i) rows_2001.push_back(text_row("x", 125, 128));
  json with_size = text_row("x", 125, 128);
  with_size["size"] = 1;
  json thick = text_row("x", 125, 128);
  thick["stroke"] = 1.6;
  struct Bad {
    json args;
    const char* code;
    const char* message;
  };
  const Bad bad[] = {
      {{{"create", rows_2001}}, "silk_text_refused", "create must be an array with at most 2000 items"},
      // A list given as null is given, and is no array.
      {{{"create", nullptr}, {"remove", {"no-such-text"}}}, "silk_text_refused",
       "create must be an array with at most 2000 items"},
      {{{"update", nullptr}}, "silk_text_refused", "update must be an array with at most 2000 items"},
      {{{"remove", nullptr}}, "silk_text_refused", "remove must be an array with at most 2000 items"},
      {{{"create", {with_size}}},
       "silk_text_refused",
       "unsupported text field size; accepted fields: id, text, layer, x, y, rotation, height, width, stroke, align, "
       "mirrored. (size is height and width, thickness is stroke, mirror is mirrored; bottom text is mirrored by "
       "default)"},
      {{{"create", {thick}}}, "silk_text_refused",
       "positive text dimensions required; stroke must not exceed height/width"},
      {{{"create", {text_row("", 125, 128)}}}, "silk_text_refused", "text must contain 1..4096 bytes"},
      {{{"remove", {"no-such-text"}}}, "silk_text_refused", "no-such-text is not standalone board text"},
      {{{"create", {text_row("off", 10, -100)}}}, "text_off_board",
       "1 text position(s) lie outside the board outline; nothing changed"},
      {json::object(), "silk_text_refused", "provide at least one create, update or remove"},
      // Entries in the batch's order: an update's id is checked before its definition,
      // and every update before any remove.
      {{{"update", {with_id(with_size, "no-such-text")}}}, "silk_text_refused", "no-such-text is not standalone board text"},
      {{{"update", {with_id(text_row("a", 125, 128), "no-such-text"), text_row("b", 125, 128)}}},
       "silk_text_refused", "no-such-text is not standalone board text"},
      {{{"update", {with_id(text_row("a", 125, 128), "no-such-text")}}, {"remove", {5}}},
       "silk_text_refused", "no-such-text is not standalone board text"},
      {{{"create", {text_row("a", 125, 128)}}, {"update", {text_row("b", 125, 128)}}},
       "silk_text_refused", "update requires a stable item id"},
  };
  const Bad bad_bounds[] = {
      {{{"texts", json::array()}}, "invalid_text", "texts must contain 1..2000 entries"},
      {{{"texts", json::object()}}, "invalid_text", "texts must be a nonempty array"},
      {{{"texts", {{{"text", "a"}, {"height", "1"}}}}}, "invalid_text", "height must be finite"},
      {{{"texts", {{{"text", "a"}, {"height", 1000.0001}}}}}, "invalid_text",
       "positive dimensions in mm required; maximum text size 1000 mm"},
      {{{"texts", {{{"text", "a"}, {"align", "Left"}}}}}, "invalid_text", "align must be left, center or right"},
      {{{"texts", {{{"height", 1}}}}}, "invalid_text", "text is required"},
  };
  for (const Bad& b : bad_bounds) {
    json reply = call("kicad_text_bounds", b.args);
    EXPECT_EQ(reply["errorCode"], b.code) << reply.dump(1);
    EXPECT_EQ(reply["error"], b.message);
  }
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.message);
    json reply = call("kicad_silk_text_batch", b.args);
    EXPECT_EQ(reply["errorCode"], b.code) << reply.dump(1).substr(0, 1500);
    EXPECT_EQ(reply["error"], b.message);
    EXPECT_EQ(reply["mutated"], false);
    EXPECT_TRUE(live_text(s) == original);
  }
}

// Through the whole road, which turns standard-frame points into KiCad's: an
// off-board text's advice knows which frame the caller named.
TEST_F(LiveSilk, OffBoardAdviceKnowsTheFrameTheCallerNamed) {
  ipc::IpcSession s = session();
  const std::string original = live_text(s);
  struct Case {
    const char* why;
    json frame;  // null: none given
    double y;
    const char* hint;
  };
  const Case cases[] = {
      {"KiCad's frame with y-up values", nullptr, -128, "they look like kicad_silk_state's y-up (standard frame)"},
      {"the standard frame named, y down values", "standard", 128, "Give a position inside the board outline"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    json args = base_args();
    args["expectedRevision"] = kcore::sha256_hex(live_text(s));
    args["create"] = {text_row("off", 125, c.y)};
    if (!c.frame.is_null()) args["frame"] = c.frame;
    trelvo::CallContext context = trelvo::make_call_context({}, "kicad_silk_text_batch", args);
    const json reply = trelvo::run_verb(context, args);
    EXPECT_EQ(reply["errorCode"], "text_off_board") << reply.dump(1).substr(0, 1500);
    EXPECT_NE(reply.value("_hint", "").find(c.hint), std::string::npos) << reply.value("_hint", "");
    EXPECT_TRUE(live_text(s) == original);
  }
}

TEST_F(LiveSilk, GraphicsBatchOfEveryKindIsOneUndoStep) {
  ipc::IpcSession s = session();
  const std::string original = live_text(s);
  auto graphic = [](const char* kind, json points) {
    return json{{"kind", kind}, {"layer", "F.SilkS"}, {"points", points}, {"stroke", 0.15}};
  };
  json made = call("kicad_silk_graphics_batch",
                   {{"create",
                     {graphic("line", {{157, 129}, {163, 129}}), graphic("rect", {{157, 130}, {159, 132}}),
                      graphic("arc", {{160, 131}, {161, 130}, {162, 131}}),
                      graphic("bezier", {{157, 133.5}, {158, 132.5}, {161, 134.5}, {163, 133.5}})}}});
  ASSERT_EQ(made["success"], true) << made.dump(1).substr(0, 2500);
  EXPECT_EQ(made["undoSteps"], 1);
  EXPECT_EQ(made["verified"], true);
  ASSERT_EQ(made["createdIds"].size(), 4);
  const std::string edited = live_text(s);
  const char* heads[] = {"(gr_line", "(gr_rect", "(gr_arc", "(gr_curve"};
  for (std::size_t i = 0; i < 4; ++i) {
    const std::size_t at = edited.find("(uuid \"" + made["createdIds"][i].get<std::string>());
    ASSERT_NE(at, std::string::npos) << heads[i];
    EXPECT_LT(edited.rfind(heads[i], at), at) << heads[i];
    EXPECT_GT(edited.rfind(heads[i], at), edited.rfind("\n\t(", at)) << heads[i] << " holds the id";
  }
  // Move the line and drop the rect in one more step.
  json moved = graphic("line", {{157, 128.5}, {163, 128.5}});
  moved["id"] = made["createdIds"][0];
  json second = call("kicad_silk_graphics_batch", {{"update", {moved}}, {"remove", {made["createdIds"][1]}}});
  ASSERT_EQ(second["success"], true) << second.dump(1).substr(0, 2500);
  EXPECT_EQ(second["deletionVerified"], true);
  const std::string after = live_text(s);
  EXPECT_EQ(standard(run_and_wait(s, "common.Interactive.undo", after)), standard(edited));
  EXPECT_EQ(standard(run_and_wait(s, "common.Interactive.redo", edited)), standard(after));
  run_and_wait(s, "common.Interactive.undo", after);
  EXPECT_EQ(standard(run_and_wait(s, "common.Interactive.undo", edited)), standard(original));

  struct Bad {
    json args;
    const char* message;
  };
  const Bad bad[] = {
      {{{"create", {graphic("rect", {{157, 130}, {157, 132}})}}}, "degenerate rectangle"},
      {{{"create", {graphic("arc", {{157, 130}, {158, 131}, {159, 132}})}}}, "collinear arc"},
      {{{"create", {graphic("line", {{157, 130}})}}}, "wrong point count"},
      {{{"update", {graphic("line", {{157, 130}, {158, 130}})}}}, "update needs id"},
      {{{"remove", {"no-such-graphic"}}}, "unknown standalone graphic ID"},
      {json::object(), "empty batch"},
  };
  for (const Bad& b : bad) {
    json reply = call("kicad_silk_graphics_batch", b.args);
    EXPECT_EQ(reply["errorCode"], "silk_graphics_refused") << reply.dump(1);
    EXPECT_EQ(reply["error"], b.message);
    EXPECT_EQ(reply["mutated"], false);
  }
  EXPECT_TRUE(live_text(s) == original);
}

// The uuid of a footprint's property, found by reference and property name.
std::string property_uuid(const std::string& board, const std::string& ref, const std::string& name) {
  kcore::Result<kcore::SexprDoc> doc = kcore::parse_sexpr_file(board);
  for (const kcore::SexprNode& fp : kcore::sexpr_children(doc->root)) {
    if (!kcore::sexpr_head_is(fp, "footprint")) continue;
    std::optional<std::string> found, wanted;
    for (const kcore::SexprNode& p : kcore::sexpr_children(fp)) {
      if (!kcore::sexpr_head_is(p, "property")) continue;
      if (kcore::sexpr_arg(p, 0) == "Reference" && kcore::sexpr_arg(p, 1) == ref) found = "yes";
      if (kcore::sexpr_arg(p, 0) == name) wanted = kcore::sexpr_child_value(p, "uuid");
    }
    if (found && wanted) return *wanted;
  }
  return "";
}

TEST_F(LiveSilk, FieldsBatchMovesAReferenceAndHidesAValueInOneUndoStep) {
  ipc::IpcSession s = session();
  const std::string original = live_text(s);
  const std::string ref_id = property_uuid(original, "R4", "Reference");
  const std::string value_id = property_uuid(original, "R4", "Value");
  ASSERT_FALSE(ref_id.empty() || value_id.empty());
  const json rows = {{{"id", ref_id}, {"x", 160}, {"y", 131.5}, {"layer", "F.SilkS"}, {"height", 1}, {"stroke", 0.15}},
                     {{"id", value_id}, {"x", 160}, {"y", 133.5}, {"layer", "F.SilkS"}, {"height", 1}, {"stroke", 0.15},
                      {"visible", false}}};
  json moved = call("kicad_silk_fields_batch", {{"update", rows}});
  ASSERT_EQ(moved["success"], true) << moved.dump(1).substr(0, 2500);
  EXPECT_EQ(moved["undoSteps"], 1);
  EXPECT_EQ(moved["verified"], true) << moved.dump(1).substr(0, 1500);
  EXPECT_EQ(moved["updateMechanism"], "footprint") << "KiCad 10 refuses a field as an item of its own";
  EXPECT_EQ(moved["otherBoardDataVerified"], true);
  EXPECT_EQ(moved["updatedIds"], json::array({ref_id, value_id}));
  // KiCad's extents of the moved Reference hold its new anchor.
  bool ref_boxed = false;
  for (const json& b : moved.value("bounds", json::array())) {
    if (b["id"] != ref_id) continue;
    const json& box = b["boxMm"];
    ref_boxed = box[0] <= 160 && 160 <= box[2] && box[1] <= 131.5 && 131.5 <= box[3];
  }
  EXPECT_TRUE(ref_boxed) << moved.value("bounds", json()).dump();
  const std::string edited = live_text(s);
  // The Reference keeps its text; only its place changed.
  kcore::Result<kcore::Pcb> pcb = kcore::parse_board_pcb(edited);
  ASSERT_TRUE(pcb);
  EXPECT_NE(edited.find("(property \"Reference\" \"R4\""), std::string::npos);
  const std::size_t value_at = edited.find("(uuid \"" + value_id + "\")");
  const std::size_t value_head = edited.rfind("(property \"Value\"", value_at);
  ASSERT_NE(value_head, std::string::npos);
  EXPECT_NE(edited.substr(value_head, value_at - value_head).find("(hide yes)"), std::string::npos)
      << edited.substr(value_head, value_at - value_head);
  const std::string undone = run_and_wait(s, "common.Interactive.undo", edited);
  EXPECT_EQ(standard(undone), standard(original));
  const std::string redone = run_and_wait(s, "common.Interactive.redo", undone);
  EXPECT_EQ(standard(redone), standard(edited));
  run_and_wait(s, "common.Interactive.undo", redone);

  struct Bad {
    json row;
    const char* code;
    const char* message;
  };
  const Bad bad[] = {
      {{{"id", ref_id}, {"text", "R9"}, {"x", 160}, {"y", 131.5}, {"layer", "F.SilkS"}, {"height", 1}, {"stroke", 0.15}},
       "silk_field_refused", "reference/value content is preserved; text is not editable here"},
      {{{"id", "no-such-field"}, {"x", 160}, {"y", 131.5}, {"layer", "F.SilkS"}, {"height", 1}, {"stroke", 0.15}},
       "silk_field_refused", "UUID is not a footprint reference/value property"},
      {{{"id", property_uuid(original, "R4", "Datasheet")}, {"x", 160}, {"y", 131.5}, {"layer", "F.SilkS"},
        {"height", 1}, {"stroke", 0.15}},
       "silk_field_refused", "only unlocked Reference/Value fields are supported"},
  };
  for (const Bad& b : bad) {
    json reply = call("kicad_silk_fields_batch", {{"update", {b.row}}});
    EXPECT_EQ(reply["errorCode"], b.code) << reply.dump(1).substr(0, 1500);
    EXPECT_EQ(reply["error"], b.message);
    EXPECT_EQ(reply["mutated"], false);
  }
  json twice = call("kicad_silk_fields_batch", {{"update", {rows[0], rows[0]}}});
  EXPECT_EQ(twice["error"], "duplicate field UUID");
  EXPECT_TRUE(live_text(s) == original);
}

// The fields batch's refusals of its arguments, word for word, after the
// revision gate; a dry run shows what it would do and nothing more.
TEST_F(LiveSilk, FieldsBatchRefusalsAndDryRunAreWordedAsWritten) {
  ipc::IpcSession s = session();
  const std::string original = live_text(s);
  const std::string ref_id = property_uuid(original, "R4", "Reference");
  const json row = {{"id", ref_id}, {"x", 160}, {"y", 131.5}, {"layer", "F.SilkS"}, {"height", 1}, {"stroke", 0.15}};
  const json too_many = json(std::vector<json>(2001, row));
  json bad_layer = row;
  bad_layer["layer"] = "F.Cu";
  struct Case {
    json args;
    const char* error;
  };
  const Case cases[] = {
      {{{"update", json::array()}}, "update requires 1..2000 complete geometry definitions"},
      {{{"update", row}}, "update requires 1..2000 complete geometry definitions"},
      {{{"update", too_many}}, "update requires 1..2000 complete geometry definitions"},
      {json::object(), "update requires 1..2000 complete geometry definitions"},
      {{{"update", {row}}, {"create", nullptr}}, "fields are updated, never created or removed by this verb"},
      {{{"update", {row}}, {"remove", json::array()}}, "fields are updated, never created or removed by this verb"},
      // The rows in the plan's order: a row's geometry is judged after its field is found.
      {{{"update", {row, bad_layer}}}, "duplicate field UUID"},
      {{{"update", {5}}}, "field UUID is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump().substr(0, 200));
    const json reply = call("kicad_silk_fields_batch", c.args);
    EXPECT_EQ(reply["errorCode"], "silk_field_refused") << reply.dump(1).substr(0, 800);
    EXPECT_EQ(reply["error"], c.error);
    EXPECT_EQ(reply["mutated"], false);
  }
  // A stale revision is found before the arguments are judged.
  const json stale = call("kicad_silk_fields_batch", {{"update", json::array()}, {"expectedRevision", "0123"}});
  EXPECT_EQ(stale["errorCode"], "stale_board") << stale.dump(1).substr(0, 800);

  const json dry = call("kicad_silk_fields_batch", {{"update", {row}}, {"dryRun", true}});
  ASSERT_EQ(dry["success"], true) << dry.dump(1).substr(0, 1500);
  EXPECT_EQ(dry["mutated"], false);
  EXPECT_FALSE(dry.contains("dryRun"));
  EXPECT_FALSE(dry.contains("committed"));
  EXPECT_EQ(dry["revision"], kcore::sha256_hex(original));
  EXPECT_EQ(dry["updatedIds"], json::array({ref_id}));
  EXPECT_TRUE(dry["drc"].is_object());
  EXPECT_TRUE(live_text(s) == original);
}

// The graphics batch judges its entries in order: an update's id before its
// definition, every update before any remove.
TEST_F(LiveSilk, GraphicsBatchJudgesItsEntriesInOrder) {
  ipc::IpcSession s = session();
  const std::string original = live_text(s);
  const json line = {{"kind", "line"}, {"layer", "F.SilkS"}, {"points", {{100, 80}, {120, 80}}}, {"stroke", 0.15}};
  json bad_kind = line;
  bad_kind["kind"] = "spline";
  struct Case {
    json args;
    const char* error;
  };
  const Case cases[] = {
      {{{"update", {with_id(bad_kind, "no-such-graphic")}}}, "unknown standalone graphic ID"},
      {{{"update", {with_id(line, "no-such-graphic")}}, {"remove", {5}}}, "unknown standalone graphic ID"},
      {{{"create", {line}}, {"update", {line}}}, "update needs id"},
      {{{"create", {bad_kind}}, {"update", {line}}}, "kind must be line, rect, arc or bezier"},
      // A list given as null is given, and is no array.
      {{{"create", nullptr}, {"remove", {"no-such-graphic"}}}, "batch must be an array of at most 2000 items"},
      {{{"update", nullptr}}, "batch must be an array of at most 2000 items"},
      {{{"remove", nullptr}}, "batch must be an array of at most 2000 items"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const json reply = call("kicad_silk_graphics_batch", c.args);
    EXPECT_EQ(reply["errorCode"], "silk_graphics_refused") << reply.dump(1).substr(0, 800);
    EXPECT_EQ(reply["error"], c.error);
    EXPECT_EQ(reply["mutated"], false);
  }
  EXPECT_TRUE(live_text(s) == original);
}

// The three labels on pads come off the copper in one Undo step; a stale
// revision changes nothing.
TEST_F(LiveSilk, DesignatorsLeaveThePadsInOneUndoStepAndAStaleRevisionIsRefused) {
  ipc::IpcSession s = session();
  const std::string original = live_text(s);
  const std::vector<std::string> refs = {"R2", "R3", "C1"};
  const std::string on_pads = original;
  const json dry = call("kicad_silk_designators", {{"refs", refs}, {"dryRun", true}});
  ASSERT_EQ(dry["success"], true) << dry.dump(1).substr(0, 1500);
  ASSERT_EQ(dry["onPadsBefore"].size(), refs.size()) << "the fixture must put the labels on copper";

  json stale = call("kicad_silk_designators", {{"refs", refs}, {"expectedRevision", "0123456789abcdef"}});
  EXPECT_EQ(stale["success"], false);
  EXPECT_EQ(stale["errorCode"], "stale_board") << stale.dump(1).substr(0, 1500);
  EXPECT_TRUE(live_text(s) == on_pads);

  const json moved = call("kicad_silk_designators", {{"refs", refs}});
  ASSERT_EQ(moved["success"], true) << moved.dump(1).substr(0, 2500);
  EXPECT_EQ(moved["undoSteps"], 1);
  EXPECT_EQ(moved["placed"], refs.size()) << moved.dump(1).substr(0, 1500);
  EXPECT_EQ(moved["onPadsAfter"], json::array()) << moved.dump(1).substr(0, 1500);
  const std::string edited = live_text(s);
  ASSERT_NE(edited, on_pads);
  EXPECT_EQ(moved["revision"], kcore::sha256_hex(edited));
  const std::string undone = run_and_wait(s, "common.Interactive.undo", edited);
  EXPECT_EQ(standard(undone), standard(on_pads)) << "one undo puts the labels back on the pads";
}

// Asked to save, the live road has KiCad save the board and says so; the file
// then holds the label where the editor has it.
TEST_F(LiveSilk, DesignatorsSavedLiveSaySoAndTheFileHoldsThem) {
  ipc::IpcSession s = session();
  const auto reference_at = [](const std::string& text) {
    const std::size_t prop = text.find("(property \"Reference\" \"R2\"");
    if (prop == std::string::npos) return std::string("no R2");
    const std::size_t at = text.find("(at ", prop);
    return text.substr(at, text.find(')', at) - at + 1);
  };
  const std::string before = reference_at(trelvo_test::read_file(editor_->board_path()));
  // R2's label stands on its pad (the suite's board), so it is planned a spot.
  const json saved = call("kicad_silk_designators", {{"refs", {"R2"}}, {"save", true}});
  ASSERT_EQ(saved["success"], true) << saved.dump(1).substr(0, 2500);
  EXPECT_EQ(saved.value("placed", json()), 1) << saved.dump(1).substr(0, 2500);
  EXPECT_EQ(saved.value("saved", json()), true) << saved.dump(1).substr(0, 2500);
  const std::string on_disk = reference_at(trelvo_test::read_file(editor_->board_path()));
  EXPECT_EQ(on_disk, reference_at(live_text(s))) << "the file holds the editor's label";
  EXPECT_NE(on_disk, before) << "the label did not move";
}

// A copy of KiCad 10's ecc83 whose R4 carries a closed F.Fab outline (its
// closing point repeated, which KiCad drops when it stores the footprint);
// empty when the demo is missing.
fs::path ecc83_with_closed_r4_outline(const std::string& prefix, const std::string& uuid_tail) {
  const fs::path demo = trelvo_test::demos_dir(trelvo_test::KicadPeer::Kicad10) / "ecc83";
  if (!fs::exists(demo / "ecc83-pp.kicad_pcb")) return {};
  const fs::path dir = trelvo_test::make_temp_dir(prefix);
  trelvo_test::copy_project(demo, dir);
  const fs::path board = dir / "ecc83-pp.kicad_pcb";
  std::string text = trelvo_test::read_file(board);
  const std::size_t r4 = text.find("\t\t(property \"Reference\" \"R4\"");
  if (r4 == std::string::npos) return {};
  text.insert(r4, "\t\t(fp_poly\n\t\t\t(pts\n\t\t\t\t(xy -1 -1) (xy 1 -1) (xy 1 1) (xy -1 1) (xy -1 -1)\n\t\t\t)\n"
                  "\t\t\t(stroke\n\t\t\t\t(width 0.1)\n\t\t\t\t(type solid)\n\t\t\t)\n\t\t\t(fill no)\n"
                  "\t\t\t(layer \"F.Fab\")\n\t\t\t(uuid \"0c1a5ed0-0000-4000-8000-00000000" + uuid_tail + "\")\n\t\t)\n");
  std::ofstream(board, std::ios::trunc) << text;
  return dir;
}

// KiCad 10.0.6 refuses a field as an item of its own, so the batch sends the
// parent footprint back; the comparison then proves nothing else on the board
// changed, and the closed outline KiCad stored without its repeated closing
// point is reported. R4 gets a closed F.Fab outline for that.
TEST(LiveSilkFieldsRoute, ARefusedFieldGoesTheFootprintRouteAndItsProofsHold) {
  const fs::path dir = ecc83_with_closed_r4_outline("zelk-fields-route-", "f0a4");
  ASSERT_FALSE(dir.empty()) << "run scripts/install-deps.sh (the KiCad 10 demos)";

  LiveEditor editor(trelvo_test::LiveEditorOptions{.demo_folder = dir.string(), .board_file = "ecc83-pp.kicad_pcb"});
  json args = {{"filePath", editor.board_path().string()}, {"socketPath", editor.socket_address()}};
  auto s = ipc::open_live_board(trelvo::live_target_arg(args), {});
  ASSERT_TRUE(s) << s.error().message;
  const std::string before = *ipc::ipc_result(ipc::save_document_to_string(*s->client, s->document));
  const std::string ref_id = property_uuid(before, "R4", "Reference");
  kcore::Result<kcore::SexprDoc> doc = kcore::parse_sexpr_file(before);
  std::string r4_id;
  for (const kcore::SexprNode& fp : kcore::sexpr_children(doc->root))
    for (const kcore::SexprNode& p : kcore::sexpr_children(fp))
      if (kcore::sexpr_head_is(p, "property") && kcore::sexpr_child_value(p, "uuid") == ref_id)
        r4_id = kcore::sexpr_child_value(fp, "uuid").value_or("");
  ASSERT_FALSE(r4_id.empty());
  ASSERT_EQ(kcore::closed_pts_by_footprint(before)[r4_id], 1u) << "KiCad kept the closed outline on load";

  args["expectedRevision"] = kcore::sha256_hex(before);
  args["update"] = {{{"id", ref_id}, {"x", 160}, {"y", 131.5}, {"layer", "F.SilkS"}, {"height", 1}, {"stroke", 0.15}}};
  const json moved = trelvo::run_row("kicad_silk_fields_batch", args).value();
  ASSERT_EQ(moved["success"], true) << moved.dump(1).substr(0, 3000);
  EXPECT_EQ(moved["updateMechanism"], "footprint");
  EXPECT_EQ(moved["undoSteps"], 1);
  EXPECT_EQ(moved["otherBoardDataVerified"], true) << moved.dump(1).substr(0, 3000);
  EXPECT_FALSE(moved.contains("preservationDiff"));
  EXPECT_EQ(moved["footprintIds"], json::array({r4_id}));
  EXPECT_EQ(moved["closingVerticesDroppedByKiCad"], json::parse("[{\"id\":\"" + r4_id + "\",\"dropped\":1}]"))
      << moved.dump(1).substr(0, 3000);
  EXPECT_TRUE(moved.contains("_libraryParityHint"));

  // The same comparison catches any other change: one pad moved by hand.
  const std::string after = *ipc::ipc_result(ipc::save_document_to_string(*s->client, s->document));
  kcore::Result<json> a = kcore::silk_fields_of_text(before, {ref_id});
  kcore::Result<json> b = kcore::silk_fields_of_text(after, {ref_id});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b) << "only the Reference and R4's closing point differ, and both are left out";
  editor.stop();
  fs::remove_all(dir);
}

// A live move rebuilds the footprint too: the closed outline KiCad stores
// without its repeated closing point is reported with the moved part's ref.
TEST(LiveMoveClosingPoints, AMovedFootprintsDroppedClosingPointIsReported) {
  const fs::path dir = ecc83_with_closed_r4_outline("zelk-move-closing-", "f0a5");
  ASSERT_FALSE(dir.empty()) << "run scripts/install-deps.sh (the KiCad 10 demos)";

  LiveEditor editor(trelvo_test::LiveEditorOptions{.demo_folder = dir.string(), .board_file = "ecc83-pp.kicad_pcb"});
  json args = {{"filePath", editor.board_path().string()}, {"socketPath", editor.socket_address()}};
  auto s = ipc::open_live_board(trelvo::live_target_arg(args), {});
  ASSERT_TRUE(s) << s.error().message;
  const std::string before = *ipc::ipc_result(ipc::save_document_to_string(*s->client, s->document));
  kcore::Result<kcore::Pcb> pcb = kcore::parse_pcb(before, "ecc83-pp.kicad_pcb");
  ASSERT_TRUE(pcb) << pcb.error().message;
  std::string r4_id;
  double x = 0, y = 0;
  for (const kcore::PcbFootprint& fp : pcb->footprints)
    if (fp.reference == "R4" && fp.uuid && fp.at) r4_id = *fp.uuid, x = fp.at->x, y = fp.at->y;
  ASSERT_FALSE(r4_id.empty());
  ASSERT_EQ(kcore::closed_pts_by_footprint(before)[r4_id], 1u) << "KiCad kept the closed outline on load";

  args["expectedRevision"] = kcore::sha256_hex(before);
  args.update({{"ref", "R4"}, {"x", x + 0.5}, {"y", y}, {"allowOverlap", true}, {"allowOutside", true}});
  const json moved = trelvo::run_row("kicad_move_footprint", args).value();
  ASSERT_EQ(moved["success"], true) << moved.dump(1).substr(0, 3000);
  EXPECT_EQ(moved["undoSteps"], 1);
  EXPECT_EQ(moved.value("closingVerticesDroppedByKiCad", json()),
            json::parse("[{\"id\":\"" + r4_id + "\",\"dropped\":1,\"ref\":\"R4\"}]"))
      << moved.dump(1).substr(0, 3000);
  EXPECT_NE(moved.value("_libraryParityHint", "").find("without its repeated closing point"), std::string::npos);
  editor.stop();
  fs::remove_all(dir);
}

// Without a revision nothing is asked of KiCad, not even a connection; with
// one, a board that cannot be reached is named before the arguments are judged.
TEST(LiveSilkFieldsOrder, TheRevisionIsAskedForFirstAndTheConnectionNext) {
  const fs::path dir = trelvo_test::make_temp_dir("zelk-fields-order-");
  const json args = {{"filePath", (dir / "none.kicad_pcb").string()},
                     {"socketPath", "ipc://" + (dir / "no-such.sock").string()},
                     {"update", json::array()}};
  const json missing = trelvo::run_row("kicad_silk_fields_batch", args).value();
  EXPECT_EQ(missing["errorCode"], "revision_required") << missing.dump();
  EXPECT_EQ(missing["error"], "Read the board revision before editing fields");
  json empty = args;
  empty["expectedRevision"] = "";
  EXPECT_EQ(trelvo::run_row("kicad_silk_fields_batch", empty).value()["errorCode"], "revision_required");
  json given = args;
  given["expectedRevision"] = "abc";
  const json unreachable = trelvo::run_row("kicad_silk_fields_batch", given).value();
  EXPECT_NE(unreachable["errorCode"], "silk_field_refused") << unreachable.dump();
  EXPECT_NE(unreachable["errorCode"], "revision_required") << unreachable.dump();
  EXPECT_EQ(unreachable["success"], false);
  // The text batch too names the board it cannot reach before its entries.
  json texts = given;
  texts.erase("update");
  texts["create"] = {{{"id", "x"}}};
  const json text_reply = trelvo::run_row("kicad_silk_text_batch", texts).value();
  EXPECT_EQ(text_reply["errorCode"], unreachable["errorCode"]) << text_reply.dump();
  const json graphics_reply = trelvo::run_row("kicad_silk_graphics_batch", texts).value();
  EXPECT_EQ(graphics_reply["errorCode"], unreachable["errorCode"]) << graphics_reply.dump();
  fs::remove_all(dir);
}

// After a commit every failed check of a graphics batch is no success; a
// text batch counts only its deletion check, as its Undo step exists.
TEST(SilkBatchReplies, WhichFailedChecksTurnACommittedBatchIntoNoSuccess) {
  struct Case {
    const char* what;
    void (*fail)(ipc::SilkBatchOutcome&);
    const char* key;
    bool graphics_success, text_success;
  };
  const Case cases[] = {
      {"revision", [](ipc::SilkBatchOutcome& o) { o.revision.reset(), o.revisionError = "gone"; },
       nullptr, false, true},
      {"bounds", [](ipc::SilkBatchOutcome& o) { o.bounds.reset(), o.boundsError = "no boxes"; },
       "postCommitBoundsError", false, true},
      {"save", [](ipc::SilkBatchOutcome& o) { o.saveError = "read-only"; }, "postCommitSaveError", false, true},
      {"nothing", [](ipc::SilkBatchOutcome&) {}, nullptr, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ipc::SilkBatchOutcome o = ipc::checked_silk_batch("rev", json::object(), false);
    o.createdIds = {"a"};
    o.revision = "rev2";
    o.bounds = std::make_shared<const json>(json::array());
    c.fail(o);
    const json graphics = trelvo::silk_graphics_batch_reply(o);
    const json text = trelvo::silk_text_batch_reply(o);
    EXPECT_EQ(graphics["success"], c.graphics_success) << graphics.dump();
    EXPECT_EQ(text["success"], c.text_success) << text.dump();
    EXPECT_EQ(graphics["committed"], true);
    if (c.key) {
      EXPECT_TRUE(graphics.contains(c.key));
      EXPECT_TRUE(text.contains(c.key));
    }
  }
}

TEST(SilkCompare, TreesDifferencesAndClosingPoints) {
  const std::string before =
      "(kicad_pcb (footprint \"A\" (uuid \"fa\") (property \"Reference\" \"R1\" (at 1 2) (uuid \"p1\"))"
      " (fp_poly (pts (xy 0 0) (xy 1 0) (xy 1 1) (xy 0 0))) (fp_poly (pts (xy 0 0) (xy 1 0) (xy 0 0)))"
      " (zone (polygon (pts (xy 1 1) (xy 2 1) (xy 2 2) (xy 1.0 1)))))"
      " (footprint \"B\" (uuid \"fb\") (fp_poly (pts (xy 0 0) (xy 1 0) (xy 1 1) (xy 0 0)))"
      " (fp_poly (pts (xy 5 5) (xy 6 5) (xy 6 6) (xy 5 5)))) (footprint \"C\" (uuid \"fc\")"
      " (fp_poly (pts (xy 0 0) (xy 1 0) (xy 1 1) (xy 0 0)))))";
  // KiCad rebuilt A and B: A's outline lost its closing point, B lost one of two; C went away.
  const std::string after =
      "(kicad_pcb (footprint \"A\" (uuid \"fa\") (property \"Reference\" \"R1\" (at 9 9) (uuid \"p1\"))"
      " (fp_poly (pts (xy 0 0) (xy 1 0) (xy 1 1))) (fp_poly (pts (xy 0 0) (xy 1 0) (xy 0 0)))"
      " (zone (polygon (pts (xy 1 1) (xy 2 1) (xy 2 2) (xy 1.0 1)))))"
      " (footprint \"B\" (uuid \"fb\") (fp_poly (pts (xy 0 0) (xy 1 0) (xy 1 1) (xy 0 0)))"
      " (fp_poly (pts (xy 5 5) (xy 6 5) (xy 6 6)))))";
  EXPECT_EQ(kcore::closed_pts_by_footprint(before),
            (std::map<std::string, std::size_t>{{"fa", 1}, {"fb", 2}, {"fc", 1}}))
      << "three points, or 1.0 against 1, do not close";
  EXPECT_EQ(kcore::dropped_closing_points(before, after, {"fb", "fa", "fc", "fb", "zz"}),
            (std::vector<kcore::DroppedClosingPoints>{{"fb", 1}, {"fa", 1}, {"fc", 1}}));
  EXPECT_TRUE(kcore::closed_pts_by_footprint("(kicad_pcb (footprint").empty());
  EXPECT_EQ(ipc::footprints_with_units("(kicad_pcb (footprint \"X\" (uuid \"fx\") (units (unit (name \"A\"))))"
                                       " (footprint \"Y\" (uuid \"fy\") (units)) (footprint \"Z\" (uuid \"fz\")))",
                                       {"fz", "fy", "fx"}),
            (std::vector<std::string>{"fx", "fy"}))
      << "file order, only footprints asked for and carrying units";

  // Without the moved property and the closing points, A is unchanged.
  const auto tree = [](const std::string& t) { return *kcore::silk_fields_of_text(t, {"p1"}); };
  const json a_before = tree(before)[1], a_after = tree(after)[1];
  EXPECT_EQ(a_before, a_after);
  EXPECT_NE(tree(before)[1], (*kcore::silk_fields_of_text(before, {}))[1]) << "the property is left out only when named";
  kcore::Result<json> refused = kcore::silk_fields_of_text("(kicad_pcb (footprint", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "silk_field_refused");

  struct Case {
    json a, b;
    std::vector<std::string> lines;
  };
  const std::string long_text(200, 'x');
  const Case cases[] = {
      {json::parse(R"(["footprint","\"A\"",["at","1","2"]])"), json::parse(R"(["footprint","\"A\"",["at","1","3"]])"),
       {"/at[2]/2[2]: \"2\" -> \"3\""}},
      {json::array({"a"}), json::array({"a", "b"}), {": [\"a\"] -> [\"a\",\"b\"]"}},
      {json::array({long_text}), json::array({"y"}),
       {"/" + long_text + "[0]: \"" + long_text.substr(0, 159) + "... -> \"y\""}},
      {json::array({json::array(), 1}), json::array({json::array({"q"}), 2}),
       {"/?[0]: [] -> [\"q\"]", "/1[1]: 1 -> 2"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    kcore::collect_json_differences(c.a, c.b, "", lines);
    EXPECT_EQ(lines, c.lines);
  }
  json many_a = json::array(), many_b = json::array();
  for (int i = 0; i < 20; ++i) {
    many_a.push_back(std::to_string(i));
    many_b.push_back("x" + std::to_string(i));
  }
  std::vector<std::string> capped;
  kcore::collect_json_differences(many_a, many_b, "", capped);
  EXPECT_EQ(capped.size(), 12u);
}

}  // namespace
