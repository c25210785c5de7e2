// Catalogue records of the install family, in catalogue order.
#include "kicad-trelvo/families/families.h"

#include <nlohmann/json.hpp>

#include "kicad-trelvo/families/install/handlers.h"
#include "kicad-trelvo/shared/standard_shapes/std_shapes.h"
#include "kicad-trelvo/verb_handler.h"

namespace trelvo {
namespace {

// Its rows' standard-shape facts beyond the renames.
constexpr StandardShape kMakePartProjectShape{.refusingName = "create_part_project",
                                             .replyKeys = std_shape::make_part_project_reply};

// The standard's argument names each verb takes under its own.
constexpr ArgRename kMakePartProjectRenames[] = {{"part", "partName"}, {"footprint", "footprintName"}};
constexpr ArgRename kExportPartRenames[] = {{"part", "partName"}, {"footprint", "footprintName"}};

// The arguments each verb takes (the road hands its handler these alone).
constexpr ArgDecl kInstallLibraryArgs[] = {
    takes::path("libraryPath", {}, kRequired), takes::text("libraryType"), takes::text("libraryName"),
    takes::text("description"), takes::path("model3dPath"), takes::path("modelsPath")};
constexpr ArgDecl kUninstallLibraryArgs[] = {
    takes::text("libraryName", {}, kRequired), takes::text("libraryType"), takes::flag("deleteFiles")};
constexpr ArgDecl kInstallSymbolArgs[] = {
    takes::path("filePath"), takes::text("fileName"), takes::text("fileContent"), takes::any("openEditor"),
    takes::flag("quietInstall"), takes::text("libraryName")};
constexpr ArgDecl kInstallFootprintArgs[] = {
    takes::path("filePath"), takes::text("fileName"), takes::text("fileContent"), takes::text("footprintName"),
    takes::any("openEditor"), takes::flag("quietInstall"), takes::object("model")};
constexpr ArgDecl kInstallLibraryBundleArgs[] = {
    takes::path("zipPath", {}, kRequired), takes::text("libraryName"), takes::any("capture"), takes::flag("planOnly")};
constexpr ArgDecl kZelkLibraryHealArgs[] = {takes::text("mode"), takes::flag("dryRun")};
constexpr ArgDecl kMakePartProjectArgs[] = {
    takes::text("partName", "symbolName", kRequired), takes::text("footprintName"), takes::text("projectName"),
    takes::path("outputDir"), takes::flag("overwrite")};
constexpr ArgDecl kExportPartArgs[] = {
    takes::text("partName", "symbolName", kRequired), takes::text("footprintName"), takes::any("what"),
    takes::path("outputDir")};

// Agents read these texts, so they are kept exactly as published.
constexpr VerbSpec kInstallSlice[] = {
    {.name = "kicad_install_library",
     .summary = "Register a symbol/footprint library in the user's sym-/fp-lib-table (footprint installs also carry a bundle's 3D models).",
     .risk = "write",
     .input = "{libraryPath (.kicad_sym file, .pretty folder or .kicad_mod file), libraryType?:\"symbol\"|\"footprint\", libraryName?, description?, model3dPath?, modelsPath?}",
     .example = "kicad_install_library {\"libraryPath\":\"C:/libs/MyParts.pretty\",\"libraryType\":\"footprint\",\"libraryName\":\"MyParts\"}",
     .hint = "Adds a row to the user's global sym-lib-table or fp-lib-table (backed up first). kicadRunning and tableReloadNeeded say whether the running KiCad must reload its tables.",
     .related = {"kicad_uninstall_library", "kicad_list_installed_libraries", "kicad_rescan_libraries"},
     .pitfalls = {"KiCad reads its library tables when it starts: a running KiCad needs kicad_rescan_libraries (or a restart) before it sees the change.",
                   "The library is copied under KiCad's user folder (symbols/, footprints/, models in 3dmodels/<libraryName>.3dshapes) and the row points at the copy: install again after editing the source.",
                   "A .kicad_sym that KiCad's own parser refuses is neither copied nor registered (kicad_refuses_library); a row of that name pointing at another library is left alone (row_points_elsewhere)."},
     .timeoutSeconds = 130,
     .mechanism = Mechanism::File,
     .args = kInstallLibraryArgs,
     .run = serve_object<install_family::install_library>},
    {.name = "kicad_uninstall_library",
     .summary = "Remove a library from the user's sym-/fp-lib-table: the inverse of kicad_install_library.",
     .risk = "write",
     .input = "{libraryName, libraryType?:\"symbol\"|\"footprint\"|\"both\", deleteFiles?:false}",
     .example = "kicad_uninstall_library {\"libraryName\":\"MyParts\",\"libraryType\":\"footprint\"}",
     .hint = "Drops the named row from the user's global tables of the primary KiCad (each backed up first); deleteFiles:true also deletes the copy an install made under KiCad's documents folder (symbols/, footprints/ and the library's 3dmodels/<name>.3dshapes), never files outside it. Advice comes under Hint.",
     .related = {"kicad_install_library", "kicad_list_installed_libraries"},
     .pitfalls = {"library_not_registered: names are case-sensitive and the tables are those of the primary KiCad installation.",
                   "The shared Zelk library and KiCad's own stock libraries are never removed.",
                   "Designs that use the library lose their links to it."},
     .timeoutSeconds = 60,
     .mechanism = Mechanism::File,
     .args = kUninstallLibraryArgs,
     .run = serve_object<install_family::uninstall_library>},
    {.name = "kicad_install_symbol",
     .summary = "Merge the symbol(s) of a .kicad_sym into the single global Zelk library (Zelk.kicad_sym), creating and registering it on first use.",
     .risk = "write",
     .input = "{filePath (.kicad_sym) | fileName+fileContent (Base64), openEditor?, quietInstall?}",
     .example = "kicad_install_symbol {\"filePath\":\"C:/Downloads/Regulator_Current.kicad_sym\"}",
     .hint = "Every symbol of the file is merged into Zelk.kicad_sym (a symbol of the same name is replaced) and the library is registered on first use. Place it as Zelk:<name>.",
     .related = {"kicad_install_footprint", "kicad_show_symbol", "kicad_zelk_library_heal"},
     .pitfalls = {"libraryName is not honoured (reported in ignoredArgs): every symbol goes into the Zelk library.",
                   "KiCad's own parser judges the upload alone, then the whole merged library, before the library is written: kicad_refuses_symbol (the upload) and kicad_refuses_merged_library (the library KiCad already refuses: kicad_zelk_library_heal mode:prune) leave Zelk.kicad_sym untouched.",
                   "KiCad reads its library tables when it starts: a running KiCad needs kicad_rescan_libraries (or a restart) before it sees the change."},
     .timeoutSeconds = 130,
     .mechanism = Mechanism::File,
     .args = kInstallSymbolArgs,
     .traits = kModalHint,
     .run = serve_object<install_family::install_symbol>},
    {.name = "kicad_install_footprint",
     .summary = "Write a .kicad_mod into the global Zelk.pretty footprint library, register it in fp-lib-table, optionally install and wire a 3D model.",
     .risk = "write",
     .input = "{filePath (.kicad_mod) | fileName+fileContent (Base64), footprintName?, openEditor?, quietInstall?, model?:{filePath | fileName+fileContent}}",
     .example = "kicad_install_footprint {\"filePath\":\"/usr/share/kicad/footprints/Package_SO.pretty/SOIC-8_3.9x4.9mm_P1.27mm.kicad_mod\",\"footprintName\":\"SOIC-8\"}",
     .hint = "The footprint is written as Zelk.pretty/<footprintName>.kicad_mod and the library registered on first use; a model is copied beside it and referenced from the footprint. Place it as Zelk:<footprintName>.",
     .related = {"kicad_install_symbol", "kicad_show_footprint", "kicad_model_check"},
     .pitfalls = {"Without footprintName the file takes the name declared inside it, else the file's stem; a name with / \\ : or .. is refused (bad_args) and nothing is written.",
                   "KiCad reads its library tables when it starts: a running KiCad needs kicad_rescan_libraries (or a restart) before it sees the change."},
     .timeoutSeconds = 130,
     .mechanism = Mechanism::File,
     .args = kInstallFootprintArgs,
     .traits = kModalHint,
     .run = serve_object<install_family::install_footprint>},
    {.name = "kicad_install_library_bundle",
     .summary = "Install a library bundle ZIP of the maker's cloud library (symbols, footprints and 3D models) in one call.",
     .risk = "write",
     .input = "{zipPath, libraryName?:(the ZIP's stem), capture?, planOnly?:false}",
     .example = "kicad_install_library_bundle {\"zipPath\":\"C:/Downloads/MyParts.zip\",\"planOnly\":true}",
     .hint = "Unpacks the bundle (<Lib>.kicad_sym, <Lib>.pretty/, 3dmodels/, at the top or under one folder) into a private staging folder, installs both libraries under libraryName with their models and registers them; data.kicadRunning and the restart sentence say whether KiCad must be restarted. planOnly:true answers the steps and the expected evidence per symbol and changes nothing.",
     .related = {"kicad_install_library", "kicad_list_installed_libraries", "kicad_rescan_libraries"},
     .pitfalls = {"KiCad reads its library tables when it starts: a running KiCad needs kicad_rescan_libraries (or a restart) before it sees the change.",
                   "The ZIP is refused before anything is unpacked when it is over 256 MiB or an entry name would land outside its folder; scripts and programs in it are never installed (skipped).",
                   "With KiCad 9 as the primary KiCad, the bundle's KiCad 10 files are installed in KiCad 9's format; a bundle holding what KiCad 9 cannot hold (jumper pins or pad groups) is refused with kicad9_cannot_express, by planOnly too, and nothing is installed."},
     .timeoutSeconds = 130,
     .mechanism = Mechanism::File,
     .args = kInstallLibraryBundleArgs,
     .run = serve_object<install_family::install_library_bundle>},
    {.name = "kicad_zelk_library_heal",
     .summary = "Reconcile a SPLIT Zelk library: merge the orphaned file's symbols into the registered one (default), repoint the row, or prune the symbols KiCad refuses.",
     .risk = "write",
     .input = "{mode?:\"merge\"|\"repoint\"|\"prune\", dryRun?:false}",
     .example = "kicad_zelk_library_heal {\"mode\":\"merge\",\"dryRun\":true}",
     .hint = "A split library is a sym-lib-table row pointing at one Zelk.kicad_sym while symbols were written into another. merge moves the orphan's symbols into the registered file, repoint points the row at the other file, prune drops symbols KiCad refuses. dryRun:true reports the plan only.",
     .related = {"kicad_install_symbol", "kicad_list_installed_libraries"},
     .pitfalls = {"Run with dryRun:true first: merge and prune rewrite the library file (backed up first).",
                   "dryRun given as any text (even \"false\") counts as a dry run; only false or null runs for real."},
     .timeoutSeconds = 130,
     .mechanism = Mechanism::File,
     .args = kZelkLibraryHealArgs,
     .run = serve_object<install_family::zelk_library_heal>},
    {.name = "kicad_make_part_project",
     .summary = "Generate a small real project (pro/sch/pcb) AROUND an installed Zelk-library part, so the project/schematic/2D-board/3D-board surfaces have something true to show for one component.",
     .risk = "write",
     .input = "{partName, symbolName?, footprintName?, projectName?, outputDir?}",
     .example = "kicad_make_part_project {\"partName\":\"LM358\",\"footprintName\":\"SOIC-8\"}",
     .hint = "Project surfaces now have something real to show: kicad_show_project {filePath: projectFile}, kicad_show_schematic {filePath: schematicFile}, kicad_show_2d_board / kicad_show_3d_board {filePath: boardFile}. The default folder is Documents/Zelk parts/<projectName>.",
     .related = {"kicad_show_project", "kicad_show_schematic", "kicad_show_2d_board", "kicad_show_3d_board", "kicad_export_part"},
     .pitfalls = {"the part must already be in the Zelk library (symbol AND footprint); the symbol is read from the Zelk.kicad_sym the sym-lib-table row points at, the footprint from the Zelk.pretty the fp-lib-table row points at",
                   "regenerating overwrites the project in place and removes stale *.lck locks",
                   "registering the project with the focus guardian is window-phase and not done here"},
     .timeoutSeconds = 130,
     .mechanism = Mechanism::File,
     .args = kMakePartProjectArgs,
     .traits = kStandardNamed,
     .timingClass = "export",
     .renames = kMakePartProjectRenames,
     .shape = &kMakePartProjectShape,
     .run = serve_object<install_family::make_part_project>},
    {.name = "kicad_export_part",
     .summary = "One-off single-part library exports: a .kicad_sym with ONLY that symbol, a .pretty with ONLY that footprint, the bare 3D model file.",
     .risk = "write",
     .input = "{partName, symbolName?, footprintName?, what?:[\"symbol\",\"footprint\",\"model\"], outputDir?}",
     .example = "kicad_export_part {\"partName\":\"LM358\",\"what\":[\"symbol\",\"footprint\"],\"outputDir\":\"C:/export\"}",
     .hint = "Each file is a standalone single-entry library: the .kicad_sym holds ONLY this symbol (open with kicad_show_symbol after installing, or any KiCad), the .pretty holds ONLY this footprint, the model file is the bare 3D body. A derived symbol is written flattened with its parents (flattened:true). Pull them with zq pull_file.",
     .related = {"kicad_make_part_project", "kicad_install_symbol", "kicad_install_footprint"},
     .pitfalls = {"The part must be in the Zelk library: install it first (kicad_install_symbol, kicad_install_footprint).",
                   "The default outputDir is Documents/zelk-part-exports/<partName>; files of an earlier export there are replaced (the old ones kept as *.zelk-bak)."},
     .timeoutSeconds = 130,
     .mechanism = Mechanism::File,
     .args = kExportPartArgs,
     .traits = kStandardNamed,
     .timingClass = "export",
     .renames = kExportPartRenames,
     .run = serve_object<install_family::export_part>},
};

}  // namespace

std::span<const VerbSpec> install_catalogue() { return kInstallSlice; }

}  // namespace trelvo
