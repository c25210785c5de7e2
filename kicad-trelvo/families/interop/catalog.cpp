// Catalogue records of the interop family, in catalogue order.
#include "kicad-trelvo/families/families.h"

#include <nlohmann/json.hpp>

#include "kicad-trelvo/families/interop/handlers.h"
#include "kicad-trelvo/verb_handler.h"

namespace trelvo {
namespace {

// The arguments each verb takes (the road hands its handler these alone).
constexpr ArgDecl kExport3dArgs[] = {
    takes::path("filePath", "boardPath", kRequired), takes::text("format", {}, kRequired),
    takes::path("outputPath", "output"), takes::flag("components"), takes::flag("copper"), takes::flag("silkscreen"),
    takes::flag("soldermask"), takes::text("variant"), takes::flag("web")};
constexpr ArgDecl kImportDesignArgs[] = {
    takes::text("format", {}, kRequired), takes::path("filePath", "path", kRequired), takes::path("boardPath"),
    takes::text("name"), takes::path("outputDir"), takes::flag("overwrite")};

// Agents read these texts, so they are kept exactly as published.
constexpr VerbSpec kInteropSlice[] = {
    {.name = "kicad_export_3d",
     .summary = "Export the board's 3D model through kicad-cli in a format other than STEP: stl, glb, vrml, ply, brep, xao, u3d, stpz or 3dpdf (the standard's export_3d). obj, 3mf, iges and other formats KiCad cannot write are refused by name.",
     .risk = "write",
     .input = "{filePath|boardPath,format:\"stl\"|\"glb\"|\"vrml\"|\"ply\"|\"brep\"|\"xao\"|\"u3d\"|\"stpz\"|\"3dpdf\"|\"step\",outputPath?,components?:true,copper?,silkscreen?,soldermask?,variant?,web?}",
     .example = "kicad_export_3d {\"filePath\":\"C:/p/b.kicad_pcb\",\"format\":\"glb\",\"copper\":true}",
     .hint = "One call per format; path, bytes and components come back. components:false is the bare board. copper:true adds tracks, pads and pours, and silkscreen/soldermask add those layers as flat faces (not for vrml). outputPath defaults to <board folder>/3d_output/<board>.<ext>.",
     .related = {"kicad_export_step", "kicad_render_board", "kicad_model_check"},
     .pitfalls = {"Mesh formats are triangulated: use kicad_export_step for mechanical CAD that needs exact surfaces.",
                  "A footprint whose 3D model is missing exports without its body; kicad_model_check lists them first.",
                  "web:true asks for a web-optimized glb, which KiCad does not make: the glb is written as kicad-cli writes it and webOptimized says false."},
     .timeoutSeconds = 300,
     .mechanism = Mechanism::Cli,
     .args = kExport3dArgs,
     .run = serve<verbs_interop::export_3d>},
    {.name = "kicad_import_design",
     .summary = "Bring a board from another tool into a NEW KiCad project through kicad-cli's importer: eagle, altium, pads, cadstar, fabmaster, pcad or solidworks (the standard's import_design). The source files are never changed.",
     .risk = "write",
     .input = "{format:\"eagle\"|\"altium\"|\"pads\"|\"cadstar\"|\"fabmaster\"|\"pcad\"|\"solidworks\"|\"auto\"|\"kicad\",filePath|path,boardPath?,name?,outputDir?,overwrite?:false}",
     .example = "kicad_import_design {\"format\":\"eagle\",\"filePath\":\"C:/p/board.brd\",\"name\":\"board\"}",
     .hint = "design is the new .kicad_pro, board the .kicad_pcb; parts and nets count what came over and warnings are what the importer reported. kicad-cli imports the BOARD only: schematicImported is false, and the schematic comes in through KiCad's File > Import > Non-KiCad Project. Check the board with kicad_run_drc and kicad_routing_state.",
     .related = {"kicad_project_info", "kicad_run_drc", "kicad_routing_state", "kicad_open_board"},
     .pitfalls = {"An EAGLE or Altium schematic given alone is not imported: pass the board (boardPath, or a .brd/.PcbDoc beside it with the same name).",
                  "Formats KiCad has no importer for (orcad, allegro's native .brd, ...) are refused by name."},
     .timeoutSeconds = 600,
     .mechanism = Mechanism::Cli,
     .args = kImportDesignArgs,
     .run = serve<verbs_interop::import_design>},
};

}  // namespace

std::span<const VerbSpec> interop_catalogue() { return kInteropSlice; }

}  // namespace trelvo
