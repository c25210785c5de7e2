#pragma once
// A rough board price from a price record (the engine's estimate_cost reads
// one off a fab's page; the fab verbs pass the rates built into the server).

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace edachecks {

struct QuoteFigures {
  double widthMm = 0, heightMm = 0;
  std::int64_t layers = 2;
  std::optional<double> thicknessMm{};  // none: no thickness surcharge
  std::uint64_t smdJoints = 0, thtJoints = 0, uniqueParts = 0;
  std::uint64_t sides = 1;  // assembled sides, at least 1
  bool hasParts = false;    // assembly is priced only for a board with parts
};

struct QuoteRow {
  std::uint64_t quantity = 0;
  double board = 0;
  std::optional<double> assembly{};  // only when assembly is priced
  double total = 0, perBoard = 0;
};

struct Quote {
  const nlohmann::json* row = nullptr;    // the record's pcb row that priced the board
  const nlohmann::json* promo = nullptr;  // the row's promotion, when the board's size takes it
  const nlohmann::json* thickness = nullptr;  // the record's thickness terms, when they apply
  double thicknessFactor = 1;
  std::uint64_t extendedParts = 0;
  std::vector<QuoteRow> rows;
};

// Prices each quantity from `prices` ({pcb: [{layers, setup, perM2, promo?}],
// thickness?, assembly?}): the smallest row of at least the board's layers,
// its promotional prices where the size and quantity fit, the thickness
// factor, and with `assembly` setup and stencil per side, joints per board and
// a fee per extended part. Amounts rounded to cents. The pointers point into
// `prices`. Fails "bad_prices" when the record has no row for the board, or
// no assembly rates when assembly is asked for.
std::variant<Quote, nlohmann::json> price_quote(const QuoteFigures& board, const nlohmann::json& prices,
                                                std::span<const std::uint64_t> quantities, bool assembly,
                                                std::optional<std::uint64_t> basicParts);

}  // namespace edachecks
