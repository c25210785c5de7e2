// Catalogue records of the libedit family, in catalogue order.
#include "kicad-trelvo/families/families.h"

#include <nlohmann/json.hpp>

#include "kicad-trelvo/families/libedit/handlers.h"
#include "kicad-trelvo/verb_handler.h"
#include "kicad-trelvo/shared/standard_shapes/std_shapes.h"

namespace trelvo {
namespace {

// Its rows' standard-shape facts beyond the renames.
constexpr StandardShape kFpEditShape{.rewriteArgs = std_shape::fp_edit_args};

// The arguments each verb takes (the road hands its handler these alone).
// What every library edit reads besides its own: a dry run, and the backup (taken only as a boolean: "no" would keep one).
constexpr ArgDecl kLibraryWriteArgs[] = {takes::flag("dryRun"), takes::flag("backup", {}, kSafety)};
constexpr auto kFpCreateArgs = arg_list(kLibraryWriteArgs, {
    takes::path("libraryPath", "library", kRequired), takes::text("name", {}, kRequired), takes::list("pads"),
    takes::list("bodySize"), takes::number("courtyardMargin"), takes::flag("silk", {}, kSafety),
    takes::list("graphics"), takes::list("courtyardRect"), takes::text("attr"), takes::text("description"),
    takes::any("tags"), takes::text("reference"), takes::text("value"), takes::text("datasheet"),
    takes::object("model"), takes::text("side"), takes::flag("overwrite")});
constexpr auto kFpEditArgs = arg_list(kLibraryWriteArgs, {
    takes::path("filePath"), takes::text("libId"), takes::path("libraryPath"), takes::text("name"),
    takes::path("projectPath"), takes::list("pads"), takes::list("addPads"), takes::object("renumber"),
    takes::object("graphics"), takes::object("metadata"), takes::any("models")});
constexpr auto kAddSymbolArtArgs = arg_list(kLibraryWriteArgs, {
    takes::path("libraryPath", "filePath", kRequired), takes::text("symbolName", "symbol name", kRequired),
    takes::list("art"), takes::object("artFrom"), takes::flag("clear", {}, kSafety), takes::number("marginMm")});
constexpr auto kBuildSymbolModesArgs = arg_list(kLibraryWriteArgs, {
    takes::path("libraryPath", "filePath", kRequired), takes::text("symbolName", "symbol name", kRequired),
    takes::list("graphics"), takes::object("pinShapes"), takes::path("spec"), takes::flag("replace")});
constexpr ArgDecl kCleanupLibsArgs[] = {
    takes::path("libraryPath", "filePath", kRequired), takes::path("projects"), takes::text("nickname"),
    takes::flag("apply"), takes::list("remove"), takes::flag("force")};
constexpr auto kPlateViasArgs = arg_list(kLibraryWriteArgs, {
    takes::path("libraryPath", "filePath", kRequired), takes::text("footprintName"), takes::flag("includeNpth")});
constexpr ArgDecl kFpInfoArgs[] = {
    takes::path("filePath"), takes::path("libraryPath"), takes::text("name"), takes::text("libId"),
    takes::path("projectPath")};
constexpr auto kSymCreateArgs = arg_list(kLibraryWriteArgs, {
    takes::path("libraryPath", "filePath", kRequired), takes::text("name", {}, kRequired), takes::list("pins"),
    takes::text("reference"), takes::text("value"), takes::text("footprint"), takes::text("datasheet"),
    takes::text("description"), takes::any("keywords"), takes::any("fpFilters"), takes::object("fields"),
    takes::flag("hidePinNumbers"), takes::number("pinNameOffset"), takes::flag("overwrite")});
constexpr auto kSymDeleteArgs = arg_list(kLibraryWriteArgs, {
    takes::path("libraryPath", "filePath", kRequired), takes::text("name", {}, kRequired), takes::flag("force")});
constexpr ArgDecl kSymInfoArgs[] = {
    takes::path("libraryPath", "filePath"), takes::text("name", "symbolName"), takes::text("libId"),
    takes::path("projectPath")};
constexpr ArgDecl kSearchLibraryArgs[] = {
    takes::text("query", "q", kRequired), takes::text("kind"), takes::path("projectPath"), takes::list("libraries"),
    takes::number("limit")};
constexpr auto kCopyFootprintArgs = arg_list(kLibraryWriteArgs, {
    takes::path("libraryPath", {}, kRequired), takes::text("from", {}, kRequired), takes::text("to", {}, kRequired),
    takes::flag("overwrite")});
constexpr auto kRenameFootprintArgs = arg_list(kLibraryWriteArgs, {
    takes::path("libraryPath", {}, kRequired), takes::text("from", {}, kRequired), takes::text("to", {}, kRequired)});
constexpr auto kRemoveFootprintArgs = arg_list(kLibraryWriteArgs, {
    takes::path("libraryPath", {}, kRequired), takes::text("footprintName", "name", kRequired)});
constexpr auto kXcopyFootprintArgs = arg_list(kLibraryWriteArgs, {
    takes::path("fromLib", {}, kRequired), takes::path("toLib", {}, kRequired), takes::text("from", {}, kRequired),
    takes::text("to"), takes::flag("overwrite")});
constexpr auto kCloneSymbolArgs = arg_list(kLibraryWriteArgs, {
    takes::path("libraryPath", "filePath", kRequired), takes::text("from", {}, kRequired),
    takes::text("to", {}, kRequired)});
constexpr auto kRenameSymbolArgs = arg_list(kLibraryWriteArgs, {
    takes::path("libraryPath", "filePath", kRequired), takes::text("from", {}, kRequired),
    takes::text("to", {}, kRequired)});
constexpr auto kSetParamsArgs = arg_list(kLibraryWriteArgs, {
    takes::path("libraryPath", "filePath", kRequired), takes::text("symbolName", "name"), takes::any("params"),
    takes::text("comment"), takes::text("footprint")});
constexpr auto kSetVisibilityArgs = arg_list(kLibraryWriteArgs, {
    takes::path("libraryPath", "filePath", kRequired), takes::text("symbolName", "name"),
    takes::text("param", "field", kRequired), takes::flag("visible", {}, kRequired)});
constexpr ArgDecl kSymbolPrimsArgs[] = {
    takes::path("libraryPath", "filePath", kRequired), takes::text("symbolName", "name")};
constexpr auto kAddBodyArgs = arg_list(kLibraryWriteArgs, {
    takes::path("libraryPath", {}, kRequired), takes::text("step", "model path", kRequired),
    takes::text("footprintName", "name"), takes::list("offset"), takes::list("rotate"), takes::list("scale"),
    takes::flag("keepExisting", {}, kSafety)});

// Agents read these texts, so they are kept exactly as published.
constexpr VerbSpec kLibeditSlice[] = {
    {.name = "kicad_fp_create",
     .summary = "Write a new footprint (.kicad_mod, KiCad 10) into a .pretty folder from a pad list: courtyard generated with a margin, fab outline, silkscreen box clear of the pads with a pin-1 dot, reference and value text, optional 3D model.",
     .risk = "write",
     .input = "{libraryPath:\"C:/.../Lib.pretty\", name, pads:[{number, type?:\"smd\"|\"thru_hole\"|\"np_thru_hole\"|\"connect\", shape?, size:[w,h], at:[x,y], rotation?, drill?, layers?, roundrectRatio?}], bodySize?:[w,h], courtyardMargin?:0.25, silk?:true, graphics?:[{layer?, start, end, width?} | {layer?, center, r}], courtyardRect?:[x1,y1,x2,y2], attr?, description?, tags?, reference?, value?, datasheet?, model?:{path, offset?, scale?, rotate?}, side?:\"back\", overwrite?:false, dryRun?:true, backup?:true}",
     .example = "kicad_fp_create {\"libraryPath\":\"C:/lib/Mine.pretty\",\"name\":\"SOT-23_Mine\",\"pads\":[{\"number\":\"1\",\"size\":[0.9,0.8],\"at\":[-1.1,-0.95]},{\"number\":\"2\",\"size\":[0.9,0.8],\"at\":[-1.1,0.95]},{\"number\":\"3\",\"size\":[0.9,0.8],\"at\":[1.1,0]}],\"bodySize\":[1.3,2.9],\"dryRun\":true}",
     .hint = "mm in KiCad's footprint frame (origin at the part's centre, y down). The file is written in the primary KiCad's format (KiCad 10, or KiCad 9 when only KiCad 9 is installed). dryRun:true answers the whole text and the summary and writes nothing; an existing file needs overwrite:true and keeps a .zelk-bak backup.",
     .related = {"kicad_fp_edit", "kicad_fp_info", "kicad_footprint_from_land_pattern", "kicad_install_library"},
     .pitfalls = {"Names are file names: no / \\ : or quotes, no \"..\" and no control characters.",
                  "thru_hole pads need a drill smaller than the pad; smd pads default to the side's Cu, Mask and Paste layers."},
     .timeoutSeconds = 30,
     .mechanism = Mechanism::File,
     .args = kFpCreateArgs,
     .run = serve_object<libedit_family::fp_create>},
    {.name = "kicad_fp_edit",
     .summary = "Edit a .kicad_mod in place: edit, delete, add or renumber pads; append, replace or delete graphics on a layer (line, arc, rect, circle, poly); set description, tags and attributes; replace, append or delete 3D models (path, offset, scale, rotate). Everything not edited stays byte-identical.",
     .risk = "write",
     .input = "{filePath:\"C:/.../X.kicad_mod\" | libraryPath + name | libId:\"Lib:Name\", projectPath?, pads?:[{number, delete?:true | set:{type?, shape?, at?, rotation?, size?, drill?, layers?, roundrectRatio?, newNumber?}}], addPads?:[pad specs], renumber?:{map?:{old:new}, sequential?:true, start?:1}, graphics?:{layer, mode?:\"append\"|\"replace\"|\"delete\", width?, shapes:[{type:\"line\"|\"arc\"|\"rect\"|\"circle\"|\"poly\", start?, mid?, end?, center?, radius?, points?, width?, fill?}]}, metadata?:{description?, tags?, attributes?}, models?:[{path, offset?, scale?, rotate?}] | {mode, list}, dryRun?:true, backup?:true}",
     .example = "kicad_fp_edit {\"filePath\":\"C:/lib/Mine.pretty/SOT-23_Mine.kicad_mod\",\"pads\":[{\"number\":\"1\",\"set\":{\"size\":[1.0,0.8]}}],\"dryRun\":true}",
     .hint = "Operations run in the order pads, addPads, renumber, graphics, metadata, models; the first refusal writes nothing (edit_refused). A rebuilt pad keeps its net, pin function, clearances and UUID. The written file keeps its own format version and a .zelk-bak backup.",
     .related = {"kicad_fp_info", "kicad_fp_create", "kicad_add_body"},
     .pitfalls = {"A pad number that matches no pad refuses the whole edit.",
                  "Boards keep their own copy of a footprint until updated from the library."},
     .timeoutSeconds = 30,
     .mechanism = Mechanism::File,
     .args = kFpEditArgs,
     .traits = kStandardNamed,
     .shape = &kFpEditShape,
     .run = serve_object<libedit_family::fp_edit>},
    {.name = "kicad_add_symbol_art",
     .summary = "Draw polyline art (a package outline, a logo) inside a library symbol's body rectangle, scaled to fit with a margin and centred.",
     .risk = "write",
     .input = "{libraryPath:\"C:/.../Lib.kicad_sym\", symbolName, art?:[[[x,y],...]], artFrom?:{libraryPath, symbolName}, clear?:true, marginMm?:0.5, dryRun?:true}",
     .example = "kicad_add_symbol_art {\"libraryPath\":\"C:/lib/Mine.kicad_sym\",\"symbolName\":\"R\",\"art\":[[[0,0],[1,0],[1,1],[0,1],[0,0]]],\"dryRun\":true}",
     .hint = "The art keeps its aspect ratio inside the largest body rectangle of the standard body, minus marginMm on each side. clear:false keeps the existing polylines. dryRun:true reports the scale and writes nothing.",
     .related = {"kicad_symbol_prims", "kicad_sym_create"},
     .pitfalls = {"A symbol without a body rectangle cannot take art."},
     .timeoutSeconds = 60,
     .mechanism = Mechanism::File,
     .args = kAddSymbolArtArgs,
     .run = serve_object<libedit_family::add_symbol_art>},
    {.name = "kicad_build_symbol_modes",
     .summary = "Give a library symbol its De Morgan alternate body (KiCad's second display mode): the alternate drawing for every unit, the standard body's pins copied with any pin shapes changed (inverted inputs), and the symbol marked as having two body styles.",
     .risk = "write",
     .input = "{libraryPath:\"C:/.../Lib.kicad_sym\", symbolName, graphics:[{rectangle:{start,end} | polyline:[[x,y],...] | circle:{center,radius} | arc:{start,mid,end}, fill?, width?}], pinShapes?:{number:shape}, spec?:\"C:/.../modes.json\", replace?:false, dryRun?:true}",
     .example = "kicad_build_symbol_modes {\"libraryPath\":\"C:/lib/Mine.kicad_sym\",\"symbolName\":\"R\",\"graphics\":[{\"rectangle\":{\"start\":[-5.08,5.08],\"end\":[5.08,-5.08]}}],\"dryRun\":true}",
     .hint = "mm, y up as the Symbol Editor shows it. Every unit gets an alternate sub-symbol <name>_<unit>_2 with the standard pins copied; a KiCad 10 library also gets (body_styles demorgan). The old library is kept as <Lib>.kicad_sym.bak. dryRun:true changes nothing.",
     .related = {"kicad_sym_info", "kicad_symbol_prims"},
     .pitfalls = {"A derived symbol (extends) takes no alternate body: give it to its parent."},
     .timeoutSeconds = 60,
     .mechanism = Mechanism::File,
     .args = kBuildSymbolModesArgs,
     .run = serve_object<libedit_family::build_symbol_modes>},
    {.name = "kicad_cleanup_libs",
     .summary = "Clean a symbol or footprint library: the parts no given project uses, and parts that repeat another part under a different name (same pins and graphics, or same pads and graphics).",
     .risk = "write",
     .input = "{libraryPath:\"C:/.../Lib.kicad_sym\" | \"C:/.../Lib.pretty\", projects?:[\"C:/.../x.kicad_pro\"], nickname?, apply?:false, remove?:[names], force?:false}",
     .example = "kicad_cleanup_libs {\"libraryPath\":\"C:/lib/Mine.pretty\",\"projects\":[\"C:/p/board.kicad_pro\"]}",
     .hint = "A plan by default: nothing removed. apply:true with remove:[names] takes them out (a .bak of a symbol library, or <Lib>.pretty.removed for footprints, keeps them). Without projects nothing can be called unused.",
     .related = {"kicad_remove_footprint", "kicad_sym_delete"},
     .pitfalls = {"Every sheet of each project's hierarchy is read, sub-folders included; a part placed under another nickname needs nickname.",
                  "Names outside the plan are refused (not_a_candidate) unless force:true."},
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File,
     .args = kCleanupLibsArgs,
     .run = serve_object<libedit_family::cleanup_libs>},
    {.name = "kicad_plate_vias",
     .summary = "Make every drilled pad in a footprint library a plated hole through every copper layer (thru_hole, *.Cu *.Mask): a thru_hole pad on only some copper layers, or an smd pad with a drill (thermal vias written as surface pads).",
     .risk = "write",
     .input = "{libraryPath:\"C:/.../Lib.pretty\" | filePath:\"C:/.../X.kicad_mod\", footprintName?, includeNpth?:false, dryRun?:true}",
     .example = "kicad_plate_vias {\"libraryPath\":\"C:/lib/Mine.pretty\",\"dryRun\":true}",
     .hint = "Each changed file keeps its previous content in <name>.kicad_mod.bak and is replaced atomically; files without a pad to plate are not touched. Numbered np_thru_hole pads are listed in unplated unless includeNpth:true. A second run plates nothing.",
     .related = {"kicad_fp_info", "kicad_fp_edit", "kicad_update_footprints_from_library"},
     .pitfalls = {"Boards already using these footprints keep their old pads until updated from the library."},
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File,
     .args = kPlateViasArgs,
     .run = serve_object<libedit_family::plate_vias>},
    {.name = "kicad_fp_info",
     .summary = "Full details of one footprint: pads (number, type, shape, position, size, drill, layers), layers used, courtyard box, graphics per layer, attributes, properties and 3D models.",
     .risk = "read",
     .input = "{\"filePath\": \"C:/.../X.kicad_mod\" | \"libraryPath\": \"C:/.../Lib.pretty\" + \"name\" | \"libId\": \"Lib:Name\", \"projectPath\"?: \"C:/.../x.kicad_pro\"}",
     .example = "kicad_fp_info {\"libId\":\"Package_SO:SOIC-8_3.9x4.9mm_P1.27mm\"}",
     .hint = "libId resolves through the project's fp-lib-table (projectPath) and then the global one, URIs expanded like kicad_list_footprints.",
     .related = {"kicad_search_library", "kicad_fp_edit", "kicad_list_footprints"},
     .timeoutSeconds = 60,
     .mechanism = Mechanism::File,
     .args = kFpInfoArgs,
     .traits = kStandardNamed,
     .run = serve_object<libedit_family::fp_info>},
    {.name = "kicad_sym_create",
     .summary = "Append a symbol to a .kicad_sym (KiCad 10) from a pin list: rectangle body sized to the pins and names, pins on the 2.54 mm grid by side, Reference/Value/Footprint/Datasheet/Description/keywords and custom fields, multi-unit when pins name units.",
     .risk = "write",
     .input = "{libraryPath:\"C:/.../Lib.kicad_sym\", name, pins:[{number, name?, type?:\"passive\", shape?:\"line\", side?:\"left\"|\"right\"|\"top\"|\"bottom\", position?, length?:2.54, unit?, hidden?, at?:[x,y,rot]}], reference?:\"U\", value?, footprint?, datasheet?, description?, keywords?, fpFilters?, fields?:{name:value}, hidePinNumbers?, pinNameOffset?:1.016, overwrite?:false, dryRun?:true, backup?:true}",
     .example = "kicad_sym_create {\"libraryPath\":\"C:/lib/Mine.kicad_sym\",\"name\":\"U_MINE\",\"pins\":[{\"number\":1,\"name\":\"VCC\",\"type\":\"power_in\"},{\"number\":2,\"name\":\"OUT\",\"type\":\"output\"}],\"dryRun\":true}",
     .hint = "The file is created when missing; every other symbol's bytes stay as they were. overwrite:true replaces a symbol of the same name. dryRun:true writes nothing.",
     .related = {"kicad_sym_info", "kicad_sym_delete", "kicad_set_params"},
     .pitfalls = {"Symbol names may not hold : / \\ or a double quote."},
     .timeoutSeconds = 30,
     .mechanism = Mechanism::File,
     .args = kSymCreateArgs,
     .run = serve_object<libedit_family::sym_create>},
    {.name = "kicad_sym_delete",
     .summary = "Delete one symbol from a .kicad_sym; refuses when other symbols extend it unless force:true.",
     .risk = "write",
     .input = "{libraryPath:\"C:/.../Lib.kicad_sym\", name, force?:false, dryRun?:true, backup?:true}",
     .example = "kicad_sym_delete {\"libraryPath\":\"C:/lib/Mine.kicad_sym\",\"name\":\"R\",\"dryRun\":true}",
     .hint = "symbol_in_use names the symbols that extend it; force:true deletes anyway and lists them in orphaned. The library keeps a .zelk-bak backup.",
     .related = {"kicad_sym_create", "kicad_cleanup_libs"},
     .timeoutSeconds = 30,
     .mechanism = Mechanism::File,
     .args = kSymDeleteArgs,
     .run = serve_object<libedit_family::sym_delete>},
    {.name = "kicad_sym_info",
     .summary = "Full details of one symbol: every pin (number, name, electrical type, shape, position, length, unit, hidden), unit and body-style counts, fields, power flag, extends (resolved).",
     .risk = "read",
     .input = "{libraryPath:\"C:/.../Lib.kicad_sym\", name} | {libId:\"Lib:Name\", projectPath?}",
     .example = "kicad_sym_info {\"libraryPath\":\"/usr/share/kicad/symbols/Device.kicad_sym\",\"name\":\"R\"}",
     .hint = "libId resolves through the project's sym-lib-table (projectPath), then the global one, and wins over libraryPath. A derived symbol is read flattened: its parent's pins and fields, its own fields on top. Read only.",
     .related = {"kicad_symbol_prims", "kicad_set_params", "kicad_search_library"},
     .pitfalls = {"Names are compared exactly: lm1117 is not LM1117."},
     .timeoutSeconds = 60,
     .mechanism = Mechanism::File,
     .args = kSymInfoArgs,
     .run = serve_object<libedit_family::sym_info>},
    {.name = "kicad_search_library",
     .summary = "Search symbols and footprints across every registered library (project and global sym-lib-table / fp-lib-table, stock and PCM libraries included) by name, keyword and description; ranked hits with lib ids.",
     .risk = "read",
     .input = "{query|q, kind?:\"symbol\"|\"footprint\"|\"both\", projectPath?, libraries?:[nicknames], limit?:25}",
     .example = "kicad_search_library {\"query\":\"SOIC-8\",\"kind\":\"footprint\",\"limit\":5}",
     .hint = "Each hit's libId (Library:Name) is what the symbol, footprint and placement verbs take. Results are cached per library until its file changes. Read only.",
     .related = {"kicad_fp_info", "kicad_sym_info", "kicad_list_footprints"},
     .pitfalls = {"Every word must match the name, keywords, description or library nickname; at most 500 hits."},
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File,
     .args = kSearchLibraryArgs,
     .run = serve_object<libedit_family::search_library>},
    {.name = "kicad_copy_footprint",
     .summary = "Duplicate a footprint inside a .pretty library under a new name (every pad, graphic, text and 3D model copied).",
     .risk = "write",
     .input = "{libraryPath:\"C:/.../Lib.pretty\", from, to, overwrite?:false, dryRun?:true, backup?:true}",
     .example = "kicad_copy_footprint {\"libraryPath\":\"C:/lib/Mine.pretty\",\"from\":\"SOT-23_Mine\",\"to\":\"SOT-23_Mine_Alt\",\"dryRun\":true}",
     .hint = "Only the name inside the file changes; every other byte (pads, graphics, uuids, models) is copied as it is. An existing target needs overwrite:true and keeps a .zelk-bak backup.",
     .related = {"kicad_xcopy_footprint", "kicad_rename_footprint", "kicad_fp_edit"},
     .pitfalls = {"to must differ from from (use kicad_xcopy_footprint to copy across libraries under the same name)."},
     .timeoutSeconds = 30,
     .mechanism = Mechanism::File,
     .args = kCopyFootprintArgs,
     .run = serve_object<libedit_family::copy_footprint>},
    {.name = "kicad_rename_footprint",
     .summary = "Rename a footprint in a .pretty library: the file and the name inside it.",
     .risk = "write",
     .input = "{libraryPath:\"C:/.../Lib.pretty\", from, to, dryRun?:true, backup?:true}",
     .example = "kicad_rename_footprint {\"libraryPath\":\"C:/lib/Mine.pretty\",\"from\":\"SOT-23_Mine\",\"to\":\"SOT-23_Mine_v2\",\"dryRun\":true}",
     .hint = "The old file is kept as <from>.kicad_mod.zelk-bak before it is removed. Renaming onto an existing name is refused (footprint_exists).",
     .related = {"kicad_copy_footprint", "kicad_remove_footprint"},
     .pitfalls = {"Boards and symbols that name the old Lib:Name keep pointing at it: update their Footprint field."},
     .timeoutSeconds = 30,
     .mechanism = Mechanism::File,
     .args = kRenameFootprintArgs,
     .run = serve_object<libedit_family::rename_footprint>},
    {.name = "kicad_remove_footprint",
     .summary = "Delete one footprint from a .pretty library (a library file, not a part on the board: that is kicad_remove_parts).",
     .risk = "write",
     .input = "{libraryPath:\"C:/.../Lib.pretty\", footprintName|name, dryRun?:true, backup?:true}",
     .example = "kicad_remove_footprint {\"libraryPath\":\"C:/lib/Mine.pretty\",\"footprintName\":\"SOT-23_Mine_Alt\",\"dryRun\":true}",
     .hint = "The file is kept as <name>.kicad_mod.zelk-bak before it goes (backup:false skips that); nothing is deleted when that copy cannot be made.",
     .related = {"kicad_copy_footprint", "kicad_cleanup_libs", "kicad_remove_parts"},
     .pitfalls = {"Boards that placed the footprint keep their own copy."},
     .timeoutSeconds = 30,
     .mechanism = Mechanism::File,
     .args = kRemoveFootprintArgs,
     .run = serve_object<libedit_family::remove_footprint>},
    {.name = "kicad_xcopy_footprint",
     .summary = "Copy a footprint ACROSS libraries: from fromLib into toLib (created when missing), optionally under a new name.",
     .risk = "write",
     .input = "{fromLib:\"C:/.../A.pretty\", toLib:\"C:/.../B.pretty\", from, to?, overwrite?:false, dryRun?:true, backup?:true}",
     .example = "kicad_xcopy_footprint {\"fromLib\":\"/usr/share/kicad/footprints/Package_SO.pretty\",\"toLib\":\"C:/lib/Mine.pretty\",\"from\":\"SOIC-8_3.9x4.9mm_P1.27mm\",\"dryRun\":true}",
     .hint = "to defaults to from. The name inside the file follows to; every other byte is copied as it is. An existing target needs overwrite:true and keeps a .zelk-bak backup.",
     .related = {"kicad_copy_footprint", "kicad_install_library"},
     .pitfalls = {"A 3D model path written with ${KIPRJMOD} or a relative path may not resolve from the new library."},
     .timeoutSeconds = 30,
     .mechanism = Mechanism::File,
     .args = kXcopyFootprintArgs,
     .run = serve_object<libedit_family::xcopy_footprint>},
    {.name = "kicad_clone_symbol",
     .summary = "Copy a symbol inside a .kicad_sym under a new name, every unit and body style included.",
     .risk = "write",
     .input = "{libraryPath:\"C:/.../Lib.kicad_sym\", from, to, dryRun?:true, backup?:true}",
     .example = "kicad_clone_symbol {\"libraryPath\":\"C:/lib/Mine.kicad_sym\",\"from\":\"R\",\"to\":\"R_MINE\",\"dryRun\":true}",
     .hint = "The units' sub-symbols are renamed with the symbol; every other byte stays. dryRun:true writes nothing.",
     .related = {"kicad_rename_symbol", "kicad_sym_info"},
     .pitfalls = {"A copy of a derived symbol extends the same parent."},
     .timeoutSeconds = 30,
     .mechanism = Mechanism::File,
     .args = kCloneSymbolArgs,
     .run = serve_object<libedit_family::clone_symbol>},
    {.name = "kicad_rename_symbol",
     .summary = "Rename a symbol in a .kicad_sym (its units too); symbols that extend it follow the new name.",
     .risk = "write",
     .input = "{libraryPath:\"C:/.../Lib.kicad_sym\", from, to, dryRun?:true, backup?:true}",
     .example = "kicad_rename_symbol {\"libraryPath\":\"C:/lib/Mine.kicad_sym\",\"from\":\"R\",\"to\":\"R_MINE\",\"dryRun\":true}",
     .hint = "Derived symbols' extends follow the new name. Schematics that name the old Lib:Name keep pointing at it. dryRun:true writes nothing.",
     .related = {"kicad_clone_symbol", "kicad_sym_info"},
     .pitfalls = {"A name already in the library is refused (symbol_exists)."},
     .timeoutSeconds = 30,
     .mechanism = Mechanism::File,
     .args = kRenameSymbolArgs,
     .run = serve_object<libedit_family::rename_symbol>},
    {.name = "kicad_set_params",
     .summary = "Set parameters on a library symbol (fields; a missing one is added hidden), optionally its value (the standard's comment) and its footprint link.",
     .risk = "write",
     .input = "{libraryPath:\"C:/.../Lib.kicad_sym\", symbolName|name?, params?:{field:value} | \"Key=Value;Key=Value\", comment?, footprint?, dryRun?:true, backup?:true}",
     .example = "kicad_set_params {\"libraryPath\":\"C:/lib/Mine.kicad_sym\",\"symbolName\":\"R\",\"params\":{\"MPN\":\"ABC123\"},\"dryRun\":true}",
     .hint = "comment sets the Value field, footprint the Footprint field; both win over params entries of the same name. fields says set, added or unchanged per field. The library keeps its old text in .zelk-bak and is replaced atomically; every other byte stays.",
     .related = {"kicad_sym_info", "kicad_set_visibility"},
     .pitfalls = {"Only the symbol's own fields are set: a derived symbol gets a field of its own, its parent's stays."},
     .timeoutSeconds = 30,
     .mechanism = Mechanism::File,
     .args = kSetParamsArgs,
     .run = serve_object<libedit_family::set_params>},
    {.name = "kicad_set_visibility",
     .summary = "Show or hide one field of a library symbol.",
     .risk = "write",
     .input = "{libraryPath:\"C:/.../Lib.kicad_sym\", symbolName|name?, param|field, visible:true|false, dryRun?:true, backup?:true}",
     .example = "kicad_set_visibility {\"libraryPath\":\"C:/lib/Mine.kicad_sym\",\"symbolName\":\"R\",\"field\":\"Footprint\",\"visible\":true,\"dryRun\":true}",
     .hint = "Only the JSON value false hides; any other value shows. A field already as asked answers changed false and writes nothing.",
     .related = {"kicad_set_params", "kicad_sym_info"},
     .timeoutSeconds = 30,
     .mechanism = Mechanism::File,
     .args = kSetVisibilityArgs,
     .run = serve_object<libedit_family::set_visibility>},
    {.name = "kicad_symbol_prims",
     .summary = "A library symbol's drawing: primitives counted by kind, the body rectangle, the polylines' bounding box, units and body styles, the footprint link and filters. Read only.",
     .risk = "read",
     .input = "{libraryPath:\"C:/.../Lib.kicad_sym\", symbolName|name?}",
     .example = "kicad_symbol_prims {\"libraryPath\":\"/usr/share/kicad/symbols/Device.kicad_sym\",\"symbolName\":\"R\"}",
     .hint = "Without a name the library's first symbol is described. Read only.",
     .related = {"kicad_sym_info", "kicad_add_symbol_art"},
     .timeoutSeconds = 30,
     .mechanism = Mechanism::File,
     .args = kSymbolPrimsArgs,
     .run = serve_object<libedit_family::symbol_prims>},
    {.name = "kicad_add_body",
     .summary = "Put a 3D body (a STEP or VRML model) on a library footprint.",
     .risk = "write",
     .input = "{libraryPath:\"C:/.../Lib.pretty\", step|model|path:\"C:/.../x.step\", footprintName|name?, offset?:[x,y,z], rotate?:[x,y,z], scale?:[x,y,z], keepExisting?:false, dryRun?:true, backup?:true}",
     .example = "kicad_add_body {\"libraryPath\":\"C:/lib/Mine.pretty\",\"footprintName\":\"SOT-23_Mine\",\"step\":\"${KICAD10_3DMODEL_DIR}/Package_TO_SOT_SMD.3dshapes/SOT-23.step\",\"dryRun\":true}",
     .hint = "Replaces the footprint's model clauses unless keepExisting:true, so importing a part twice never stacks two bodies (bodiesBefore, bodiesNow, replacedBodies). Without footprintName the library's only footprint is used. The path is stored as written.",
     .related = {"kicad_fp_edit", "kicad_fp_info", "kicad_footprint_from_land_pattern"},
     .pitfalls = {"Nothing checks that the model file exists; a ${VAR} path resolves only where KiCad knows the variable."},
     .timeoutSeconds = 30,
     .mechanism = Mechanism::File,
     .args = kAddBodyArgs,
     .run = serve_object<libedit_family::add_body>},
};

}  // namespace

std::span<const VerbSpec> libedit_catalogue() { return kLibeditSlice; }

}  // namespace trelvo
