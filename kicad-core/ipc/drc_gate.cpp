#include "kicad-core/ipc/drc_gate.h"
#include "kicad-core/base/reasons.h"

#include <map>

#include <nlohmann/json.hpp>

#include "kicad-core/ipc/drc_check.h"
#include "kicad-core/kicad_env/cli.h"

namespace kcore::ipc {
namespace drc_gate_file {

using nlohmann::json;

constexpr std::size_t kShownWarnings = 20;

// The refusal of a candidate that adds errors, in the words of what it writes.
CoreError refusal(const DrcGateRequest& request, json added, json warnings, std::size_t warning_count) {
  CoreError e;
  switch (request.write) {
    case DrcGateWrite::closed_file:
      e = core_error("drc_rejected", "the vias add " + std::to_string(added.size()) +
                                         " DRC error(s); nothing was written");
      e = with_reason(std::move(e), BoardReason::drc_gate_rejected);
      e = with_detail(std::move(e), "violations", std::move(added));
      e = with_detail(std::move(e), "newWarnings", std::move(warnings));
      e = with_detail(std::move(e), "newWarningCount", warning_count);
      break;
    case DrcGateWrite::live_copper:
      e = core_error("drc_rejected", request.subject + " adds DRC errors; no live copper was changed");
      e = with_reason(std::move(e), BoardReason::live_copper_drc_rejected);
      e = with_detail(std::move(e), "violations", std::move(added));
      break;
    case DrcGateWrite::live_items:
      e = core_error("drc_rejected", request.subject +
                                         " adds DRC errors (KiCad's DRC on a snapshot of the live board with the "
                                         "edit applied); nothing was changed");
      e = with_reason(std::move(e), BoardReason::live_drc_rejected);
      e = with_detail(std::move(e), "violations", std::move(added));
      break;
    case DrcGateWrite::live_silk: {
      const BoardReason why = names_text_size(added) ? BoardReason::silk_text_too_small : BoardReason::silk_drc_rejected;
      e = with_reason(core_error("drc_rejected", request.subject), why);
      e = with_detail(std::move(e), "violations", std::move(added));
      break;
    }
  }
  return with_detail(std::move(e), "mutated", false);
}

json summary_value(const json& report, const char* key) {
  const json* summary = arg_ptr(report, "summary");
  const json* v = summary ? arg_ptr(*summary, key) : nullptr;
  return v ? *v : json(nullptr);
}

}  // namespace drc_gate_file

using json = nlohmann::json;
using drc_gate_file::kShownWarnings;
using drc_gate_file::summary_value;

json violation_counts_by_type(const json& violations) {
  std::map<std::string, std::size_t> counts;
  if (violations.is_array())
    for (const json& v : violations) {
      const json* t = arg_ptr(v, "type");
      ++counts[t && t->is_string() ? t->get<std::string>() : std::string("None")];
    }
  json out = json::object();
  for (const auto& [type, n] : counts) out[type] = n;
  return out;
}

json new_warning_violations(const json& baseline, const json& candidate) {
  auto warnings = [](const json& summary) {
    json out = json::array();
    const json* list = arg_ptr(summary, "violations");
    if (list && list->is_array())
      for (const json& v : *list)
        if (json_str_or_empty(arg_ptr(v, "severity")) == "warning") out.push_back(v);
    return out;
  };
  std::map<std::string, int> seen;
  for (const json& v : warnings(baseline)) ++seen[violation_key(v)];
  json added = json::array();
  for (const json& v : warnings(candidate)) {
    int& count = seen[violation_key(v)];
    if (count > 0) --count;
    else added.push_back(v);
  }
  return added;
}

Result<DrcGatePass> drc_gate_record(const DrcGateRequest& request) {
  const bool closed_file = request.write == DrcGateWrite::closed_file;
  Result<DrcBeforeAfter> both = drc_before_after(request.kicad_cli, request.board_path, request.baseline, request.candidate);
  if (!both) return both.error();
  const json* baseline = &both->baseline;
  json* candidate = &both->candidate;
  const bool every = request.judgement == DrcJudgement::new_findings;
  Result<json> added = every ? drc_delta(mark_violations_error(*baseline), mark_violations_error(*candidate))
                             : drc_delta(*baseline, *candidate);
  if (!added) {
    CoreError e = added.error();
    if (e.code == "drc_incomplete" && closed_file)
      e.message = "DRC lists of error types may be capped; cannot certify what the edit adds. Nothing was written";
    return e;
  }
  json warnings = every ? json::array() : new_warning_violations(*baseline, *candidate);
  // A grid of new vias warns once per via: the first few show the kind.
  const std::size_t warning_count = warnings.size();
  if (warnings.size() > kShownWarnings) warnings.erase(warnings.begin() + kShownWarnings, warnings.end());
  if (!added->empty()) return drc_gate_file::refusal(request, std::move(*added), std::move(warnings), warning_count);
  json passed = {{"newErrors", 0},
                 {"errors", summary_value(*candidate, "errors")},
                 {"warnings", summary_value(*candidate, "warnings")},
                 {"unconnected", summary_value(*candidate, "unconnected")},
                 {"byType", violation_counts_by_type(candidate->value("violations", json::array()))},
                 {"newWarnings", std::move(warnings)},
                 {"newWarningCount", warning_count},
                 {"zonesRefilled", candidate->value("zonesRefilled", false)}};
  if (candidate->value("refillSkipped", false)) {
    std::string version;
    std::error_code ec;
    if (request.kicad_cli && std::filesystem::is_regular_file(*request.kicad_cli, ec))
      version = cached_cli_version(*request.kicad_cli);
    passed["refillSkipped"] = true;
    passed["refillNote"] = "kicad-cli " + (version.empty() ? std::string("(version unknown)") : version) +
                           " cannot refill zones: the pours were checked as last filled";
  } else if (const json* note = arg_ptr(*candidate, "refillNote")) {
    passed["refillNote"] = *note;
  }
  return DrcGatePass{std::make_shared<const json>(std::move(passed)),
                     std::make_shared<const json>(std::move(*candidate))};
}

Result<json> drc_gate(const DrcGateRequest& request) {
  Result<DrcGatePass> pass = drc_gate_record(request);
  if (!pass) return pass.error();
  return *pass->verdict;
}

}  // namespace kcore::ipc
