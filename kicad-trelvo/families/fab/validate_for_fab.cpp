// The manufacturability pre-flight: a fab profile tightened by the board's
// own unconditional rules and the caller's numbers, KiCad's DRC, and the
// design-for-manufacture scan over all of it.
#include <chrono>
#include <map>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/fab/dfm_check.h"
#include "kicad-core/fab/fab_board.h"
#include "kicad-core/fab/fab_profile.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-platform/files.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/families/fab/handlers.h"
#include "kicad-trelvo/replies.h"

namespace trelvo {

namespace fs = std::filesystem;
using nlohmann::json;
using kcore::to_forward_slashes;

namespace {

constexpr std::chrono::seconds kPreflightDrcLimit{280};

std::optional<double> number_only(const json& args, const char* key) {
  const json* v = kcore::arg_ptr(args, key);
  return v && v->is_number() ? std::optional<double>(v->get<double>()) : std::nullopt;
}

// Counts of the report's violations by type, so a caller can hold them
// against KiCad's own report.
json drc_counts_by_type(const json& report) {
  std::map<std::string, std::uint64_t> counts;
  for (const json& v : kcore::collect_report_violations(report))
    ++counts[v["type"].is_string() ? v["type"].get<std::string>() : std::string("unknown")];
  json out = json::object();
  for (const auto& [type, n] : counts) out[type] = n;
  return out;
}

std::string preflight_hint(const json& result, bool pass) {
  if (pass)
    return "No blocking findings. Read the warnings, then kicad_export_fab_package. Stage the fab's own rules "
           "(kicad_set_design_rules) for the exact limits if profile.source shows only the built-in profile.";
  if (const json* findings = kcore::arg_ptr(result, "findings"); findings && findings->is_array())
    for (const json& f : *findings) {
      const json* check = kcore::arg_ptr(f, "check");
      if (kcore::json_str_or_empty(kcore::arg_ptr(f, "severity")) != "error" || !check || !check->is_string()) continue;
      if (*check == "drc" || *check == "unconnected")
        return "Blocking findings, including KiCad DRC: fix those first (kicad_run_drc lists every violation with "
               "positions), then re-run this check.";
    }
  return "Blocking findings: each one names the check, the limit and up to maxItems locations. Fix them on the board "
         "(or relax the limit only if the fab's published capability allows it), then re-run.";
}

}  // namespace

namespace verbs_fab {

json validate_for_fab(const json& args) {
  std::variant<std::string, json> board_or = fab_board_path(args);
  if (auto* failed = std::get_if<json>(&board_or)) return *failed;
  const fs::path board(std::get<std::string>(board_or));
  const std::string board_text_path = to_forward_slashes(board);

  std::string fab = "generic";
  if (const json* f = kcore::arg_ptr(args, "fab"); f && f->is_string() && !kcore::trim_ws(f->get<std::string>()).empty())
    fab = kcore::ascii_lower(kcore::trim_ws(f->get<std::string>()));
  std::optional<kcore::FabProfile> profile = kcore::builtin_fab_profile(fab);
  if (!profile) {
    std::string names;
    for (std::string_view n : kcore::builtin_fab_profile_names())
      names += (names.empty() ? "" : ", ") + ("\"" + std::string(n) + "\"");
    return error_reply("bad_arg", "no built-in profile for fab " + fab,
                       "Use one of [" + names + "], and stage the fab's own rules with kicad_set_design_rules: a "
                       "<board>.kicad_dru next to the board overrides the profile's limits.");
  }

  // The board's own rules: only unconditional minimums hold board-wide.
  const std::optional<std::string> dru_arg = string_arg(args, "druPath");
  const fs::path dru = dru_arg ? fs::path(*dru_arg) : fs::path(board).replace_extension(".kicad_dru");
  std::error_code ec;
  json skipped = json::array();
  if (!fs::is_regular_file(dru, ec)) {
    if (dru_arg)
      return error_reply("file_not_found", "druPath not found: " + to_forward_slashes(dru),
                         "Pass an existing .kicad_dru or leave druPath out.");
  } else if (std::optional<std::string> rules = kplat::read_file(dru)) {
    const kcore::DruTightening tightened = kcore::apply_dru_minimums(*profile, *rules, to_forward_slashes(dru));
    skipped = tightened.conditionalRulesSkipped;
  }

  const kcore::FabOverrides overrides{number_only(args, "minTrack"), number_only(args, "minSpace"),
                                      number_only(args, "minDrill"), number_only(args, "minAnnular"),
                                      number_only(args, "minEdgeClearance")};
  if (kcore::Status ok = kcore::apply_fab_overrides(*profile, overrides); !ok)
    return error_reply("bad_arg", ok.error().message, "Limits are millimetres.");

  std::string text;
  if (std::optional<std::string> read_error = kplat::read_file(board, text))
    return error_reply("read_failed", "cannot read the board: " + *read_error, "Is the file locked?");
  kcore::Result<kcore::FabBoard> fab_board = kcore::read_fab_board(text);
  if (!fab_board)
    return error_reply("board_unparsable", fab_board.error().message, "kicad_lint_board gets KiCad's own verdict on the file.");
  text = std::string();

  json drc_record = {{"ran", false}};
  kcore::DrcOutcome outcome;
  kcore::CheckRun run;
  if (kcore::arg_ptr(args, "runDrc") && args["runDrc"] == json(false)) {
    outcome.reason = "runDrc:false";
  } else {
    std::variant<kcore::KicadInstall, json> install = require_kicad_cli();
    if (std::holds_alternative<json>(install)) {
      outcome.reason = "kicad-cli is not installed on this machine";
    } else {
      const kcore::KicadInstall& kicad = std::get<kcore::KicadInstall>(install);
      run = kcore::run_check_report(kicad.kicadCli, kcore::CheckKind::Drc, board, {}, kPreflightDrcLimit);
      drc_record = {{"ran", run.report != nullptr},
                    {"cliExitCode", run.run.exitCode},
                    {"cliElapsedMs", run.run.elapsedMs},
                    {"cliVersion", kicad.cliVersion}};
      if (run.report) {
        outcome.kind = kcore::DrcOutcome::Kind::Report;
        outcome.report = run.report.get();
        drc_record["byType"] = drc_counts_by_type(*run.report);
      } else {
        outcome.kind = kcore::DrcOutcome::Kind::NoReport;
        outcome.reason = "kicad-cli wrote no DRC report: " + kcore::trim_ws(run.run.stderr_text);
      }
    }
  }

  std::uint64_t max_items = 20;
  if (const std::optional<std::uint64_t> n = kcore::json_as_u64(kcore::arg_ptr(args, "maxItems"))) max_items = *n;
  const bool assembly = kcore::arg_ptr(args, "assembly") && args["assembly"] == json(true);
  kcore::Result<json> checked = kcore::dfm_check(*fab_board, *profile, max_items, assembly, outcome);
  if (!checked) return core_error_reply(checked.error(), "kicad_lint_board gets KiCad's own verdict on the file.");

  json reply = std::move(*checked);
  const json* pass_value = kcore::arg_ptr(reply, "pass");
  const bool pass = pass_value && *pass_value == json(true);
  const std::uint64_t errors = kcore::json_as_u64(kcore::arg_ptr(reply, "errors")).value_or(0);
  const std::uint64_t warnings = kcore::json_as_u64(kcore::arg_ptr(reply, "warnings")).value_or(0);
  reply["success"] = true;
  reply["path"] = board_text_path;
  reply["drc"] = drc_record;
  reply["conditionalRulesSkipped"] = skipped;
  reply["output"] = std::string(pass ? "PASS" : "FAIL") + ": " + std::to_string(errors) + " error finding(s), " +
                    std::to_string(warnings) + " warning(s) against the " + profile->name + " profile";
  reply["_hint"] = preflight_hint(reply, pass);
  return reply;
}

}  // namespace verbs_fab

}  // namespace trelvo
