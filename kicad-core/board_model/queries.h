#pragma once
// The standard lane's board reads, answered from one board snapshot:
// list_nets, net_connections, list_designators, copper_layers,
// layers_in_use, board_summary, component_data and component_pins.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/board_model/model.h"

namespace kcore {

// What the queries take beside the snapshot.
struct BoardQueryArgs {
  std::optional<std::string> net;         // net_connections: one net, case ignored
  std::optional<std::string> designator;  // component_data, component_pins
  std::optional<std::uint64_t> limit;     // none: the query's own limit
};

// The query's answer object, or "bad_args" / "unknown_net" /
// "designator_not_found". Values of the wrong kind in the snapshot read as
// 0, empty text or empty array; they never fail a query.
Result<nlohmann::json> standard_board_query(const nlohmann::json& snapshot, std::string_view query,
                                            const BoardQueryArgs& args);

// standard_board_query's board_summary answer on the snapshot that
// build_board_snapshot(model, file, revision, standard) builds, without
// building it. The connectivity's `unconnected` count is given: it is the
// board's as read with its fills, which the model may have been read without.
nlohmann::json board_summary_of_model(const BoardModel& model, const std::optional<std::string>& file,
                                      const std::string& revision, bool standard, std::uint64_t unconnected);

// Copper layer names with the number of copper items on each, densest first.
std::vector<std::pair<std::string, std::uint64_t>> layer_usage_counts(
    const std::vector<std::string>& copper_layers, const nlohmann::json& snapshot);
// standard_board_query's layers_in_use answer on the snapshot of `model`,
// without building it.
nlohmann::json layers_in_use_of_model(const BoardModel& model);
nlohmann::json component_data_record(const nlohmann::json& pads, const nlohmann::json& component);
nlohmann::json component_pin_records(const nlohmann::json& pads, std::string_view designator);

// R2 before R10: text before the first digit, then the number, then the rest.
bool designator_less(std::string_view a, std::string_view b);

}  // namespace kcore
