// Catalogue records of the build family, in catalogue order.
#include "kicad-trelvo/families/families.h"

#include <nlohmann/json.hpp>

#include "kicad-trelvo/families/build/handlers.h"
#include "kicad-trelvo/verb_handler.h"

namespace trelvo {
namespace {

// The arguments each verb takes (the road hands its handler these alone).
constexpr ArgDecl kBuildSchematicArgs[] = {
    takes::path("schPath", "filePath", kRequired), takes::list("parts", {}, kRequired), takes::object("nets"),
    takes::path("libraryPath"), takes::text("title"), takes::text("revision"), takes::text("number"),
    takes::text("drawnBy"), takes::flag("overwrite")};
constexpr ArgDecl kBuildBoardArgs[] = {
    takes::path("pcbPath", "filePath", kRequired), takes::object("outline", {}, kRequired),
    takes::list("parts", {}, kRequired), takes::object("nets"), takes::number("layers"), takes::path("libraryPath"),
    takes::flag("overwrite"), takes::text("frame")};
constexpr ArgDecl kTestBoardArgs[] = {
    takes::path("pcbPath", "filePath", kRequired), takes::text("footprintName", "footprint", kRequired),
    takes::path("libraryPath"), takes::number("wMm"), takes::number("hMm"), takes::text("assigns")};

// Agents read these texts, so they are kept exactly as published.
constexpr VerbSpec kBuildSlice[] = {
    {.name = "kicad_build_schematic",
     .summary = "Draw a new schematic from a netlist: one library symbol per part in columns by block, every net joined with local labels, then checked against the nets asked for and by ERC.",
     .risk = "write",
     .input = "{schPath|filePath,parts:[{ref,symbol,block?,comment?,footprint?}],nets?:{NET:[\"Ref.Pin\"]},libraryPath?,title?,revision?,number?,drawnBy?,overwrite?:false}",
     .example = "kicad_build_schematic {\"schPath\":\"C:/p/new.kicad_sch\",\"parts\":[{\"ref\":\"R1\",\"symbol\":\"Device:R\",\"comment\":\"10k\"},{\"ref\":\"C1\",\"symbol\":\"Device:C\",\"comment\":\"100n\"}],\"nets\":{\"VIN\":[\"R1.1\"],\"OUT\":[\"R1.2\",\"C1.1\"],\"GND\":[\"C1.2\"]}}",
     .hint = "Makes the sheet (and a project when none is there), places each part's symbol, connects every pin of a net with local net labels, then compares KiCad's netlist of the drawn sheet with nets and runs ERC. An existing file is replaced only with overwrite:true.",
     .related = {"kicad_build_board", "kicad_sch_place_symbol", "kicad_sch_connect_to_net", "kicad_netlist", "kicad_run_erc"},
     .pitfalls = {"Symbols without ':' are looked up in libraryPath (a .kicad_sym).",
                  "Pins are Ref.Pin with the symbol's pin number, not its name."},
     .timeoutSeconds = 600,
     .mechanism = Mechanism::File,
     .args = kBuildSchematicArgs,
     .run = serve<verbs_build_sheet::build_schematic>},
    {.name = "kicad_build_board",
     .summary = "Build a new board from an outline, a parts list placed from footprint libraries and a netlist of Ref.Pad pins, in one write.",
     .risk = "write",
     .input = "{pcbPath|filePath,outline:{rect:[x0,y0,w,h],cornerRadius?}|{points:[[x,y],...]},parts:[{ref,footprint,x?,y?,rotation?,side?,comment?}],nets?:{NET:[\"Ref.Pad\"]},layers?:2,libraryPath?,overwrite?:false,frame?:\"standard\"|\"kicad\"}",
     .example = "kicad_build_board {\"pcbPath\":\"C:/p/new.kicad_pcb\",\"outline\":{\"rect\":[0,0,30,20]},\"parts\":[{\"ref\":\"R1\",\"footprint\":\"Resistor_SMD:R_0603_1608Metric\",\"x\":10,\"y\":10},{\"ref\":\"C1\",\"footprint\":\"Capacitor_SMD:C_0603_1608Metric\",\"x\":20,\"y\":10}],\"nets\":{\"N1\":[\"R1.2\",\"C1.1\"]}}",
     .hint = "mm, the standard frame (y up) unless frame:\"kicad\". Footprints are Library:Name as KiCad's table lists them, or bare names in libraryPath. Nothing is written when a footprint is missing (missingParts lists them). Route it next (kicad_autoroute) or look at it (kicad_render_board).",
     .related = {"kicad_test_board", "kicad_build_schematic", "kicad_autoroute", "kicad_render_board"},
     .pitfalls = {"An existing board is replaced only with overwrite:true; the old one is kept as a .zelk-bak backup.",
                  "Pins are Ref.Pad with the footprint's pad number."},
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File,
     .args = kBuildBoardArgs,
     .frame = Frame::Standard,
     .run = serve<verbs_build_boards::build_board>},
    {.name = "kicad_test_board",
     .summary = "Place one footprint (or a ';' list) from a library in a row on a new test board, or beside the parts of an existing one, with optional pad nets.",
     .risk = "write",
     .input = "{pcbPath|filePath,footprintName|footprint:\"Lib:Name;Lib:Other\",libraryPath?,wMm?:30,hMm?:20,assigns?:\"1=GND;2=VCC\"}",
     .example = "kicad_test_board {\"pcbPath\":\"C:/p/test.kicad_pcb\",\"footprintName\":\"Resistor_SMD:R_0603_1608Metric\",\"assigns\":\"1=GND;2=VCC\"}",
     .hint = "A missing file becomes a wMm x hMm board; an existing one gets the parts appended to the right of its pads as U<n>. assigns sets pad nets of the last part placed. Look with kicad_render_board.",
     .related = {"kicad_build_board", "kicad_render_board", "kicad_fp_info"},
     .pitfalls = {"Running again on the same pcbPath adds parts; it never starts over."},
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File,
     .args = kTestBoardArgs,
     .run = serve<verbs_build_boards::test_board>},
};

}  // namespace

std::span<const VerbSpec> build_catalogue() { return kBuildSlice; }

}  // namespace trelvo
