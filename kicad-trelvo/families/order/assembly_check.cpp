// Whether JLCPCB assembles a board (or the panel it ships in), and in which
// of its two published tiers.
#include <cmath>

#include <nlohmann/json.hpp>

#include "kicad-core/base/rounding.h"
#include "kicad-core/base/util.h"
#include "kicad-core/board_model/layer_stack.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/board_model/snapshot.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/families/order/handlers.h"
#include "kicad-trelvo/replies.h"
#include "zelk-eda-checks/assembly.h"

namespace trelvo {

using nlohmann::json;

namespace {

constexpr std::string_view kAssemblyCapabilitiesPage = "https://jlcpcb.com/capabilities/pcb-assembly-capabilities";
constexpr std::string_view kTiersRead = "2026-10-26";

constexpr edachecks::TierAdvice kOrderTierAdvice{
    .panelTool = "kicad_panelize",
    .unreadStack = "",
    .addFiducials = "add 3 or ship it in a panel with rails (kicad_panelize)",
    .lcscNotChecked = "not checked: no schematic or BOM read"};

struct LcscInfo {
  json value;
  std::optional<std::uint64_t> count;  // none: not checked
};

LcscInfo lcsc_info(const json& args, const json& snapshot, const kcore::Pcb& pcb) {
  auto modelled = verbs_order::read_order_model(args, snapshot, pcb);
  LcscInfo info;
  if (auto* failed = std::get_if<json>(&modelled)) {
    info.value = json::object({{"bomError", failed->value("error", json())}});
    return info;
  }
  const kcore::OrderModel& model = std::get<kcore::OrderModel>(modelled);
  if (model.partsFrom.starts_with("the board's")) {
    info.value = json::object({{"note", "no schematic beside the board: LCSC numbers not checked"}});
    return info;
  }
  const json* jlcpcb = kcore::arg_ptr(*model.checks, "jlcpcb");
  const json* lines = jlcpcb ? kcore::arg_ptr(*jlcpcb, "linesWithoutLcsc") : nullptr;
  info.value = lines ? *lines : json(nullptr);
  info.count = lines && lines->is_array() ? lines->size() : 0;
  return info;
}

}  // namespace

namespace verbs_order {

json assembly_check(const json& caller_args) {
  json args = caller_args;
  if (std::optional<json> refused = order_board_args(args)) return std::move(*refused);
  const std::optional<std::string> tier = opt_string_arg(args, "tier");
  if (find_arg(args, "tier") && (!tier || (*tier != "economic" && *tier != "standard")))
    return error_reply("bad_args", "tier must be \"economic\" or \"standard\"",
                       "Leave tier out to judge both tiers, or name one of them.");
  auto resolved = resolve_board_source(args);
  if (auto* refused = std::get_if<json>(&resolved)) return std::move(*refused);
  const BoardSource& source = std::get<BoardSource>(resolved);

  kcore::Pcb pcb;  // the one parse, kept for the order model
  std::variant<json, std::string> read = kcore::read_board_and_stack_and_pcb(source.text, source.path, true, pcb);
  if (auto* message = std::get_if<std::string>(&read))
    return error_reply("board_unparsable", *message, "A damaged file opens and saves in KiCad to repair it.");
  const json& snapshot = std::get<json>(read)["board"];
  const json& stack = std::get<json>(read)["stack"];
  const json* outline = kcore::arg_ptr(snapshot, "outline");
  if (!outline || !outline->is_array() || outline->size() < 3)
    return error_reply("no_outline", "the board has no outline on Edge.Cuts",
                       "Draw the board outline first (kicad_board_outline).");

  edachecks::TierInputs in;
  const json* panel = kcore::arg_ptr(args, "panelMm");
  if (panel && panel->is_array() && panel->size() == 2) {
    in.panel = true;
    in.widthMm = kcore::as_f64_or_zero((*panel)[0]);
    in.heightMm = kcore::as_f64_or_zero((*panel)[1]);
    if (!std::isfinite(kcore::round3(in.widthMm)) || !std::isfinite(kcore::round3(in.heightMm)))
      return error_reply("bad_args", "panelMm holds a size too large to measure",
                         "Pass panelMm as [width, height] in millimetres.");
  } else {
    double min_x = INFINITY, max_x = -INFINITY, min_y = INFINITY, max_y = -INFINITY;
    for (const json& p : *outline) {
      const double x = p.is_array() && !p.empty() ? kcore::as_f64_or_zero(p[0]) : 0;
      const double y = p.is_array() && p.size() > 1 ? kcore::as_f64_or_zero(p[1]) : 0;
      min_x = std::min(min_x, x), max_x = std::max(max_x, x), min_y = std::min(min_y, y), max_y = std::max(max_y, y);
    }
    in.widthMm = max_x - min_x;
    in.heightMm = max_y - min_y;
  }
  if (const json* um = kcore::arg_ptr(stack, "totalUm"); um && um->is_number()) in.thicknessMm = um->get<double>() / 1000;
  if (const json* n = kcore::arg_ptr(stack, "copperLayers"); n && n->is_number_integer())
    in.copperLayers = n->get<std::int64_t>();
  LcscInfo lcsc = lcsc_info(args, snapshot, pcb);
  in.linesWithoutLcsc = lcsc.count;

  const json board = edachecks::measure_assembly(kcore::fitted_parts(snapshot), edachecks::AssemblyScope::Placed,
                                                 edachecks::TinyFootprintText::Footprint);
  json economic = edachecks::assembly_tier("economic", board, in, kOrderTierAdvice);
  json standard = edachecks::assembly_tier("standard", board, in, kOrderTierAdvice);
  const json service = economic["ok"] == json(true)   ? json("economic")
                       : standard["ok"] == json(true) ? json("standard")
                                                      : json(nullptr);
  json reply = {{"success", true},
                {"fab", {{"name", "JLCPCB"}, {"source", kAssemblyCapabilitiesPage}, {"read", kTiersRead}}},
                {"service", service},
                {"board", board},
                {"boardMm", {kcore::round3(in.widthMm), kcore::round3(in.heightMm)}},
                {"linesWithoutLcsc", std::move(lcsc.value)},
                {"_hint",
                 "service is the cheapest JLCPCB assembly tier every rule allows (null: fix what the rules mark "
                 "false). Check every part's rotation in JLCPCB's placement preview after uploading the BOM and CPL "
                 "(kicad_bom writes both)."}};
  if (tier) reply["tierOk"] = (*tier == "economic" ? economic : standard)["ok"];
  reply["economic"] = std::move(economic);
  reply["standard"] = std::move(standard);
  reply_provenance(reply, source);
  return reply;
}

}  // namespace verbs_order

}  // namespace trelvo
