// The estimate_cost tool: the board's figures as a fab's quote form asks for
// them and, from a price record the caller read off a fab's own page, a rough
// price per quantity. The engine holds no rates of its own.
#include <algorithm>
#include <variant>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelk-eda-checks/board_checks.h"
#include "zelk-eda-checks/cost.h"
#include "zelk-eda-checks/engine.h"
#include "zelk-eda-checks/helpers.h"
#include "zelk-eda-checks/input.h"
#include "zelk-eda-checks/planners/placetools.h"

namespace edachecks {

using nlohmann::json;

namespace cost_detail {

constexpr const char* kFiguresHint =
    "The board's numbers only: the engine carries no rates. Pass a price record as prices ({vendor, url, read, "
    "currency, pcb: [{layers, setup, perM2, promo?}], thickness?, assembly?, excludes?}), read from the fab's own "
    "page with the date, and the reply prices these quantities from it.";
constexpr const char* kPricedHint =
    "A rough estimate from the price record named in source, as of its read date: get a real quote from the fab "
    "before ordering.";

double money(double v) { return round_places(v, 2); }

// A whole number above 0 (a float with no fraction counts), as an integer.
std::optional<std::int64_t> positive_whole(const json& v) {
  if (v.is_number_unsigned()) {
    const std::uint64_t u = v.get<std::uint64_t>();
    if (u > 0 && u <= (std::uint64_t{1} << 53)) return static_cast<std::int64_t>(u);
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    const std::int64_t i = v.get<std::int64_t>();
    return i > 0 ? std::optional(i) : std::nullopt;
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (d > 0 && d <= 9007199254740992.0 && std::floor(d) == d) return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

// A whole number of 0 or more.
std::optional<std::int64_t> whole(const json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_integer() && v->get<std::int64_t>() == 0) return 0;
  return positive_whole(*v);
}

struct Parts {
  std::int64_t smd = 0, tht = 0, smd_joints = 0, tht_joints = 0;
  std::set<std::string> sides, kinds;
};

Parts count_parts(const json& board) {
  struct PadCounts {
    std::int64_t drilled = 0, plain = 0;
  };
  std::map<std::string, PadCounts, std::less<>> by_ref;
  for (const json& p : array_at(board, "pads")) {
    const std::optional<std::string> ref = text_at(p, "ref");
    if (!ref) continue;
    PadCounts& c = by_ref[*ref];
    (num_at(p, "drill") > 0 ? c.drilled : c.plain) += 1;
  }
  Parts parts;
  for (const json& c : array_at(board, "components")) {
    const std::optional<std::string> ref = text_at(c, "ref");
    auto it = ref ? by_ref.find(*ref) : by_ref.end();
    if (it == by_ref.end()) continue;  // no pads: not a part a fab places
    (it->second.drilled > 0 ? parts.tht : parts.smd) += 1;
    parts.smd_joints += it->second.plain;
    parts.tht_joints += it->second.drilled;
    parts.sides.insert(text_at(c, "side").value_or("top"));
    const std::string pattern = str_field(c, "pattern");
    parts.kinds.insert(pattern.empty() ? *ref : pattern);
  }
  return parts;
}

std::int64_t copper_layer_count(const json& board, const std::optional<json>& stack) {
  if (stack)
    if (std::optional<std::int64_t> n = whole(member(*stack, "copperLayers"))) return *n;
  std::set<std::string> names;
  for (const char* list : {"tracks", "arcs", "pads", "polygons"})
    for (const json& item : array_at(board, list)) {
      const std::optional<std::string> layer = text_at(item, "layer");
      if (layer && layer->ends_with(".Cu") && *layer != "*.Cu") names.insert(*layer);
    }
  return std::max<std::int64_t>(static_cast<std::int64_t>(names.size()), 2);
}

json mm_or_null(const json& measured, const char* key) {
  const json* e = member(measured, key);
  return e ? (*e)["mm"] : json(nullptr);
}

}  // namespace cost_detail

std::variant<Quote, json> price_quote(const QuoteFigures& board, const json& prices,
                                      std::span<const std::uint64_t> quantities, bool assembly,
                                      std::optional<std::uint64_t> basicParts) {
  using namespace cost_detail;
  const json* pcb = member(prices, "pcb");
  if (!pcb || !pcb->is_array()) return fail("bad_prices", "the price record has no pcb rows");
  Quote quote;
  for (const json& r : *pcb) {
    const double l = num_at(r, "layers");
    if (l >= static_cast<double>(board.layers) && (!quote.row || l < num_at(*quote.row, "layers"))) quote.row = &r;
  }
  if (!quote.row)
    return fail("bad_prices", "the price record has no row for " + std::to_string(board.layers) + " copper layers");
  const json& row = *quote.row;

  if (const json* promo = member(row, "promo"); promo && promo->is_object()) {
    const json& max = array_at(*promo, "maxMm");
    const double x = max.size() > 0 ? as_f64_or_zero(max[0]) : 0, y = max.size() > 1 ? as_f64_or_zero(max[1]) : 0;
    const double w = board.widthMm, h = board.heightMm;
    if ((w <= x && h <= y) || (h <= x && w <= y)) quote.promo = promo;
  }
  const json* thick = member(prices, "thickness");
  if (board.thicknessMm && thick && thick->is_object() &&
      std::fabs(*board.thicknessMm - num_at(*thick, "standardMm")) > 0.05) {
    quote.thickness = thick;
    quote.thicknessFactor = std::max(num_at(*thick, "factor"), 1.0);
  }
  const json* rates = member(prices, "assembly");
  if (assembly && (!rates || rates->is_null()))
    return fail("bad_prices", "assembly was asked for, but the price record has no assembly rates");

  const double area = board.widthMm * board.heightMm / 1000000;
  const double sides = static_cast<double>(std::max<std::uint64_t>(board.sides, 1));
  quote.extendedParts = basicParts ? (board.uniqueParts > *basicParts ? board.uniqueParts - *basicParts : 0)
                                   : board.uniqueParts;
  const double setup = num_at(row, "setup"), per_m2 = num_at(row, "perM2");
  const json* offers = quote.promo ? member(*quote.promo, "prices") : nullptr;
  for (const std::uint64_t q : quantities) {
    const double qd = static_cast<double>(q);
    double board_price = setup + per_m2 * area * qd;
    if (offers && offers->is_array()) {
      const json* best = nullptr;
      for (const json& pair : *offers) {
        const double pq = pair.is_array() && !pair.empty() ? as_f64_or_zero(pair[0]) : 0;
        if (pq >= qd && (!best || pq < as_f64_or_zero((*best)[0]))) best = &pair;
      }
      if (best) board_price = best->size() > 1 ? as_f64_or_zero((*best)[1]) : 0;
    }
    QuoteRow priced{.quantity = q, .board = money(board_price * quote.thicknessFactor)};
    priced.total = priced.board;
    if (assembly && board.hasParts) {
      priced.assembly = money((num_at(*rates, "setupPerSide") + num_at(*rates, "stencilPerSide")) * sides +
                              (num_at(*rates, "perSmdJoint") * static_cast<double>(board.smdJoints) +
                               num_at(*rates, "perThtJoint") * static_cast<double>(board.thtJoints)) *
                                  qd +
                              num_at(*rates, "perExtendedPart") * static_cast<double>(quote.extendedParts));
      priced.total = money(priced.board + *priced.assembly);
    }
    priced.perBoard = money(priced.total / std::max(qd, 1.0));
    quote.rows.push_back(priced);
  }
  return quote;
}

json estimate_cost(const json& input) {
  using namespace cost_detail;
  const BoardView view = checked_board_view(input, BodyCheck::None);
  if (view.failure) return *view.failure;
  const json& board = *view.board;
  const json& args = args_of(input);

  std::vector<std::int64_t> quantities;
  if (const json* q = member(args, "quantities"); q && q->is_array()) {
    for (const json& v : *q)
      if (std::optional<std::int64_t> n = positive_whole(v)) quantities.push_back(*n);
    if (quantities.empty()) return fail("bad_args", "quantities are whole numbers above 0, e.g. [5, 10, 30, 100]");
  } else {
    quantities = {5, 10, 30, 100};
  }

  const std::optional<json> stack = stack_of(input);
  const json measured = measure_board(board);
  const std::optional<Box> box = outline_bbox(board);
  const double width = box ? round3(box->max_x - box->min_x) : 0;
  const double height = box ? round3(box->max_y - box->min_y) : 0;
  const std::int64_t layers = copper_layer_count(board, stack);
  std::optional<double> thickness;
  if (stack)
    if (const double um = num_at(*stack, "totalUm"); um > 0) thickness = round3(um / 1000);
  const std::optional<double> gap = min_rule_clearance(rule_rows(input));
  json min_drill = nullptr;
  const json via = mm_or_null(measured, "viaDrill"), pad = mm_or_null(measured, "padHole");
  if (!via.is_null() && !pad.is_null())
    min_drill = std::min(via.get<double>(), pad.get<double>());
  else
    min_drill = via.is_null() ? pad : via;
  const std::int64_t vias = static_cast<std::int64_t>(array_at(board, "vias").size());
  const std::int64_t drilled = measured["counts"]["drilledPads"].get<std::int64_t>();
  const Parts parts = count_parts(board);
  json sides = json::array();
  for (const std::string& s : parts.sides) sides.push_back(s);
  const std::int64_t unique = static_cast<std::int64_t>(parts.kinds.size());
  json figures = {{"widthMm", width},
                  {"heightMm", height},
                  {"areaMm2", money(width * height)},
                  {"layers", layers},
                  {"thicknessMm", thickness ? json(*thickness) : json(nullptr)},
                  {"minTrackMm", mm_or_null(measured, "track")},
                  {"minGapMm", gap ? json(*gap) : json(nullptr)},
                  {"minDrillMm", min_drill},
                  {"holes", vias + drilled},
                  {"vias", vias},
                  {"drilledPads", drilled},
                  {"smdParts", parts.smd},
                  {"thtParts", parts.tht},
                  {"totalParts", parts.smd + parts.tht},
                  {"smdJoints", parts.smd_joints},
                  {"thtJoints", parts.tht_joints},
                  {"uniqueParts", unique},
                  {"assemblySides", sides}};
  json notes = json::array();
  if (!thickness)
    notes.push_back("thicknessMm: no stack in the input, so the thickness is unknown and no thickness surcharge is "
                    "applied");
  if (!gap) notes.push_back("minGapMm: the board's clearance rule, and no rules came in the input");

  const std::optional<json> prices = arg_payload(input, "prices");
  if (!prices)
    return {{"success", true}, {"board", std::move(figures)}, {"prices", nullptr}, {"source", nullptr},
            {"notes", std::move(notes)}, {"quantities", quantities}, {"_hint", kFiguresHint}};

  const bool assembly = is_true_at(args, "assembly");
  const std::optional<std::int64_t> basic = whole(member(args, "basicParts"));
  const QuoteFigures quote_board{.widthMm = width,
                                 .heightMm = height,
                                 .layers = layers,
                                 .thicknessMm = thickness,
                                 .smdJoints = static_cast<std::uint64_t>(parts.smd_joints),
                                 .thtJoints = static_cast<std::uint64_t>(parts.tht_joints),
                                 .uniqueParts = static_cast<std::uint64_t>(unique),
                                 .sides = std::max<std::uint64_t>(parts.sides.size(), 1),
                                 .hasParts = parts.smd + parts.tht > 0};
  const std::vector<std::uint64_t> counts(quantities.begin(), quantities.end());
  std::variant<Quote, json> priced =
      price_quote(quote_board, *prices, counts, assembly,
                  basic ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(*basic)) : std::nullopt);
  if (json* failed = std::get_if<json>(&priced)) return std::move(*failed);
  const Quote& quote = std::get<Quote>(priced);
  const json& row = *quote.row;

  json rows = json::array();
  for (const QuoteRow& r : quote.rows) {
    json price = {{"quantity", r.quantity}, {"board", finite_or_null(r.board)}, {"currency", member_or_null(*prices, "currency")}};
    if (r.assembly) price["assembly"] = finite_or_null(*r.assembly);
    price["total"] = finite_or_null(r.total);
    price["perBoard"] = finite_or_null(r.perBoard);
    rows.push_back(std::move(price));
  }

  json assumptions = json::array();
  assumptions.push_back("Board: " + shortest_number(num_at(row, "setup")) + " setup plus " +
                        shortest_number(num_at(row, "perM2")) + " per square metre of boards, from the " +
                        member_or_null(row, "layers").dump() + "-layer row.");
  if (quote.promo) {
    const json& max = array_at(*quote.promo, "maxMm");
    auto side = [&](std::size_t i) { return max.size() > i ? max[i].dump() : std::string("null"); };
    assumptions.push_back("Boards up to " + side(0) + " x " + side(1) + " mm take the promotional prices " +
                          member_or_null(*quote.promo, "prices").dump() + " where they cover the quantity.");
  }
  if (quote.thicknessFactor > 1)
    assumptions.push_back("A thickness other than " + member_or_null(*quote.thickness, "standardMm").dump() +
                          " mm multiplies the board price by " + shortest_number(quote.thicknessFactor) + ".");
  if (assembly) {
    assumptions.push_back("Assembly: setup and stencil per assembled side (" + std::to_string(quote_board.sides) +
                          " side(s)), per joint, and a loading fee per extended part (" +
                          std::to_string(quote.extendedParts) + " of " + std::to_string(unique) +
                          " unique parts counted as extended" +
                          (basic ? "" : "; pass basicParts to count the basic ones") + ").");
    assumptions.push_back("Component cost is not included: price the BOM with zelk-parts-search.");
  }
  for (const json& e : array_at(*prices, "excludes"))
    if (e.is_string()) assumptions.push_back("Not included: " + e.get<std::string>() + ".");

  return {{"success", true},
          {"board", std::move(figures)},
          {"prices", std::move(rows)},
          {"assumptions", std::move(assumptions)},
          {"notes", std::move(notes)},
          {"rough", true},
          {"source",
           {{"name", member_or_null(*prices, "vendor")},
            {"url", member_or_null(*prices, "url")},
            {"read", member_or_null(*prices, "read")}}},
          {"_hint", kPricedHint}};
}

}  // namespace edachecks
