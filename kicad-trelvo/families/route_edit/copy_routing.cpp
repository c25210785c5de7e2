// kicad_copy_routing: the copper of one channel copied to the next, live.
#include "kicad-trelvo/families/route_edit/handlers.h"

#include <nlohmann/json.hpp>

#include "kicad-core/ipc/connection.h"
#include "kicad-core/routing/copy_plan.h"
#include "kicad-core/sexpr/numbers.h"
#include "kicad-trelvo/families/route_edit/road.h"

namespace trelvo::route_edit_family {
namespace copy_routing_file {

using nlohmann::json;

kcore::Result<double> copy_number(const json& object, const char* key) {
  const json* v = object.is_object() ? kcore::arg_ptr(object, key) : nullptr;
  return kcore::mm_number(v ? *v : json(), key, false);
}

std::vector<std::pair<std::string, std::string>> text_entries(const json& object) {
  std::vector<std::pair<std::string, std::string>> out;
  if (object.is_object())
    for (const auto& [k, v] : object.items())
      if (v.is_string()) out.emplace_back(k, v.get<std::string>());
  return out;
}

}  // namespace copy_routing_file

kcore::Result<kcore::RoutingCopyRequest> copy_routing_request(const nlohmann::json& args) {
  using nlohmann::json;
  using copy_routing_file::copy_number;
  kcore::RoutingCopyRequest r;
  const json* source = kcore::arg_ptr(args, "source");
  if (!source)
    return kcore::core_error("missing_arg", "source is the box to copy from: {minX, minY, maxX, maxY} in mm");
  for (const auto& [key, into] : {std::pair{"minX", &r.minX}, {"minY", &r.minY}, {"maxX", &r.maxX}, {"maxY", &r.maxY}}) {
    kcore::Result<double> v = copy_number(*source, key);
    if (!v) return v.error();
    *into = *v;
  }
  if (!(r.maxX > r.minX) || !(r.maxY > r.minY))
    return kcore::core_error("invalid_geometry", "source box needs maxX > minX and maxY > minY");
  const json* offset = kcore::arg_ptr(args, "offset");
  if (!offset) return kcore::core_error("missing_arg", "offset is {dx, dy} in mm");
  const bool pair = offset->is_array() && offset->size() == 2;
  kcore::Result<double> dx = pair ? kcore::mm_number((*offset)[0], "dx", false) : copy_number(*offset, "dx");
  if (!dx) return dx.error();
  kcore::Result<double> dy = pair ? kcore::mm_number((*offset)[1], "dy", false) : copy_number(*offset, "dy");
  if (!dy) return dy.error();
  if (*dx == 0 && *dy == 0)
    return kcore::core_error("invalid_geometry", "offset is zero: the copy would sit on the original");
  r.dx = *dx, r.dy = *dy;
  if (const json* layers = kcore::arg_ptr(args, "layers"); layers && layers->is_array()) {
    r.layers.emplace();
    for (const json& l : *layers)
      if (l.is_string()) r.layers->insert(l.get<std::string>());
  }
  if (const json* refs = kcore::arg_ptr(args, "refMap")) r.refMap = copy_routing_file::text_entries(*refs);
  if (const json* pattern = kcore::arg_ptr(args, "refPattern")) {
    const json* from = pattern->is_object() ? kcore::arg_ptr(*pattern, "from") : nullptr;
    const json* to = pattern->is_object() ? kcore::arg_ptr(*pattern, "to") : nullptr;
    if (!from || !from->is_string())
      return kcore::core_error("invalid_ref_pattern", "refPattern is {from: \"CH1_*\", to: \"CH2_*\"}");
    if (!to || !to->is_string()) return kcore::core_error("invalid_ref_pattern", "refPattern is {from, to}");
    r.refPattern = kcore::RefPattern{from->get<std::string>(), to->get<std::string>()};
  }
  if (const json* nets = kcore::arg_ptr(args, "netMap")) r.netMap = copy_routing_file::text_entries(*nets);
  if (const json* keep = kcore::arg_ptr(args, "keepUnmappedNets"); keep && keep->is_boolean())
    r.keepUnmappedNets = keep->get<bool>();
  return r;
}

nlohmann::json copy_routing(const nlohmann::json& args, const kcore::ipc::LiveKicadDirs& dirs) {
  using nlohmann::json;
  using namespace copy_routing_file;
  const kcore::Result<kcore::RoutingCopyRequest> request = copy_routing_request(args);
  RouteEditVerb verb;
  verb.noun = "The copied routing";
  verb.dryRunHint = "Copy planned and checked without editing. Submit with dryRun:false and the same revision.";
  verb.plan = [&request](const kcore::Pcb& pcb, const std::string& text,
                         const std::string&) -> kcore::Result<RouteEditPlanned> {
    // A refusal of the arguments answers where the plan would have, after the board is read.
    if (!request) return request.error();
    kcore::Result<kcore::CopyPlan> plan = kcore::plan_routing_copy(pcb, *request);
    if (!plan) return plan.error();
    json report = kcore::copy_report(*plan);
    std::string label = "Zelk copy routing (" + std::to_string(plan->byNet.size()) + " nets)";
    return created_copper_planned(text, std::move(plan->byNet), std::move(label), std::move(report),
                                  "Copied live as one KiCad Undo step. Check kicad_routing_validate: copied copper "
                                  "connects only where the target pads sit at the same offset.");
  };
  return run_route_edit(verb, args, dirs);
}

}  // namespace trelvo::route_edit_family
