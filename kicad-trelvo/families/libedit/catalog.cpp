// Catalogue records of the libedit family, in catalogue order.
#include "kicad-trelvo/families/families.h"

#include <nlohmann/json.hpp>

#include "kicad-trelvo/families/libedit/handlers.h"
#include "kicad-trelvo/verb_handler.h"
#include "kicad-trelvo/std_shapes.h"

namespace trelvo {
namespace {

// Its rows' standard-shape facts beyond the renames.
constexpr StandardShape kFpEditShape{.rewriteArgs = std_shape::fp_edit_args};

// Agents read these texts, so they are kept exactly as published.
constexpr VerbSpec kLibeditSlice[] = {
    {.name = "kicad_fp_create",
     .risk = "write",
     .timeoutSeconds = 30,
     .mechanism = Mechanism::File},
    {.name = "kicad_fp_edit",
     .risk = "write",
     .timeoutSeconds = 30,
     .mechanism = Mechanism::File,
     .traits = kStandardNamed,
     .shape = &kFpEditShape},
    {.name = "kicad_add_symbol_art",
     .risk = "write",
     .timeoutSeconds = 60,
     .mechanism = Mechanism::File},
    {.name = "kicad_build_symbol_modes",
     .risk = "write",
     .timeoutSeconds = 60,
     .mechanism = Mechanism::File},
    {.name = "kicad_cleanup_libs",
     .risk = "write",
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File},
    {.name = "kicad_plate_vias",
     .risk = "write",
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File},
    {.name = "kicad_fp_info",
     .summary = "Full details of one footprint: pads (number, type, shape, position, size, drill, layers), layers used, courtyard box, graphics per layer, attributes, properties and 3D models.",
     .risk = "read",
     .input = "{\"filePath\": \"C:/.../X.kicad_mod\" | \"libraryPath\": \"C:/.../Lib.pretty\" + \"name\" | \"libId\": \"Lib:Name\", \"projectPath\"?: \"C:/.../x.kicad_pro\"}",
     .example = "kicad_fp_info {\"libId\":\"Package_SO:SOIC-8_3.9x4.9mm_P1.27mm\"}",
     .hint = "libId resolves through the project's fp-lib-table (projectPath) and then the global one, URIs expanded like kicad_list_footprints.",
     .related = {"kicad_search_library", "kicad_fp_edit", "kicad_list_footprints"},
     .timeoutSeconds = 60,
     .mechanism = Mechanism::File,
     .traits = kStandardNamed},
    {.name = "kicad_sym_create",
     .risk = "write",
     .timeoutSeconds = 30,
     .mechanism = Mechanism::File},
    {.name = "kicad_sym_delete",
     .risk = "write",
     .timeoutSeconds = 30,
     .mechanism = Mechanism::File},
    {.name = "kicad_sym_info",
     .risk = "read",
     .timeoutSeconds = 60,
     .mechanism = Mechanism::File,
     .run = serve_object<libedit_family::sym_info>},
    {.name = "kicad_search_library",
     .risk = "read",
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File},
    {.name = "kicad_copy_footprint",
     .risk = "write",
     .timeoutSeconds = 30,
     .mechanism = Mechanism::File},
    {.name = "kicad_rename_footprint",
     .risk = "write",
     .timeoutSeconds = 30,
     .mechanism = Mechanism::File},
    {.name = "kicad_remove_footprint",
     .risk = "write",
     .timeoutSeconds = 30,
     .mechanism = Mechanism::File},
    {.name = "kicad_xcopy_footprint",
     .risk = "write",
     .timeoutSeconds = 30,
     .mechanism = Mechanism::File},
    {.name = "kicad_clone_symbol",
     .risk = "write",
     .timeoutSeconds = 30,
     .mechanism = Mechanism::File},
    {.name = "kicad_rename_symbol",
     .risk = "write",
     .timeoutSeconds = 30,
     .mechanism = Mechanism::File},
    {.name = "kicad_set_params",
     .risk = "write",
     .timeoutSeconds = 30,
     .mechanism = Mechanism::File,
     .run = serve_object<libedit_family::set_params>},
    {.name = "kicad_set_visibility",
     .risk = "write",
     .timeoutSeconds = 30,
     .mechanism = Mechanism::File},
    {.name = "kicad_symbol_prims",
     .risk = "read",
     .timeoutSeconds = 30,
     .mechanism = Mechanism::File},
    {.name = "kicad_add_body",
     .risk = "write",
     .timeoutSeconds = 30,
     .mechanism = Mechanism::File},
};

}  // namespace

std::span<const VerbSpec> libedit_catalogue() { return kLibeditSlice; }

}  // namespace trelvo
