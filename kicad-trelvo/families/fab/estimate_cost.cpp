// The rough price: the board's facts and a JLCPCB-style price per quantity,
// from rates built in here. Nothing is fetched: no live price, no quote.
#include <nlohmann/json.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/fab/cost_estimate.h"
#include "kicad-core/fab/fab_parts.h"
#include "kicad-platform/files.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/families/fab/handlers.h"
#include "kicad-trelvo/replies.h"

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

}  // namespace

namespace verbs_fab {

json estimate_cost(const json& args) {
  std::variant<std::string, json> board_or = fab_board_path(args);
  if (auto* failed = std::get_if<json>(&board_or)) return *failed;
  const fs::path board(std::get<std::string>(board_or));

  std::string text;
  if (std::optional<std::string> read_error = kplat::read_file(board, text))
    return error_reply("read_failed", "cannot read the board: " + *read_error, "Is the file locked?");
  kcore::Result<kcore::Pcb> pcb = kcore::read_fab_pcb(text, to_forward_slashes(board));
  if (!pcb) return error_reply("board_unparsable", pcb.error().message, "kicad_lint_board gets KiCad's own verdict on the file.");
  text = std::string();
  const json facts = kcore::board_facts(*pcb, kcore::scan_board_footprints(*pcb));
  pcb = kcore::core_error("", "");

  kcore::CostRequest request;
  if (const json* q = kcore::arg_ptr(args, "quantities"); q && q->is_array()) {
    for (const json& e : *q)
      if (e.is_number_unsigned() && e.get<std::uint64_t>() > 0) request.quantities.push_back(e.get<std::uint64_t>());
    if (request.quantities.empty()) return error_reply("bad_arg", "quantities must be positive integers", "e.g. [5, 10, 100]");
  } else {
    request.quantities = {5, 10, 30, 100};
  }
  if (const json* f = kcore::arg_ptr(args, "fab"); f && f->is_string() && kcore::ascii_lower(f->get<std::string>()) != "jlcpcb")
    return error_reply("not_supported",
                       "No price list for " + f->get<std::string>() + ": the estimate knows JLCPCB-style rates only",
                       "Leave fab out (or pass jlcpcb); for another fab, send it the manufacturing files for a quote.");
  if (const json* a = kcore::arg_ptr(args, "assembly"); a && a->is_boolean()) request.assembly = a->get<bool>();
  if (const json* b = kcore::arg_ptr(args, "basicParts"); b && b->is_number_unsigned()) request.basicParts = b->get<std::uint64_t>();

  const kcore::CostEstimate estimate = kcore::estimate_board_cost(facts, request);
  json rows = json::array(), prices = json::array();
  for (const kcore::CostRow& r : estimate.rows) {
    json row = {{"quantity", r.quantity}, {"pcbUsd", r.pcbUsd}, {"totalUsdExcludingParts", r.totalUsdExcludingParts},
                {"perBoardUsd", r.perBoardUsd}};
    if (r.assemblyUsd) row["assemblyUsd"] = *r.assemblyUsd;
    rows.push_back(std::move(row));
    prices.push_back({{"quantity", r.quantity}, {"board", r.pcbUsd}, {"assembly", usd_or_null(r.assemblyUsd)},
                      {"total", r.totalUsdExcludingParts}, {"currency", "USD"}});
  }
  json assumptions = json::array({"Built-in JLCPCB-style rates, never checked against the fab's price page: not a current price."});
  for (const std::string& line : estimate.assumptions) assumptions.push_back(line);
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
          {"estimate", {{"currency", "USD"}, {"rows", rows}, {"assumptions", estimate.assumptions}, {"rough", true}}},
          {"warnings", warnings},
          {"_hint", "A rough estimate from built-in rates, never checked against the fab's price page (see assumptions): "
                    "neither a quote nor a current price. For a real quote run kicad_export_fab_package with fab jlcpcb, "
                    "then the zelk-brevix-quote tool on its zip (it prices the BOM too); price single parts with the "
                    "zelk-parts-search tool. Nothing here uploads or fetches anything."}};
}

}  // namespace verbs_fab

}  // namespace trelvo
