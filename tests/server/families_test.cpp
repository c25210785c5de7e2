#include "kicad-trelvo/road/families.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-trelvo/catalog.h"
#include "kicad-trelvo/families/families.h"
#include "kicad-trelvo/road/road.h"
#include "kicad-trelvo/road/verbs.h"

using nlohmann::json;

TEST(FamilyTable, ThirtySevenFamiliesInFixedOrderWithTheirSliceSizes) {
  struct Row { const char* name; std::size_t records; };
  static constexpr Row kRows[] = {
      {"core", 15},
      {"netlist", 7},       {"lint", 4},          {"libraries", 7},    {"maint", 12},
      {"schematic", 7},     {"sch_edit", 20},     {"sch_hier", 16},    {"misc", 8},
      {"install", 8},       {"routing", 22},      {"standard", 17},    {"board", 21},
      {"placement", 3},     {"windows", 31},      {"show", 10},        {"fab", 9},
      {"project", 4},       {"libedit", 21},      {"rules", 3},        {"route_edit", 3},
      {"place_helpers", 4}, {"pcb_sync", 1},      {"demo", 1},         {"composite", 5},
      {"checks", 5},        {"checks_native", 15}, {"report", 1},      {"order", 3},
      {"land_pattern", 1},  {"library_views", 3}, {"sim", 2},          {"app", 3},
      {"build", 3},         {"interop", 2},       {"std_more", 25},    {"unsupported", 13},
  };
  const auto table = trelvo::family_table();
  ASSERT_EQ(table.size(), std::size(kRows));
  std::size_t total = 0;
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(kRows[i].name);
    EXPECT_EQ(table[i].name, kRows[i].name);
    EXPECT_EQ(table[i].catalogue().size(), kRows[i].records);
    total += table[i].catalogue().size();
  }
  EXPECT_EQ(total, 335u);
}

TEST(FamilyTable, SliceNamesAreUniqueAcrossTheWholeCatalogue) {
  std::set<std::string_view> seen;
  for (const trelvo::VerbFamily& family : trelvo::family_table())
    for (const trelvo::VerbSpec& spec : family.catalogue())
      EXPECT_TRUE(seen.insert(spec.name).second) << spec.name << " of " << family.name;
  for (const trelvo::VerbAlias& alias : trelvo::alias_table())
    EXPECT_TRUE(seen.insert(alias.alias).second) << "alias " << alias.alias << " is a verb name";
}

// The road serves a row by its handler and nothing else: a row without one
// answers not_implemented, a name without a row unknown_verb. The handlers
// of served rows are not run here (some drive KiCad).
TEST(RowWalk, RowsWithAHandlerAreServedRowsWithoutOneAnswerNotImplemented) {
  std::size_t served = 0, unserved = 0;
  std::set<std::string_view> names;
  for (const trelvo::VerbFamily& family : trelvo::family_table()) {
    SCOPED_TRACE(std::string(family.name));
    for (const trelvo::VerbSpec& row : family.catalogue()) {
      names.insert(row.name);
      const std::string name(row.name);
      // One lookup finds this very row, the road's call context carries it,
      // and a direct run finds a handler exactly when the row names one.
      EXPECT_EQ(trelvo::find_verb(name), &row) << name;
      trelvo::CallContext context = trelvo::make_call_context({}, name, json::object());
      ASSERT_EQ(context.spec, &row) << name;
      if (row.run) {
        ++served;
        continue;
      }
      ++unserved;
      EXPECT_FALSE(trelvo::run_row(name, json::object()).has_value()) << name;
      const json reply = trelvo::run_verb(context, json::object());
      EXPECT_EQ(reply["errorCode"], "not_implemented") << name;
      EXPECT_EQ(reply["error"], name + " is catalogued but not implemented in this phase") << name;
    }
  }
  // Every one of the 335 rows is served; a handler lost in a move shows here.
  EXPECT_EQ(served, 335u);
  EXPECT_EQ(unserved, 0u);
  // No name is served without a row: not an alias (the front resolves those
  // first), not a spelling the catalogue does not hold.
  for (const char* name : {"", "kicad_", "kicad_no_such_verb", "describe", "KICAD_ROUTE_NET", "kicad_route_net ",
                           "routing", "kicad_export_gerbers", "kicad_repour"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(names.contains(name));
    EXPECT_FALSE(trelvo::run_row(name, json::object()).has_value());
    trelvo::CallContext context = trelvo::make_call_context({}, name, json::object());
    if (context.spec == nullptr) EXPECT_EQ(trelvo::run_verb(context, json::object())["errorCode"], "unknown_verb");
    else EXPECT_EQ(context.spec->run, nullptr) << "an alias record carries no handler";
  }
}

TEST(RowWalk, AnAliasRecordCarriesNoHandler) {
  for (const trelvo::VerbSpec& alias : trelvo::alias_specs()) EXPECT_EQ(alias.run, nullptr) << alias.name;
}

TEST(RowWalk, TheCoreIsAnOrdinaryFamily) {
  // Its verbs answer through their rows like any other family's.
  const std::optional<json> described = trelvo::run_row("kicad_describe", json::object());
  ASSERT_TRUE(described.has_value());
  EXPECT_EQ((*described)["success"], true);
  const std::optional<json> drc = trelvo::run_row("kicad_run_drc", json::object());
  ASSERT_TRUE(drc.has_value());
  EXPECT_EQ((*drc)["success"], false) << drc->dump();
}

TEST(VerbTables, TheServersOwnTablesAreSound) {
  const std::vector<std::string> faults = trelvo::verb_table_faults();
  EXPECT_TRUE(faults.empty()) << faults.front();
}

namespace {
// A small table for the checker: rows written for it, not the server's.
constexpr trelvo::ArgRename kTwiceRenamed[] = {{"id", "uuid"}, {"id", "uuids"}};
constexpr trelvo::ArgRename kOneRename[] = {{"id", "uuid"}};
constexpr trelvo::ArgDecl kClashingArgs[] = {trelvo::takes::path("filePath", "boardPath"), trelvo::takes::text("boardPath"),
                                             trelvo::takes::text("reason")};
constexpr trelvo::VerbSpec kSliceA[] = {
    {.name = "kicad_a", .args = trelvo::kNoArgs},
    {.name = "kicad_b", .args = trelvo::kNoArgs, .timingClass = "export"},
    {.name = "kicad_c", .args = trelvo::kNoArgs, .timingClass = "no_such_class"},
    {.name = "kicad_d", .args = trelvo::kNoArgs, .traits = trelvo::kStandardSheet | trelvo::kStandardNamed},
    {.name = "kicad_e", .args = trelvo::kNoArgs, .renames = kOneRename},
    {.name = "kicad_f", .args = trelvo::kNoArgs, .traits = trelvo::kStandardNamed, .renames = kTwiceRenamed},
    {.name = "kicad_g", .args = trelvo::kNoArgs, .traits = trelvo::kOpensDocument | trelvo::kClosesDocument},
    {.name = "kicad_o"},
    {.name = "kicad_p", .args = kClashingArgs, .traits = trelvo::kTakesFrame},
};
json table_handler_one(const trelvo::CallContext&, const json&) { return json::object(); }
json table_handler_two(const trelvo::CallContext&, const json&) { return json::array(); }
json table_handler_three(const trelvo::CallContext&, const json&) { return json(1); }
json table_handler_four(const trelvo::CallContext&, const json&) { return json(2); }
constexpr trelvo::VerbSpec kSliceB[] = {
    {.name = "kicad_a", .args = trelvo::kNoArgs, .run = table_handler_one},
    {.name = "kicad_h", .args = trelvo::kNoArgs, .traits = trelvo::kStandardBoard, .renames = kOneRename},
    {.name = "kicad_i", .args = trelvo::kNoArgs, .run = table_handler_two},
    {.name = "kicad_j", .args = trelvo::kNoArgs, .run = table_handler_two},
    {.name = "kicad_k", .args = trelvo::kNoArgs, .traits = trelvo::kSharedHandler, .run = table_handler_three},
    {.name = "kicad_l", .args = trelvo::kNoArgs, .traits = trelvo::kSharedHandler, .run = table_handler_three},
    {.name = "kicad_m", .args = trelvo::kNoArgs, .traits = trelvo::kSharedHandler, .run = table_handler_two},
    {.name = "kicad_n", .args = trelvo::kNoArgs, .traits = trelvo::kSharedHandler, .run = table_handler_four},
};
std::span<const trelvo::VerbSpec> slice_a() { return kSliceA; }
std::span<const trelvo::VerbSpec> slice_b() { return kSliceB; }
}  // namespace

TEST(VerbTables, EveryFaultIsNamed) {
  const trelvo::VerbFamily families[] = {{"one", slice_a}, {"two", slice_b}};
  const trelvo::VerbAlias aliases[] = {
      {"kicad_old_a", "kicad_a"}, {"kicad_old_a", "kicad_b"}, {"kicad_b", "kicad_a"}, {"kicad_old_z", "kicad_z"},
      {"kicad_quiet", "kicad_h", false},
  };
  const std::vector<std::string> want = {
      "kicad_c (one) names the unknown timing class no_such_class",
      "kicad_d (one) has more than one standard shape",
      "kicad_e (one) renames arguments but takes no standard shape",
      "kicad_f (one) renames id twice",
      "kicad_g (one) both opens and closes documents",
      "kicad_o (one) declares no arguments (kNoArgs when it takes none)",
      "kicad_p (one) declares the argument boardPath twice",
      "kicad_p (one) declares the road's own argument reason",
      "kicad_p (one) takes frame but does not declare it",
      "kicad_a (two) is catalogued twice",
      "kicad_a (two) has a handler no call reaches: an earlier row answers to its name",
      "kicad_j (two) has the handler of kicad_i (two); rows that share one say so",
      "kicad_m (two) has the handler of kicad_i (two); rows that share one say so",
      "kicad_n (two) says it shares its handler, but no other row has it",
      "alias kicad_old_a is listed twice",
      "alias kicad_b is a verb's own name",
      "alias kicad_old_z leads to kicad_z, which is not catalogued",
  };
  EXPECT_EQ(trelvo::verb_table_faults(families, aliases), want);
  EXPECT_EQ(trelvo::verb_table_faults(std::span(families, 1), std::span(aliases, 1)).size(), 9u);
}

TEST(RowWalk, TheRowAnswersWithItsOwnHandler) {
  const std::optional<json> reply = trelvo::run_row("kicad_signin", json::object());
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ((*reply)["errorCode"], "not_supported");
}

TEST(ResolveAlias, MapsEveryAliasToItsCurrentVerb) {
  const auto table = trelvo::alias_table();
  // The listed aliases come first, the unlisted spellings after them.
  const auto unlisted = std::find_if(table.begin(), table.end(), [](const trelvo::VerbAlias& a) { return !a.listed; });
  EXPECT_TRUE(std::none_of(unlisted, table.end(), [](const trelvo::VerbAlias& a) { return a.listed; }));
  for (const trelvo::VerbAlias& alias : table) {
    SCOPED_TRACE(std::string(alias.alias));
    EXPECT_EQ(trelvo::resolve_alias(alias.alias), std::optional<std::string_view>(alias.verb));
    // A current verb is a static record and never itself an alias.
    EXPECT_EQ(trelvo::resolve_alias(alias.verb), std::nullopt);
    EXPECT_NE(trelvo::find_verb(alias.verb), nullptr);
    EXPECT_EQ(trelvo::find_verb(alias.alias) != nullptr, alias.listed);
  }
}

TEST(ResolveAlias, UnlistedSpellingsResolveButMakeNoRecord) {
  ASSERT_EQ(trelvo::alias_table().size(), 27u);
  const trelvo::VerbAlias& plural = trelvo::alias_table().back();
  EXPECT_EQ(plural.alias, "kicad_export_gerbers");
  EXPECT_FALSE(plural.listed);
  EXPECT_EQ(trelvo::resolve_alias("kicad_export_gerbers"), std::optional<std::string_view>("kicad_export_gerber"));
  EXPECT_EQ(trelvo::find_verb("kicad_export_gerbers"), nullptr);
}

TEST(ResolveAlias, IsExactAndCaseSensitive) {
  for (const char* name : {"KICAD_REPOUR", "kicad_Repour", "repour", "kicad_repour ", "",
                           "kicad_refill_zones", "kicad_describe"})
    EXPECT_EQ(trelvo::resolve_alias(name), std::nullopt) << '"' << name << '"';
}

TEST(UnsupportedVerbs, AnswerNotSupportedWithTheVerbToUseInstead) {
  struct Case { const char* verb; const char* error; const char* instead; };
  static constexpr Case kCases[] = {
      {"kicad_physical_properties",
       "KiCad has no materials or masses on a part, so it has no volume, mass or centre of mass to report.",
       "kicad_bodies (a part's 3D bodies and sizes)"},
      {"kicad_import_step",
       "KiCad places 3D models only as a footprint's own model: a board has no free 3D geometry "
       "of its own, so an enclosure, bracket or mating part cannot be placed with it as a STEP.",
       "kicad_add_body (the STEP as a footprint's model, e.g. on a pad-less mechanical footprint "
       "placed at the part's origin), or kicad_export_step and the fit check in an MCAD tool"},
      {"kicad_license", "KiCad is GPL-3.0-or-later and has no licence page to drive.", "kicad_license_status"},
      {"kicad_signin", "KiCad has no account to sign in to.", "kicad_license_status"},
      {"kicad_connect_workspace", "KiCad has no cloud workspace to connect to.",
       "kicad_install_library (KiCad's libraries are local files and PCM packages)"},
      {"kicad_agent_status",
       "KiCad has no resident script agent to manage: the bridge reaches KiCad through kicad-cli, "
       "its built-in IPC API and KiCad's own Python per call, so there is nothing to start, stop, "
       "check or recover.",
       "kicad_readiness (is KiCad usable), kicad_eval (run KiCad's Python)"},
      {"kicad_selftest_script_error",
       "KiCad runs no resident script engine to test: a failing kicad_eval snippet already comes "
       "back as eval_failed with its traceback.",
       "kicad_eval"},
      {"kicad_install_receipt",
       "KiCad needs no extension installed inside it: its IPC API is built in, so there is nothing "
       "to install, ping or keep a receipt for.",
       "kicad_readiness (ipcApi says whether the PCB editor's API is on)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.verb);
    for (const json& args : {json(), json::object(), json::parse(R"({"anything": [1, 2]})")}) {
      const std::optional<json> reply = trelvo::run_row(c.verb, args);
      ASSERT_TRUE(reply.has_value());
      const json want = {{"success", false},
                         {"errorCode", "not_supported"},
                         {"error", c.error},
                         {"_hint", std::string("Instead: ") + c.instead + "."},
                         {"instead", c.instead}};
      EXPECT_EQ(*reply, want);
    }
  }
}

TEST(UnsupportedVerbs, SharedRowsGiveTheSameReply) {
  const json args = json::object();
  EXPECT_EQ(trelvo::run_row("kicad_agent_stop", args), trelvo::run_row("kicad_agent_recover", args));
  EXPECT_EQ(trelvo::run_row("kicad_agent_start", args), trelvo::run_row("kicad_agent_status", args));
  EXPECT_EQ(trelvo::run_row("kicad_extension_ping", args), trelvo::run_row("kicad_install_extension", args));
}

TEST(UnsupportedVerbs, EveryRowOfTheSliceAnswersNotSupported) {
  std::set<std::string_view> slice;
  for (const trelvo::VerbSpec& spec : trelvo::unsupported_catalogue()) {
    slice.insert(spec.name);
    EXPECT_EQ(spec.risk, "read");
    EXPECT_EQ(spec.mechanism, trelvo::Mechanism::Local);
    EXPECT_EQ(spec.timeoutSeconds, 5u);
    const std::optional<json> reply = trelvo::run_row(spec.name, json::object());
    ASSERT_TRUE(reply.has_value()) << spec.name;
    EXPECT_EQ((*reply)["errorCode"], "not_supported") << spec.name;
  }
  EXPECT_EQ(slice.size(), 13u);
  EXPECT_FALSE(trelvo::run_row("KICAD_SIGNIN", json::object()).has_value());
}

// The window etiquette the rows carry (the focus etiquette and the tidy-up
// after a verb read them from the row, not from lists of names).
TEST(RowTraits, WindowEtiquetteIsOnTheRows) {
  struct Case {
    const char* verb;
    bool raises, tidied, unguarded, slow;
  };
  static constexpr Case kCases[] = {
      {"kicad_launch", true, true, false, true},
      {"kicad_open_board", true, true, false, false},
      {"kicad_open_schematic", true, true, false, false},
      {"kicad_open_symbol_editor", true, true, false, false},
      {"kicad_open_footprint_editor", true, true, false, false},
      {"kicad_open_3d_viewer", true, true, false, true},
      {"kicad_place_footprint", true, false, false, true},
      {"kicad_rescan_libraries", true, true, false, false},
      {"kicad_3d_view", false, true, false, false},
      {"kicad_fix_keyboard", false, false, true, false},
      {"kicad_enable_software_opengl", false, false, true, false},
      {"kicad_save", false, false, false, false},
      {"kicad_window_info", false, false, false, false},
  };
  std::size_t raising = 0, tidied = 0, unguarded = 0, slow = 0;
  for (const trelvo::VerbSpec& row : trelvo::windows_catalogue()) {
    raising += trelvo::has_trait(row, trelvo::kRaisesWindow);
    tidied += trelvo::has_trait(row, trelvo::kTidiedAfter);
    unguarded += trelvo::has_trait(row, trelvo::kUnguarded);
    slow += trelvo::has_trait(row, trelvo::kSlowWindow);
  }
  EXPECT_EQ(raising, 8u);
  EXPECT_EQ(tidied, 8u);
  EXPECT_EQ(unguarded, 2u);
  EXPECT_EQ(slow, 3u);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.verb);
    const trelvo::VerbSpec* row = trelvo::find_verb(c.verb);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(trelvo::has_trait(*row, trelvo::kRaisesWindow), c.raises);
    EXPECT_EQ(trelvo::has_trait(*row, trelvo::kTidiedAfter), c.tidied);
    EXPECT_EQ(trelvo::has_trait(*row, trelvo::kUnguarded), c.unguarded);
    EXPECT_EQ(trelvo::has_trait(*row, trelvo::kSlowWindow), c.slow);
  }
}

// A call without `frame` means the row's frame: y up for the reads and edits
// that always took the standard's, KiCad's for the rest.
TEST(RowTraits, TheFrameOfACallWithoutOneIsTheRows) {
  const std::set<std::string_view> standard = {
      "kicad_board_summary", "kicad_list_nets",  "kicad_net_connections", "kicad_list_designators",
      "kicad_copper_layers", "kicad_layers_in_use", "kicad_component_data", "kicad_component_pins",
      "kicad_layer_stack",   "kicad_pour_state", "kicad_silk_state",      "kicad_bodies",
      "kicad_component_classes", "kicad_plan_fanout", "kicad_place_parts", "kicad_remove_items",
      "kicad_build_board",   "kicad_routing_state",  // its standard snapshot (model "standard")
      // The native checks read the snapshot in the caller's frame, y up unless told.
      "kicad_net_lengths", "kicad_check_orientation", "kicad_find_space", "kicad_height_check",
      "kicad_placement_check", "kicad_plan_route", "kicad_review_board", "kicad_thermal_vias", "kicad_via_fence",
      "kicad_silk_designators", "kicad_length_tune", "kicad_silkscreen_prep"};
  std::set<std::string_view> found;
  for (const trelvo::VerbSpec* row : trelvo::verb_catalogue())
    if (row->frame == trelvo::Frame::Standard) found.insert(row->name);
  EXPECT_EQ(found, standard);
  struct Case {
    json args;
    const char* verb;
    bool y_up;
    trelvo::FrameArg read;
  };
  const Case kCases[] = {
      {json::object(), "kicad_list_nets", true, trelvo::FrameArg::Absent},
      {json::object(), "kicad_route_net", false, trelvo::FrameArg::Absent},
      {{{"frame", "kicad"}}, "kicad_list_nets", false, trelvo::FrameArg::Kicad},
      {{{"frame", "yup"}}, "kicad_route_net", true, trelvo::FrameArg::Standard},
      {{{"frame", 3}}, "kicad_list_nets", true, trelvo::FrameArg::Absent},
      {{{"frame", "sideways"}}, "kicad_list_nets", true, trelvo::FrameArg::Other},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args.dump() + " " + c.verb);
    trelvo::CallContext call = trelvo::make_call_context({}, c.verb, c.args);
    trelvo::read_frame_arg(call, c.args);
    EXPECT_EQ(call.frame, c.read);
    EXPECT_EQ(trelvo::frame_is_y_up(call), c.y_up);
  }
  // A refused frame is worded by the verb that reads it.
  const std::optional<json> refused = trelvo::run_row("kicad_list_nets", {{"frame", "sideways"}});
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ((*refused)["errorCode"], "bad_args");
  EXPECT_EQ((*refused)["error"], "frame must be \"standard\" (y up) or \"kicad\" (y down), not \"sideways\"");
}
