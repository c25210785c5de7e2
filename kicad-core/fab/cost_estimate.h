#pragma once
// A rough board price from JLCPCB-style rates built in here: a price row per
// quantity and the assumptions behind it. Never a live price.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kcore {

struct CostRow {
  std::uint64_t quantity = 0;
  double pcbUsd = 0;
  std::optional<double> assemblyUsd;  // only when assembly is priced
  double totalUsdExcludingParts = 0;
  double perBoardUsd = 0;
};

struct CostEstimate {
  std::vector<CostRow> rows;
  std::vector<std::string> assumptions;
};

struct CostRequest {
  std::vector<std::uint64_t> quantities;  // each above 0
  std::optional<bool> assembly;           // none: priced when the board has parts
  std::optional<std::uint64_t> basicParts;
};

// From the board facts record (layers, widthMm, heightMm, thicknessMm,
// totalParts, uniqueParts, assemblySides, smdJoints, thtJoints); a member
// missing or of another type takes its fallback. Never fails.
CostEstimate estimate_board_cost(const nlohmann::json& facts, const CostRequest& request);

}  // namespace kcore
