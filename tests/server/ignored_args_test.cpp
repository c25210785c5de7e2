// Arguments a verb does not take, over every verb of the catalogue: the
// reply lists them (ignoredArgs), and a flag that asked for a dry run, a
// check or a plan is refused before the verb can write.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-trelvo/road/arg_table.h"
#include "kicad-trelvo/catalog.h"
#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/shared_server.h"
#include "tests/support/test_paths.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class IgnoredArgs : public trelvo_test::SharedServerTest<> {};

TEST(ArgTable, SketchKeysAreTheTopLevelNames) {
  struct Case {
    const char* sketch;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {R"({"filePath": "C:/.../x.kicad_pcb", "count": 4, "dryRun"?: false})", {"filePath", "count", "dryRun"}},
      // Alternatives on either side of "|" are keys; a value after ":" is not.
      {R"({"apply" | "execute"?: false, "shape"?: "rectangle|rounded"})", {"apply", "execute", "shape"}},
      // Nested objects and comments in parentheses hold no top-level key.
      {R"({"tracks"?: [{"start": {"x", "y"}}], "x"?, "y"? (top-left corner, mm), ...edit args})",
       {"tracks", "x", "y", "edit"}},
      {"{schPath|filePath,parts:[{ref,symbol}],nets?:{NET:[\"Ref.Pin\"]},overwrite?:false}",
       {"schPath", "filePath", "parts", "nets", "overwrite"}},
      {"{libraryPath (.kicad_sym file, .pretty folder), libraryType?:\"symbol\"|\"footprint\"}",
       {"libraryPath", "libraryType"}},
      // After "|" in a value a name is a key only when a colon follows it.
      {R"({"svgPath": "C:/.../logo.svg" | "svg": "<svg ...>", "reference"?: "H" | "H4", "x"})",
       {"svgPath", "svg", "reference", "x"}},
      {R"({"libraryPath": "C:/.../Lib.pretty" + "name" | "libId": "Lib:Name"})", {"libraryPath", "name", "libId"}},
      // "with" joins two keys; in a value it is only a word.
      {R"({netP ("USB_D+") with netN? ("USB_D-") | pair, gapMm?:2 with tabs, x})", {"netP", "netN", "pair", "gapMm", "x"}},
      {"{}", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(trelvo::sketch_keys(c.sketch), c.keys) << c.sketch;
}

// Every row's table holds what its own texts tell an agent to send: the
// keys of its example call and of its sketch.
TEST(ArgTable, EveryRowTakesWhatItsTextsName) {
  for (const trelvo::VerbSpec* spec : trelvo::verb_catalogue()) {
    SCOPED_TRACE(std::string(spec->name));
    for (const std::string& key : trelvo::sketch_keys(spec->input)) {
      if (key != "edit") { EXPECT_TRUE(trelvo::takes_arg(*spec, key)) << key; }
    }
    const std::size_t brace = spec->example.find('{');
    if (brace == std::string_view::npos) continue;
    const json example = json::parse(spec->example.substr(brace), nullptr, false);
    if (!example.is_object()) continue;
    for (const auto& [key, value] : example.items()) EXPECT_TRUE(trelvo::takes_arg(*spec, key)) << key;
    EXPECT_TRUE(trelvo::takes_arg(*spec, "reason"));
  }
}

// Arguments the handlers read under another name than the sketch's: a list
// sent as one value under its singular name, and a key the sketch joins with
// "with". Listing them as ignored would tell an agent they did nothing.
TEST(ArgTable, ListsSentAsOneValueAndJoinedKeysAreTaken) {
  struct Case {
    const char* verb;
    const char* key;
  };
  const Case cases[] = {
      {"kicad_sch_connect_to_net", "pin"}, {"kicad_sch_no_connect", "pin"},
      {"kicad_sch_reset_fields", "reference"}, {"kicad_sch_reset_fields", "ref"},
      {"kicad_sch_reset_fields", "field"}, {"kicad_route_diff_pair", "netN"},
      // Passed whole to kicad_modify_track, which edits the open board.
      {"kicad_edit_tracks", "socketPath"}, {"kicad_edit_tracks", "ipcTimeoutMs"},
      // Names the handlers fall back to when the sketch's own is absent.
      {"kicad_export_3d", "output"}, {"kicad_project_rename", "name"}, {"kicad_run_script", "path"},
      {"kicad_set_models", "name"}, {"kicad_sym_info", "symbolName"}, {"kicad_list_library", "filePath"},
      {"kicad_pcb_report", "libraryPath"}, {"kicad_add_footprint", "footprint"},
      {"kicad_footprint_primitives", "ref"}, {"kicad_sch_sheet", "uuid"}, {"kicad_delete_graphics", "itemIds"},
      {"kicad_edit_pours", "id"},
      // The document to open or bring forward, under any of its names.
      {"kicad_open_document", "path"}, {"kicad_open_document", "document"}, {"kicad_open_document", "name"},
      {"kicad_open_project", "path"}, {"kicad_open_project", "name"}, {"kicad_activate_document", "document"},
      {"kicad_activate_document", "filePath"}, {"kicad_activate_document", "name"},
      {"kicad_set_track_width", "width"},
      // Boards read through the board source, whose live road takes the
      // editor's socket and call timeout from the verb's arguments.
      {"kicad_bodies", "socketPath"}, {"kicad_silk_state", "ipcTimeoutMs"}, {"kicad_routing_drc", "socketPath"},
      {"kicad_set_track_width", "socketPath"}, {"kicad_footprint_primitives", "ipcTimeoutMs"},
      {"kicad_read_board", "socketPath"}, {"kicad_pcb_report", "ipcTimeoutMs"},
      // Read, and refused when unreadable, though the stack-up has no coordinates.
      {"kicad_layer_stack", "frame"},
      // The board queries' one handler reads the frame for every query.
      {"kicad_net_connections", "frame"},
      // Read to be refused with the reason: the editor frames no rectangle.
      {"kicad_zoom_to", "rect"},
      // One operation serves both sheet reads, so the plain read lists names only too.
      {"kicad_read_schematic", "paramNamesOnly"},
      // An optional key, or keys joined by "+", offered after "|" in a value.
      {"kicad_update_pcb_from_schematic", "projectPath"}, {"kicad_fp_edit", "libraryPath"},
      // Board edits whose runners read the edit arguments: validate is a
      // safety flag, so leaving it out of the table would refuse it.
      {"kicad_remove_items", "validate"}, {"kicad_edit_pours", "save"}, {"kicad_swap_footprint", "validate"},
      {"kicad_set_layer_count", "validate"},
  };
  for (const Case& c : cases) {
    const trelvo::VerbSpec* spec = trelvo::find_verb(c.verb);
    ASSERT_NE(spec, nullptr) << c.verb;
    EXPECT_TRUE(trelvo::takes_arg(*spec, c.key)) << c.verb << " " << c.key;
  }
  // One way only: a verb whose own kind is one value takes no list of kinds.
  const trelvo::VerbSpec* connect = trelvo::find_verb("kicad_sch_connect_to_net");
  ASSERT_NE(connect, nullptr);
  EXPECT_FALSE(trelvo::takes_arg(*connect, "kinds"));
  // Fallbacks do not chain: a script's path is no board or library file.
  const trelvo::VerbSpec* script = trelvo::find_verb("kicad_run_script");
  ASSERT_NE(script, nullptr);
  EXPECT_FALSE(trelvo::takes_arg(*script, "filePath"));
  EXPECT_FALSE(trelvo::takes_arg(*script, "libraryPath"));
}

// The table over every verb: each stay-safe flag a verb does not take is
// refused before the verb runs, naming the flag and listing every argument
// it would have ignored; a verb that takes the flag is not refused for it.
TEST_F(IgnoredArgs, EveryVerbRefusesAStaySafeFlagItDoesNotTake) {
  int refused = 0, taken = 0;
  for (const trelvo::VerbSpec* spec : trelvo::build_verb_catalogue()) {
    for (std::string_view flag : trelvo::kStaySafeFlags) {
      SCOPED_TRACE(std::string(spec->name) + " " + std::string(flag));
      if (trelvo::takes_arg(*spec, flag)) {
        ++taken;
        continue;
      }
      ++refused;
      const json reply = call(std::string(spec->name), {{std::string(flag), true}, {"notAnArgument", 7}});
      ASSERT_EQ(reply["success"], false) << reply.dump(1);
      EXPECT_EQ(reply["errorCode"], "bad_args");
      EXPECT_EQ(reply["argument"], flag);
      EXPECT_EQ(reply["mutated"], false);
      EXPECT_EQ(reply["ignoredArgs"], (json{{std::string(flag), true}, {"notAnArgument", 7}}));
      EXPECT_FALSE(reply.contains("_reportIssues")) << "a refusal of the caller's arguments is no fault";
    }
  }
  // The dry-run verbs outnumber none of the flags; the table is not empty either way.
  EXPECT_GT(refused, 335);
  EXPECT_GT(taken, 100);
}

TEST_F(IgnoredArgs, RepliesListWhatTheVerbDidNotTake) {
  struct Case {
    const char* verb;
    json args;
    json ignored;  // null: the reply carries no ignoredArgs
  };
  const Case cases[] = {
      {"kicad_status", {{"verbose", true}}, {{"verbose", true}}},
      {"kicad_status", json::object(), nullptr},
      // A false safety flag asks for nothing the verb skips: listed, not refused.
      {"kicad_status", {{"dryRun", false}}, {{"dryRun", false}}},
      // A payload is named by its kind, never echoed whole.
      {"kicad_status", {{"rows", json::array({1, 2})}, {"note", std::string(300, 'x')}},
       {{"rows", "array"}, {"note", "string"}}},
      // The road's own keys and the caller's are no arguments of the verb.
      {"kicad_status", {{"reason", "why"}, {"_testHold", json::object()}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.verb) + " " + c.args.dump());
    const json reply = call(c.verb, c.args);
    ASSERT_TRUE(reply.is_object());
    if (c.ignored.is_null()) {
      EXPECT_FALSE(reply.contains("ignoredArgs")) << reply.dump(1);
    } else {
      EXPECT_EQ(reply["ignoredArgs"], c.ignored) << reply.dump(1);
    }
  }
}

// Names a verb reads for one of its arguments (path beside filePath, ref
// beside references, output beside outputPath) are taken, whether the call
// then succeeds or not: a reply never says it ignored an argument it used. The first rows show the
// alias at work on a real sheet; the rest fail on a missing file, which is
// answered after the arguments are listed.
TEST_F(IgnoredArgs, NamesAVerbReadsForItsArgumentsAreNeverListedAsIgnored) {
  trelvo_test::TempDir dir("zelk-arg-aliases-");
  const fs::path demo = trelvo_test::kDemos10 / "pic_programmer";
  for (const char* f : {"pic_programmer.kicad_sch", "pic_programmer.kicad_pro", "pic_programmer.kicad_pcb"})
    fs::copy_file(demo / f, dir.path / f);
  const std::string sheet = (dir.path / "pic_programmer.kicad_sch").generic_string();
  const std::string board = (dir.path / "pic_programmer.kicad_pcb").generic_string();
  const std::string none_sch = (dir.path / "none.kicad_sch").generic_string();
  const std::string none_pro = (dir.path / "none.kicad_pro").generic_string();
  const std::string none_pcb = (dir.path / "none.kicad_pcb").generic_string();
  struct Case {
    const char* verb;
    json args;
    const char* code;  // null: the call succeeds
  };
  const Case cases[] = {
      // The schematic family: the sheet as path, and each verb's other names.
      {"kicad_sch_components", {{"path", sheet}, {"ref", "R1"}}, nullptr},
      {"kicad_sch_components", {{"path", sheet}, {"reference", "R1"}}, nullptr},
      {"kicad_sch_pins", {{"path", sheet}, {"ref", "R1"}, {"connections", false}}, nullptr},
      {"kicad_sch_items", {{"path", sheet}, {"kind", "junctions"}}, nullptr},
      {"kicad_sch_rotate", {{"path", none_sch}, {"ref", "R1"}, {"angle", 90}}, "file_not_found"},
      {"kicad_sch_move_region", {{"path", none_sch}, {"box", {0, 0, 1, 1}}, {"dx", 1}, {"dy", 2}}, "file_not_found"},
      {"kicad_sch_annotate", {{"path", none_sch}}, "file_not_found"},
      {"kicad_sch_reset_fields",
       {{"path", none_sch}, {"ref", "R1"}, {"field", "Value"}, {"all", true}},
       "file_not_found"},
      {"kicad_sch_reset_fields", {{"path", none_sch}, {"reference", "R1"}}, "file_not_found"},
      {"kicad_sch_edit_label",
       {{"path", none_sch}, {"net", "A"}, {"newText", "B"}, {"dx", 1}, {"dy", 0}},
       "file_not_found"},
      {"kicad_sch_edit_label", {{"path", none_sch}, {"name", "A"}, {"new_text", "B"}}, "file_not_found"},
      {"kicad_sch_junction", {{"path", none_sch}, {"remove", true}, {"uuid", "u"}}, "file_not_found"},
      {"kicad_sch_junction", {{"path", none_sch}, {"remove", true}, {"uuids", {"u"}}}, "file_not_found"},
      {"kicad_sch_connect_to_bus", {{"path", none_sch}, {"pin", "U1.1"}}, "file_not_found"},
      {"kicad_sch_batch", {{"path", none_sch}, {"ops", json::array()}}, "file_not_found"},
      {"kicad_sch_place_symbol", {{"path", none_sch}, {"symbol", "Device:R"}}, "file_not_found"},
      {"kicad_sch_label", {{"path", none_sch}, {"name", "A"}}, "file_not_found"},
      {"kicad_sch_move",
       {{"path", none_sch}, {"ref", "R1"}, {"dx", 1}, {"dy", 1}, {"stretch", true}},
       "file_not_found"},
      {"kicad_sch_set_property", {{"path", none_sch}, {"ref", "R1"}, {"property", "Value"}, {"value", "1k"}},
       "file_not_found"},
      {"kicad_sch_set_property", {{"path", none_sch}, {"ref", "R1"}, {"field", "Value"}, {"value", "1k"}},
       "file_not_found"},
      {"kicad_sch_no_connect", {{"path", none_sch}, {"pin", "R1.1"}}, "file_not_found"},
      {"kicad_sch_no_connect", {{"path", none_sch}, {"remove", true}, {"uuids", {"u"}}}, "file_not_found"},
      {"kicad_sch_connect_to_net", {{"path", none_sch}, {"pin", "R1.1"}, {"text", "A"}}, "file_not_found"},
      {"kicad_sch_connect_to_net", {{"path", none_sch}, {"pin", "R1.1"}, {"name", "A"}}, "file_not_found"},
      {"kicad_sch_replace_symbol",
       {{"path", none_sch}, {"ref", "R1"}, {"symbol", "Device:R"}, {"force", true}, {"joinMoved", true}},
       "file_not_found"},
      {"kicad_sch_update_from_library", {{"path", none_sch}, {"libId", "Device:R"}, {"force", true}}, "file_not_found"},
      {"kicad_sch_update_from_library", {{"path", none_sch}, {"lib_ids", {"Device:R"}}}, "file_not_found"},
      // The footprint edit's attribute flags and its per-part edits, dry runs on a real board.
      {"kicad_edit_footprint", {{"filePath", board}, {"ref", "R1"}, {"boardOnly", true}, {"dryRun", true}}, nullptr},
      {"kicad_edit_footprint",
       {{"filePath", board}, {"ref", "R1"}, {"allowMissingCourtyard", true}, {"allowSoldermaskBridges", true},
        {"dryRun", true}},
       nullptr},
      {"kicad_edit_footprint",
       {{"filePath", board}, {"edits", {{{"ref", "R1"}, {"value", "2k"}}}}, {"dryRun", true}},
       nullptr},
      // The library view proves its window as every show verb does.
      {"kicad_show_library",
       {{"libraryName", "Device"}, {"capture", true}, {"captureMaxWidth", 800}, {"foreground", true},
        {"foregroundReason", "the user asked to see it"}},
       "not_supported_on_platform"},
      // The project family and the standard's library and render verbs.
      {"kicad_project_info", {{"filePath", none_pro}}, "project_not_found"},
      {"kicad_project_rename", {{"path", none_pro}, {"newName", "b"}}, "project_not_found"},
      {"kicad_project_snapshot", {{"path", none_pro}, {"pdfs", false}}, "project_not_found"},
      {"kicad_list_library", {{"path", (dir.path / "none.kicad_sym").generic_string()}}, "file_not_found"},
      {"kicad_list_library", {{"filePath", (dir.path / "none.pretty").generic_string()}}, "file_not_found"},
      {"kicad_render_board_layers", {{"filePath", none_pcb}, {"output", (dir.path / "b.png").generic_string()}},
       "file_not_found"},
      {"kicad_pcb_report", {{"libraryPath", (dir.path / "none.pretty").generic_string()}}, "file_not_found"},
      {"kicad_footprint_primitives", {{"filePath", none_pcb}, {"ref", "U1"}}, "board_not_found"},
      {"kicad_read_schematic", {{"sheet", none_sch}}, "file_not_found"},
      {"kicad_schematic_data", {{"path", none_sch}}, "file_not_found"},
      {"kicad_project_rename", {{"filePath", none_pro}, {"name", "b"}}, "project_not_found"},
      {"kicad_set_models", {{"libraryPath", (dir.path / "none.kicad_sym").generic_string()}, {"name", "R"}},
       "missing_arg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.verb) + " " + c.args.dump());
    const json reply = call(c.verb, c.args);
    ASSERT_TRUE(reply.is_object());
    EXPECT_FALSE(reply.contains("ignoredArgs")) << reply.dump(1).substr(0, 1500);
    if (c.code == nullptr) {
      EXPECT_EQ(reply["success"], true) << reply.dump(1).substr(0, 1500);
    } else {
      EXPECT_EQ(reply["errorCode"], c.code) << reply.dump(1).substr(0, 1500);
    }
  }
  // The aliases did their work: one symbol, its pins, the junctions only.
  const json components = call("kicad_sch_components", {{"path", sheet}, {"ref", "R1"}});
  EXPECT_EQ(components["count"], 1);
  const json pins = call("kicad_sch_pins", {{"path", sheet}, {"ref", "R1"}, {"connections", false}});
  EXPECT_EQ(pins["symbols"].size(), 1u);
  const json items = call("kicad_sch_items", {{"path", sheet}, {"kind", "junctions"}});
  EXPECT_EQ(items["counts"].size(), 1u) << items["counts"].dump();
  const json flagged = call("kicad_edit_footprint", {{"filePath", board}, {"ref", "R1"}, {"boardOnly", true}, {"dryRun", true}});
  EXPECT_EQ(flagged["edited"][0]["after"]["attributes"]["boardOnly"], true) << flagged.dump(1).substr(0, 1500);
  const json each = call("kicad_edit_footprint", {{"filePath", board}, {"edits", {{{"ref", "R1"}, {"value", "2k"}}}}, {"dryRun", true}});
  EXPECT_EQ(each["edited"][0]["after"]["fields"]["Value"], "2k") << each.dump(1).substr(0, 1500);
}

// The misspelt flag of a DRC is listed beside the report; a dry run sent to
// a verb without one writes nothing; the silkscreen prep plans as a dry run.
TEST_F(IgnoredArgs, AMisspeltOrUntakenFlagNeverWritesTheBoard) {
  trelvo_test::TempDir dir("zelk-ignored-args-");
  const fs::path demo = trelvo_test::kDemos10 / "pic_programmer";
  for (const char* f : {"pic_programmer.kicad_pcb", "pic_programmer.kicad_pro"})
    fs::copy_file(demo / f, dir.path / f);
  const fs::path board = dir.path / "pic_programmer.kicad_pcb";
  const std::string original = trelvo_test::read_file(board);

  const json drc = call("kicad_run_drc", {{"filePath", board.string()}, {"refill_zones", true}});
  ASSERT_EQ(drc["success"], true) << drc.dump(1).substr(0, 2000);
  EXPECT_EQ(drc["ignoredArgs"], (json{{"refill_zones", true}}));

  const json track = call("kicad_add_track", {{"filePath", board.string()},
                                              {"start", json{100, 100}},
                                              {"end", json{110, 100}},
                                              {"dryRun", true}});
  EXPECT_EQ(track["errorCode"], "bad_args") << track.dump(1);
  EXPECT_EQ(track["argument"], "dryRun");

  const json prep = call("kicad_silkscreen_prep", {{"filePath", board.string()}, {"dryRun", true}, {"check", false}});
  ASSERT_EQ(prep["success"], true) << prep.dump(1);
  EXPECT_EQ(prep["dryRun"], true);
  EXPECT_EQ(prep["mutated"], false);
  EXPECT_FALSE(prep.contains("ignoredArgs")) << prep.dump(1);
  EXPECT_TRUE(prep["steps"].is_array() && !prep["steps"].empty()) << prep.dump(1);

  EXPECT_EQ(trelvo_test::read_file(board), original) << "nothing may touch the board";
  EXPECT_FALSE(fs::exists(board.string() + ".zelk-bak"));
}

}  // namespace
