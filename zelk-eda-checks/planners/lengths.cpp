// "net_lengths": routed length per net, pair skews and length groups.
#include "zelk-eda-checks/planners/lengths.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "kicad-core/geometry/net_copper.h"
#include "kicad-core/geometry/net_length_records.h"
#include "zelk-eda-checks/engine.h"
#include "zelk-eda-checks/helpers.h"
#include "zelk-eda-checks/input.h"
#include "zelk-eda-checks/planners/route_common.h"
#include "zelk-eda-checks/planners/routing_tools.h"

namespace edachecks {

using nlohmann::json;

namespace planners {

std::map<std::string, NetLength> measure_nets(const json& board) {
  kcore::geo::NetCopperTally tally(kcore::geo::ArcSweep::Rising);
  for (const json& t : array_at(board, "tracks")) {
    const json* a = member(t, "start");
    const json* b = member(t, "end");
    tally.track(net_name(t), text_at(t, "layer").value_or("?"), xy_of(a ? *a : json()), xy_of(b ? *b : json()));
  }
  for (const json& a : array_at(board, "arcs"))
    tally.arc(net_name(a), text_at(a, "layer").value_or("?"), num_at(a, "radius"), num_at(a, "startAngle"),
              num_at(a, "endAngle"));
  for (const json& v : array_at(board, "vias")) tally.via(net_name(v));
  return tally.take();
}

const std::pair<const std::string, NetLength>* find_net_ignore_case(const std::map<std::string, NetLength>& nets,
                                                                    std::string_view name) {
  return kcore::geo::first_net_ignoring_case(nets, name);
}

namespace net_lengths_detail {

double target_length_for(const std::map<std::string, NetLength>& nets, std::string_view name) {
  const auto* e = find_net_ignore_case(nets, name);
  return e ? e->second.length : 0.0;
}

json net_row(const std::string& name, const NetLength& n) {
  json by_layer = json::object();
  for (const auto& [layer, len] : n.by_layer) by_layer[layer] = round3(len);
  return {{"net", name}, {"lengthMm", round3(n.length)}, {"byLayer", by_layer}, {"vias", n.vias},
          {"segments", n.segments}};
}

constexpr const char* kPairsFromNames = "net names (_P/_N, +/-): pass pairs for the board's own differential pairs";
constexpr const char* kHint =
    "Lengths are the routed copper of each net (tracks and arcs; vias counted, not added). A net with branches sums "
    "all of them, so read a multi-pin net as total copper, not pin to pin. Lengthen the short nets of a group "
    "(length_tune, or route_net with a detour) until spreadMm is within toleranceMm; add a matched-length rule with "
    "add_rule.";

}  // namespace net_lengths_detail
}  // namespace planners

json net_lengths(const json& input) {
  using namespace planners::net_lengths_detail;
  json failure;
  const json* board_in = planners::board_or_failure(input, failure);
  if (!board_in) return failure;
  const json& board = *board_in;
  const json args = arg_payload(input, "args").value_or(json::object());
  const std::map<std::string, planners::NetLength> nets = planners::measure_nets(board);

  json net_rows = json::array();
  if (const json* wanted = member(args, "nets"); wanted && wanted->is_array()) {
    for (const json& n : *wanted) {
      if (!n.is_string()) continue;
      if (const auto* e = planners::find_net_ignore_case(nets, n.get<std::string>()))
        net_rows.push_back(net_row(e->first, e->second));
      else
        net_rows.push_back({{"net", n}, {"lengthMm", 0}, {"unrouted", true}});
    }
  } else {
    for (const auto* e : kcore::geo::listed_nets(nets, kcore::geo::NetListing::Every)) net_rows.push_back(net_row(e->first, e->second));
  }

  json pairs = json::array();
  std::string pairs_from = "args";
  std::vector<json> pair_list;
  if (const json* p = member(args, "pairs"); p && p->is_array()) {
    for (const json& row : *p) pair_list.push_back(row);
  } else {
    pairs_from = kPairsFromNames;
    std::vector<std::string> net_names;
    for (const auto& [name, n] : nets) net_names.push_back(name);
    for (const kcore::names::NamedPair& p : kcore::names::length_pairs(net_names))
      pair_list.push_back({{"name", p.name}, {"pos", p.pos}, {"neg", p.neg}});
  }
  for (const json& row : pair_list) {
    const std::string pos = str_field(row, "pos"), neg = str_field(row, "neg");
    const double lp = target_length_for(nets, pos), ln = target_length_for(nets, neg);
    const json* name = member(row, "name");
    pairs.push_back({{"name", name ? *name : json(pos + "/" + neg)},
                     {"pos", pos},
                     {"neg", neg},
                     {"posMm", round3(lp)},
                     {"negMm", round3(ln)},
                     {"skewMm", round3(kcore::geo::pair_skew(lp, ln, kcore::geo::SkewSign::PosMinusNeg))}});
  }

  json groups = json::array();
  std::uint64_t out_of_tolerance = 0;
  for (const json& g : array_at(args, "groups")) {
    const double tolerance = number_or(g, "toleranceMm", 0.5);
    std::vector<std::pair<std::string, double>> members;
    for (const json& n : array_at(g, "nets"))
      if (n.is_string()) members.emplace_back(n.get<std::string>(), target_length_for(nets, n.get<std::string>()));
    std::vector<double> lengths;
    for (const auto& m : members) lengths.push_back(m.second);
    const kcore::geo::LengthGroupRecord rec = kcore::geo::length_group(lengths, tolerance, kcore::geo::LongestTie::Last);
    const double max = rec.greatest, min = rec.least, spread = rec.spread;
    const json longest = rec.longest ? json(members[*rec.longest].first) : json(nullptr);
    json rows = json::array();
    for (const auto& [name, l] : members)
      rows.push_back({{"net", name}, {"lengthMm", round3(l)}, {"shortByMm", round3(max - l)}});
    const bool within = rec.within;
    if (!within) ++out_of_tolerance;
    groups.push_back({{"nets", rows},
                      {"minMm", round3(min)},
                      {"maxMm", round3(max)},
                      {"spreadMm", round3(spread)},
                      {"toleranceMm", tolerance},
                      {"withinTolerance", within},
                      {"longest", longest}});
  }
  return {{"success", true},     {"units", "mm"},          {"nets", net_rows},
          {"pairs", pairs},      {"pairsFrom", pairs_from}, {"groups", groups},
          {"groupsOutOfTolerance", out_of_tolerance}, {"_hint", kHint}};
}

}  // namespace edachecks
