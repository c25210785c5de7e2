// kicad_cross_probe: from a schematic symbol to the footprints linked to it
// on the board (live editor or file), and back; optionally selected live.
#include "kicad-trelvo/families/board/roads.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "kicad-core/board_edit/cross_probe.h"
#include "kicad-core/board_edit/router.h"
#include "kicad-core/ipc/connection.h"
#include "kicad-core/ipc/selection.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/shared/board/board_edit_args.h"
#include "kicad-trelvo/shared/board/board_source.h"
#include "kicad-trelvo/replies.h"

namespace trelvo {
namespace verbs_board_probe_file {

using nlohmann::json;

std::optional<std::string> text_of(const json& args, std::string_view key) {
  const json* v = kcore::arg_ptr(args, key);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

kcore::CrossProbeQuery probe_query(const json& args) {
  kcore::CrossProbeQuery q;
  q.reference = text_of(args, find_arg(args, "reference") ? "reference" : "ref");
  q.symbolUuid = text_of(args, "symbolUuid");
  q.path = text_of(args, "path");
  return q;
}

json or_null(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

json symbol_json(const kcore::SchematicSymbol& s) {
  return {{"file", s.file}, {"uuid", s.uuid}, {"reference", s.reference}, {"libId", s.libId}, {"value", s.value}};
}

json match_json(const kcore::CrossProbeMatch& m) {
  return {{"ref", m.ref},
          {"footprintUuid", or_null(m.footprintUuid)},
          {"footprint", or_null(m.footprint)},
          {"side", m.side},
          {"at", json::array({m.x, m.y, m.rotation})},
          {"symbolPath", or_null(m.symbolPath)},
          {"symbolUuid", or_null(m.symbolUuid)},
          {"sheetName", or_null(m.sheetName)},
          {"sheetFile", or_null(m.sheetFile)},
          {"symbol", m.symbol ? symbol_json(*m.symbol) : json(nullptr)},
          {"linked", m.linked}};
}

// The schematicPath's folder, else the board path's; none without either.
std::optional<std::filesystem::path> sheet_folder(const json& args) {
  if (auto sch = string_arg(args, "schematicPath")) return std::filesystem::path(*sch).parent_path();
  if (auto board = first_string_arg(args, {"filePath", "boardPath"})) return std::filesystem::path(*board).parent_path();
  return std::nullopt;
}

// The matches selected in the editor: its verified flag, or the failure.
json select_matches(const json& args, const std::vector<kcore::CrossProbeMatch>& matches) {
  kcore::ipc::SelectItemsRequest request;
  request.target = read_live_target(args);
  for (const kcore::CrossProbeMatch& m : matches) request.refs.push_back(m.ref);
  request.mode = "replace";
  kcore::Result<kcore::ipc::SelectItemsResult> selected =
      kcore::ipc::select_items_live(request, kcore::ipc::current_live_kicad_dirs());
  if (!selected) return {{"errorCode", selected.error().code}, {"error", selected.error().message}};
  return selected->notApplied.empty();
}

}  // namespace verbs_board_probe_file

nlohmann::json cross_probe(const nlohmann::json& args) {
  using namespace verbs_board_probe_file;
  std::variant<BoardSource, json> resolved = resolve_board_source(args);
  if (json* refused = std::get_if<json>(&resolved)) return *refused;
  const BoardSource& board = std::get<BoardSource>(resolved);

  std::vector<kcore::SheetText> sheets;
  if (std::optional<std::filesystem::path> folder = sheet_folder(args)) sheets = kcore::read_sheet_folder(*folder);
  json read = json::array();
  for (const kcore::SheetText& s : sheets) read.push_back(s.first);

  kcore::Result<kcore::CrossProbe> probe = kcore::cross_probe_board(board.text, sheets, probe_query(args));
  if (!probe) return board_edit_error_reply(probe.error());
  json matches = json::array();
  for (const kcore::CrossProbeMatch& m : probe->matches) matches.push_back(match_json(m));
  json reply = {{"success", true},
                {"mutated", false},
                {"source", board.isLive ? "live-editor" : "file"},
                {"matches", std::move(matches)},
                {"count", probe->matches.size()},
                {"symbolWithoutFootprint",
                 probe->symbolWithoutFootprint ? symbol_json(*probe->symbolWithoutFootprint) : json(nullptr)},
                {"schematicsRead", std::move(read)},
                {"_hint", "matches[] are the board footprints linked to the symbol (by the footprint's symbol path). "
                          "select:true selects them in the live editor; kicad_select_items does it by refs."}};
  if (board.liveFallback)
    reply["live"] = {{"errorCode", board.liveFallback->code}, {"error", board.liveFallback->message}};
  if (board.isLive && bool_arg(args, "select") && !probe->matches.empty())
    reply["selected"] = select_matches(args, probe->matches);
  return reply;
}

}  // namespace trelvo
