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
      // Names the handlers fall back to when the sketch's own is absent.
      {"kicad_export_3d", "output"}, {"kicad_project_rename", "name"}, {"kicad_run_script", "path"},
      {"kicad_set_models", "name"}, {"kicad_sym_info", "symbolName"}, {"kicad_list_library", "filePath"},
      {"kicad_pcb_report", "libraryPath"}, {"kicad_add_footprint", "footprint"},
      {"kicad_footprint_primitives", "ref"}, {"kicad_sch_sheet", "uuid"}, {"kicad_delete_graphics", "itemIds"},
      {"kicad_edit_pours", "id"},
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
