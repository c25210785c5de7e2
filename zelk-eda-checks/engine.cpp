#include "zelk-eda-checks/engine.h"

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelk-eda-checks/board_checks.h"
#include "zelk-eda-checks/bom/bom.h"
#include "zelk-eda-checks/input.h"
#include "zelk-eda-checks/landpattern.h"
#include "zelk-eda-checks/liblint.h"
#include "zelk-eda-checks/panel.h"
#include "zelk-eda-checks/planners/placement.h"
#include "zelk-eda-checks/planners/placetools.h"
#include "zelk-eda-checks/planners/routing_tools.h"
#include "zelk-eda-checks/planners/space.h"
#include "zelk-eda-checks/schreview/schreview.h"
#include "zelk-eda-checks/writers/dispatch.h"

namespace edachecks {

using nlohmann::json;

// Tools answered by the engine core itself.
json assembly_check(const json& input);
json board_report(const json& input);

namespace {

// The chain, in chain order. Matching is exact, so the order only decides the
// number of comparisons. A null slot is a tool whose module is not built yet.
constexpr ChainTool kChain[] = {
    {"assembly_check", assembly_check},
    {"auto_classes", auto_classes},
    {"board_report", board_report},
    {"bom", bom},
    {"check_clearance", check_clearance},
    {"check_orientation", check_orientation},
    {"copper_balance", copper_balance},
    {"cross_check", cross_check},
    {"current_capacity", current_capacity},
    {"estimate_cost", estimate_cost},
    {"find_space", find_space},
    {"footprint_from_land_pattern", footprint_from_land_pattern},
    {"fab_check", fab_check},
    {"height_check", height_check},
    {"impedance", impedance},
    {"length_tune", length_tune},
    {"lint_library", lint_library},
    {"net_lengths", net_lengths},
    {"panelize", panelize},
    {"pin_pad_check", pin_pad_check},
    {"place_decoupling", place_decoupling},
    {"plan_fanout", plan_fanout},
    {"placement_check", placement_check},
    {"plan_route", plan_route},
    {"return_path", return_path},
    {"review_board", review_board},
    {"route_pair", route_pair},
    {"schematic_review", schematic_review},
    {"silk_designators", silk_designators},
    {"teardrops", teardrops},
    {"thermal_vias", thermal_vias},
    {"via_fence", via_fence},
};
static_assert(std::size(kChain) == 32);

std::string not_supported_message(std::string_view tool) {
  std::vector<std::string_view> names;
  for (const ChainTool& t : kChain) names.push_back(t.name);
  std::sort(names.begin(), names.end());
  std::string msg(tool);
  msg += " is not a verb this engine answers (checks: ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) msg += ", ";
    msg += names[i];
  }
  msg += "; writers: ";
  const std::span<const std::string_view> writers = writers::writer_names();
  for (std::size_t i = 0; i < writers.size(); ++i) {
    if (i) msg += ", ";
    msg += writers[i];
  }
  msg += ")";
  return msg;
}

json dispatch(std::string_view tool, const json& input) {
  if (std::optional<json> answer = writers::run(tool, input)) return std::move(*answer);
  for (const ChainTool& t : kChain) {
    if (t.name != tool) continue;
    if (!t.fn)
      return fail("not_supported",
                  std::string(tool) + " is a check of this engine that this build does not include yet");
    return t.fn(input);
  }
  return fail("not_supported", not_supported_message(tool));
}

}  // namespace

json fail(std::string_view code, std::string_view message) {
  return {{"success", false}, {"errorCode", code}, {"error", message}};
}

bool is_failed_reply(const json& v) {
  if (!v.is_object()) return false;
  auto it = v.find("success");
  return it != v.end() && it->is_boolean() && !it->get<bool>();
}

json board_of(const json& input) {
  std::optional<json> board = arg_payload(input, "board");
  if (!board)
    return fail("bad_args", "the input has no board: pass the board model (routing_state) as board");
  return std::move(*board);
}

std::span<const ChainTool> chain_tools() { return kChain; }

json engine::run(std::string_view tool, const json& input) {
  json result;
  try {
    result = dispatch(tool, input);
  } catch (const std::exception& e) {
    // A tool must answer, never end the request: an unexpected fault becomes a failure.
    result = fail("internal_error", std::string(tool) + " failed: " + e.what());
  }
  if (result.is_object() && !result.contains("engine")) result["engine"] = kEngineStamp;
  return result;
}

json run_tool(std::string_view tool, const json& input) { return engine::run(tool, input); }

}  // namespace edachecks
