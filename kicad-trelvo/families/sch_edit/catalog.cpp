// Catalogue records of the sch_edit family, in catalogue order.
#include "kicad-trelvo/families/families.h"

#include <nlohmann/json.hpp>

#include "kicad-trelvo/families/sch_edit/handlers.h"
#include "kicad-trelvo/verb_handler.h"
#include "kicad-trelvo/shared/standard_shapes/std_shapes.h"

namespace trelvo {
namespace {

// Its rows' standard-shape facts beyond the renames.
constexpr StandardShape kSchItemsShape{.rewriteArgs = std_shape::sch_items_args,
                                      .replyKeys = std_shape::sch_items_reply};
constexpr StandardShape kSchResetFieldsShape{.rewriteArgs = std_shape::sch_reset_fields_args};
constexpr StandardShape kSchConnectPinsShape{.batch = {"pairs", "connect_pins"}};
constexpr StandardShape kSchBusEntryShape{.batch = {"entries", "bus_entry"}};
constexpr StandardShape kSchEditLabelShape{.batch = {"edits", "edit_label", {"id", "uuid"}}};
constexpr StandardShape kSchTextShape{.batch = {"texts", "text", {"sizeMm", "size"}}};
constexpr StandardShape kSchJunctionShape{.batchOps = std_shape::junction_batch};
constexpr StandardShape kSchPinsShape{.replyKeys = std_shape::sch_pins_reply};

// The standard's argument names each verb takes under its own.
constexpr ArgRename kSchUpdateFromLibraryRenames[] = {{"symbols", "libIds"}, {"library", "libraryPath"}};
constexpr ArgRename kSchDeleteWireRenames[] = {{"ids", "uuids"}, {"id", "uuid"}};
constexpr ArgRename kSchSplitWireRenames[] = {{"id", "uuid"}};

// The sheet edits its rows run, by the names a batch gives them.
constexpr SheetEditOpRow kRotateOp{"rotate", &sch_rotate};
constexpr SheetEditOpRow kMoveRegionOp{"move_region", &sch_move_region};
constexpr SheetEditOpRow kAnnotateOp{"annotate", &sch_annotate};
constexpr SheetEditOpRow kReplaceSymbolOp{"replace_symbol", &sch_replace_symbol};
constexpr SheetEditOpRow kUpdateFromLibraryOp{"update_from_library", &sch_update_from_library};
constexpr SheetEditOpRow kResetFieldsOp{"reset_fields", &sch_reset_fields};
constexpr SheetEditOpRow kDeleteWireOp{"delete_wire", &sch_delete_wire};
constexpr SheetEditOpRow kSplitWireOp{"split_wire", &sch_split_wire};
constexpr SheetEditOpRow kEditLabelOp{"edit_label", &sch_edit_label};
constexpr SheetEditOpRow kJunctionOp{"junction", &sch_junction};
constexpr SheetEditOpRow kConnectToNetOp{"connect_to_net", &sch_connect_to_net};
constexpr SheetEditOpRow kConnectPinsOp{"connect_pins", &sch_connect_pins};
constexpr SheetEditOpRow kTextOp{"text", &sch_text};
constexpr SheetEditOpRow kBusOp{"bus", &sch_bus};
constexpr SheetEditOpRow kBusEntryOp{"bus_entry", &sch_bus_entry};
constexpr SheetEditOpRow kConnectToBusOp{"connect_to_bus", &sch_connect_to_bus};

// Agents read these texts, so they are kept exactly as published.

// The arguments each verb takes (the road hands its handler these alone).
constexpr ArgDecl kSchComponentsArgs[] = {
    takes::path("filePath", "schematicPath path", kRequired), takes::any("references", "reference ref")};
constexpr ArgDecl kSchPinsArgs[] = {
    takes::path("filePath", "schematicPath path", kRequired), takes::any("references", "reference ref"),
    takes::flag("connections")};
constexpr ArgDecl kSchItemsArgs[] = {
    takes::path("filePath", "schematicPath path", kRequired), takes::any("kinds", "kind")};
constexpr auto kSchRotateArgs = arg_list(shared_args::kSheetEdit, {
    takes::text("reference", "ref", kRequired), takes::number("rotation", "angle")});
constexpr auto kSchMoveRegionArgs = arg_list(shared_args::kSheetEdit, {
    takes::list("box", {}, kRequired), takes::any("by"), takes::number("dx"), takes::number("dy"),
    takes::flag("wires"), takes::flag("labels"), takes::flag("junctions")});
constexpr auto kSchAnnotateArgs = arg_list(shared_args::kSheetEdit, {takes::text("order")});
constexpr auto kSchReplaceSymbolArgs = arg_list(shared_args::kSheetEdit, {
    takes::text("reference", "ref", kRequired), takes::text("libId", "lib_id symbol", kRequired),
    takes::path("libraryPath"), takes::flag("force"), takes::flag("joinMoved")});
constexpr auto kSchUpdateFromLibraryArgs = arg_list(shared_args::kSheetEdit, {
    takes::any("libIds", "libId lib_ids"), takes::flag("force"), takes::path("libraryPath")});
constexpr auto kSchResetFieldsArgs = arg_list(shared_args::kSheetEdit, {
    takes::any("references", "reference ref"), takes::flag("all"), takes::any("fields", "field")});
constexpr auto kSchDeleteWireArgs = arg_list(shared_args::kSheetEdit, {
    takes::any("uuids", "uuid"), takes::any("from"), takes::any("to"), takes::any("at")});
constexpr auto kSchSplitWireArgs = arg_list(shared_args::kSheetEdit, {
    takes::any("at", {}, kRequired), takes::text("uuid"), takes::flag("junction")});
constexpr auto kSchEditLabelArgs = arg_list(shared_args::kSheetEdit, {
    takes::text("uuid"), takes::text("text", "net name"), takes::any("at"), takes::number("rotation"),
    takes::any("to"), takes::any("by"), takes::number("dx"), takes::number("dy"),
    takes::text("rename", "newText new_text")});
constexpr auto kSchJunctionArgs = arg_list(shared_args::kSheetEdit, {
    takes::any("at"), takes::list("points"), takes::flag("remove"), takes::any("uuids", "uuid")});
constexpr auto kSchConnectToNetArgs = arg_list(shared_args::kSheetEdit, {
    takes::any("pins", "pin", kRequired), takes::text("net", "text name", kRequired), takes::text("kind"),
    takes::number("length"), takes::text("shape"), takes::path("libraryPath")});
constexpr auto kSchConnectPinsArgs = arg_list(shared_args::kSheetEdit, {
    takes::list("pairs"), takes::text("from"), takes::text("to"), takes::text("first"), takes::list("via")});
constexpr auto kSchTextArgs = arg_list(shared_args::kSheetEdit, {
    takes::text("text", {}, kRequired), takes::any("at", {}, kRequired), takes::number("size"), takes::any("justify"),
    takes::number("rotation"), takes::flag("bold"), takes::flag("italic")});
constexpr auto kSchBusArgs = arg_list(shared_args::kSheetEdit, {
    takes::list("points", {}, kRequired), takes::text("label")});
constexpr auto kSchBusEntryArgs = arg_list(shared_args::kSheetEdit, {
    takes::any("at", {}, kRequired), takes::any("size"), takes::text("direction")});
constexpr auto kSchConnectToBusArgs = arg_list(shared_args::kSheetEdit, {
    takes::any("pins", "pin", kRequired), takes::text("bus"), takes::any("members"), takes::text("prefix"),
    takes::number("start"), takes::text("entry"), takes::text("busLabel")});
constexpr auto kSchBatchArgs = arg_list(shared_args::kSheetEdit, {takes::list("ops", {}, kRequired)});

constexpr VerbSpec kSchEditSlice[] = {
    {.name = "kicad_sch_components",
      .summary = "List the placed symbols of a schematic sheet file: reference, value, footprint, library id, units and position.",
     .risk = "read",
     .input = "{filePath,references?:[\"R1\"]}",
     .example = "kicad_sch_components {\"filePath\":\"C:/p/amp.kicad_sch\",\"references\":[\"R1\"]}",
     .hint = "Read only. references narrows the list. Positions are mm, sheet coordinates. The reply's revision is what a later edit passes as expectedRevision.",
     .related = {"kicad_sch_pins", "kicad_sch_set_property", "kicad_extract_netlist"},
     .pitfalls = {"On a sheet used more than once the file holds one reference per use; the list shows the sheet's own field."},
     .timeoutSeconds = 30,
     .mechanism = Mechanism::File,
     .args = kSchComponentsArgs,
     .run = serve_object<sch_read_file::sch_components>},
    {.name = "kicad_sch_pins",
      .summary = "List the pins of placed symbols with their sheet points, names, types and what each connects to.",
     .risk = "read",
     .input = "{filePath,references?:[\"U1\"],connections?:true}",
     .example = "kicad_sch_pins {\"filePath\":\"C:/p/amp.kicad_sch\",\"references\":[\"U1\"]}",
     .hint = "Read only. Pin points are where a wire must end to connect (mm, sheet coordinates); connections:false skips the net tracing.",
     .related = {"kicad_sch_wire", "kicad_sch_connect_pins", "kicad_sch_no_connect"},
     .pitfalls = {"A pin's point moves with the symbol's rotation and mirror: read it again after kicad_sch_move or kicad_sch_rotate."},
     .timeoutSeconds = 30,
     .mechanism = Mechanism::File,
     .args = kSchPinsArgs,
     .traits = kStandardSheet,
     .shape = &kSchPinsShape,
     .run = serve_object<sch_read_file::sch_pins>},
    {.name = "kicad_sch_items",
      .summary = "List the wires, buses, bus entries, labels, power symbols, junctions, no-connects, texts and sheets of a schematic sheet file.",
     .risk = "read",
     .input = "{filePath,kinds?:[\"wires\"|\"buses\"|\"busEntries\"|\"labels\"|\"powerSymbols\"|\"junctions\"|\"noConnects\"|\"texts\"|\"sheets\"]}",
     .example = "kicad_sch_items {\"filePath\":\"C:/p/amp.kicad_sch\",\"kinds\":[\"wires\",\"labels\"]}",
     .hint = "Read only. Every item comes with its uuid and points (mm), the handles the edit verbs take.",
     .related = {"kicad_sch_delete", "kicad_sch_edit_label", "kicad_sch_delete_wire"},
     .pitfalls = {"Unknown kinds are refused (bad_arg)."},
     .timeoutSeconds = 30,
     .mechanism = Mechanism::File,
     .args = kSchItemsArgs,
     .traits = kStandardSheet,
     .shape = &kSchItemsShape,
     .run = serve_object<sch_read_file::sch_items>},
    {.name = "kicad_sch_rotate",
      .summary = "Rotate a placed symbol to an angle (0, 90, 180, 270) on a schematic sheet file.",
     .risk = "write",
     .input = "{filePath,reference,rotation:0|90|180|270,expectedRevision?,dryRun?}",
     .example = "kicad_sch_rotate {\"filePath\":\"C:/p/amp.kicad_sch\",\"reference\":\"R1\",\"rotation\":90,\"dryRun\":true}",
     .hint = "rotation is the absolute angle. Every unit of the part turns about its own anchor; the reply lists wired pins that moved off their wires. Written atomically with a .bak beside it; ERC runs before and after (of the project from its root sheet when the sheet belongs to one) and the reply gives the delta. dryRun:true plans on a copy in memory and writes nothing.",
     .related = {"kicad_sch_move", "kicad_sch_pins"},
     .pitfalls = {"Wires on the old pin points stay where they were: rewire them.", "Only 0, 90, 180 and 270 are accepted."},
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File,
     .args = kSchRotateArgs,
     .run = sheet_op_verb<kRotateOp>,
     .sheetOp = &kRotateOp},
    {.name = "kicad_sch_move_region",
      .summary = "Move everything inside a box (symbols, wires, labels, junctions) by an offset on a schematic sheet file.",
     .risk = "write",
     .input = "{filePath,box:[x1_mm,y1_mm,x2_mm,y2_mm],by:[dx_mm,dy_mm],wires?:true,labels?:true,junctions?:true,expectedRevision?,dryRun?}",
     .example = "kicad_sch_move_region {\"filePath\":\"C:/p/amp.kicad_sch\",\"box\":[90,40,130,80],\"by\":[0,10.16],\"dryRun\":true}",
     .hint = "Symbols, wires, labels and junctions inside the box move (wires, labels and junctions can each be left out). Written atomically with a .bak beside it; ERC runs before and after (of the project from its root sheet when the sheet belongs to one) and the reply gives the delta. dryRun:true plans on a copy in memory and writes nothing.",
     .related = {"kicad_sch_move", "kicad_sch_items"},
     .pitfalls = {"An empty box is refused (nothing_in_box).", "Keep the offset on the 1.27 mm grid."},
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File,
     .args = kSchMoveRegionArgs,
     .traits = kStandardSheet,
     .run = sheet_op_verb<kMoveRegionOp>,
     .sheetOp = &kMoveRegionOp},
    {.name = "kicad_sch_annotate",
      .summary = "Number the unannotated references (R?, U?) of a schematic sheet file, as KiCad's annotator does.",
     .risk = "write",
     .input = "{filePath,order?:\"x\"|\"y\",expectedRevision?,dryRun?}",
     .example = "kicad_sch_annotate {\"filePath\":\"C:/p/amp.kicad_sch\",\"order\":\"x\",\"dryRun\":true}",
     .hint = "Each X? gets the lowest number of its prefix unused across the project's sheets, in x-then-y order (order:\"y\" for y first), units of one part sharing a number; a sheet used more than once numbers each use on its own. A sheet with nothing to number is not written (no .bak is replaced) and the reply says so. Written atomically with a .bak beside it; ERC runs before and after (of the project from its root sheet when the sheet belongs to one) and the reply gives the delta. dryRun:true plans on a copy in memory and writes nothing.",
     .related = {"kicad_sch_place_symbol", "kicad_sch_components", "kicad_extract_netlist"},
     .pitfalls = {"A KiCad 6 sheet (file version before 20221002) keeps each use's reference, unit, value and footprint in its root sheet's symbol_instances table, which KiCad reads over the symbol's own fields: the edit updates that table too and writes the root with its .bak (alsoWritten names it); the sheet stays in KiCad 6's form.", "References that are already numbered are kept, even when out of order."},
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File,
     .args = kSchAnnotateArgs,
     .run = sheet_op_verb<kAnnotateOp>,
     .sheetOp = &kAnnotateOp},
    {.name = "kicad_sch_replace_symbol",
      .summary = "Swap the library symbol of a placed part for another, keeping its reference, position and wiring where pins match.",
     .risk = "write",
     .input = "{filePath,reference,libId:\"Lib:Symbol\",libraryPath?,expectedRevision?,dryRun?}",
     .example = "kicad_sch_replace_symbol {\"filePath\":\"C:/p/amp.kicad_sch\",\"reference\":\"R1\",\"libId\":\"Device:R_Small\",\"dryRun\":true}",
     .hint = "The new definition comes from the library tables (or libraryPath). Written atomically with a .bak beside it; ERC runs before and after (of the project from its root sheet when the sheet belongs to one) and the reply gives the delta. dryRun:true plans on a copy in memory and writes nothing.",
     .related = {"kicad_sch_update_from_library", "kicad_sch_pins"},
     .pitfalls = {"A symbol with other pin positions leaves wires dangling: check ERC in the reply."},
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File,
     .args = kSchReplaceSymbolArgs,
     .run = sheet_op_verb<kReplaceSymbolOp>,
     .sheetOp = &kReplaceSymbolOp},
    {.name = "kicad_sch_update_from_library",
      .summary = "Refresh the symbol definitions a schematic sheet file embeds from their libraries.",
     .risk = "write",
     .input = "{filePath,libIds?:[\"Lib:Symbol\"],libraryPath?,expectedRevision?,dryRun?}",
     .example = "kicad_sch_update_from_library {\"filePath\":\"C:/p/amp.kicad_sch\",\"libIds\":[\"Device:R\"],\"dryRun\":true}",
     .hint = "Without libIds every embedded definition is refreshed. Written atomically with a .bak beside it; ERC runs before and after (of the project from its root sheet when the sheet belongs to one) and the reply gives the delta. dryRun:true plans on a copy in memory and writes nothing.",
     .related = {"kicad_sch_replace_symbol", "kicad_sch_reset_fields"},
     .pitfalls = {"A library symbol whose pins moved moves the pins of every placed part that uses it."},
     .timeoutSeconds = 180,
     .mechanism = Mechanism::File,
     .args = kSchUpdateFromLibraryArgs,
     .traits = kStandardSheet,
     .renames = kSchUpdateFromLibraryRenames,
     .run = sheet_op_verb<kUpdateFromLibraryOp>,
     .sheetOp = &kUpdateFromLibraryOp},
    {.name = "kicad_sch_reset_fields",
      .summary = "Put the fields of placed symbols back to their library positions and visibility.",
     .risk = "write",
     .input = "{filePath,references?:[\"R1\"],fields?:[\"Value\"],expectedRevision?,dryRun?}",
     .example = "kicad_sch_reset_fields {\"filePath\":\"C:/p/amp.kicad_sch\",\"references\":[\"R1\"],\"fields\":[\"Value\"],\"dryRun\":true}",
     .hint = "Only field placement and visibility change, never their text. Without references every placed symbol is reset. Written atomically with a .bak beside it; ERC runs before and after (of the project from its root sheet when the sheet belongs to one) and the reply gives the delta. dryRun:true plans on a copy in memory and writes nothing.",
     .related = {"kicad_sch_set_property", "kicad_sch_update_from_library"},
     .pitfalls = {"Fields moved by hand for readability are moved back."},
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File,
     .args = kSchResetFieldsArgs,
     .traits = kStandardSheet,
     .shape = &kSchResetFieldsShape,
     .run = sheet_op_verb<kResetFieldsOp>,
     .sheetOp = &kResetFieldsOp},
    {.name = "kicad_sch_delete_wire",
      .summary = "Delete wires of a schematic sheet file by uuid, by their two ends, or by a point they pass through.",
     .risk = "write",
     .input = "{filePath,uuids?:[\"...\"],from?:[x_mm,y_mm],to?:[x_mm,y_mm],at?:[x_mm,y_mm],expectedRevision?,dryRun?}",
     .example = "kicad_sch_delete_wire {\"filePath\":\"C:/p/amp.kicad_sch\",\"at\":[110,50],\"dryRun\":true}",
     .hint = "kicad_sch_items {kinds:[\"wires\"]} lists wires with their ends and uuids. Written atomically with a .bak beside it; ERC runs before and after (of the project from its root sheet when the sheet belongs to one) and the reply gives the delta. dryRun:true plans on a copy in memory and writes nothing.",
     .related = {"kicad_sch_items", "kicad_sch_split_wire", "kicad_sch_wire"},
     .pitfalls = {"Junctions that joined the deleted wire stay: remove them with kicad_sch_junction remove:true."},
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File,
     .args = kSchDeleteWireArgs,
     .traits = kStandardSheet,
     .renames = kSchDeleteWireRenames,
     .run = sheet_op_verb<kDeleteWireOp>,
     .sheetOp = &kDeleteWireOp},
    {.name = "kicad_sch_split_wire",
      .summary = "Split a wire in two at a point, with a junction there unless told not to.",
     .risk = "write",
     .input = "{filePath,at:[x_mm,y_mm],uuid?,junction?:true,expectedRevision?,dryRun?}",
     .example = "kicad_sch_split_wire {\"filePath\":\"C:/p/amp.kicad_sch\",\"at\":[110,50],\"dryRun\":true}",
     .hint = "The point must lie on the wire; uuid chooses among wires that cross there. Written atomically with a .bak beside it; ERC runs before and after (of the project from its root sheet when the sheet belongs to one) and the reply gives the delta. dryRun:true plans on a copy in memory and writes nothing.",
     .related = {"kicad_sch_delete_wire", "kicad_sch_junction"},
     .pitfalls = {"A point off every wire is refused (not_on_wire)."},
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File,
     .args = kSchSplitWireArgs,
     .traits = kStandardSheet,
     .renames = kSchSplitWireRenames,
     .run = sheet_op_verb<kSplitWireOp>,
     .sheetOp = &kSplitWireOp},
    {.name = "kicad_sch_edit_label",
      .summary = "Rename, move or rotate a net label of a schematic sheet file, found by uuid or by its text.",
     .risk = "write",
     .input = "{filePath,uuid?|text?,at?:[x_mm,y_mm],rename?,to?:[x_mm,y_mm]|by?:[dx_mm,dy_mm],rotation?,expectedRevision?,dryRun?}",
     .example = "kicad_sch_edit_label {\"filePath\":\"C:/p/amp.kicad_sch\",\"text\":\"VIN\",\"rename\":\"VIN_12V\",\"dryRun\":true}",
     .hint = "text names the label; at chooses among labels with the same text. Renaming a label renames its net on this sheet. Written atomically with a .bak beside it; ERC runs before and after (of the project from its root sheet when the sheet belongs to one) and the reply gives the delta. dryRun:true plans on a copy in memory and writes nothing.",
     .related = {"kicad_sch_label", "kicad_sch_items"},
     .pitfalls = {"Several labels with the same text and no at are refused (ambiguous)."},
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File,
     .args = kSchEditLabelArgs,
     .traits = kStandardSheet,
     .shape = &kSchEditLabelShape,
     .run = sheet_op_verb<kEditLabelOp>,
     .sheetOp = &kEditLabelOp},
    {.name = "kicad_sch_junction",
      .summary = "Add (or remove) junction dots at points or pins of a schematic sheet file.",
     .risk = "write",
     .input = "{filePath,at?:[x_mm,y_mm],points?:[[x_mm,y_mm]],remove?:false (a JSON boolean),expectedRevision?,dryRun?}",
     .example = "kicad_sch_junction {\"filePath\":\"C:/p/amp.kicad_sch\",\"at\":[120,50],\"dryRun\":true}",
     .hint = "A junction joins the wires that meet at its point. remove:true deletes junctions at the points; remove as anything but true or false (\"true\", 1) is bad_args, never read as an add. Written atomically with a .bak beside it; ERC runs before and after (of the project from its root sheet when the sheet belongs to one) and the reply gives the delta. dryRun:true plans on a copy in memory and writes nothing.",
     .related = {"kicad_sch_wire", "kicad_sch_split_wire"},
     .pitfalls = {"A junction joins only wires whose ends or bodies pass through its exact point."},
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File,
     .args = kSchJunctionArgs,
     .traits = kStandardSheet,
     .shape = &kSchJunctionShape,
     .run = sheet_op_verb<kJunctionOp>,
     .sheetOp = &kJunctionOp},
    {.name = "kicad_sch_connect_to_net",
      .summary = "Connect symbol pins to a named net: a short wire stub from each pin ending in a label or power symbol.",
     .risk = "write",
     .input = "{filePath,pins:[\"Ref.Pin\"],net,kind?:\"local\"|\"global\"|\"hierarchical\"|\"power\",length?:2.54,shape?,libraryPath?,expectedRevision?,dryRun?}",
     .example = "kicad_sch_connect_to_net {\"filePath\":\"C:/p/amp.kicad_sch\",\"pins\":[\"R1.1\"],\"net\":\"VIN\",\"dryRun\":true}",
     .hint = "Each stub leaves the pin outwards, length mm long, and ends in the label; kind power places the power symbol the sheet already uses for the net, else power:<net> from the sym-lib-tables (<file stem>:<net> with libraryPath), and libId in the reply names it. Written atomically with a .bak beside it; ERC runs before and after (of the project from its root sheet when the sheet belongs to one) and the reply gives the delta. dryRun:true plans on a copy in memory and writes nothing.",
     .related = {"kicad_sch_connect_pins", "kicad_sch_label", "kicad_sch_pins"},
     .pitfalls = {"Check the ERC delta in the reply: a stub laid over another wire joins its net."},
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File,
     .args = kSchConnectToNetArgs,
     .run = sheet_op_verb<kConnectToNetOp>,
     .sheetOp = &kConnectToNetOp},
    {.name = "kicad_sch_connect_pins",
      .summary = "Wire two symbol pins together (or a list of pairs) with an orthogonal route on a schematic sheet file.",
     .risk = "write",
     .input = "{filePath,from:\"Ref.Pin\",to:\"Ref.Pin\"|pairs:[[\"Ref.Pin\",\"Ref.Pin\"]],first?:\"h\"|\"v\",via?:[[x_mm,y_mm]],expectedRevision?,dryRun?}",
     .example = "kicad_sch_connect_pins {\"filePath\":\"C:/p/amp.kicad_sch\",\"from\":\"R1.2\",\"to\":\"C1.1\",\"dryRun\":true}",
     .hint = "The route runs from pin end to pin end with one corner (first chooses its leg) or through via points. Pins are matched by number first, then by name. Written atomically with a .bak beside it; ERC runs before and after (of the project from its root sheet when the sheet belongs to one) and the reply gives the delta. dryRun:true plans on a copy in memory and writes nothing.",
     .related = {"kicad_sch_connect_to_net", "kicad_sch_wire", "kicad_sch_pins"},
     .pitfalls = {"A route laid over another pin or wire joins its net: check the ERC delta in the reply, or pass via points."},
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File,
     .args = kSchConnectPinsArgs,
     .traits = kStandardSheet,
     .shape = &kSchConnectPinsShape,
     .run = sheet_op_verb<kConnectPinsOp>,
     .sheetOp = &kConnectPinsOp},
    {.name = "kicad_sch_text",
      .summary = "Add a free text note at a point on a schematic sheet file.",
     .risk = "write",
     .input = "{filePath,text,at:[x_mm,y_mm],size?:1.27,justify?,rotation?,bold?,italic?,expectedRevision?,dryRun?}",
     .example = "kicad_sch_text {\"filePath\":\"C:/p/amp.kicad_sch\",\"text\":\"Input stage\",\"at\":[100,30],\"dryRun\":true}",
     .hint = "Text connects nothing; use kicad_sch_label for net names. Written atomically with a .bak beside it; ERC runs before and after (of the project from its root sheet when the sheet belongs to one) and the reply gives the delta. dryRun:true plans on a copy in memory and writes nothing.",
     .related = {"kicad_sch_label", "kicad_sch_items"},
     .pitfalls = {"Text that looks like a net name is not one."},
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File,
     .args = kSchTextArgs,
     .traits = kStandardSheet,
     .shape = &kSchTextShape,
     .run = sheet_op_verb<kTextOp>,
     .sheetOp = &kTextOp},
    {.name = "kicad_sch_bus",
      .summary = "Draw a bus through points on a schematic sheet file, optionally with its bus label.",
     .risk = "write",
     .input = "{filePath,points:[[x_mm,y_mm],...] (2+),label?:\"D[0..7]\",expectedRevision?,dryRun?}",
     .example = "kicad_sch_bus {\"filePath\":\"C:/p/amp.kicad_sch\",\"points\":[[100,90],[150,90]],\"label\":\"D[0..7]\",\"dryRun\":true}",
     .hint = "A bus carries the members its label names (D[0..7] or {SIG1 SIG2}); wires join it through bus entries. Written atomically with a .bak beside it; ERC runs before and after (of the project from its root sheet when the sheet belongs to one) and the reply gives the delta. dryRun:true plans on a copy in memory and writes nothing.",
     .related = {"kicad_sch_bus_entry", "kicad_sch_connect_to_bus"},
     .pitfalls = {"A bus without a label carries nothing."},
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File,
     .args = kSchBusArgs,
     .traits = kStandardSheet,
     .run = sheet_op_verb<kBusOp>,
     .sheetOp = &kBusOp},
    {.name = "kicad_sch_bus_entry",
      .summary = "Add a bus entry (the 45-degree stub between a bus and a wire) at a point of a schematic sheet file.",
     .risk = "write",
     .input = "{filePath,at:[x_mm,y_mm],size?:[dx_mm,dy_mm]|direction?:\"down-right\"|\"up-right\"|\"down-left\"|\"up-left\",expectedRevision?,dryRun?}",
     .example = "kicad_sch_bus_entry {\"filePath\":\"C:/p/amp.kicad_sch\",\"at\":[110,90],\"size\":[2.54,2.54],\"dryRun\":true}",
     .hint = "at is the end on the bus; size [dx, dy] (default [2.54, 2.54]) or direction (down-right, up-right, down-left, up-left) gives the other end. Written atomically with a .bak beside it; ERC runs before and after (of the project from its root sheet when the sheet belongs to one) and the reply gives the delta. dryRun:true plans on a copy in memory and writes nothing.",
     .related = {"kicad_sch_bus", "kicad_sch_connect_to_bus"},
     .pitfalls = {"The wire beyond the entry still needs a label naming the bus member."},
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File,
     .args = kSchBusEntryArgs,
     .traits = kStandardSheet,
     .shape = &kSchBusEntryShape,
     .run = sheet_op_verb<kBusEntryOp>,
     .sheetOp = &kBusEntryOp},
    {.name = "kicad_sch_connect_to_bus",
      .summary = "Connect symbol pins to a bus: an entry and a labelled wire per pin, members named by list or prefix.",
     .risk = "write",
     .input = "{filePath,pins:[\"Ref.Pin\"],bus?,members?:[\"D0\"]|prefix?,start?,entry?,busLabel?,expectedRevision?,dryRun?}",
     .example = "kicad_sch_connect_to_bus {\"filePath\":\"C:/p/amp.kicad_sch\",\"pins\":[\"U1.2\",\"U1.3\"],\"bus\":\"<bus segment uuid>\",\"prefix\":\"D\",\"start\":0,\"dryRun\":true}",
     .hint = "Each pin gets the member of the same position (members, or prefix+start counting up). bus is the uuid of the bus segment to land on (kicad_sch_items {kinds:[\"buses\"]}); it may be left out only when the sheet has exactly one. Written atomically with a .bak beside it; ERC runs before and after (of the project from its root sheet when the sheet belongs to one) and the reply gives the delta. dryRun:true plans on a copy in memory and writes nothing.",
     .related = {"kicad_sch_bus", "kicad_sch_bus_entry", "kicad_sch_pins"},
     .pitfalls = {"Members must be members of the bus label, or ERC flags them."},
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File,
     .args = kSchConnectToBusArgs,
     .traits = kStandardSheet,
     .run = sheet_op_verb<kConnectToBusOp>,
     .sheetOp = &kConnectToBusOp},
    {.name = "kicad_sch_batch",
      .summary = "Run several sheet edits on one schematic file as one write: each op is a sheet-edit verb's name and arguments.",
     .risk = "write",
     .input = "{filePath,ops:[{op:\"place_symbol\"|\"wire\"|\"label\"|...,...that verb's arguments}],expectedRevision?,dryRun?}",
     .example = "kicad_sch_batch {\"filePath\":\"C:/p/amp.kicad_sch\",\"ops\":[{\"op\":\"place_symbol\",\"libId\":\"Device:R\",\"reference\":\"R10\",\"at\":[100,50]},{\"op\":\"wire\",\"points\":[[100,46.19],[100,40]]}],\"dryRun\":true}",
     .hint = "All ops apply in order to one copy in memory; the file is written once, with one .bak and one ERC pair, only when every op succeeds. The first op that fails, in order (an op's name and arguments are checked when its turn comes), is named by its index (failedOp). Written atomically with a .bak beside it; ERC runs before and after (of the project from its root sheet when the sheet belongs to one) and the reply gives the delta. dryRun:true plans on a copy in memory and writes nothing.",
     .related = {"kicad_sch_place_symbol", "kicad_sch_wire", "kicad_sch_label"},
     .pitfalls = {"A KiCad 6 sheet (file version before 20221002) keeps each use's reference, unit, value and footprint in its root sheet's symbol_instances table, which KiCad reads over the symbol's own fields: the edit updates that table too and writes the root with its .bak (alsoWritten names it); the sheet stays in KiCad 6's form. An op the KiCad 6 form cannot hold refuses the whole batch with sheet_format_too_old.", "Batches do not nest.", "Ops see the effects of the ops before them, not of other calls."},
     .timeoutSeconds = 300,
     .mechanism = Mechanism::File,
     .args = kSchBatchArgs,
     .run = serve_object<sch_edit_file::sch_batch>},
};

}  // namespace

std::span<const VerbSpec> sch_edit_catalogue() { return kSchEditSlice; }

}  // namespace trelvo
