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

using nlohmann::json;

namespace route_diff_pair_file {


std::optional<std::string> pair_text(const json& args, std::string_view key) {
  const json* v = kcore::arg_ptr(args, key);
  return v && v->is_string() ? std::optional<std::string>(v->get<std::string>()) : std::nullopt;
}


// The request as the plan takes it.
struct PairAsk {
  kcore::DiffPairRequest request;
  // The first refusal of the sizes, the centerline or the side: answered once
  // the board has the pair's nets, so a pair not on the board is named first.
  std::optional<kcore::CoreError> argFault;
};

// An end as the half's planner takes it; a point the strict reading refuses
// keeps its refusal for the half to answer in the point's turn.
std::optional<kcore::RoutePoint> pair_point(const json& args, std::string_view key,
                                            std::optional<kcore::CoreError>& fault) {
  const json* v = kcore::arg_ptr(args, key);
  if (!v || v->is_null()) return std::nullopt;
  fault = strict_point_fault(*v);
  return route_point_arg(*v);
}

// The request, or the refusal of its nets (no net named, one net twice); the
// sizes, the centerline and the side are read after them, in that order, and
// their first refusal waits in argFault.
kcore::Result<PairAsk> diff_pair_request(const json& args) {
  PairAsk ask;
  kcore::DiffPairRequest& r = ask.request;
  auto refused = [&ask](kcore::CoreError e) {
    ask.argFault = std::move(e);
    return ask;
  };
  const std::optional<std::string> net_p = pair_text(args, "netP"), net_n = pair_text(args, "netN");
  const std::optional<std::string> pair = pair_text(args, "pair");
  if (net_p && net_n) {
    if (*net_p == *net_n) return kcore::core_error("invalid_pair", "netP and netN must differ");
    r.nets = kcore::PairNamed{*net_p, *net_n};
  } else if (net_p) {
    r.nets = kcore::PairFromP{*net_p};
  } else if (pair) {
    r.nets = kcore::PairFromBase{*pair};
  } else {
    return kcore::core_error("missing_net", "Pass netP and netN, netP alone, or pair (the base name)");
  }
  for (const auto& [key, into] : {std::pair{"width", &r.width}, {"gap", &r.gap}, {"viaSize", &r.viaSize},
                                  {"viaDrill", &r.viaDrill}, {"viaGap", &r.viaGap}})
    if (const json* v = kcore::arg_ptr(args, key)) {
      kcore::Result<double> mm = kcore::mm_number(*v, key, true);
      if (!mm) return refused(mm.error());
      *into = *mm;
    }
  const json* line = kcore::arg_ptr(args, "centerline");
  if (!line || !line->is_array() || line->size() < 2 || line->size() > 256)
    return refused(kcore::core_error("invalid_path", "centerline needs 2..256 points: [x,y] or {x,y,layer?}"));
  for (std::size_t i = 0; i < line->size(); ++i) {
    const json& p = (*line)[i];
    if (p.is_string() || (p.is_object() && p.contains("pad")))
      return refused(
          kcore::core_error("invalid_path", "centerline points are coordinates; join pads with pStart/nStart/pEnd/nEnd"));
    // A point that is no pad reads without the board's pads.
    const kcore::RoutePoint point = route_point_arg(p);
    kcore::Result<kcore::ResolvedPoint> at = kcore::resolve_labelled_point(point, {}, "centerline[" + std::to_string(i) + "]");
    if (!at) return refused(at.error());
    r.centerline.push_back({at->x, at->y, point.layer});
  }
  if (const std::optional<std::string> side = pair_text(args, "pSide")) {
    if (*side != "left" && *side != "right")
      return refused(kcore::core_error("invalid_side", "pSide is left or right, not " + *side));
    r.pLeft = *side == "left";
  }
  r.layer = pair_text(args, "layer");
  r.pStart = pair_point(args, "pStart", r.pStartFault);
  r.pEnd = pair_point(args, "pEnd", r.pEndFault);
  r.nStart = pair_point(args, "nStart", r.nStartFault);
  r.nEnd = pair_point(args, "nEnd", r.nEndFault);
  return ask;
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
  const kcore::Result<PairAsk> request = diff_pair_request(args);
  RouteEditVerb verb;
  verb.noun = "The diff pair";
  verb.dryRunHint = "Both halves planned and checked without editing. Submit with dryRun:false and the same "
                    "revision; skewMm is the length difference to tune.";
  verb.plan = [&request](const kcore::Pcb& pcb, const std::string& text,
                         const std::string& board_path) -> kcore::Result<RouteEditPlanned> {
    // A refusal of the arguments answers where the plan would have, after the board is read.
    if (!request) return request.error();
    if (request->argFault) {
      kcore::Result<std::pair<std::string, std::string>> nets = kcore::diff_pair_nets(pcb, request->request);
      if (!nets) return nets.error();
      return *request->argFault;
    }
    const std::optional<json> project = pair_project(board_path);
    kcore::Result<kcore::DiffPairPlan> plan =
        kcore::plan_diff_pair(pcb, project ? &*project : nullptr, request->request);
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
