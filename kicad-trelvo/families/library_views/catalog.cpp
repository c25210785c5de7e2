// Catalogue records of the library_views family, in catalogue order.
#include "kicad-trelvo/families/families.h"

#include <nlohmann/json.hpp>

#include "kicad-trelvo/families/library_views/handlers.h"
#include "kicad-trelvo/verb_handler.h"

namespace trelvo {
namespace {

// The arguments each verb takes (the road hands its handler these alone).
constexpr ArgDecl kGenerateBodyArgs[] = {
    takes::text("family", {}, kRequired), takes::object("dimensionsMm", {}, kRequired), takes::any("marking"),
    takes::text("markingStyle"), takes::text("name"), takes::text("footprintName"), takes::path("libraryPath"),
    takes::path("outputPath"), takes::path("outputDir"), takes::flag("overwrite")};
constexpr ArgDecl kSymbolModeArgs[] = {
    takes::path("libraryPath", "filePath", kRequired), takes::text("symbol", "symbolName name", kRequired),
    takes::number("mode"), takes::number("unit"), takes::number("width"), takes::path("outputDir")};
constexpr ArgDecl kLibraryViewsArgs[] = {
    takes::path("libraryPath", "library", kRequired), takes::any("parts", {}, kRequired), takes::list("views"),
    takes::path("symbolLibraryPath"), takes::path("footprintLibraryPath"), takes::path("outputDir"),
    takes::number("width")};

// Agents read these texts, so they are kept exactly as published.
constexpr VerbSpec kLibraryViewsSlice[] = {
    {.name = "kicad_generate_body",
     .summary = "Make a part's 3D body from its package family and datasheet dimensions (chip, SOIC, QFN, QFP, BGA, SOT-23, DFN, MELF, electrolytic can, crystal, pin header and others), to IPC-7351 proportions, optionally with a marking on its top; written as a STEP file and, given a footprint, attached to it.",
     .risk = "write",
     .input = "{family, dimensionsMm:{A,D,E,E1,b,e,L,pins,...}, marking?, markingStyle?, name?, footprintName?, libraryPath? (.pretty), outputPath?, outputDir?, overwrite?:false, reason?}",
     .example = "kicad_generate_body {\"family\":\"soic\",\"dimensionsMm\":{\"A\":1.75,\"D\":4.9,\"E\":6.0,\"E1\":3.9,\"b\":0.42,\"e\":1.27,\"L\":0.84,\"pins\":8},\"name\":\"SOIC-8\",\"outputDir\":\"C:/p/3d\"}",
     .hint = "family is one of the families listed; dimensionsMm takes the package drawing's JEDEC letters (A height, D length, E lead span, E1 body width, b lead width, e pitch, L lead length) and pins. With libraryPath and footprintName the STEP is attached to that footprint (kicad_add_body).",
     .related = {"kicad_add_body", "kicad_library_views", "kicad_show_3d_chip"},
     .pitfalls = {"An existing file is not replaced unless overwrite:true.",
                   "A generated body is an approximation to IPC-7351 proportions, not the maker's model."},
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File,
     .args = kGenerateBodyArgs,
     .run = serve_object<library_views_family::generate_body>},
    {.name = "kicad_symbol_mode",
     .summary = "Show one body style of a library symbol as a picture: mode 0 the standard body, mode 1 the De Morgan alternate (KiCad's two display modes), for one unit, plotted by KiCad itself (kicad-cli) without opening an editor.",
     .risk = "read",
     .input = "{libraryPath|filePath (.kicad_sym), symbol|symbolName|name, mode?:0|1, unit?:1, width?:800, outputDir?}",
     .example = "kicad_symbol_mode {\"libraryPath\":\"/usr/share/kicad/symbols/Device.kicad_sym\",\"symbol\":\"R\",\"mode\":0}",
     .hint = "The PNG is plotted by kicad-cli and rasterised; the reply names its path. mode 1 needs a symbol that has a De Morgan body style.",
     .related = {"kicad_library_views", "kicad_sym_info", "kicad_show_symbol"},
     .pitfalls = {"Only modes 0 and 1 exist; a symbol without an alternate body refuses mode 1."},
     .timeoutSeconds = 120,
     .mechanism = Mechanism::Cli,
     .args = kSymbolModeArgs,
     .run = serve_object<library_views_family::symbol_mode>},
    {.name = "kicad_library_views",
     .summary = "Pictures of library parts for review, each as an image file: the schematic symbol, the footprint (pads with their numbers), the 3D body seated on the footprint, and the device view (every symbol pin mapped to a pad).",
     .risk = "write",
     .input = "{libraryPath|library (.kicad_sym or .pretty), parts:[names]|\"a;b\", views?:[\"symbol\",\"footprint\",\"3d\",\"device\"], symbolLibraryPath?, footprintLibraryPath?, outputDir?, width?:800}",
     .example = "kicad_library_views {\"libraryPath\":\"/usr/share/kicad/footprints/Resistor_SMD.pretty\",\"parts\":[\"R_0603_1608Metric\"],\"views\":[\"footprint\"],\"outputDir\":\"C:/p/views\"}",
     .hint = "captured has one entry per part and view with ok and the image path (or error). A .pretty library draws footprints; a .kicad_sym library draws symbols and finds each symbol's footprint from its Footprint field. Files go to <library>-views beside the library unless outputDir.",
     .related = {"kicad_symbol_mode", "kicad_show_3d_chip", "kicad_generate_body"},
     .pitfalls = {"The device view needs both the symbol and its footprint: pass symbolLibraryPath for a .pretty library.",
                   "Library folders of KiCad's installation are read-only: pass outputDir."},
     .timeoutSeconds = 300,
     .mechanism = Mechanism::Cli,
     .args = kLibraryViewsArgs,
     .run = serve_object<library_views_family::library_views>},
};

}  // namespace

std::span<const VerbSpec> library_views_catalogue() { return kLibraryViewsSlice; }

}  // namespace trelvo
