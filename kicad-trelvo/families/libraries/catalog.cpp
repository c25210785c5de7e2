// Catalogue records of the libraries family, in catalogue order.
#include "kicad-trelvo/families/families.h"

#include <nlohmann/json.hpp>

#include "kicad-trelvo/families/libraries/handlers.h"
#include "kicad-trelvo/verb_handler.h"

namespace trelvo {
namespace {

// The arguments each verb takes (the road hands its handler these alone).
constexpr ArgDecl kListSymbolsArgs[] = {takes::text("libraryName", "library"), takes::path("libraryPath")};
constexpr ArgDecl kListFootprintsArgs[] = {takes::text("library", "libraryName")};
constexpr ArgDecl kSetSettingsArgs[] = {
    takes::any("overlayBadges"), takes::any("activityIndicator"), takes::any("foregroundToastMinutes"),
    takes::any("backgroundGuard"), takes::any("restoreDefaults")};
constexpr ArgDecl kListDesignRulesArgs[] = {takes::text("fab")};
constexpr ArgDecl kSetDesignRulesArgs[] = {
    takes::path("boardPath", "filePath", kRequired), takes::text("fab"), takes::any("layers"), takes::text("process"),
    takes::path("druPath"), takes::flag("keepExisting", {}, kSafety), takes::flag("runDrc"),
    takes::flag("schematicParity")};

// Agents read these texts, so they are kept exactly as published.
constexpr VerbSpec kLibrariesSlice[] = {
    {.name = "kicad_list_symbols",
     .summary = "Names in a registered symbol library, with KiCad's own inventory.",
     .risk = "read",
     .input = "{\"libraryName\"?: \"Zelk\" | \"Device\" (alias library; a nickname of the global sym-lib-table), \"libraryPath\"?: \"C:/lib/parts.kicad_sym\" (read directly; wins over libraryName)}",
     .example = "kicad_list_symbols {\"libraryName\":\"Device\"}",
     .hint = "symbols are the top-level names (derived symbols included, units not) in file order; kicadParser is KiCad's own verdict from plotting the file with kicad-cli: ok true accepted, false refused (error says why), null unknown (no kicad-cli, no answer within 60 s). kicadParser.symbols is what the Symbol Editor can show.",
     .related = {"kicad_zelk_library_status", "kicad_list_footprints", "kicad_list_library", "kicad_show_library", "kicad_zelk_library_heal", "kicad_lint_library"},
     .pitfalls = {"libraryName is a nickname compared case-sensitively (Device, not device); only Zelk matches in any case.", "The global sym-lib-table is read, not a project's: pass libraryPath for a project-only library.", "One malformed symbol makes KiCad show the whole library empty: trust kicadParser over symbols.", "A file name is often an MPN and not the symbol name."},
     .timeoutSeconds = 90,
     .mechanism = Mechanism::File,
     .args = kListSymbolsArgs,
     .run = serve_object<libraries_family::list_symbols>},
    {.name = "kicad_list_footprints",
     .summary = "What footprints actually exist, per library: the fp-lib-table (URIs expanded, stock libraries included) plus unregistered .pretty folders in the user dir.",
     .risk = "read",
     .input = "{\"library\"?: \"Resistor_SMD\" (alias libraryName; one nickname, letter case ignored; absent lists all)}",
     .example = "kicad_list_footprints {\"library\":\"Resistor_SMD\"}",
     .hint = "libraries is keyed by nickname: {path, count, footprints (the .kicad_mod file stems, sorted)}; libraryCount and footprintCount total them. A filter that matches nothing is a success with libraryCount 0.",
     .related = {"kicad_list_symbols", "kicad_show_footprint", "kicad_open_footprint_editor", "kicad_list_library", "kicad_install_footprint"},
     .pitfalls = {"A footprint's name is its file stem, often not the name written inside the file.", "The global fp-lib-table is read, not a project's; rows whose path variables are unknown are left out.", "Listing every stock library reads thousands of file names: pass library when one will do."},
     .timeoutSeconds = 60,
     .mechanism = Mechanism::File,
     .args = kListFootprintsArgs,
     .run = serve_object<libraries_family::list_footprints>},
    {.name = "kicad_zelk_library_status",
     .summary = "Report Zelk library install state across KiCad versions.",
     .risk = "read",
     .input = "{} (no arguments)",
     .example = "kicad_zelk_library_status {}",
     .hint = "exists/registered say how the library stood before the call, created that this call made it (an empty Zelk.kicad_sym, registered as Zelk in the global sym-lib-table). split true: the table's row and the default path are two files; KiCad reads registeredPath. kicadParser is KiCad's own verdict on registeredPath (ok null: unknown, not refused).",
     .related = {"kicad_zelk_library_heal", "kicad_list_symbols", "kicad_install_symbol", "kicad_rescan_libraries"},
     .pitfalls = {"Creates and registers an empty Zelk library when there is none; called again it writes nothing.", "A running KiCad sees a new row only after its next library load (restart)."},
     .timeoutSeconds = 90,
     .mechanism = Mechanism::File,
     .args = kNoArgs,
     .run = serve<libraries_family::zelk_library_status>},
    {.name = "kicad_get_settings",
     .summary = "Read the bridge's user-visible settings (overlay badges, ...).",
     .risk = "read",
     .input = "{} (no arguments)",
     .example = "kicad_get_settings {}",
     .hint = "kicad_set_settings {\"overlayBadges\": false} to change; changes apply immediately (overlay badges are stamped/cleared on live windows).",
     .related = {"kicad_set_settings"},
     .pitfalls = {"These are the bridge's settings, not KiCad's: KiCad's own preferences are in its settings files."},
     .timeoutSeconds = 5,
     .mechanism = Mechanism::File,
     .args = kNoArgs,
     .run = serve<libraries_family::get_settings>},
    {.name = "kicad_set_settings",
     .summary = "Change bridge settings; applies immediately (e.g. overlay badges stamped/cleared on live windows).",
     .risk = "config",
     .input = "{overlayBadges?:bool, activityIndicator?:\"progress\"|\"flash\"|\"both\"|\"none\", foregroundToastMinutes?:0..1440, backgroundGuard?:bool, restoreDefaults?:bool}",
     .example = "kicad_set_settings {\"overlayBadges\":false,\"activityIndicator\":\"progress\"}",
     .hint = "Only the keys given change; changed lists them and settings is the result. Settable keys: overlayBadges, activityIndicator, foregroundToastMinutes, backgroundGuard.",
     .related = {"kicad_get_settings"},
     .pitfalls = {"Keys outside the four are ignored (\"no settings changed\").",
                   "foregroundToastMinutes is a number of minutes, 0 or more (0 turns it off)."},
     .timeoutSeconds = 10,
     .mechanism = Mechanism::File,
     .args = kSetSettingsArgs,
     .run = serve_object<libraries_family::set_settings>},
    {.name = "kicad_list_design_rules",
     .summary = "List the fabs / processes / layer counts on zelk/pcb-design-rules.",
     .risk = "read",
     .input = "{fab? (a fab's name or slug; letter case, spaces and dashes ignored; absent lists every row)}",
     .example = "kicad_list_design_rules {\"fab\":\"jlcpcb\"}",
     .hint = "Pick a row and call kicad_set_design_rules {\"fab\": <slug>, \"layers\": <n>, \"boardPath\": <.kicad_pcb>}. Omit fab for the baseline fab (the 3rd party fab). Values come from the wiki page at call time, so do not copy them into code.",
     .related = {"kicad_set_design_rules", "kicad_fab_check", "kicad_custom_rules"},
     .pitfalls = {"The rules page is read over the network each time: nothing is cached locally.",
                   "A fab that matches nothing is a success with count 0, not an error."},
     .timeoutSeconds = 30,
     .mechanism = Mechanism::File,
     .args = kListDesignRulesArgs,
     .run = serve_object<libraries_family::list_design_rules>},
    {.name = "kicad_set_design_rules",
     .summary = "Stage a fab's .kicad_dru next to a board and run DRC with it.",
     .risk = "write",
     .input = "{boardPath|filePath (.kicad_pcb), fab?:\"zelk-brevix\", layers? (default: the board's copper layers), process?, druPath? (a local .kicad_dru instead of the fab's page), keepExisting?:false, runDrc?:true, schematicParity?:false}",
     .example = "kicad_set_design_rules {\"boardPath\":\"C:/p/b.kicad_pcb\",\"druPath\":\"C:/p/fab.kicad_dru\",\"keepExisting\":true,\"runDrc\":false}",
     .hint = "The rules file is staged next to the board as <stem>.kicad_dru, which KiCad loads automatically; a replaced file is first copied to <name>.bak-YYYYMMDD-HHMMSS (backup). A pack KiCad would not read is refused with nothing written. With runDrc (the default) DRC runs with the new rules and fabRuleViolations lists what the fab would refuse.",
     .related = {"kicad_list_design_rules", "kicad_custom_rules", "kicad_run_drc"},
     .pitfalls = {"An existing .kicad_dru is replaced (backed up) unless keepExisting:true: custom rules in it are lost from the live file.",
                   "There is no dry run: keepExisting:true refuses (dru_exists) instead of replacing a rules file.",
                   "A board open in KiCad keeps its old rules until DRC runs again there."},
     .timeoutSeconds = 300,
     .mechanism = Mechanism::File,
     .args = kSetDesignRulesArgs,
     .run = serve_object<libraries_family::set_design_rules>},
};

}  // namespace

std::span<const VerbSpec> libraries_catalogue() { return kLibrariesSlice; }

}  // namespace trelvo
