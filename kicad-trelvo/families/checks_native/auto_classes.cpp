// Net classes proposed from the nets' names, and with apply:true written one
// class at a time through the net classes verb, so each project write keeps
// its own backup and refusal rules.
#include "kicad-trelvo/families/checks_native/handlers.h"

#include <array>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/board_model/diff_pairs.h"
#include "kicad-core/board_model/snapshot.h"
#include "kicad-core/geometry/net_classes.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/shared/board/board_source.h"
#include "kicad-trelvo/replies.h"
#include "kicad-trelvo/road/verbs.h"

namespace trelvo {

using json = nlohmann::json;

namespace verbs_checks_native_classes {

// The order classes are written in (the proposal's keys sort the same way).
constexpr std::array<const char*, 4> kAutoClassOrder = {"Clock", "GND", "HighSpeed", "Power"};

bool starts_unconnected(const std::string& name) {
  static constexpr std::string_view kPrefix = "unconnected-";
  if (name.size() < kPrefix.size()) return false;
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kPrefix[i]) return false;
  }
  return true;
}

json auto_class_proposal(const std::vector<std::string>& names) {
  const std::vector<kcore::DiffPair> pairs = kcore::group_diff_pairs(names);
  std::set<std::string> paired;
  json pair_rows = json::array();
  for (const kcore::DiffPair& p : pairs) {
    paired.insert(p.pos);
    paired.insert(p.neg);
    pair_rows.push_back({{"name", p.name}, {"pos", p.pos}, {"neg", p.neg}});
  }
  json classes = json::object();
  for (const char* c : kAutoClassOrder) classes[c] = json::array();
  json unclassified = json::array();
  for (const std::string& name : names) {
    if (name.empty() || starts_unconnected(name)) continue;
    if (std::optional<std::string_view> cls = kcore::names::net_class_of(name, kcore::names::ClassReading::LeafTokens))
      classes[std::string(*cls)].push_back(name);
    else if (paired.count(name)) classes["HighSpeed"].push_back(name);
    else unclassified.push_back(name);
  }
  return {{"classes", std::move(classes)}, {"pairs", std::move(pair_rows)}, {"unclassified", std::move(unclassified)}};
}

json step_field(const json& reply, const char* key) {
  const auto it = reply.find(key);
  return it == reply.end() ? json(nullptr) : *it;
}

json auto_classes(const json& args) {
  auto board = resolve_board_source(args);
  if (auto* refused = std::get_if<json>(&board)) return *refused;
  const BoardSource& source = std::get<BoardSource>(board);
  auto snapshot = kcore::read_board_snapshot(source.text, source.path, true);
  if (auto* why = std::get_if<std::string>(&snapshot))
    return error_reply("board_unparsable", *why, "A damaged file opens and saves in KiCad to repair it.");

  const std::vector<std::string> names = verbs_checks_native_board::snapshot_net_names(std::get<json>(snapshot));
  json reply = {{"success", true}, {"proposal", auto_class_proposal(names)}, {"applied", false}};
  reply_provenance(reply, source);
  if (!bool_arg(args, "apply")) {
    reply["_hint"] =
        "A proposal: nothing written. apply:true writes the non-empty classes into the project (kicad_netclasses) and "
        "assigns their nets by exact name.";
    return reply;
  }

  const json* width = kcore::arg_ptr(args, "powerWidthMm");
  const double power_width = width && width->is_number() ? width->get<double>() : 0.5;
  const json* dry = kcore::arg_ptr(args, "dryRun");
  json written = json::array();
  bool all_ok = true;
  json first_failure;
  for (const char* cls : kAutoClassOrder) {
    const json& nets = reply["proposal"]["classes"][cls];
    if (nets.empty()) continue;
    json set = {{"name", cls}};
    if (std::string_view(cls) == "Power") set["trackWidth"] = power_width;
    const json step = run_composite_step(
        "kicad_netclasses", {{"filePath", source.path},
                             {"set", set},
                             {"assign", {{"netclass", cls}, {"patterns", nets}}},
                             {"dryRun", kcore::safety_flag(args, "dryRun")}});
    const bool ok = step.is_object() && step.value("success", json()) == json(true);
    if (!ok && all_ok) first_failure = step;
    all_ok = all_ok && ok;
    written.push_back({{"class", cls},
                       {"nets", nets.size()},
                       {"success", step.is_object() ? step_field(step, "success") : json(nullptr)},
                       {"error", step.is_object() ? step_field(step, "error") : json(nullptr)},
                       {"changes", step.is_object() ? step_field(step, "changes") : json(nullptr)}});
  }
  reply["success"] = all_ok;
  reply["applied"] = all_ok && !(dry && *dry == json(true));
  reply["written"] = std::move(written);
  if (!all_ok) {
    // A failed step is named by its own code, so the reply is never a bare success:false.
    reply["errorCode"] = first_failure.is_object() && first_failure.contains("errorCode") ? first_failure["errorCode"]
                                                                                          : json("step_failed");
    reply["error"] = first_failure.is_object() && first_failure.contains("error") ? first_failure["error"]
                                                                                  : json("a kicad_netclasses step failed");
    reply["step"] = first_failure;
  }
  reply["_hint"] =
      "Classes written into the .kicad_pro beside the board (an open PCB editor sees them after reloading the "
      "project). Scope rules to them (A.NetClass == 'Power'), size pairs with kicad_impedance {apply}, check power "
      "with kicad_current_capacity.";
  return reply;
}

}  // namespace verbs_checks_native_classes

}  // namespace trelvo
