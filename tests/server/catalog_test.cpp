#include "kicad-trelvo/catalog.h"

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kicad-trelvo/families/families.h"
#include "kicad-trelvo/road/families.h"

namespace {

using trelvo::Mechanism;
using trelvo::VerbSpec;

std::vector<std::string> as_strings(std::span<const std::string_view> list) {
  return {list.begin(), list.end()};
}

}  // namespace

TEST(VerbCatalogue, HasThreeHundredThirtyFiveStaticRecordsAndTwentySixAliases) {
  EXPECT_EQ(trelvo::core_catalogue().size(), 15u);
  EXPECT_EQ(trelvo::build_verb_catalogue().size(), 335u);
  EXPECT_EQ(trelvo::alias_specs().size(), 26u);
  EXPECT_EQ(trelvo::verb_catalogue().size(), 361u);
}

TEST(VerbCatalogue, EveryNameIsUniqueAndWellFormed) {
  std::set<std::string_view> seen;
  for (const VerbSpec* spec : trelvo::verb_catalogue()) {
    SCOPED_TRACE(std::string(spec->name));
    EXPECT_TRUE(seen.insert(spec->name).second) << "listed twice";
    ASSERT_TRUE(spec->name.starts_with("kicad_"));
    for (char c : spec->name.substr(6))
      EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_');
  }
}

TEST(VerbCatalogue, ViewOrderIsCoreThenFamiliesThenAliases) {
  const std::vector<const VerbSpec*> view = trelvo::verb_catalogue();
  ASSERT_EQ(view.size(), 361u);
  EXPECT_EQ(view[0]->name, "kicad_describe");
  EXPECT_EQ(view[14]->name, "kicad_uninstall");
  EXPECT_EQ(view[15]->name, "kicad_schematic_review");
  EXPECT_EQ(view[334]->name, "kicad_install_receipt");
  EXPECT_EQ(view[335]->name, "kicad_net_classes");
  EXPECT_EQ(view[360]->name, "kicad_sch_edit");

  // The static part is the same list of the same records.
  const std::vector<const VerbSpec*> statics = trelvo::build_verb_catalogue();
  for (std::size_t i = 0; i < statics.size(); ++i) EXPECT_EQ(view[i], statics[i]) << i;
  std::size_t i = 335;
  for (const trelvo::VerbAlias& alias : trelvo::alias_table()) {
    if (!alias.listed) continue;
    EXPECT_EQ(view[i++]->name, alias.alias);
  }
  EXPECT_EQ(i, view.size());
}

// The published totals: a slip in any one record's risk, mechanism or
// timeout shows up here.
TEST(VerbCatalogue, StaticRecordsMatchThePublishedTotals) {
  std::map<std::string, int> risks, mechanisms;
  std::map<std::uint32_t, int> timeouts;
  int long_running = 0;
  for (const VerbSpec* spec : trelvo::build_verb_catalogue()) {
    ++risks[std::string(spec->risk)];
    ++mechanisms[std::string(trelvo::mechanism_name(spec->mechanism))];
    ++timeouts[spec->timeoutSeconds];
    long_running += trelvo::is_long_running(*spec) ? 1 : 0;
  }
  EXPECT_EQ(risks, (std::map<std::string, int>{{"write", 169}, {"read", 138}, {"process", 13},
                                               {"input", 8}, {"config", 4}, {"exec", 3}}));
  EXPECT_EQ(mechanisms, (std::map<std::string, int>{{"file", 158}, {"ipc", 70}, {"cli", 43},
                                                    {"window", 39}, {"local", 25}}));
  EXPECT_EQ(timeouts, (std::map<std::uint32_t, int>{
                          {5, 15},  {10, 12},  {15, 9},  {30, 49},  {45, 1},  {60, 57},
                          {90, 3},  {120, 49}, {130, 70}, {150, 6}, {180, 9}, {200, 1},
                          {240, 4}, {300, 36}, {600, 6}, {700, 1},  {900, 7}}));
  EXPECT_EQ(long_running, 192);
}

TEST(VerbCatalogue, SpotChecksOfRiskMechanismAndTimeout) {
  struct Case { const char* name; const char* risk; Mechanism mechanism; std::uint32_t timeout; };
  static constexpr Case kCases[] = {
      {"kicad_describe", "read", Mechanism::Local, 5},
      {"kicad_render_board", "write", Mechanism::Cli, 600},
      {"kicad_uninstall", "write", Mechanism::File, 120},
      {"kicad_check_for_updates", "read", Mechanism::File, 45},
      {"kicad_autoroute", "write", Mechanism::Ipc, 900},
      {"kicad_freerouting", "exec", Mechanism::File, 900},
      {"kicad_animate_view", "input", Mechanism::Window, 240},
      {"kicad_fix_keyboard", "read", Mechanism::Local, 10},
      {"kicad_enable_software_opengl", "write", Mechanism::File, 240},
      {"kicad_rescan_libraries", "write", Mechanism::Window, 200},
      {"kicad_export_ostrel", "write", Mechanism::Cli, 700},
      {"kicad_open_document", "process", Mechanism::File, 130},
      {"kicad_physical_properties", "read", Mechanism::Local, 5},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const VerbSpec* spec = trelvo::find_verb(c.name);
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->risk, c.risk);
    EXPECT_EQ(spec->mechanism, c.mechanism);
    EXPECT_EQ(spec->timeoutSeconds, c.timeout);
  }
}

TEST(VerbCatalogue, LongRunningMeansOverSixtySeconds) {
  EXPECT_FALSE(trelvo::is_long_running(*trelvo::find_verb("kicad_list_footprints")));  // 60
  EXPECT_TRUE(trelvo::is_long_running(*trelvo::find_verb("kicad_list_symbols")));      // 90
  EXPECT_FALSE(trelvo::is_long_running(VerbSpec{.timeoutSeconds = 60}));
  EXPECT_TRUE(trelvo::is_long_running(VerbSpec{.timeoutSeconds = 61}));
}

TEST(Mechanism, NamesByValue) {
  EXPECT_EQ(trelvo::mechanism_name(Mechanism::Local), "local");
  EXPECT_EQ(trelvo::mechanism_name(Mechanism::Cli), "cli");
  EXPECT_EQ(trelvo::mechanism_name(Mechanism::File), "file");
  EXPECT_EQ(trelvo::mechanism_name(Mechanism::Ipc), "ipc");
  EXPECT_EQ(trelvo::mechanism_name(Mechanism::Window), "window");
  EXPECT_FALSE(trelvo::drives_kicad(Mechanism::File));
  EXPECT_TRUE(trelvo::drives_kicad(Mechanism::Ipc));
  EXPECT_TRUE(trelvo::drives_kicad(Mechanism::Window));
}

TEST(FindVerb, MatchesWholeNamesExactly) {
  for (const char* name : {"KICAD_DESCRIBE", "Kicad_describe", "describe", "", "kicad_",
                           "kicad_describe ", "kicad_describ"}) {
    EXPECT_EQ(trelvo::find_verb(name), nullptr) << '"' << name << '"';
  }
  EXPECT_EQ(trelvo::find_verb("kicad_describe"), trelvo::build_verb_catalogue()[0]);
  // Every entry of the view is found as itself, aliases included.
  for (const VerbSpec* spec : trelvo::verb_catalogue()) EXPECT_EQ(trelvo::find_verb(spec->name), spec);
}

TEST(VerbCatalogue, PublishedRecordsAreWordForWord) {
  const VerbSpec* d = trelvo::find_verb("kicad_describe");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->summary, "List every verb with input, example, hint, related verbs and pitfalls.");
  EXPECT_EQ(d->risk, "read");
  EXPECT_EQ(d->input, "{}");
  EXPECT_EQ(d->example, "kicad_describe {}");
  EXPECT_EQ(d->hint, "Read this once per session; every response also carries _hint and _next. A reply lists in ignoredArgs each argument its verb does not take (input names what it takes); a dryRun, dry_run, diagnoseOnly, planOnly or validate sent to a verb that does not take it is refused (bad_args) before anything is read or written.");
  EXPECT_EQ(as_strings(trelvo::related_of(*d)),
            (std::vector<std::string>{"kicad_readiness", "kicad_status"}));
  EXPECT_TRUE(trelvo::pitfalls_of(*d).empty());

  const VerbSpec* l = trelvo::find_verb("kicad_set_layer_count");
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->summary,
            "Set the copper layer count (2, 4, 6 or 8) of a closed board: the layers table and, "
            "when the board has one, the physical stack-up (board thickness kept).");
  EXPECT_EQ(l->input,
            R"({"filePath": "C:/.../x.kicad_pcb", "count": 4, "dryRun"?: false, "expectedRevision"?: "<file revision>"})");
  EXPECT_EQ(l->example, R"(kicad_set_layer_count {"filePath":"C:/p/b.kicad_pcb","count":4})");
  EXPECT_EQ(l->hint,
            "Closed file only (KiCad has no IPC call for the layer count): a board open in KiCad "
            "is refused (board_open). New inner layers are signal layers In1.Cu..; the stack-up's "
            "dielectrics are regenerated as FR4 (Dk 4.5) sharing the board thickness. Removing an "
            "inner layer that still carries tracks, zones or graphics is refused (layers_in_use "
            "with counts per layer).");
  EXPECT_EQ(as_strings(trelvo::related_of(*l)),
            (std::vector<std::string>{"kicad_copper_layers", "kicad_layer_stack", "kicad_layers_in_use"}));
  EXPECT_EQ(as_strings(trelvo::pitfalls_of(*l)),
            (std::vector<std::string>{
                "Re-check impedance-controlled stack-ups in Board Setup > Physical Stackup "
                "afterwards: the dielectrics are generic.",
                "Net classes and design rules are untouched."}));
  EXPECT_EQ(l->timeoutSeconds, 60u);
  EXPECT_EQ(l->mechanism, Mechanism::File);
}

TEST(AliasRecords, ReadFootprintIsMadeFromFpInfo) {
  const VerbSpec* target = trelvo::find_verb("kicad_fp_info");
  const VerbSpec* alias = trelvo::find_verb("kicad_read_footprint");
  ASSERT_NE(target, nullptr);
  ASSERT_NE(alias, nullptr);
  EXPECT_EQ(target->summary,
            "Full details of one footprint: pads (number, type, shape, position, size, drill, "
            "layers), layers used, courtyard box, graphics per layer, attributes, properties and "
            "3D models.");
  EXPECT_EQ(target->input,
            R"({"filePath": "C:/.../X.kicad_mod" | "libraryPath": "C:/.../Lib.pretty" + "name" | "libId": "Lib:Name", "projectPath"?: "C:/.../x.kicad_pro"})");
  EXPECT_EQ(alias->name, "kicad_read_footprint");
  EXPECT_EQ(alias->summary,
            "The Morvane Standard's name for kicad_fp_info: Full details of one footprint: pads "
            "(number, type, shape, position, size, drill, layers), layers used, courtyard box, "
            "graphics per layer, attributes, properties and 3D models.");
  EXPECT_EQ(alias->risk, "read");
  EXPECT_EQ(alias->input, target->input);
  EXPECT_EQ(alias->example,
            R"(kicad_read_footprint {"libId":"Package_SO:SOIC-8_3.9x4.9mm_P1.27mm"})");
  EXPECT_EQ(alias->hint,
            "Same verb as kicad_fp_info (same arguments, same reply), under the standard's name so "
            "one AI calls the same name on Altium, KiCad and Fusion. libId resolves through the "
            "project's fp-lib-table (projectPath) and then the global one, URIs expanded like "
            "kicad_list_footprints.");
  EXPECT_EQ(as_strings(trelvo::related_of(*alias)), (std::vector<std::string>{"kicad_fp_info"}));
  EXPECT_TRUE(trelvo::pitfalls_of(*alias).empty());
  EXPECT_EQ(alias->timeoutSeconds, 60u);
  EXPECT_EQ(alias->mechanism, Mechanism::File);
}

TEST(VerbCatalogue, RoadTraitsSitOnTheirRows) {
  struct Case {
    trelvo::VerbTrait trait;
    std::set<std::string> verbs;
  };
  const Case cases[] = {
      {trelvo::kPassiveReader,
       {"kicad_state", "kicad_window_info", "kicad_open_editors", "kicad_menu_items", "kicad_screenshot_all",
        "kicad_routing_state", "kicad_zone_state", "kicad_board_pads", "kicad_placement_state",
        "kicad_text_bounds"}},
      {trelvo::kTakesFrame,
       {"kicad_add_mounting_hole", "kicad_route_net", "kicad_move_footprint", "kicad_add_zone", "kicad_apply_zone_plan", "kicad_add_via",
        "kicad_add_track", "kicad_route", "kicad_silk_text_batch", "kicad_silk_fields_batch",
        "kicad_silk_graphics_batch"}},
      {trelvo::kModalHint,
       {"kicad_open_schematic", "kicad_open_board", "kicad_install_symbol", "kicad_install_footprint",
        "kicad_open_footprint_editor", "kicad_open_symbol_editor", "kicad_open_3d_viewer"}},
      {trelvo::kStandardSheet,
       {"kicad_sch_connect_pins", "kicad_sch_connect_to_bus", "kicad_sch_junction", "kicad_sch_bus",
        "kicad_sch_bus_entry", "kicad_sch_split_wire", "kicad_sch_delete_wire", "kicad_sch_edit_label",
        "kicad_sch_move_region", "kicad_sch_text", "kicad_sch_page", "kicad_sch_items", "kicad_sch_pins",
        "kicad_sch_trace_point", "kicad_sch_hierarchy", "kicad_sch_sheet_pins", "kicad_sch_reset_fields",
        "kicad_sch_update_from_library", "kicad_sch_fix_connectivity", "kicad_render_schematic",
        "kicad_sch_create", "kicad_sch_no_connect", "kicad_sch_label", "kicad_sch_wire", "kicad_sch_delete"}},
      {trelvo::kStandardBoard, {"kicad_align_footprints", "kicad_import_svg", "kicad_copy_routing"}},
      {trelvo::kStandardNamed,
       {"kicad_export_odb", "kicad_export_ipc2581", "kicad_export_ipc356", "kicad_export_gencad",
        "kicad_export_dxf", "kicad_render_board", "kicad_estimate_cost", "kicad_delete_footprint",
        "kicad_edit_footprint", "kicad_set_layer_count", "kicad_delete_graphics", "kicad_cross_probe",
        "kicad_check_clearance", "kicad_place_decoupling", "kicad_plan_fanout", "kicad_project_create",
        "kicad_project_info", "kicad_project_rename", "kicad_project_snapshot", "kicad_fp_info", "kicad_fp_edit",
        "kicad_export_part", "kicad_make_part_project"}},
      {trelvo::kOpensDocument, {"kicad_open_document", "kicad_open_project", "kicad_activate_document"}},
      {trelvo::kClosesDocument, {"kicad_close", "kicad_close_document", "kicad_close_all_documents"}},
      {trelvo::kLocksPerStep, {"kicad_demo"}},
      {trelvo::kPollsJob, {"kicad_autoroute"}},
      {trelvo::kReportsModals, {"kicad_window_info"}},
  };
  for (const Case& c : cases) {
    std::set<std::string> found;
    for (const VerbSpec* spec : trelvo::verb_catalogue())
      if (trelvo::has_trait(*spec, c.trait)) found.insert(std::string(spec->name));
    EXPECT_EQ(found, c.verbs) << "trait " << int(c.trait);
  }
}

TEST(VerbCatalogue, TimingClassesAndRenamesSitOnTheirRows) {
  struct Case {
    const char* verb;
    const char* timing_class;  // "" for none
    std::vector<std::pair<std::string, std::string>> renames;
  };
  const Case cases[] = {
      {"kicad_launch", "cold_start", {}},
      {"kicad_open_symbol_editor", "show_symbol", {}},
      {"kicad_open_3d_viewer", "show_3d_chip", {}},
      {"kicad_export_gerber", "export", {}},
      {"kicad_make_part_project", "export", {{"part", "partName"}, {"footprint", "footprintName"}}},
      {"kicad_demo", "demo", {}},
      {"kicad_export_bom_csv", "", {}},
      {"kicad_sch_delete", "", {{"id", "uuid"}, {"text", "label"}}},
      {"kicad_plan_fanout", "",
       {{"viaMm", "viaSize"}, {"viaDrillMm", "viaDrill"}, {"widthMm", "width"}, {"clearanceMm", "clearance"},
        {"pitchMm", "pitch"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verb);
    const VerbSpec* spec = trelvo::find_verb(c.verb);
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->timingClass, c.timing_class);
    std::vector<std::pair<std::string, std::string>> renames;
    for (const trelvo::ArgRename& r : spec->renames) renames.emplace_back(r.from, r.to);
    EXPECT_EQ(renames, c.renames);
  }
  std::size_t classed = 0;
  for (const VerbSpec* spec : trelvo::verb_catalogue()) classed += spec->timingClass.empty() ? 0 : 1;
  EXPECT_EQ(classed, 23u);
}

TEST(AliasRecords, TakeEverythingButTheirTextsFromTheirVerb) {
  for (const trelvo::VerbAlias& entry : trelvo::alias_table()) {
    if (!entry.listed) continue;
    SCOPED_TRACE(std::string(entry.alias));
    const VerbSpec* alias = trelvo::find_verb(entry.alias);
    const VerbSpec* target = trelvo::find_verb(entry.verb);
    ASSERT_NE(alias, nullptr);
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(alias->risk, target->risk);
    EXPECT_EQ(alias->input, target->input);
    EXPECT_EQ(alias->timeoutSeconds, target->timeoutSeconds);
    EXPECT_EQ(alias->mechanism, target->mechanism);
    EXPECT_EQ(alias->traits, 0u) << "the road acts on the catalogued name only";
    EXPECT_EQ(as_strings(trelvo::pitfalls_of(*alias)), as_strings(trelvo::pitfalls_of(*target)));
    EXPECT_EQ(as_strings(trelvo::related_of(*alias)), (std::vector<std::string>{std::string(entry.verb)}));
    EXPECT_TRUE(alias->summary.starts_with("The Morvane Standard's name for " + std::string(entry.verb) + ": "));
    EXPECT_TRUE(alias->hint.starts_with("Same verb as " + std::string(entry.verb) + " (same arguments"));
    if (!target->example.empty()) {
      EXPECT_TRUE(alias->example.starts_with(std::string(entry.alias) + " "));
      EXPECT_EQ(alias->example.substr(entry.alias.size()), target->example.substr(entry.verb.size()));
    }
  }
}

TEST(AliasRecords, ExampleReplacesOnlyTheLeadingVerbName) {
  // kicad_render_board's example names no other verb; kicad_render_board_3d
  // starts with kicad_render_board, so a second replacement would show.
  const VerbSpec* alias = trelvo::find_verb("kicad_render_board_3d");
  ASSERT_NE(alias, nullptr);
  EXPECT_EQ(alias->example, R"(kicad_render_board_3d {"filePath":"C:/p/b.kicad_pcb","side":"bottom"})");
}

TEST(AliasRecords, MadeOnceWhenManyThreadsLookUpFirst) {
  std::vector<const VerbSpec*> firsts(8, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < firsts.size(); ++i)
    threads.emplace_back([&firsts, i] { firsts[i] = trelvo::find_verb("kicad_sch_edit"); });
  for (std::thread& t : threads) t.join();
  for (const VerbSpec* spec : firsts) {
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec, firsts[0]);
  }
  EXPECT_EQ(trelvo::alias_specs().data() + 25, firsts[0]);
}

// Texts an agent follows must lead somewhere: related names are catalogued,
// examples start with their own verb, and lists stay within their sizes.
TEST(VerbCatalogue, RecordTextsAreConsistent) {
  for (const VerbSpec* spec : trelvo::verb_catalogue()) {
    SCOPED_TRACE(std::string(spec->name));
    if (!spec->example.empty()) {
      EXPECT_TRUE(spec->example.starts_with(std::string(spec->name) + " "));
    }
    for (std::string_view related : trelvo::related_of(*spec)) {
      EXPECT_NE(trelvo::find_verb(related), nullptr) << related;
      EXPECT_NE(related, spec->name);
    }
    // No gaps: an empty entry ends the list.
    const auto& r = spec->related;
    for (std::size_t i = trelvo::related_of(*spec).size(); i < r.size(); ++i) EXPECT_TRUE(r[i].empty());
    const auto& p = spec->pitfalls;
    for (std::size_t i = trelvo::pitfalls_of(*spec).size(); i < p.size(); ++i) EXPECT_TRUE(p[i].empty());
  }
  // The runtime's own verbs are fully described.
  for (const VerbSpec& spec : trelvo::core_catalogue()) {
    SCOPED_TRACE(std::string(spec.name));
    EXPECT_FALSE(spec.summary.empty());
    EXPECT_FALSE(spec.input.empty());
    EXPECT_FALSE(spec.example.empty());
    EXPECT_FALSE(spec.hint.empty());
  }
}
