// Verbs of the standard family: board reads on the live editor's board or
// the file (summary, nets, designators, layers, stack-up, silkscreen, 3D
// bodies), the PCB editor's layer visibility and zoom, and the library edit
// that puts 3D models back on their pads.
#include "kicad-trelvo/families/standard/handlers.h"

#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/board_edit/live_road.h"
#include "kicad-core/board_model/board_facts.h"
#include "kicad-core/board_model/board_reads.h"
#include "kicad-core/board_model/layer_stack.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/board_model/pours.h"
#include "kicad-core/board_model/queries.h"
#include "kicad-core/board_model/snapshot.h"
#include "kicad-core/ipc/connection.h"
#include "kicad-core/ipc/selection.h"
#include "kicad-core/ipc/view.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/shared/board/board_source.h"
#include "kicad-trelvo/road/road.h"
#include "kicad-trelvo/replies.h"
#include "kicad-trelvo/families/standard/standard.h"

namespace trelvo {
namespace verbs_standard_file {

using nlohmann::json;
namespace ipc = kcore::ipc;

constexpr std::string_view kDamagedHint = "A damaged file opens and saves in KiCad to repair it.";
constexpr std::string_view kLintHint = "kicad_lint_board gets KiCad's own verdict on the file.";

// The frame (when the verb takes one) and the board, or the failure reply.
struct BoardRead {
  bool yup = true;
  BoardSource board;
};

std::variant<BoardRead, json> start_read(const CallContext& call, const json& args, bool parse_frame) {
  BoardRead read;
  if (parse_frame) {
    std::variant<bool, json> frame = parse_frame_arg(call);
    if (auto* failure = std::get_if<json>(&frame)) return std::move(*failure);
    read.yup = std::get<bool>(frame);
  }
  // These replies only read the bytes: a view of the file serves.
  std::variant<BoardSource, json> board = resolve_board_source(args, kcore::BoardBytes::View);
  if (auto* failure = std::get_if<json>(&board)) return std::move(*failure);
  read.board = std::get<BoardSource>(std::move(board));
  return read;
}

// The reply, unless the file changed while its view was read: its bytes
// may then mix two versions.
json answered(const BoardRead& read, json reply) {
  return read.board.text.changed() ? changed_while_read_reply() : std::move(reply);
}

json unparsable(std::string_view message, std::string_view hint) {
  return error_reply("board_unparsable", message, hint);
}

// ---- the eight board queries ----

json board_query(const CallContext& call, const json& args, std::string_view query) {
  std::variant<BoardRead, json> start = start_read(call, args, true);
  if (auto* failure = std::get_if<json>(&start)) return std::move(*failure);
  const BoardRead& read = std::get<BoardRead>(start);
  json reply;
  if (query == "board_summary") {  // counted from the board model: the snapshot's part arrays are not needed
    kcore::BoardSummaryFacts facts;
    std::variant<json, std::string> summary = kcore::read_board_summary(read.board.text, read.board.path, read.yup, facts);
    if (auto* message = std::get_if<std::string>(&summary)) return answered(read, unparsable(*message, kDamagedHint));
    reply = std::move(std::get<json>(summary));
    json& fields = reply["summary"];
    fields["titleBlock"] = facts.titleBlock ? *facts.titleBlock : json();
    fields["extents"] = facts.extents ? *facts.extents : json();
    reply_provenance(reply, read.board);
  } else {
    // Only the layer usage counts tracks and pours; the other queries read the parts and nets.
    std::variant<json, std::string> snapshot =
        query == "layers_in_use" ? kcore::read_board_snapshot(read.board.text, read.board.path, read.yup)
                                 : kcore::read_board_parts(read.board.text, read.yup);
    if (auto* message = std::get_if<std::string>(&snapshot)) return answered(read, unparsable(*message, kDamagedHint));
    const json& snap = std::get<json>(snapshot);
    const QueryKeys keys{.net = query == "net_connections",
                         .designator = query == "component_data" || query == "component_pins",
                         .limit = query == "net_connections" || query == "component_data"};
    kcore::Result<json> answer = kcore::standard_board_query(snap, query, standard_query_args(args, keys));
    if (!answer) {
      json failure = core_error_reply(answer.error(), "");
      failure["_hint"] = "kicad_list_designators names every part on the board.";
      return answered(read, std::move(failure));
    }
    reply = std::move(*answer);
    reply_provenance(reply, read.board);
    reply["revision"] = snap.value("revision", json());
    reply["frame"] = snap.value("frame", json());
  }
  reply["_hint"] = source_note(read.board) + "mm, " + (read.yup ? "the standard's y-up" : "KiCad's y-down") +
                   " frame. kicad_routing_state {model:\"standard\"} is the whole board in one read.";
  return answered(read, std::move(reply));
}

// ---- stack-up and pours ----

json layer_stack(const CallContext& call, const json& args) {
  std::variant<BoardRead, json> start = start_read(call, args, true);
  if (auto* failure = std::get_if<json>(&start)) return std::move(*failure);
  const BoardRead& read = std::get<BoardRead>(start);
  kcore::Result<json> stack = kcore::read_layer_stack(read.board.text);
  if (!stack) return answered(read, unparsable(stack.error().message, kDamagedHint));
  json reply = std::move(*stack);
  reply_provenance(reply, read.board);
  const json* defaults = kcore::arg_ptr(reply, "fromDefaults");
  const bool from_defaults = defaults && defaults->is_boolean() && defaults->get<bool>();
  reply["_hint"] =
      source_note(read.board) +
      (from_defaults ? "This board has no stack-up of its own: these are KiCad's defaults (35 um copper, FR4 Dk "
                       "4.5). Set the real one in Board Setup > Physical Stackup before trusting impedance."
                     : "layers[] top to bottom; dielectricUm and dk1000 are the dielectric BELOW each copper layer "
                       "(dk1000 4500 = Dk 4.5).");
  return answered(read, std::move(reply));
}

json pour_state_verb(const CallContext& call, const json& args) {
  std::variant<BoardRead, json> start = start_read(call, args, true);
  if (auto* failure = std::get_if<json>(&start)) return std::move(*failure);
  const BoardRead& read = std::get<BoardRead>(start);
  // Geometry is left out only when the caller says exactly false.
  const json* geometry = kcore::arg_ptr(args, "geometry");
  const bool with_geometry = !(geometry && geometry->is_boolean() && !geometry->get<bool>());
  kcore::Result<json> pours = kcore::pour_state(read.board.text, !read.yup, with_geometry, true);
  if (!pours) return answered(read, unparsable(pours.error().message, kDamagedHint));
  json reply = std::move(*pours);
  reply_provenance(reply, read.board);
  reply["_hint"] = source_note(read.board) +
                   "filledMm2 is the copper KiCad poured (holes cut). unfilled zones poured nothing: refill (KiCad: "
                   "B) before trusting the numbers.";
  return answered(read, std::move(reply));
}

// ---- the layer table ----

json layers(const json& args) {
  std::variant<BoardSource, json> source = resolve_board_source(args);
  if (auto* failure = std::get_if<json>(&source)) return std::move(*failure);
  const BoardSource& board = std::get<BoardSource>(source);
  std::optional<std::vector<std::string>> shown;
  if (board.isLive) {
    kcore::LiveTarget target = read_live_target(args);
    target.filePathGiven = true;
    target.filePath = board.path;
    // Any failure here only leaves the visible layers unknown.
    if (kcore::Result<std::vector<std::string>> names = ipc::visible_layer_names_live(target, ipc::current_live_kicad_dirs()))
      shown = std::move(*names);
  }
  kcore::Result<json> table = kcore::read_layer_table(board.text, shown);
  if (!table) return unparsable(table.error().message, kLintHint);
  json reply = std::move(*table);
  reply_provenance(reply, board);
  reply["output"] = reply.value("count", json()).dump() + " layers, " + reply.value("copper", json()).dump() + " copper";
  reply["_hint"] = source_note(board) + "displayed is " +
                   (shown ? "what the PCB editor shows now" : "null: only the live editor knows it") + ".";
  return reply;
}

// ---- silkscreen ----

json silk_state(const CallContext& call, const json& args) {
  std::variant<BoardRead, json> start = start_read(call, args, true);
  if (auto* failure = std::get_if<json>(&start)) return std::move(*failure);
  const BoardRead& read = std::get<BoardRead>(start);
  kcore::Result<json> silk = kcore::read_silk_state(read.board.text, read.yup);
  if (!silk) return answered(read, unparsable(silk.error().message, kLintHint));
  json reply = std::move(*silk);
  reply_provenance(reply, read.board);
  const json counts = reply.value("counts", json::object());
  auto count = [&](const char* key) { return counts.is_object() ? counts.value(key, json()).dump() : "null"; };
  reply["output"] = count("parts") + " parts, " + count("texts") + " silkscreen texts, " + count("graphics") +
                    " silkscreen graphics";
  reply["_hint"] = source_note(read.board) +
                   "Move fields with kicad_silk_fields_batch (by designator.id), free text with "
                   "kicad_silk_text_batch, lines with kicad_silk_graphics_batch. " +
                   (read.yup ? "Positions here are y up (frame standard): pass frame:\"standard\" with them to the "
                               "batch verbs, which otherwise take KiCad's y-down frame."
                             : "Positions here are KiCad's y-down frame, which the batch verbs take by default.");
  return answered(read, std::move(reply));
}

// ---- the live editor's view ----

// The board the view verbs steer: filePath, else the one board KiCad has
// open. `what` ends the ambiguity hint ("change", "frame").
json set_layer_visibility(const json& args) {
  std::variant<kcore::LiveTarget, json> chosen = board_view_target(args, "change");
  if (auto* failure = std::get_if<json>(&chosen)) return std::move(*failure);
  const kcore::LiveTarget target = std::get<kcore::LiveTarget>(chosen);
  std::string layer;
  const json* layer_id = kcore::arg_ptr(args, "layerId");
  if (const json* l = kcore::arg_ptr(args, "layer")) {
    if (l->is_string()) layer = l->get<std::string>();
  } else if (layer_id && layer_id->is_number_integer()) {
    json live_args = args;
    live_args["filePath"] = *target.filePath;
    live_args["source"] = "live";
    std::variant<BoardSource, json> board = resolve_board_source(live_args);
    if (auto* failure = std::get_if<json>(&board)) return std::move(*failure);
    kcore::Result<json> table = kcore::read_layer_table(std::get<BoardSource>(board).text, std::nullopt);
    if (table)
      for (const json& entry : table->value("layers", json::array()))
        if (entry.value("id", json()) == *layer_id && entry.value("name", json()).is_string()) {
          layer = entry["name"].get<std::string>();
          break;
        }
    if (layer.empty())
      return error_reply("unknown_layer", "no layer " + layer_id->dump() + " on this board", "kicad_layers lists the ids.");
  } else {
    return error_reply("missing_arg", "layer (a name) or layerId (from kicad_layers) is required",
                       "kicad_layers lists them.");
  }
  const json* displayed = kcore::arg_ptr(args, "displayed");
  const bool show = !(displayed && displayed->is_boolean() && !displayed->get<bool>());
  kcore::Result<ipc::LayerVisibility> done =
      ipc::set_layer_visibility_live(target, ipc::current_live_kicad_dirs(), layer, show);
  if (!done) return ipc_error_reply(done.error());
  json data = {{"name", layer}, {"displayed", done->displayed}, {"was", done->was}};
  if (layer_id && !kcore::arg_ptr(args, "layer")) data["layerId"] = *layer_id;
  return {{"success", true},
          {"data", std::move(data)},
          {"changed", done->displayed != done->was},
          {"_hint", "A view setting only; the board file does not change. kicad_layers shows displayed for every layer."}};
}

json zoom_to(const json& args) {
  std::variant<kcore::LiveTarget, json> chosen = board_view_target(args, "frame");
  if (auto* failure = std::get_if<json>(&chosen)) return std::move(*failure);
  const kcore::LiveTarget target = std::get<kcore::LiveTarget>(chosen);
  const ipc::LiveKicadDirs dirs = ipc::current_live_kicad_dirs();
  if (kcore::arg_ptr(args, "rect"))
    return ipc_error_reply(kcore::core_error(
        "not_supported", "KiCad's API frames the selection, not a rectangle: pass refs (the parts in it) or net"));
  json framed = "board";
  bool selected = false;
  if (const json* net = kcore::arg_ptr(args, "net")) {
    ipc::SelectNetRequest request;
    request.target = target;
    request.net = net->is_string() ? net->get<std::string>() : "";
    kcore::Result<ipc::SelectNetResult> done = ipc::select_net_live(request, dirs);
    if (!done) return ipc_error_reply(done.error());
    framed = {{"net", *net}, {"items", done->ids.size()}};
    selected = true;
  } else if (const json* refs = kcore::arg_ptr(args, "refs"), *ref = kcore::arg_ptr(args, "ref"); refs || ref) {
    ipc::SelectItemsRequest request;
    request.target = target;
    request.mode = "replace";
    const json list = refs ? *refs : json::array({*ref});
    if (list.is_array())
      for (const json& r : list)
        if (r.is_string()) request.refs.push_back(r.get<std::string>());
    kcore::Result<ipc::SelectItemsResult> done = ipc::select_items_live(request, dirs);
    if (!done) return ipc_error_reply(done.error());
    framed = {{"refs", refs ? *refs : *ref}};
    selected = true;
  }
  const bool keep = bool_arg(args, "keepSelection");
  const std::string action = selected ? "common.Control.zoomFitSelection" : "common.Control.zoomFitScreen";
  kcore::Result<ipc::ZoomOutcome> ran = ipc::run_view_action_live(target, dirs, action, selected && !keep);
  if (!ran) return ipc_error_reply(ran.error());
  const bool ok = ran->status == 1;
  json reply = {{"success", ok},
          {"mutated", false},
          {"source", "live-editor"},
          {"action", action},
          {"actionStatus", ipc::run_action_status_name(ran->status)},
          {"framed", std::move(framed)},
          {"selectionKept", keep && selected},
          {"_hint", ok ? "The view is framed (KiCad's own Zoom to Selected Objects). kicad_screenshot_all or kicad_state "
                         "shows it; nothing on the board changed."
                       : "KiCad did not run the action: the PCB editor may be busy with an interactive tool (press "
                         "Escape in it) or not the editor serving the API."}};
  // A refused action is a failure like any other: it names its code and says what KiCad answered.
  if (!ok) {
    reply["errorCode"] = "action_failed";
    reply["error"] = "KiCad answered " + ipc::run_action_status_name(ran->status) + " to " + action;
  }
  return reply;
}

// The board queries, one handler a row: kcore::standard_board_query's query
// names them.
json board_summary(const CallContext& call, const json& args) { return board_query(call, args, "board_summary"); }
json list_nets(const CallContext& call, const json& args) { return board_query(call, args, "list_nets"); }
json net_connections(const CallContext& call, const json& args) { return board_query(call, args, "net_connections"); }
json list_designators(const CallContext& call, const json& args) { return board_query(call, args, "list_designators"); }
json copper_layers(const CallContext& call, const json& args) { return board_query(call, args, "copper_layers"); }
json layers_in_use(const CallContext& call, const json& args) { return board_query(call, args, "layers_in_use"); }
json component_data(const CallContext& call, const json& args) { return board_query(call, args, "component_data"); }
json component_pins(const CallContext& call, const json& args) { return board_query(call, args, "component_pins"); }

}  // namespace verbs_standard_file

}  // namespace trelvo
