// JLCPCB-style board and assembly rates, typed in by hand: a rough price only.
#include "kicad-core/fab/cost_estimate.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "kicad-core/base/util.h"

namespace kcore {

namespace {

struct LayerRate {
  double setup;
  double perSquareMetre;
};

// Index: copper layers 1 to 6; 7 and more share the last row.
constexpr std::array<LayerRate, 7> kLayerRates = {{{2, 30}, {2, 30}, {8, 90}, {8, 90}, {40, 200}, {40, 200}, {80, 350}}};
constexpr double kThicknessFactor = 1.15;
constexpr double kSideSetup = 8, kSideStencil = 7, kSmdJoint = 0.0017, kThtJoint = 0.0173, kExtendedFee = 3;

double cents(double usd) { return std::round(usd * 100) / 100 + 0.0; }

std::string shortest(double v) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::uint64_t u64_or(const nlohmann::json& facts, const char* key, std::uint64_t fallback) {
  return json_as_u64(arg_ptr(facts, key)).value_or(fallback);
}

double number_or_zero(const nlohmann::json& facts, const char* key) {
  const nlohmann::json* v = arg_ptr(facts, key);
  return v && v->is_number() ? v->get<double>() : 0.0;
}

}  // namespace

CostEstimate estimate_board_cost(const nlohmann::json& facts, const CostRequest& request) {
  const std::uint64_t layers = std::max<std::uint64_t>(u64_or(facts, "layers", 2), 1);
  const LayerRate rate = kLayerRates[std::min<std::uint64_t>(layers, 7) - 1];
  const double width = number_or_zero(facts, "widthMm"), height = number_or_zero(facts, "heightMm");
  const double area = width * height / 1'000'000;
  const bool promotional = width <= 100 && height <= 100 && layers <= 2;
  const nlohmann::json* thickness = arg_ptr(facts, "thicknessMm");
  const double thickness_factor =
      thickness && thickness->is_number() && std::abs(thickness->get<double>() - 1.6) > 0.05 ? kThicknessFactor : 1.0;
  const std::uint64_t total_parts = u64_or(facts, "totalParts", 0);
  const std::uint64_t unique_parts = u64_or(facts, "uniqueParts", 0);
  const nlohmann::json* sides_json = arg_ptr(facts, "assemblySides");
  const std::uint64_t sides = sides_json && sides_json->is_array() && !sides_json->empty() ? sides_json->size() : 1;
  const double joints_per_board =
      static_cast<double>(u64_or(facts, "smdJoints", 0)) * kSmdJoint + static_cast<double>(u64_or(facts, "thtJoints", 0)) * kThtJoint;
  const std::uint64_t extended =
      request.basicParts ? (unique_parts > *request.basicParts ? unique_parts - *request.basicParts : 0) : unique_parts;
  const bool assembly = request.assembly.value_or(total_parts > 0);

  CostEstimate out;
  for (const std::uint64_t q : request.quantities) {
    CostRow row;
    row.quantity = q;
    double price = rate.perSquareMetre * area * static_cast<double>(q) + rate.setup;
    if (promotional && q <= 10) price = q <= 5 ? 2 : 5;
    row.pcbUsd = cents(price * thickness_factor);
    row.totalUsdExcludingParts = row.pcbUsd;
    if (assembly && total_parts > 0) {
      const double s = static_cast<double>(sides);
      row.assemblyUsd = cents(s * kSideSetup + s * kSideStencil + joints_per_board * static_cast<double>(q) +
                              static_cast<double>(extended) * kExtendedFee);
      row.totalUsdExcludingParts = cents(row.pcbUsd + *row.assemblyUsd);
    }
    row.perBoardUsd = cents(row.totalUsdExcludingParts / static_cast<double>(std::max<std::uint64_t>(q, 1)));
    out.rows.push_back(row);
  }
  out.assumptions = {
      "PCB: " + shortest(rate.setup) + " USD setup plus " + shortest(rate.perSquareMetre) +
          " USD per square metre of boards for " + std::to_string(layers) +
          " copper layer(s), FR-4, HASL, green mask, standard tolerances.",
      "2-layer boards up to 100 x 100 mm: 2 USD for 5 and 5 USD for 10 (the promotional price).",
      "Thickness other than 1.6 mm adds 15 percent.",
      "Shipping, tax, customs, colour, finish (ENIG), impedance control and panelisation are not included."};
  if (assembly) {
    out.assumptions.push_back("Assembly: 8 USD setup and 7 USD stencil per assembled side (" + std::to_string(sides) +
                              " side(s)), 0.0017 USD per SMD joint, 0.0173 USD per THT joint, 3 USD loading fee per "
                              "extended part (" + std::to_string(extended) + " of " + std::to_string(unique_parts) +
                              " unique parts counted as extended" +
                              (request.basicParts ? "" : "; pass basicParts to count the basic ones") + ").");
    out.assumptions.push_back("Component cost is NOT included: price the BOM with zelk-parts-search or zelk-brevix-quote.");
  }
  return out;
}

}  // namespace kcore
