// JLCPCB-style board and assembly rates, typed in by hand: a rough price only.
#include "kicad-core/fab/cost_estimate.h"

#include <charconv>
#include <limits>

#include <nlohmann/json.hpp>

namespace kcore {

namespace {

std::string shortest_rate(double v) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

}  // namespace

const nlohmann::json& builtin_price_record() {
  using nlohmann::json;
  // 2-layer boards up to 100 x 100 mm: 2 for 5, 5 for 10. One copper layer
  // takes the 2-layer row; odd counts the even row above them.
  static const json kRecord = {
      {"currency", "USD"},
      {"pcb",
       {{{"layers", 2}, {"setup", 2}, {"perM2", 30}, {"promo", {{"maxMm", {100, 100}}, {"prices", {{5, 2}, {10, 5}}}}}},
        {{"layers", 4}, {"setup", 8}, {"perM2", 90}},
        {{"layers", 6}, {"setup", 40}, {"perM2", 200}},
        {{"layers", std::numeric_limits<std::int64_t>::max()}, {"setup", 80}, {"perM2", 350}}}},
      {"thickness", {{"standardMm", 1.6}, {"factor", 1.15}}},
      {"assembly",
       {{"setupPerSide", 8},
        {"stencilPerSide", 7},
        {"perSmdJoint", 0.0017},
        {"perThtJoint", 0.0173},
        {"perExtendedPart", 3}}}};
  return kRecord;
}

std::vector<std::string> builtin_price_assumptions(const BuiltinPriceTerms& t) {
  std::vector<std::string> out = {
      "PCB: " + shortest_rate(t.setup) + " USD setup plus " + shortest_rate(t.perSquareMetre) +
          " USD per square metre of boards for " + std::to_string(t.layers) +
          " copper layer(s), FR-4, HASL, green mask, standard tolerances.",
      "2-layer boards up to 100 x 100 mm: 2 USD for 5 and 5 USD for 10 (the promotional price).",
      "Thickness other than 1.6 mm adds 15 percent.",
      "Shipping, tax, customs, colour, finish (ENIG), impedance control and panelisation are not included."};
  if (t.assembly) {
    out.push_back("Assembly: 8 USD setup and 7 USD stencil per assembled side (" + std::to_string(t.sides) +
                  " side(s)), 0.0017 USD per SMD joint, 0.0173 USD per THT joint, 3 USD loading fee per "
                  "extended part (" + std::to_string(t.extendedParts) + " of " + std::to_string(t.uniqueParts) +
                  " unique parts counted as extended" +
                  (t.basicPartsGiven ? "" : "; pass basicParts to count the basic ones") + ").");
    out.push_back("Component cost is NOT included: price the BOM with zelk-parts-search or zelk-brevix-quote.");
  }
  return out;
}

}  // namespace kcore
