// The two netlist verbs that hand KiCad's netlist to the checks engine: the
// schematic review (with each sheet's drawing) and the designator
// cross-check against the board (file or live editor).
#include "kicad-trelvo/families/netlist/handlers.h"

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/board_model/snapshot.h"
#include "kicad-core/schematic/review_input.h"
#include "kicad-core/schematic/sch_hier.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/shared/board/board_source.h"
#include "kicad-trelvo/families/netlist/frame.h"
#include "kicad-trelvo/replies.h"
#include "zelk-eda-checks/engine.h"

namespace trelvo::verbs_netlist_reviews {

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

std::string with_extension(const std::string& path, const char* ext) {
  return kcore::to_forward_slashes(fs::path(kcore::trim_ws(path)).replace_extension(ext));
}

bool engine_succeeded(const json& answer) {
  return answer.is_object() && answer.contains("success") && answer["success"] == true;
}

// Both files in one folder, compared component by component.
bool same_folder(const std::string& a, const std::string& b) {
  const fs::path pa = fs::path(a).parent_path(), pb = fs::path(b).parent_path();
  return std::equal(pa.begin(), pa.end(), pb.begin(), pb.end());
}

}  // namespace

json schematic_review(const json& args) {
  json request = args.is_object() ? args : json::object();
  if (!string_arg(request, "filePath")) {
    const std::optional<std::string> project = string_arg(request, "projectPath");
    if (!project)
      return error_reply("missing_arg", "projectPath or filePath (the root .kicad_sch) is required",
                         "Pass the project; its root sheet is the .kicad_sch beside the .kicad_pro.");
    request["filePath"] = with_extension(*project, "kicad_sch");
  }
  auto loaded = netlist_frame::load_root_netlist(request);
  if (json* failed = std::get_if<json>(&loaded)) return std::move(*failed);
  const netlist_frame::LoadedNetlist& got = std::get<netlist_frame::LoadedNetlist>(loaded);
  auto [parts, nets] = kcore::netlist_standard_json(got.netlist);
  json input = {{"sheetParts", std::move(parts)}};
  nets["names"] = json::object();
  // A hierarchy that does not load leaves the drawing out; the netlist still reviews.
  if (kcore::Result<kcore::SheetTree> tree = kcore::load_sheet_tree(got.sheet)) {
    json drawing = kcore::review_drawing_json(*tree, kcore::MergedNames::SheetPins);
    if (drawing["names"].is_object()) nets["names"] = std::move(drawing["names"]);
    if (drawing["sheetDrawing"].is_array() && !drawing["sheetDrawing"].empty())
      input["sheetDrawing"] = std::move(drawing["sheetDrawing"]);
  }
  input["netlist"] = std::move(nets);
  json answer = edachecks::engine::run("schematic_review", input);
  if (!engine_succeeded(answer)) return answer;
  answer["sheets"] = json::array({got.path});
  answer["source"] = "kicad-cli netlist (the saved schematic)";
  const std::string engine_hint = answer.contains("_hint") && answer["_hint"].is_string() ? answer["_hint"].get<std::string>() : "";
  answer["_hint"] = engine_hint +
                    " In KiCad: sch_connect is kicad_sch_connect_to_net, sch_place_part is kicad_sch_place_symbol, "
                    "update_pcb is kicad_update_pcb_from_schematic.";
  return answer;
}

json cross_check(const json& args) {
  const std::optional<std::string> sheet_arg = first_string_arg(args, {"sheet", "filePath", "schematicPath"});
  const std::optional<std::string> board_arg = first_string_arg(args, {"board", "boardPath"});
  const std::optional<std::string> project = string_arg(args, "projectPath");
  const std::optional<std::string> source = string_arg(args, "source");
  std::optional<std::string> sheet, board;
  if (sheet_arg) sheet = kcore::to_forward_slashes(fs::path(kcore::trim_ws(*sheet_arg)));
  else if (project) sheet = with_extension(*project, "kicad_sch");
  else if (board_arg) sheet = with_extension(*board_arg, "kicad_sch");
  if (board_arg) board = kcore::to_forward_slashes(fs::path(kcore::trim_ws(*board_arg)));
  else if (project) board = with_extension(*project, "kicad_pcb");
  else if (sheet) board = with_extension(*sheet, "kicad_pcb");

  if (!sheet || !board)
    return error_reply("missing_arg", "projectPath, or sheet and board, is required",
                       "Pass the project (its root .kicad_sch and .kicad_pcb sit beside the .kicad_pro), or both paths.");

  auto loaded = netlist_frame::load_root_netlist(json{{"filePath", *sheet}});
  if (json* failed = std::get_if<json>(&loaded)) return std::move(*failed);
  const netlist_frame::LoadedNetlist& got = std::get<netlist_frame::LoadedNetlist>(loaded);
  json parts = kcore::netlist_standard_json(got.netlist).first;
  // A part with no pin (a mounting hole, a fiducial) is on the sheets too:
  // without it the board's copy would read as placed by hand.
  std::set<std::string> listed;
  for (const json& c : parts["components"]) listed.insert(c["designator"].get<std::string>());
  for (const kcore::NetlistComponent& c : got.netlist.components)
    if (listed.insert(c.ref).second)
      parts["components"].push_back({{"designator", c.ref}, {"pins", json::array()}, {"value", c.value},
                                     {"comment", c.value}, {"libRef", c.libsource}, {"params", json::array()}});

  // The caller's live target (socketPath, ipcTimeoutMs) goes along to the board road.
  json board_args = args;
  board_args["filePath"] = *board;
  board_args["source"] = source ? kcore::trim_ws(*source) : "auto";
  auto resolved = resolve_board_source(board_args);
  if (json* failed = std::get_if<json>(&resolved)) return std::move(*failed);
  const BoardSource board_text = std::move(std::get<BoardSource>(resolved));
  std::variant<json, std::string> snapshot = kcore::read_board_snapshot(board_text.text, board_text.path, true);
  if (const std::string* why = std::get_if<std::string>(&snapshot))
    return error_reply("board_unparsable", *why, "A damaged board opens and saves in KiCad to repair it.");

  json answer = edachecks::engine::run("cross_check", {{"sheetParts", std::move(parts)}, {"board", std::move(std::get<json>(snapshot))}});
  if (!engine_succeeded(answer)) return answer;
  const bool same = same_folder(*sheet, *board);
  answer["sheet"] = *sheet;
  answer["board"] = *board;
  answer["sameProject"] = same;
  answer["boardSource"] = board_text.isLive ? "live-editor" : "file";
  if (!same)
    answer["_warning"] =
        "The sheet and the board are in different folders, probably different projects: every difference may be "
        "meaningless.";
  return answer;
}

}  // namespace trelvo::verbs_netlist_reviews
