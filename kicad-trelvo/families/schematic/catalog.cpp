// Catalogue records of the schematic family, in catalogue order.
#include "kicad-trelvo/families/families.h"

#include <nlohmann/json.hpp>

#include "kicad-trelvo/families/schematic/handlers.h"
#include "kicad-trelvo/shared/standard_shapes/std_shapes.h"

namespace trelvo {
namespace {

// Its rows' standard-shape facts beyond the renames.
constexpr StandardShape kSchLabelShape{.redirect = std_shape::sch_label_redirect};

// The standard's argument names each verb takes under its own.
constexpr ArgRename kSchDeleteRenames[] = {{"id", "uuid"}, {"text", "label"}};
constexpr ArgRename kSchNoConnectRenames[] = {{"id", "uuid"}};

// The sheet edits its rows run, by the names a batch gives them.
constexpr SheetEditOpRow kPlaceSymbolOp{"place_symbol", &sch_place_symbol};
constexpr SheetEditOpRow kWireOp{"wire", &sch_wire};
constexpr SheetEditOpRow kLabelOp{"label", &sch_label};
constexpr SheetEditOpRow kMoveOp{"move", &sch_move};
constexpr SheetEditOpRow kDeleteOp{"delete", &sch_delete};
constexpr SheetEditOpRow kSetPropertyOp{"set_property", &sch_set_property};
constexpr SheetEditOpRow kNoConnectOp{"no_connect", &sch_no_connect};

// The arguments each verb takes (the road hands its handler these alone).
constexpr auto kSchPlaceSymbolArgs = arg_list(shared_args::kSheetEdit, {
    takes::text("libId", "lib_id symbol", kRequired), takes::text("reference", "ref", kRequired),
    takes::any("at", {}, kRequired), takes::number("rotation"), takes::number("unit"), takes::text("value"),
    takes::text("footprint"), takes::path("libraryPath")});
constexpr auto kSchWireArgs = arg_list(shared_args::kSheetEdit, {
    takes::list("points", {}, kRequired), takes::flag("junctions")});
constexpr auto kSchLabelArgs = arg_list(shared_args::kSheetEdit, {
    takes::text("text", "name net", kRequired), takes::any("at", {}, kRequired), takes::number("rotation"),
    takes::text("kind"), takes::text("reference"), takes::path("libraryPath"), takes::text("shape")});
constexpr auto kSchMoveArgs = arg_list(shared_args::kSheetEdit, {
    takes::text("reference", "ref", kRequired), takes::number("unit"), takes::any("to"), takes::any("by"),
    takes::number("dx"), takes::number("dy"), takes::flag("stretchWires"), takes::flag("stretch")});
constexpr auto kSchDeleteArgs = arg_list(shared_args::kSheetEdit, {
    takes::text("uuid"), takes::text("reference", "ref"), takes::text("label", "text"), takes::any("at")});
constexpr auto kSchSetPropertyArgs = arg_list(shared_args::kSheetEdit, {
    takes::text("reference", "ref", kRequired), takes::text("name", "property field", kRequired),
    takes::text("value", {}, kRequired)});
constexpr auto kSchNoConnectArgs = arg_list(shared_args::kSheetEdit, {
    takes::any("pins", "pin"), takes::any("at"), takes::list("points"), takes::flag("remove"),
    takes::any("uuids", "uuid")});

// Agents read these texts, so they are kept exactly as published.
constexpr VerbSpec kSchematicSlice[] = {
    {.name = "kicad_sch_place_symbol",
      .summary = "Place a library symbol on a schematic sheet file at a point, with its reference, value and footprint.",
     .risk = "write",
     .input = "{filePath,libId:\"Lib:Symbol\",reference,at:[x_mm,y_mm],rotation?,unit?,value?,footprint?,libraryPath?,expectedRevision?,dryRun?}",
     .example = "kicad_sch_place_symbol {\"filePath\":\"C:/p/amp.kicad_sch\",\"libId\":\"Device:R\",\"reference\":\"R10\",\"at\":[100,50],\"value\":\"10k\",\"dryRun\":true}",
     .hint = "The definition comes from the project's or the global sym-lib-table (or libraryPath, a .kicad_sym) and is copied into the sheet once. The reply lists the placed pins. Written atomically with a .bak beside it; ERC runs before and after (of the project from its root sheet when the sheet belongs to one) and the reply gives the delta. dryRun:true plans on a copy in memory and writes nothing.",
     .related = {"kicad_sch_wire", "kicad_sch_pins", "kicad_sch_annotate"},
     .pitfalls = {"A KiCad 6 sheet (file version before 20221002) keeps each use's reference, unit, value and footprint in its root sheet's symbol_instances table, which KiCad reads over the symbol's own fields: the edit updates that table too and writes the root with its .bak (alsoWritten names it); the sheet stays in KiCad 6's form. On a sheet used more than once the part gets a record for every use.", "A placed symbol's pins count as unconnected in ERC until wired.", "The reference must be unused on the sheet; place as R? and run kicad_sch_annotate to number it."},
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File,
     .args = kSchPlaceSymbolArgs,
     .run = sheet_op_verb<kPlaceSymbolOp>,
     .sheetOp = &kPlaceSymbolOp},
    {.name = "kicad_sch_wire",
      .summary = "Draw a wire through a list of points on a schematic sheet file, adding junctions where it lands on other wires.",
     .risk = "write",
     .input = "{filePath,points:[[x_mm,y_mm],...] (2+),junctions?:true,expectedRevision?,dryRun?}",
     .example = "kicad_sch_wire {\"filePath\":\"C:/p/amp.kicad_sch\",\"points\":[[100,50],[120,50],[120,70]],\"dryRun\":true}",
     .hint = "mm, sheet coordinates (origin top-left, y down); each pair of points is one segment. Ends that land on a wire's middle get a junction unless junctions:false. Written atomically with a .bak beside it; ERC runs before and after (of the project from its root sheet when the sheet belongs to one) and the reply gives the delta. dryRun:true plans on a copy in memory and writes nothing.",
     .related = {"kicad_sch_connect_pins", "kicad_sch_pins", "kicad_sch_delete_wire"},
     .pitfalls = {"A wire connects only where its end lands exactly on a pin end: read pin points with kicad_sch_pins.", "Wires off KiCad's 1.27 mm grid may not meet pins."},
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File,
     .args = kSchWireArgs,
     .traits = kStandardSheet,
     .run = sheet_op_verb<kWireOp>,
     .sheetOp = &kWireOp},
    {.name = "kicad_sch_label",
      .summary = "Add a local, global or hierarchical net label, or a power symbol, at a point on a schematic sheet file.",
     .risk = "write",
     .input = "{filePath,text,at:[x_mm,y_mm],kind?:\"local\"|\"global\"|\"hierarchical\"|\"power\",rotation?,shape?,reference?,libraryPath?,expectedRevision?,dryRun?}",
     .example = "kicad_sch_label {\"filePath\":\"C:/p/amp.kicad_sch\",\"text\":\"VIN\",\"at\":[120,50],\"kind\":\"local\",\"dryRun\":true}",
     .hint = "A label names the net of the wire or pin end it sits on. kind power places a power symbol (GND, +3V3): the one the sheet already uses for that net (libId in the reply names it), else power:<text> from the sym-lib-tables (<file stem>:<text> with libraryPath); a pin of it that lands on a wire's middle splits that wire there with a junction, as KiCad's editor does (wireSplits lists them). Written atomically with a .bak beside it; ERC runs before and after (of the project from its root sheet when the sheet belongs to one) and the reply gives the delta. dryRun:true plans on a copy in memory and writes nothing.",
     .related = {"kicad_sch_connect_to_net", "kicad_sch_edit_label", "kicad_sch_wire"},
     .pitfalls = {"A label not on a wire end or pin end connects nothing (ERC: label_dangling).", "Global labels span every sheet; hierarchical ones need a matching sheet pin."},
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File,
     .args = kSchLabelArgs,
     .traits = kStandardSheet,
     .shape = &kSchLabelShape,
     .run = sheet_op_verb<kLabelOp>,
     .sheetOp = &kLabelOp},
    {.name = "kicad_sch_move",
      .summary = "Move a placed symbol (every unit, or one) to a point or by an offset on a schematic sheet file.",
     .risk = "write",
     .input = "{filePath,reference,to?:[x_mm,y_mm]|by?:[dx_mm,dy_mm],unit?,stretchWires?:false,expectedRevision?,dryRun?}",
     .example = "kicad_sch_move {\"filePath\":\"C:/p/amp.kicad_sch\",\"reference\":\"R1\",\"by\":[2.54,0],\"dryRun\":true}",
     .hint = "to places the unit's anchor at the point; by moves every unit. stretchWires:true drags the wire ends on its pins along, with a corner where needed. Written atomically with a .bak beside it; ERC runs before and after (of the project from its root sheet when the sheet belongs to one) and the reply gives the delta. dryRun:true plans on a copy in memory and writes nothing.",
     .related = {"kicad_sch_move_region", "kicad_sch_rotate", "kicad_sch_pins"},
     .pitfalls = {"Without stretchWires the wires stay and the pins leave them: ERC then shows unconnected pins.", "Keep moves on the 1.27 mm grid."},
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File,
     .args = kSchMoveArgs,
     .run = sheet_op_verb<kMoveOp>,
     .sheetOp = &kMoveOp},
    {.name = "kicad_sch_delete",
      .summary = "Delete an item by uuid, every unit of a symbol by reference, or labels by name from a schematic sheet file.",
     .risk = "write",
     .input = "{filePath,uuid?|reference?|label?,at?:[x_mm,y_mm],expectedRevision?,dryRun?}",
     .example = "kicad_sch_delete {\"filePath\":\"C:/p/amp.kicad_sch\",\"reference\":\"R10\",\"dryRun\":true}",
     .hint = "Exactly one of uuid, reference or label. label with at deletes only the label at that point. Written atomically with a .bak beside it; ERC runs before and after (of the project from its root sheet when the sheet belongs to one) and the reply gives the delta. dryRun:true plans on a copy in memory and writes nothing.",
     .related = {"kicad_sch_items", "kicad_sch_delete_wire", "kicad_sch_components"},
     .pitfalls = {"A KiCad 6 sheet (file version before 20221002) keeps each use's reference, unit, value and footprint in its root sheet's symbol_instances table, which KiCad reads over the symbol's own fields: the edit updates that table too and writes the root with its .bak (alsoWritten names it); the sheet stays in KiCad 6's form.", "Wires on a deleted symbol's pins stay: delete them with kicad_sch_delete_wire.", "On a sheet used more than once, deleting a symbol removes it from every use."},
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File,
     .args = kSchDeleteArgs,
     .traits = kStandardSheet,
     .renames = kSchDeleteRenames,
     .run = sheet_op_verb<kDeleteOp>,
     .sheetOp = &kDeleteOp},
    {.name = "kicad_sch_set_property",
      .summary = "Set a field (Value, Footprint, Datasheet, Reference or a custom one) of a placed symbol in a schematic sheet file.",
     .risk = "write",
     .input = "{filePath,reference,name,value,expectedRevision?,dryRun?}",
     .example = "kicad_sch_set_property {\"filePath\":\"C:/p/amp.kicad_sch\",\"reference\":\"R1\",\"name\":\"Value\",\"value\":\"4k7\",\"dryRun\":true}",
     .hint = "A missing field is added hidden at the symbol. name Reference renames the part: every unit, and on a sheet used more than once only the use whose reference you name (its instance path); the other uses keep theirs. Written atomically with a .bak beside it; ERC runs before and after (of the project from its root sheet when the sheet belongs to one) and the reply gives the delta. dryRun:true plans on a copy in memory and writes nothing.",
     .related = {"kicad_sch_components", "kicad_sch_reset_fields", "kicad_update_pcb_from_schematic"},
     .pitfalls = {"A KiCad 6 sheet (file version before 20221002) keeps each use's reference, unit, value and footprint in its root sheet's symbol_instances table, which KiCad reads over the symbol's own fields: the edit updates that table too and writes the root with its .bak (alsoWritten names it); the sheet stays in KiCad 6's form.", "On a sheet used more than once, name a part by the reference of the use you mean (kicad_extract_netlist of the root sheet lists them); a reference that names nothing in the project's instances is refused.", "Value, Footprint and other fields are shared by every use of a sheet, as in KiCad."},
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File,
     .args = kSchSetPropertyArgs,
     .run = sheet_op_verb<kSetPropertyOp>,
     .sheetOp = &kSetPropertyOp},
    {.name = "kicad_sch_no_connect",
      .summary = "Place (or remove) no-connect flags on symbol pins or at points of a schematic sheet file.",
     .risk = "write",
     .input = "{filePath,pins?:[\"Ref.Pin\"],at?:[x_mm,y_mm],points?:[[x_mm,y_mm]],remove?:false (a JSON boolean),expectedRevision?,dryRun?}",
     .example = "kicad_sch_no_connect {\"filePath\":\"C:/p/amp.kicad_sch\",\"pins\":[\"U1.7\"],\"dryRun\":true}",
     .hint = "Pins are Ref.Pin, matched by number first, then by name; the flag sits on the pin's end. remove:true takes flags away; remove as anything but true or false (\"true\", 1) is bad_args, never read as an add. Written atomically with a .bak beside it; ERC runs before and after (of the project from its root sheet when the sheet belongs to one) and the reply gives the delta. dryRun:true plans on a copy in memory and writes nothing.",
     .related = {"kicad_sch_pins", "kicad_run_erc", "kicad_sch_junction"},
     .pitfalls = {"A flag on a pin that is wired is an ERC error (no_connect_connected)."},
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File,
     .args = kSchNoConnectArgs,
     .traits = kStandardSheet,
     .renames = kSchNoConnectRenames,
     .run = sheet_op_verb<kNoConnectOp>,
     .sheetOp = &kNoConnectOp},
};

}  // namespace

std::span<const VerbSpec> schematic_catalogue() { return kSchematicSlice; }

}  // namespace trelvo
