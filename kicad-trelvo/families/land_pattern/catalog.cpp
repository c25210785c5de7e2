// Catalogue records of the land_pattern family, in catalogue order.
#include "kicad-trelvo/families/families.h"

#include <nlohmann/json.hpp>

#include "kicad-trelvo/families/land_pattern/handlers.h"
#include "kicad-trelvo/verb_handler.h"

namespace trelvo {
namespace {

// The arguments each verb takes (the road hands its handler these alone).
constexpr ArgDecl kFootprintFromLandPatternArgs[] = {
    takes::text("name", {}, kRequired), takes::path("libraryPath"), takes::text("family"), takes::any("pins"),
    takes::number("pitch"), takes::number("span"), takes::number("spanY"), takes::number("padLength"),
    takes::number("padWidth"), takes::number("leftPins"), takes::number("rightPins"), takes::number("pinsPerSideX"),
    takes::number("pinsPerSideY"), takes::number("rows"), takes::number("cols"), takes::number("ballPad"),
    takes::any("missing"), takes::text("padShape"), takes::flag("polarized"), takes::object("exposedPad"),
    takes::object("body"), takes::number("silkWidth"), takes::number("silkClearance"), takes::number("courtyard"),
    takes::text("description"), takes::flag("overwrite"), takes::flag("dryRun")};

// Agents read these texts, so they are kept exactly as published.
constexpr VerbSpec kLandPatternSlice[] = {
    {.name = "kicad_footprint_from_land_pattern",
     .summary = "Turn a datasheet's recommended land pattern into a KiCad footprint: pads numbered and placed, exposed pad, courtyard, silkscreen and fab lines, written into a .pretty folder, with an optional VRML body box.",
     .risk = "write",
     .input = "{name, libraryPath?:\"C:/.../Lib.pretty\" (required unless dryRun), family?:\"chip\"|\"dual\"|\"quad\"|..., pins?, pitch?, span?, padLength?, padWidth?, body?:{w, l, height?, standoff?}, description?, overwrite?:false, dryRun?:true}",
     .example = "kicad_footprint_from_land_pattern {\"name\":\"SOIC-8_Mine\",\"family\":\"dual\",\"pins\":8,\"pitch\":1.27,\"span\":5.4,\"padLength\":1.55,\"padWidth\":0.6,\"body\":{\"w\":3.9,\"l\":4.9,\"height\":1.75},\"dryRun\":true}",
     .hint = "Give the numbers as the datasheet prints them (mm, y up, pin 1 top-left); dryRun:true shows padTable to check against the drawing and writes nothing. The footprint is written by kicad_fp_create in KiCad's frame (y down); a body with w, l and height adds <Lib>.3dshapes/<name>.wrl, written only after the footprint was.",
     .related = {"kicad_fp_create", "kicad_fp_info", "kicad_install_library"},
     .pitfalls = {"An existing footprint of that name needs overwrite:true; a refused call leaves any existing .wrl alone.",
                  "Every pad is written as an SMD pad: drilled pads need kicad_fp_edit afterwards."},
     .timeoutSeconds = 60,
     .mechanism = Mechanism::File,
     .args = kFootprintFromLandPatternArgs,
     .run = serve_object<land_pattern_family::footprint_from_land_pattern>},
};

}  // namespace

std::span<const VerbSpec> land_pattern_catalogue() { return kLandPatternSlice; }

}  // namespace trelvo
