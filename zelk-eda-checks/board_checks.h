#pragma once
// The engine's board checks: a board's smallest features against a fab's
// limits, the figures of a fab quote, current capacity, copper balance,
// return paths, controlled impedance and the design review. Each takes the
// engine input (board snapshot, companions, args) and answers one JSON object;
// none keeps state, touches a file or starts a thread.

#include <nlohmann/json_fwd.hpp>

namespace edachecks {

nlohmann::json fab_check(const nlohmann::json& input);
nlohmann::json estimate_cost(const nlohmann::json& input);
nlohmann::json current_capacity(const nlohmann::json& input);
nlohmann::json copper_balance(const nlohmann::json& input);
nlohmann::json return_path(const nlohmann::json& input);
nlohmann::json impedance(const nlohmann::json& input);
nlohmann::json review_board(const nlohmann::json& input);

// What a fab limits, measured on the board (narrowest track, smallest drills,
// rings and pads, size, copper-to-edge clearance, hole spacing), each with the
// place it was found. Never fails.
nlohmann::json measure_board(const nlohmann::json& board);

}  // namespace edachecks
