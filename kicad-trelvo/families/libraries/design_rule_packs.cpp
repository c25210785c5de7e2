// Verbs of the libraries family that list the fabricators' published rule
// packs and stage one beside a board, then run KiCad's DRC with it. The
// fetching, matching and installing are kicad-core's; these shape replies.
#include "kicad-trelvo/families/libraries/handlers.h"
#include "kicad-trelvo/families/libraries/rule_pack_install.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/project/rule_packs.h"
#include "kicad-trelvo/args.h"

namespace trelvo {
namespace libraries_family {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kRulePackNamesShown = 40;

// A page address for a slug of the row's files; null when there is none.
json rule_pack_page(const kcore::RulePackSite& site, const json& row, const char* key) {
  const json* files = kcore::arg_ptr(row, "files");
  const json* slug = files && files->is_object() ? kcore::arg_ptr(*files, key) : nullptr;
  if (!slug || !slug->is_string() || slug->get_ref<const std::string&>().empty()) return nullptr;
  return kcore::rules_file_url(site, slug->get_ref<const std::string&>());
}

json rule_pack_value(const json& row, const char* key) {
  const json* v = kcore::arg_ptr(row, key);
  return v ? *v : json(nullptr);
}

// KiCad's DRC of the board with the staged rules, as the lint verbs report it.
json rule_pack_drc(const fs::path& board, bool parity) {
  const kcore::KicadDetection detection = kcore::cached_kicad_install();
  // An installation without its kicad-cli on disk runs no DRC either.
  const std::optional<fs::path> cli =
      detection.installs.empty()
          ? std::nullopt
          : kcore::kicad_cli_in_dir(detection.installs.front().kicadCli, detection.installs.front().binDir);
  if (!cli)
    return {{"success", false},
            {"error", "KiCad not installed"},
            {"_hint", "Ask the user to install KiCad from https://www.kicad.org/download/."}};
  std::vector<std::string> extra;
  if (parity) extra.push_back("--schematic-parity");
  const kcore::CheckRun run =
      kcore::run_check_report(*cli, kcore::CheckKind::Drc, board, extra, std::chrono::seconds(280));
  if (!run.report) {
    const bool timed_out = run.run.timedOut;
    return {{"success", false},
            {"error", timed_out ? std::string("kicad-cli timed out")
                                : "kicad-cli failed: " + kcore::trim_ws(run.run.stderr_text)},
            {"stdout", run.run.stdout_text},
            {"stderr", run.run.stderr_text},
            {"_hint", "If stderr mentions 'older format', the file needs upgrading (kicad-cli pcb upgrade, or open "
                      "and save in KiCad). If schematic-parity failed because no matching .kicad_sch was found, "
                      "retry with schematicParity:false."}};
  }
  const json violations = kcore::collect_report_violations(*run.report);
  std::size_t errors = 0, warnings = 0, info = 0;
  for (const json& v : violations) {
    const std::string severity = v.value("severity", "");
    errors += severity == "error";
    warnings += severity == "warning";
    info += severity == "info";
  }
  return {{"success", true},
          {"output", "Lint complete: " + std::to_string(errors) + " error(s), " + std::to_string(warnings) +
                         " warning(s), " + std::to_string(violations.size()) + " total"},
          {"data",
           {{"violations", violations},
            {"summary", {{"total", violations.size()}, {"errors", errors}, {"warnings", warnings}, {"info", info}}},
            {"schematicParityChecked", parity},
            {"source_file", kcore::to_forward_slashes(board)}}},
          {"cliExitCode", run.run.exitCode},
          {"cliElapsedMs", run.run.elapsedMs}};
}

}  // namespace

json list_design_rules(const json& args) {
  const std::optional<std::string> fab = string_arg(args, "fab");
  const kcore::RulePackSite site = kcore::rule_pack_site();
  const std::string index_url = kcore::rules_index_url(site);
  kcore::Result<json> records = kcore::fetch_rules_index(site);
  if (!records)
    return {{"success", false},
            {"error", "Could not read " + index_url + ": " + records.error().message},
            {"_hint", "The rules page is on " + kcore::rule_pack_host(site) +
                          "; check the desktop's network, then retry. Nothing is cached locally on purpose so a rule "
                          "change is a wiki publish."}};
  const json chosen = fab ? kcore::match_vendor_rules(*records, *fab) : *records;
  json rules = json::array();
  for (const json& row : chosen) {
    const json slug = rule_pack_value(row, "vendorSlug");
    rules.push_back({{"fab", rule_pack_value(row, "vendor")},
                     {"slug", slug},
                     {"process", rule_pack_value(row, "process")},
                     {"layers", rule_pack_value(row, "layerCount")},
                     {"kicadDruUrl", rule_pack_page(site, row, "kicadDru")},
                     {"boardSetupUrl", rule_pack_page(site, row, "kicadBoardSetup")},
                     {"house", slug == "zelk-brevix"}});
  }
  return {{"success", true},
          {"count", rules.size()},
          {"rules", std::move(rules)},
          {"indexUrl", index_url},
          {"_hint", "Pick a row and call kicad_set_design_rules {\"fab\": <slug>, \"layers\": <n>, \"boardPath\": "
                    "<.kicad_pcb>}. Omit fab for the baseline fab (the 3rd party fab). Values come from the wiki page "
                    "at call time, so do not copy them into code."}};
}

json set_design_rules(const json& args) {
  const std::optional<std::string> given = first_string_arg(args, {"boardPath", "filePath"});
  const std::string path = given ? kcore::trim_ws(*given) : std::string();
  if (path.empty())
    return {{"success", false},
            {"error", "boardPath is required"},
            {"_hint", "Pass {\"boardPath\": \"<absolute path to the .kicad_pcb>\"}. The rules file is staged next to "
                      "it as <stem>.kicad_dru, which KiCad loads automatically."}};
  const fs::path board = fs::path(path);
  std::error_code ec;
  if (kcore::ascii_lower(board.extension().string()) != ".kicad_pcb" || !fs::exists(board, ec))
    return {{"success", false},
            {"error", "Board not found or not a .kicad_pcb: " + path},
            {"_hint", "The path must exist on the desktop. Use push_file first if the board lives in the container."}};

  kcore::InstallRulesRequest request;
  if (std::optional<std::string> dru = nonempty_str_arg(args, "druPath")) request.druPath = fs::path(*dru);
  if (std::optional<std::string> fab = string_arg(args, "fab")) request.fab = *fab;
  request.layers = std::make_shared<const json>(find_arg(args, "layers") ? *find_arg(args, "layers") : json());
  request.process = string_arg(args, "process");
  // The road takes keepExisting only as a boolean: false replaces the file.
  request.keepExisting = bool_arg(args, "keepExisting");
  json installed = install_design_rules(board, request, kcore::rule_pack_site());
  if (!installed.value("success", false)) return installed;

  const std::string staged = installed.value("installedPath", "");
  const std::string staged_name = kcore::path_to_utf8(fs::path(staged).filename());
  const json names = installed.value("rules", json::array());
  json shown = json::array();
  for (std::size_t i = 0; i < names.size() && i < kRulePackNamesShown; ++i) shown.push_back(names[i]);
  json reply = {{"success", true},
                {"druPath", staged},
                {"backup", installed.contains("backupPath") ? installed["backupPath"] : json(nullptr)},
                {"source", installed.value("source", json::object())},
                {"ruleCount", names.size()},
                {"rules", std::move(shown)}};

  const json* run_drc = kcore::arg_ptr(args, "runDrc");
  if (run_drc && (run_drc->is_null() || *run_drc == false)) {
    reply["_hint"] = "Rules staged as " + staged_name + ". Run kicad_lint_board or kicad_run_drc on the board to apply them.";
    return reply;
  }
  json drc = rule_pack_drc(board, bool_arg(args, "schematicParity"));
  const json data = drc.contains("data") && drc["data"].is_object() ? drc["data"] : json::object();
  const json summary = data.contains("summary") && data["summary"].is_object() ? data["summary"] : json::object();
  json fab_violations = json::array();
  std::size_t fab_count = 0, other = 0;
  if (data.contains("violations") && data["violations"].is_array())
    for (const json& v : data["violations"]) {
      const json* d = kcore::arg_ptr(v, "description");
      if (!d || !d->is_string() || d->get_ref<const std::string&>().find("(rule '") == std::string::npos) {
        ++other;
        continue;
      }
      if (++fab_count <= kRulePackNamesShown)
        fab_violations.push_back({{"type", rule_pack_value(v, "type")},
                                  {"severity", rule_pack_value(v, "severity")},
                                  {"description", *d}});
    }
  if (drc.value("success", true) == false && fab_count + other == 0) {
    const json* why = kcore::arg_ptr(drc, "error");
    if (!why || !why->is_string()) why = kcore::arg_ptr(drc, "_hint");
    reply["_hint"] = "Rules staged as " + staged_name + ", but DRC did not run: " +
                     (why && why->is_string() ? why->get<std::string>() : std::string());
  } else {
    reply["_hint"] = "Rules staged as " + staged_name + " (KiCad loads " + board.stem().string() +
                     ".kicad_dru automatically; an open PCB editor applies it on its next DRC run). DRC with these "
                     "rules: " + std::to_string(fab_count) + " violation(s) cite the fab's rules, " +
                     std::to_string(other) + " other; totals " + (summary.empty() ? std::string("n/a") : summary.dump()) +
                     ".";
  }
  reply["drcSummary"] = summary;
  reply["fabRuleViolations"] = std::move(fab_violations);
  reply["otherViolations"] = other;
  reply["drc"] = std::move(drc);
  return reply;
}

}  // namespace libraries_family
}  // namespace trelvo
