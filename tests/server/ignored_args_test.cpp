// Arguments a verb does not take, over every verb of the catalogue: each row
// declares what it takes, the reply lists the rest (ignoredArgs), a flag that
// asked for a dry run, a check or a plan is honoured under any spelling of it
// the verb takes or refused before the verb can write, and of two names of
// one argument naming two things the one the verb used is kept.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-trelvo/catalog.h"
#include "kicad-trelvo/road/arg_match.h"
#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/shared_server.h"
#include "tests/support/test_paths.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

bool name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The keys of one input sketch at its top level, in the order written
// ("...edit args" gives "edit"): the names a row's texts tell an agent to send.
std::vector<std::string> sketch_keys(std::string_view s) {
  // Top-level keys are the names at depth 1 that open an entry: after "{"
  // or ",", or after "|" beside a key ("apply" | "execute"). After "|" in a
  // value ("symbol"|"footprint") a name is a key only when ":" follows it.
  // Nested lists and comments in parentheses are passed over.
  std::vector<std::string> out;
  int depth = 0;
  bool expect = true, in_value = false, key_if_colon = false;
  // "?" marks an optional key, so `| "projectPath"?,` names one too, and
  // "+" joins keys (`| libraryPath + name`).
  auto colon_follows = [&](std::size_t at) {
    bool optional = false;
    while (at < s.size() && (s[at] == '?' || s[at] == ' ')) optional |= s[at++] == '?';
    return optional || (at < s.size() && (s[at] == ':' || s[at] == '+'));
  };
  auto offer = [&](std::string_view token, std::size_t after) {
    const bool name = !token.empty() && name_start(token[0]) &&
                      std::all_of(token.begin(), token.end(), name_char);
    if (name && (expect || (key_if_colon && colon_follows(after)))) {
      out.emplace_back(token);
      in_value = false;
    }
    expect = key_if_colon = false;
  };
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '(' && depth == 0) {  // a note after the object: "{} (no arguments)"
      while (i < s.size() && s[i] != ')') ++i;
      continue;
    }
    if (c == '{' || c == '[' || c == '(') {
      if (++depth == 1) expect = true;
      ++i;
      continue;
    }
    if (c == '}' || c == ']' || c == ')') {
      --depth;
      ++i;
      continue;
    }
    if (c == '"') {
      std::size_t j = i + 1;
      while (j < s.size() && s[j] != '"') j += s[j] == '\\' ? 2 : 1;
      const std::size_t close = std::min(j, s.size());
      if (depth == 1) offer(s.substr(i + 1, close - i - 1), close + 1);
      i = j + 1;
      continue;
    }
    if (depth != 1) {
      ++i;
      continue;
    }
    if (c == ',' || c == '+') {  // "libraryPath": ... + "name": both are keys
      expect = true;
      in_value = false;
    } else if (c == '|') {
      expect = !in_value;
      key_if_colon = in_value;
    } else if (c == ':') {
      in_value = true;
      expect = key_if_colon = false;
    } else if (name_start(c)) {
      std::size_t j = i;
      while (j < s.size() && (name_char(s[j]) || s[j] == '.')) ++j;
      const std::string_view token = s.substr(i, j - i);
      if (token == "with" && !in_value) expect = true;  // "netP with netN?": both are keys
      else if (token.find('.') == std::string_view::npos) offer(token, j);
      else expect = key_if_colon = false;
      i = j;
      continue;
    }
    ++i;
  }
  return out;
}


// The declaration of a flag the row takes under a spelling that folds as
// `spelled` does, or null.
const trelvo::ArgDecl* folded_flag_of(const trelvo::VerbSpec& spec, std::string_view spelled) {
  for (const trelvo::ArgDecl& decl : trelvo::row_args(spec)) {
    if (decl.kind != trelvo::ArgKind::Flag) continue;
    for (std::string_view name : trelvo::arg_names(decl))
      if (trelvo::folded_key(name) == trelvo::folded_key(spelled)) return &decl;
  }
  return nullptr;
}

// Whether `value` is what an argument of `kind` holds.
bool fits_kind(trelvo::ArgKind kind, const json& value) {
  switch (kind) {
    case trelvo::ArgKind::Text: return value.is_string();
    case trelvo::ArgKind::Path:  // a path, or a list of them
      return value.is_string() || (value.is_array() && std::all_of(value.begin(), value.end(), [](const json& e) {
                                     return e.is_string();
                                   }));
    case trelvo::ArgKind::Flag: return value.is_boolean();
    case trelvo::ArgKind::Number: return value.is_number();
    case trelvo::ArgKind::List: return value.is_array();
    case trelvo::ArgKind::Object: return value.is_object();
    case trelvo::ArgKind::Any: return true;
  }
  return false;
}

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
  for (const Case& c : cases) EXPECT_EQ(sketch_keys(c.sketch), c.keys) << c.sketch;
}

// Every row declares what its own texts tell an agent to send: the keys of
// its input sketch ("...edit args": the board edit road's), and of its
// example call, each value of the kind declared for it.
TEST(ArgTable, EveryRowTakesWhatItsTextsName) {
  std::size_t declared = 0;
  for (const trelvo::VerbSpec* spec : trelvo::verb_catalogue()) {
    SCOPED_TRACE(std::string(spec->name));
    // The standard's names reach the verb under its own (the row's renames).
    const auto native = [&](const std::string& key) {
      for (const trelvo::ArgRename& r : spec->renames)
        if (r.from == key) return std::string(r.to);
      return key;
    };
    ASSERT_NE(spec->args.data(), nullptr) << "every row declares its arguments";
    declared += spec->args.size();
    for (const std::string& key : sketch_keys(spec->input)) {
      if (key != "edit") {
        EXPECT_TRUE(trelvo::takes_arg(*spec, native(key))) << key;
        continue;
      }
      for (const trelvo::ArgDecl& shared : trelvo::shared_args::kBoardEdit)
        EXPECT_TRUE(trelvo::takes_arg(*spec, shared.name)) << "...edit args: " << shared.name;
    }
    const std::size_t brace = spec->example.find('{');
    if (brace == std::string_view::npos) continue;
    const json example = json::parse(spec->example.substr(brace), nullptr, false);
    if (!example.is_object()) continue;
    for (const auto& [key, value] : example.items()) {
      if (trelvo::road_owned_arg(key)) continue;  // the road's own: `reason`
      const trelvo::ArgDecl* decl = trelvo::declared_arg(*spec, native(key));
      ASSERT_NE(decl, nullptr) << key;
      EXPECT_TRUE(fits_kind(decl->kind, value)) << key << " " << value.dump();
    }
    EXPECT_TRUE(trelvo::takes_arg(*spec, "reason"));
  }
  EXPECT_GT(declared, 2000u);
}

// A key folds as the stay-safe flags are matched: case, "_", "-" and white
// space do not count.
TEST(ArgTable, KeysFoldToTheFlagTheySpell) {
  struct Case {
    const char* key;
    const char* folded;
    bool stay_safe;
  };
  const Case cases[] = {
      {"dryRun", "dryrun", true},          {"dry_run", "dryrun", true},   {"DryRun", "dryrun", true},
      {"dry-run", "dryrun", true},         {"dryRun ", "dryrun", true},   {"_dryRun", "dryrun", true},
      {"checkOnly", "checkonly", true},    {"plan", "plan", true},        {"preview", "preview", true},
      {"validateOnly", "validateonly", true}, {"Validate", "validate", true}, {"PLAN_ONLY", "planonly", true},
      {"dryRunX", "dryrunx", false},       {"planner", "planner", false}, {"filePath", "filepath", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trelvo::folded_key(c.key), c.folded) << c.key;
    EXPECT_EQ(trelvo::spells_stay_safe_flag(c.key), c.stay_safe) << c.key;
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

// The spellings of a stay-safe flag agents send.
constexpr const char* kSpellings[] = {"dryrun", "DryRun",    "dry-run", "dryRun ",     "_dryRun",
                                      "checkOnly", "plan", "preview", "validateOnly"};

// The table over every row, aliases too: each spelling of a stay-safe flag a
// verb does not take is refused before the verb runs, naming it, with every
// key the call would have lost listed (a key the road does not own, "_"
// first or not, among them); a spelling of a flag the verb takes is that
// flag, so a value that is no boolean is refused as the flag's would be.
TEST_F(IgnoredArgs, EveryVerbRefusesAStaySafeSpellingItDoesNotTake) {
  int refused = 0, taken = 0;
  for (const trelvo::VerbSpec* spec : trelvo::verb_catalogue()) {
    for (const char* spelled : kSpellings) {
      const std::string flag(spelled);
      SCOPED_TRACE(std::string(spec->name) + " '" + flag + "'");
      if (folded_flag_of(*spec, flag)) {
        ++taken;
        const json reply = call(std::string(spec->name), {{flag, "yes"}});
        EXPECT_EQ(reply["errorCode"], "bad_args") << reply.dump(1);
        EXPECT_EQ(reply["argument"], flag);
        EXPECT_EQ(reply["mutated"], false);
        continue;
      }
      ++refused;
      const json reply = call(std::string(spec->name), {{flag, true}, {"notAnArgument", 7}, {"_private", "x"}});
      ASSERT_EQ(reply["success"], false) << reply.dump(1);
      EXPECT_EQ(reply["errorCode"], "bad_args");
      EXPECT_EQ(reply["argument"], flag);
      EXPECT_EQ(reply["mutated"], false);
      EXPECT_EQ(reply["ignoredArgs"], (json{{flag, true}, {"notAnArgument", 7}, {"_private", "x"}}));
      EXPECT_FALSE(reply.contains("_reportIssues")) << "a refusal of the caller's arguments is no fault";
    }
  }
  EXPECT_GT(refused, 335 * 4);
  EXPECT_GT(taken, 300);
}

// Every row whose argument goes by two names: given both naming two things,
// the verb uses one and the reply names the other (here in the refusal of a
// flag no verb takes, so nothing runs).
TEST_F(IgnoredArgs, TwoNamesOfOneArgumentNamingTwoThingsAreNamed) {
  std::size_t rows = 0;
  for (const trelvo::VerbSpec* spec : trelvo::build_verb_catalogue()) {
    for (const trelvo::ArgDecl& decl : trelvo::row_args(*spec)) {
      const std::vector<std::string_view> names = trelvo::arg_names(decl);
      if (names.size() < 2 || (decl.kind != trelvo::ArgKind::Text && decl.kind != trelvo::ArgKind::Path)) continue;
      const std::string first(names[0]), second(names[1]);
      SCOPED_TRACE(std::string(spec->name) + " " + first + " | " + second);
      ++rows;
      // Words, not paths, where the argument is no path: the standard's call
      // shape moves a sheet named by a path to filePath.
      const bool path = decl.kind == trelvo::ArgKind::Path;
      const json one = path ? "/nowhere/one.kicad_pcb" : "one", two = path ? "/nowhere/two.kicad_pcb" : "two";
      const json reply = call(std::string(spec->name), {{first, one}, {second, two}, {"checkOnly", true}});
      EXPECT_EQ(reply["errorCode"], "bad_args") << reply.dump(1);
      EXPECT_EQ(reply["ignoredArgs"].value(second, json()), two) << reply.dump(1);
      EXPECT_FALSE(reply["ignoredArgs"].contains(first)) << reply.dump(1);
    }
  }
  EXPECT_GT(rows, 100u);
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
      {"kicad_status", {{"reason", "why"}, {"caller", {{"aiThread", "t"}}}}, nullptr},
      // A "_" key the road does not own is listed like any other (the test
      // hold is the road's only with the test hooks on, which this server lacks).
      {"kicad_status", {{"_note", 1}, {"_testHold", json::object()}}, {{"_note", 1}, {"_testHold", "object"}}},
      // A name the verb takes only inside another argument (limits.minClearance)
      // is no argument at the top, even where the verb's texts hold the word.
      {"kicad_fab_check", {{"filePath", "/nonexistent/zelk/b.kicad_pcb"}, {"minClearance", 0.5}},
       {{"minClearance", 0.5}}},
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

// A board path given as filePath and boardPath: the first that holds a text
// is the board, an empty one too, so an empty filePath beside a good
// boardPath is a missing board; a filePath that is no text is passed over.
TEST_F(IgnoredArgs, AnEmptyFilePathBesideABoardPathIsAMissingBoard) {
  trelvo_test::TempDir dir("zelk-board-path-");
  trelvo_test::copy_project(trelvo_test::kDemos10 / "pic_programmer", dir.path);
  const std::string board = (dir.path / "pic_programmer.kicad_pcb").string();
  const auto before = trelvo_test::folder_digests(dir.path);
  struct Case {
    const char* verb;
    json args;
    const char* code;  // null: success
  };
  const Case cases[] = {
      {"kicad_board_pads", {{"filePath", ""}, {"boardPath", board}}, "missing_arg"},
      {"kicad_add_track", {{"filePath", ""}, {"boardPath", board}, {"start", {100, 100}}, {"end", {110, 100}}}, "missing_arg"},
      {"kicad_add_via", {{"filePath", ""}, {"boardPath", board}, {"at", {100, 100}}}, "missing_arg"},
      {"kicad_route", {{"filePath", ""}, {"boardPath", board}, {"net", "GND"}, {"points", {{100, 100}, {110, 100}}}},
       "missing_arg"},
      {"kicad_board_pads", {{"filePath", 5}, {"boardPath", board}, {"net", "GND"}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.verb) + " " + c.args.dump());
    const json reply = call(c.verb, c.args);
    if (c.code) {
      EXPECT_EQ(reply["errorCode"], c.code) << reply.dump(1).substr(0, 1500);
      EXPECT_EQ(reply.value("error", ""), "No filePath specified");
      // The board at boardPath was not used: the reply names it.
      EXPECT_EQ(reply["ignoredArgs"].value("boardPath", json()), board) << reply.dump(1).substr(0, 1500);
    } else {
      EXPECT_EQ(reply["success"], true) << reply.dump(1).substr(0, 1500);
      EXPECT_EQ(reply["ignoredArgs"].value("filePath", json()), 5);
    }
  }
  EXPECT_EQ(trelvo_test::folder_digests(dir.path), before) << "nothing may touch the board";
}

// Two different targets at once: the one the verb's rule takes is written,
// the other is untouched and named in the reply.
TEST_F(IgnoredArgs, TwoTargetsWriteOnlyTheOneUsedAndTheReplyNamesTheOther) {
  trelvo_test::TempDir dir("zelk-two-targets-");
  const fs::path a = dir.path / "a", b = dir.path / "b";
  trelvo_test::copy_project(trelvo_test::kDemos10 / "pic_programmer", a);
  trelvo_test::copy_project(trelvo_test::kDemos10 / "pic_programmer", b);
  const std::string board_a = (a / "pic_programmer.kicad_pcb").string(), board_b = (b / "pic_programmer.kicad_pcb").string();
  const std::string project_a = (a / "pic_programmer.kicad_pro").string(), project_b = (b / "pic_programmer.kicad_pro").string();
  const json rule = {{"name", "wide_gap"}, {"constraints", {{{"type", "clearance"}, {"min", 0.3}}}}};
  struct Case {
    const char* what;
    const char* verb;
    json args;
    const char* unused;       // the key the reply names
    fs::path written, untouched;  // folders
  };
  const Case cases[] = {
      {"the board edit road takes filePath", "kicad_edit_footprint",
       {{"filePath", board_a}, {"boardPath", board_b}, {"ref", "R1"}, {"value", "4k7"}}, "boardPath", a, b},
      {"a rules file wins over the project", "kicad_custom_rules",
       {{"filePath", board_a}, {"rulesPath", (b / "own.kicad_dru").string()}, {"add", rule}}, "filePath", b, a},
      {"projectPath wins over filePath", "kicad_custom_rules",
       {{"projectPath", project_a}, {"filePath", board_b}, {"add", rule}}, "filePath", a, b},
      {"the net classes take projectPath first", "kicad_netclasses",
       {{"filePath", board_a}, {"projectPath", project_b}, {"set", {{"name", "D"}, {"clearance", 0.3}}}}, "filePath", b,
       a},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto untouched = trelvo_test::folder_digests(c.untouched);
    const auto written = trelvo_test::folder_digests(c.written);
    const json reply = call(c.verb, c.args);
    ASSERT_EQ(reply["success"], true) << reply.dump(1).substr(0, 2000);
    EXPECT_EQ(reply["ignoredArgs"].value(c.unused, json()), c.args[c.unused]) << reply.dump(1).substr(0, 2000);
    EXPECT_EQ(trelvo_test::folder_digests(c.untouched), untouched) << "the target not used is left alone";
    EXPECT_NE(trelvo_test::folder_digests(c.written), written) << "the target used is written";
  }
}

// Flags whose other values would be read as the opposite of what was asked
// are taken only as booleans: the call is refused and nothing is written.
TEST_F(IgnoredArgs, FlagsThatChangeWhatIsWrittenAreBooleansOnly) {
  trelvo_test::TempDir dir("zelk-write-flags-");
  trelvo_test::copy_project(trelvo_test::kDemos10 / "pic_programmer", dir.path / "p");
  const fs::path lib = dir.path / "Mine.pretty";
  const json pads = json::array({{{"number", "1"}, {"size", {1, 1}}, {"at", {0, 0}}}});
  ASSERT_EQ(call("kicad_fp_create", {{"libraryPath", lib.string()}, {"name", "X"}, {"pads", pads}})["success"], true);
  const json rule = {{"name", "wide_gap"}, {"constraints", {{{"type", "clearance"}, {"min", 0.3}}}}};
  const std::string board = (dir.path / "p" / "pic_programmer.kicad_pcb").string();
  ASSERT_EQ(call("kicad_custom_rules", {{"filePath", board}, {"add", rule}})["success"], true);
  struct Case {
    const char* verb;
    json args;
    const char* flag;
  };
  const Case cases[] = {
      // "true" read as false would append a second rule of the name.
      {"kicad_custom_rules", {{"filePath", board}, {"add", rule}, {"replace", "true"}}, "replace"},
      // "false" read as true would draw the silkscreen.
      {"kicad_create_footprint", {{"libraryPath", lib.string()}, {"name", "Y"}, {"pads", pads}, {"silk", "false"}}, "silk"},
      // "no" read as true would keep a backup the caller declined.
      {"kicad_fp_edit",
       {{"libraryPath", lib.string()}, {"name", "X"}, {"addPads", {{{"number", "2"}, {"size", {1, 1}}, {"at", {2, 0}}}}},
        {"backup", "no"}},
       "backup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.verb) + " " + c.flag);
    const auto before = trelvo_test::folder_digests(dir.path);
    const json reply = call(c.verb, c.args);
    EXPECT_EQ(reply["errorCode"], "bad_args") << reply.dump(1).substr(0, 1500);
    EXPECT_EQ(reply["argument"], c.flag);
    EXPECT_EQ(reply["mutated"], false);
    EXPECT_EQ(trelvo_test::folder_digests(dir.path), before) << "nothing was written";
  }
}

// A limit that is no whole number from 0 reads the whole board and says so.
TEST_F(IgnoredArgs, AReadBoardLimitThatIsNoWholeNumberIsNamed) {
  const std::string board = (trelvo_test::kDemos9 / "pic_programmer" / "pic_programmer.kicad_pcb").string();
  const json bad[] = {-1, "NaN", 1e300, 1.5, true};
  for (const json& limit : bad) {
    SCOPED_TRACE(limit.dump());
    const json reply = call("kicad_read_board", {{"filePath", board}, {"sections", "components"}, {"limit", limit}});
    ASSERT_EQ(reply["success"], true) << reply.dump(1).substr(0, 1500);
    EXPECT_EQ(reply["truncated"], json::array());
    ASSERT_EQ(reply["argumentsAdjusted"].size(), 1u) << reply.dump(1).substr(0, 1500);
    const json& adjusted = reply["argumentsAdjusted"][0];
    EXPECT_EQ(adjusted["argument"], "limit");
    EXPECT_EQ(adjusted["given"], limit);
    EXPECT_EQ(adjusted["used"], nullptr);
    EXPECT_EQ(adjusted["why"], "not a whole number from 0: no limit was used, the whole board is read");
  }
  const json capped = call("kicad_read_board", {{"filePath", board}, {"sections", "components"}, {"limit", 2}});
  EXPECT_EQ(capped["data"]["components"].size(), 2u);
  EXPECT_FALSE(capped.contains("argumentsAdjusted"));
}

// The sheet edit driver takes dry_run when dryRun is absent, and any other
// spelling of the flag as dryRun: each is a dry run.
TEST_F(IgnoredArgs, TheSheetDriversDryRunSpellingsAreDryRuns) {
  trelvo_test::TempDir dir("zelk-sheet-dry-");
  trelvo_test::copy_project(trelvo_test::kDemos10 / "pic_programmer", dir.path);
  const std::string sheet = (dir.path / "pic_programmer.kicad_sch").string();
  const auto before = trelvo_test::folder_digests(dir.path);
  for (const char* spelled : {"dry_run", "DryRun", "dry-run"}) {
    SCOPED_TRACE(spelled);
    const json reply = call("kicad_sch_junction", {{"filePath", sheet}, {"at", {20, 20}}, {spelled, true}});
    EXPECT_EQ(reply["success"], true) << reply.dump(1).substr(0, 1500);
    EXPECT_EQ(reply["dryRun"], true);
    EXPECT_FALSE(reply.contains("ignoredArgs")) << reply.dump(1).substr(0, 1500);
  }
  EXPECT_EQ(trelvo_test::folder_digests(dir.path), before);
}

// Every argument of a footprint from a land pattern goes to the engine: the
// exposed pad and the silk width it reads are taken, not listed as ignored.
TEST_F(IgnoredArgs, TheLandPatternEngineTakesEveryArgumentItReads) {
  const json base = {{"name", "SOIC-8_Mine"}, {"family", "dual"}, {"pins", 8}, {"pitch", 1.27}, {"span", 5.4},
                     {"padLength", 1.55}, {"padWidth", 0.6}, {"dryRun", true}};
  json with = base;
  with["exposedPad"] = {{"w", 1.5}, {"h", 1.5}};
  with["silkWidth"] = 0.2;
  const json plain = call("kicad_footprint_from_land_pattern", base);
  const json exposed = call("kicad_footprint_from_land_pattern", with);
  ASSERT_EQ(plain["success"], true) << plain.dump(1).substr(0, 1500);
  ASSERT_EQ(exposed["success"], true) << exposed.dump(1).substr(0, 1500);
  EXPECT_FALSE(exposed.contains("ignoredArgs")) << exposed.dump(1).substr(0, 1500);
  EXPECT_EQ(exposed["summary"]["pads"], plain["summary"]["pads"].get<int>() + 1);
}

}  // namespace
