#pragma once
// JLCPCB-style rates built in here, as a price record of the shape a fab's
// price page is read into, and the assumption lines that go with them. Never
// a live price.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kcore {

// {currency "USD", pcb: [{layers, setup, perM2, promo?}],
// thickness: {standardMm, factor}, assembly: {setupPerSide, stencilPerSide,
// perSmdJoint, perThtJoint, perExtendedPart}}. The last pcb row serves 7
// copper layers and more.
const nlohmann::json& builtin_price_record();

struct BuiltinPriceTerms {
  double setup = 0, perSquareMetre = 0;  // of the row that priced the board
  std::uint64_t layers = 0;
  bool assembly = false;
  std::uint64_t sides = 1, extendedParts = 0, uniqueParts = 0;
  bool basicPartsGiven = false;
};
// The lines that say what the built-in rates assume, in reply order.
std::vector<std::string> builtin_price_assumptions(const BuiltinPriceTerms& terms);

}  // namespace kcore
