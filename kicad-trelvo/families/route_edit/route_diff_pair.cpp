// kicad_route_diff_pair: both halves of a pair from one centerline, live.
#include "kicad-trelvo/families/route_edit/handlers.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "kicad-core/board_model/board_template.h"
#include "kicad-core/ipc/connection.h"
#include "kicad-core/routing/diff_pair_plan.h"
#include "kicad-core/sexpr/numbers.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/families/route_edit/road.h"
#include "kicad-trelvo/shared/board/route_args.h"

namespace trelvo::route_edit_family {
namespace route_diff_pair_file {

using nlohmann::json;

std::optional<std::string> pair_text(const json& args, std::string_view key) {
  const json* v = kcore::arg_ptr(args, key);
  return v && v->is_string() ? std::optional<std::string>(v->get<std::string>()) : std::nullopt;
}

std::optional<kcore::Result<double>> pair_length(const json& args, std::string_view key) {
  const json* v = kcore::arg_ptr(args, key);
  if (!v) return std::nullopt;
  return kcore::mm_number(*v, key, true);
}

std::optional<kcore::RoutePoint> pair_point(const json& args, std::string_view key) {
  const json* v = kcore::arg_ptr(args, key);
  return v && !v->is_null() ? std::optional<kcore::RoutePoint>(route_point_arg(*v)) : std::nullopt;
}

kcore::DiffPairRequest diff_pair_request(const json& args) {
  kcore::DiffPairRequest r;
  r.netP = pair_text(args, "netP");
  r.netN = pair_text(args, "netN");
  r.pair = pair_text(args, "pair");
  r.width = pair_length(args, "width");
  r.gap = pair_length(args, "gap");
  r.viaSize = pair_length(args, "viaSize");
  r.viaDrill = pair_length(args, "viaDrill");
  r.viaGap = pair_length(args, "viaGap");
  r.pSide = pair_text(args, "pSide");
  r.layer = pair_text(args, "layer");
  r.pStart = pair_point(args, "pStart");
  r.pEnd = pair_point(args, "pEnd");
  r.nStart = pair_point(args, "nStart");
  r.nEnd = pair_point(args, "nEnd");
  if (const json* line = kcore::arg_ptr(args, "centerline"); line && line->is_array()) {
    r.centerlineList = true;
    r.centerlineSize = line->size();
    if (line->size() <= 256)
      for (const json& p : *line)
        r.centerline.push_back({route_point_arg(p), p.is_string() || (p.is_object() && p.contains("pad"))});
  }
  return r;
}

// The .kicad_pro beside the board, when it reads.
std::optional<json> pair_project(const std::string& board_path) {
  std::filesystem::path pro(board_path);
  pro.replace_extension(".kicad_pro");
  kcore::Result<json> read = kcore::read_project_json(pro);
  return read ? std::optional<json>(std::move(*read)) : std::nullopt;
}

}  // namespace route_diff_pair_file

json route_diff_pair(const json& args, const kcore::ipc::LiveKicadDirs& dirs) {
  using namespace route_diff_pair_file;
  const kcore::DiffPairRequest request = diff_pair_request(args);
  RouteEditVerb verb;
  verb.noun = "The diff pair";
  verb.dryRunHint = "Both halves planned and checked without editing. Submit with dryRun:false and the same "
                    "revision; skewMm is the length difference to tune.";
  verb.plan = [&request](const kcore::Pcb& pcb, const std::string& text,
                         const std::string& board_path) -> kcore::Result<RouteEditPlanned> {
    const std::optional<json> project = pair_project(board_path);
    kcore::Result<kcore::DiffPairPlan> plan = kcore::plan_diff_pair(pcb, project ? &*project : nullptr, request);
    if (!plan) return plan.error();
    std::string label = "Zelk diff pair " + plan->p.netName + " / " + plan->n.netName;
    json report = kcore::diff_pair_report(*plan);
    std::vector<kcore::PlannedCopper> halves;
    halves.push_back(std::move(plan->p));
    halves.push_back(std::move(plan->n));
    return created_copper_planned(text, std::move(halves), std::move(label), std::move(report),
                                  "Pair committed live as one KiCad Undo step. skewMm is the P/N length difference; "
                                  "tune it in KiCad (Route > Tune Skew) or reroute the shorter half.");
  };
  return run_route_edit(verb, args, dirs);
}

}  // namespace trelvo::route_edit_family
