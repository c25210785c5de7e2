// The rough price: the board's facts and a JLCPCB-style price per quantity,
// from rates built in here. Nothing is fetched: no live price, no quote.
#include <algorithm>
#include <limits>
#include <variant>

#include <nlohmann/json.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/fab/cost_estimate.h"
#include "kicad-core/fab/fab_parts.h"
#include "kicad-platform/files.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/families/fab/handlers.h"
#include "kicad-trelvo/replies.h"
#include "zelk-eda-checks/cost.h"

namespace trelvo {

namespace fs = std::filesystem;
using nlohmann::json;
using kcore::to_forward_slashes;

namespace {

constexpr const char* kEstimateSource = "JLCPCB-style rates built into kicad-trelvo (approximate, not a live price list)";
constexpr const char* kEstimateQuoteUrl = "https://cart.jlcpcb.com/quote";

std::string fact_json(const json& facts, const char* key) {
  const json* v = kcore::arg_ptr(facts, key);
  return v ? v->dump() : "null";
}

json usd_or_null(const std::optional<double>& v) { return v ? json(*v) : json(nullptr); }

std::uint64_t fact_u64(const json& facts, const char* key, std::uint64_t fallback) {
  return kcore::json_as_u64(kcore::arg_ptr(facts, key)).value_or(fallback);
}

double fact_number(const json& facts, const char* key) {
  const json* v = kcore::arg_ptr(facts, key);
  return v && v->is_number() ? v->get<double>() : 0.0;
}

// The board as the quote reads its facts: a member missing or of another type
// takes its fallback.
edachecks::QuoteFigures quote_figures(const json& facts) {
  edachecks::QuoteFigures board;
  board.layers = static_cast<std::int64_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(fact_u64(facts, "layers", 2), 1),
                                                                   std::numeric_limits<std::int64_t>::max()));
  board.widthMm = fact_number(facts, "widthMm");
  board.heightMm = fact_number(facts, "heightMm");
  if (const json* t = kcore::arg_ptr(facts, "thicknessMm"); t && t->is_number()) board.thicknessMm = t->get<double>();
  board.uniqueParts = fact_u64(facts, "uniqueParts", 0);
  board.smdJoints = fact_u64(facts, "smdJoints", 0);
  board.thtJoints = fact_u64(facts, "thtJoints", 0);
  const json* sides = kcore::arg_ptr(facts, "assemblySides");
  board.sides = sides && sides->is_array() && !sides->empty() ? sides->size() : 1;
  board.hasParts = fact_u64(facts, "totalParts", 0) > 0;
  return board;
}

}  // namespace

namespace verbs_fab {

json estimate_cost(const json& args) {
  std::variant<std::string, json> board_or = fab_board_path(args);
  if (auto* failed = std::get_if<json>(&board_or)) return *failed;
  const fs::path board(std::get<std::string>(board_or));

  std::string text;
  if (std::optional<std::string> read_error = kplat::read_file(board, text))
    return error_reply("read_failed", "cannot read the board: " + *read_error, "Is the file locked?");
  kcore::Result<kcore::FabReading> reading = kcore::read_fab_reading(text, to_forward_slashes(board));
  if (!reading)
    return error_reply("board_unparsable", reading.error().message, "kicad_lint_board gets KiCad's own verdict on the file.");
  text = std::string();
  const json facts = kcore::board_facts(*reading, kcore::scan_board_footprints(reading->pcb));
  reading = kcore::core_error("", "");

  std::vector<std::uint64_t> quantities;
  if (const json* q = kcore::arg_ptr(args, "quantities"); q && q->is_array()) {
    for (const json& e : *q)
      if (e.is_number_unsigned() && e.get<std::uint64_t>() > 0) quantities.push_back(e.get<std::uint64_t>());
    if (quantities.empty()) return error_reply("bad_arg", "quantities must be positive integers", "e.g. [5, 10, 100]");
  } else {
    quantities = {5, 10, 30, 100};
  }
  if (const json* f = kcore::arg_ptr(args, "fab"); f && f->is_string() && kcore::ascii_lower(f->get<std::string>()) != "jlcpcb")
    return error_reply(
        "not_supported", "No price list for " + f->get<std::string>() + ": the estimate knows JLCPCB-style rates only",
        "Leave fab out (or pass jlcpcb); for another fab, send it the manufacturing files for a quote.");
  const edachecks::QuoteFigures figures = quote_figures(facts);
  bool assembly = figures.hasParts;
  if (const json* a = kcore::arg_ptr(args, "assembly"); a && a->is_boolean()) assembly = a->get<bool>();
  std::optional<std::uint64_t> basic_parts;
  if (const json* b = kcore::arg_ptr(args, "basicParts"); b && b->is_number_unsigned()) basic_parts = b->get<std::uint64_t>();

  const json& rates = kcore::builtin_price_record();
  std::variant<edachecks::Quote, json> priced = edachecks::price_quote(figures, rates, quantities, assembly, basic_parts);
  // The built-in record has a row for every layer count and assembly rates.
  if (json* failed = std::get_if<json>(&priced))
    return error_reply("internal", failed->value("error", std::string()), "");
  const edachecks::Quote& quote = std::get<edachecks::Quote>(priced);
  json rows = json::array(), prices = json::array();
  for (const edachecks::QuoteRow& r : quote.rows) {
    json row = {{"quantity", r.quantity}, {"pcbUsd", r.board}, {"totalUsdExcludingParts", r.total},
                {"perBoardUsd", r.perBoard}};
    if (r.assembly) row["assemblyUsd"] = *r.assembly;
    rows.push_back(std::move(row));
    prices.push_back({{"quantity", r.quantity}, {"board", r.board}, {"assembly", usd_or_null(r.assembly)},
                      {"total", r.total}, {"currency", "USD"}});
  }
  const std::vector<std::string> lines = kcore::builtin_price_assumptions(
      {.setup = kcore::arg_ptr(*quote.row, "setup")->get<double>(),
       .perSquareMetre = kcore::arg_ptr(*quote.row, "perM2")->get<double>(),
       .layers = static_cast<std::uint64_t>(figures.layers),
       .assembly = assembly,
       .sides = figures.sides,
       .extendedParts = quote.extendedParts,
       .uniqueParts = figures.uniqueParts,
       .basicPartsGiven = basic_parts.has_value()});
  json assumptions = json::array({"Built-in JLCPCB-style rates, never checked against the fab's price page: not a current price."});
  for (const std::string& line : lines) assumptions.push_back(line);
  const json* closed = kcore::arg_ptr(facts, "outlineClosed");
  json warnings = json::array();
  if (!(closed && *closed == json(true)))
    warnings.push_back("The Edge.Cuts outline is missing or open: the size (and every price) is unreliable.");

  return {{"success", true},
          {"output", fact_json(facts, "widthMm") + " x " + fact_json(facts, "heightMm") + " mm, " + fact_json(facts, "layers") +
                         " layer(s), " + fact_json(facts, "smdParts") + " SMD + " + fact_json(facts, "thtParts") +
                         " THT parts (" + fact_json(facts, "uniqueParts") + " unique)"},
          {"path", to_forward_slashes(board)},
          {"board", facts},
          {"prices", prices},
          {"assumptions", assumptions},
          {"source",
           {{"name", kEstimateSource},
            {"url", kEstimateQuoteUrl},
            {"read", nullptr},
            {"readNote", "The rates were typed in by hand and the date they were last compared with the fab's own web "
                         "site is not recorded: treat them as dated. Nothing was fetched for this estimate."}}},
          {"estimate", {{"currency", "USD"}, {"rows", rows}, {"assumptions", lines}, {"rough", true}}},
          {"warnings", warnings},
          {"_hint", "A rough estimate from built-in rates, never checked against the fab's price page (see assumptions): "
                    "neither a quote nor a current price. For a real quote run kicad_export_fab_package with fab jlcpcb, "
                    "then the zelk-brevix-quote tool on its zip (it prices the BOM too); price single parts with the "
                    "zelk-parts-search tool. Nothing here uploads or fetches anything."}};
}

}  // namespace verbs_fab

}  // namespace trelvo
