// kicad_lint_board and kicad_lint_schematic: the file's head sniffed, then
// KiCad's own DRC or ERC folded into a flat list and a verdict.
#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/board_edit/text_checks.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/kicad_env/format_age.h"
#include "kicad-core/base/structure_checks.h"
#include "kicad-platform/files.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/families/lint/handlers.h"
#include "kicad-trelvo/replies.h"

namespace trelvo::verbs_lint {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr std::size_t kHeadBytes = 512;
constexpr std::chrono::seconds kLintLimit{120};

json not_installed_reply() {
  json reply = error_reply("not_installed", "KiCad not installed",
                           "Ask the user to install KiCad from https://www.kicad.org/download/.");
  reply["alternatives"] = kicad_alternatives();
  return reply;
}

std::string top_error_types(const json& violations) {
  std::set<std::string> types;
  for (const json& v : violations)
    if (v["severity"] == "error" && v["type"].is_string()) types.insert(v["type"].get<std::string>());
  std::string out;
  std::size_t n = 0;
  for (const std::string& t : types) {
    if (n++ == 5) break;
    out += (out.empty() ? "" : ", ") + t;
  }
  return out.empty() ? "various" : out;
}

std::string first_stderr_line(const std::string& text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = kcore::trim_ws(std::string_view(text).substr(start, end - start));
    if (!line.empty()) return line;
    start = end + 1;
  }
  return "";
}

json lint_design(const json& args, bool board) {
  const std::string expected = board ? "kicad_pcb" : "kicad_sch";
  const std::string other = board ? "kicad_sch" : "kicad_pcb";
  const kcore::KicadDetection detection = kcore::cached_kicad_install();
  if (detection.installs.empty()) return not_installed_reply();
  const std::optional<std::string> given = first_string_arg(args, {"filePath", board ? "boardPath" : "schematicPath"});
  if (!given)
    return error_reply("missing_arg", "filePath is required",
                       "Pass {\"filePath\":\"<absolute path to a ." + expected + ">\"}.");
  // Absolute, so that no argument of kicad-cli can read as an option.
  std::error_code ec;
  const fs::path path = fs::absolute(fs::path(*given), ec).lexically_normal();

  auto file_failure = [&](std::string code, std::string error, std::optional<std::string> hint,
                          std::optional<std::string> actual) {
    json reply = {{"success", false}, {"errorCode", code}, {"error", error}, {"ok", false}, {"_error", error},
                  {"expected", expected}};
    if (hint) reply["_hint"] = *hint;
    if (actual) reply["actual"] = *actual;
    return reply;
  };
  const auto status = fs::status(path, ec);
  if (ec || !fs::exists(status))
    return file_failure("file_not_found", "file not found: " + *given,
                        "Verify the path. If the AI is on Docker, the path must exist on the Windows host (use "
                        "push_file to copy from Docker first).",
                        std::nullopt);
  if (!fs::is_regular_file(status))
    return file_failure("file_not_found", "not a file: " + *given, std::nullopt, std::nullopt);
  std::string bytes;
  if (std::optional<std::string> why = kplat::read_file_head(path, kHeadBytes, bytes))
    return file_failure("file_not_found", "read failed: " + *why, std::nullopt, std::nullopt);
  const std::string head = kcore::trim_ws_start(kcore::lossy_utf8(bytes));
  if (!head.starts_with("(" + expected)) {
    const bool cross = head.starts_with("(" + other);
    const std::string actual = cross ? other : "non-kicad";
    const std::string hint =
        cross ? "You passed what looks like a " + actual + " file to a verb expecting " + expected +
                    ". Use the matching verb instead (kicad_open_board for .kicad_pcb, kicad_open_schematic / "
                    "kicad_lint_schematic for .kicad_sch)."
              : "The file doesn't start with the expected " + expected +
                    " S-expression header. It may be corrupted, truncated, or not a KiCad file at all.";
    return file_failure("wrong_file_type",
                        "file is not a " + expected + " (first bytes: " + kcore::quote_escaped(kcore::cut_at_char_boundary(head, 80)) +
                            ")",
                        hint, actual);
  }
  const std::optional<std::uint64_t> version = kcore::sniff_file_version(head);
  json file_format = {{"expected", expected}, {"fileVersion", version ? json(*version) : json(nullptr)}};
  if (version)
    file_format["formatAge"] =
        kcore::format_age_label(board ? kcore::FormatFamily::Board : kcore::FormatFamily::Schematic, *version);

  const kcore::KicadInstall& primary = detection.installs.front();
  const std::optional<fs::path> cli = kcore::kicad_cli_in_dir(primary.kicadCli, primary.binDir);
  if (!cli)
    return error_reply("kicad_cli_missing", "kicad-cli not found",
                       "Run kicad_list_versions to check the install. If no entry has a kicadCli, the user should "
                       "reinstall KiCad; kicad-cli ships in the same Bin dir as kicad.exe.");
  const bool parity = !(board && kcore::arg_ptr(args, "schematicParity") &&
                        kcore::arg_ptr(args, "schematicParity")->is_boolean() &&
                        !kcore::arg_ptr(args, "schematicParity")->get<bool>());
  std::vector<std::string> extra;
  if (board && parity) extra.push_back("--schematic-parity");
  const kcore::CheckRun run =
      kcore::run_check_report(*cli, board ? kcore::CheckKind::Drc : kcore::CheckKind::Erc, path, extra, kLintLimit);

  const std::string upgrade_hint =
      board ? "If exitCode is nonzero and stderr mentions 'older format', the file needs upgrading: `kicad-cli pcb "
              "upgrade` (or just opening it in KiCad and saving) does this. If schematic-parity failed because no "
              "matching .kicad_sch was found in the project dir, retry with schematicParity:false."
            : "If exitCode is nonzero and stderr mentions an older format, run `kicad-cli sch upgrade` (or open + save "
              "in eeschema).";
  auto run_failure = [&](const std::string& code, const std::string& error, const std::string& hint) {
    json reply{{"success", false},        {"errorCode", code},
               {"error", error},          {"exitCode", run.run.exitCode},
               {"stdout", run.run.stdout_text}, {"stderr", run.run.stderr_text},
               {"fileFormat", file_format}, {"cliElapsedMs", run.run.elapsedMs},
               {"_hint", hint}};
    add_exit_signal(reply, run.run);
    return reply;
  };
  if (run.run.timedOut)
    return run_failure("cli_timeout", "kicad-cli timed out after 120s",
                       "Bump the timeout, or the board/schematic may be pathologically large.");
  // kicad-cli that never ran (or a report file that could not be made) is
  // no verdict at all, never a refusal of the file.
  if (run.run.exitCode == -1)
    return run_failure("cli_failed", "kicad-cli invocation failed: " + kcore::trim_ws(run.run.stderr_text),
                       upgrade_hint);
  if (!run.report && run.run.exitCode != 0)
    return run_failure("cli_failed",
                       "kicad-cli exited " + std::to_string(run.run.exitCode) +
                           " and wrote no report: " + first_stderr_line(run.run.stderr_text),
                       upgrade_hint);

  // Each finding keeps KiCad's own type: a parity finding is a
  // footprint_symbol_mismatch or the like, not the name of its list.
  const json violations =
      run.report ? kcore::collect_report_violations(*run.report, kcore::FindingTypes::OwnType) : json::array();
  std::map<std::string, std::uint64_t> counts{{"error", 0}, {"warning", 0}, {"info", 0}, {"exclusion", 0}};
  for (const json& v : violations)
    if (v["severity"].is_string()) ++counts[v["severity"].get<std::string>()];
  const std::uint64_t errors = counts["error"], warnings = counts["warning"];
  std::string hint;
  if (!run.report) {
    hint = "KiCad produced no report: kicad-cli ended without error but wrote nothing to read, so this is no clean "
           "bill. Run kicad_run_" + std::string(board ? "drc" : "erc") + " or open the file in KiCad to see why.";
  } else if (errors > 0) {
    hint = board ? "\xE2\x9D\x8C " + std::to_string(errors) + " DRC error(s) + " + std::to_string(warnings) +
                       " warning(s). Top error types: " + top_error_types(violations) +
                       ". DO NOT proceed to fabrication. Open kicad_open_board and resolve these in the PCB Editor, OR "
                       "fix the underlying schematic if these are schematic-parity errors (e.g. nets connected on the "
                       "schematic but unrouted on the board). Re-run kicad_lint_board after fixing to confirm clean."
                 : "\xE2\x9D\x8C " + std::to_string(errors) + " ERC error(s) + " + std::to_string(warnings) +
                       " warning(s). Top error types: " + top_error_types(violations) +
                       ". Common causes: unconnected pins (add NoConnect flag), duplicate references (run Annotate "
                       "Schematic), hierarchical-label mismatches, no-driver on a net (e.g. an input pin with no "
                       "source). Fix in eeschema via kicad_open_schematic, then re-run kicad_lint_schematic to confirm.";
  } else if (warnings > 0) {
    hint = board ? "\xE2\x9A\xA0\xEF\xB8\x8F  " + std::to_string(warnings) +
                       " DRC warning(s), 0 errors. The board is fabricable as-is but the warnings may indicate sloppy "
                       "design (silkscreen overlapping pads, courtyard violations, etc.). Review violations[].description "
                       "and decide if any need fixing. Safe to proceed with kicad_open_board."
                 : "\xE2\x9A\xA0\xEF\xB8\x8F  " + std::to_string(warnings) +
                       " ERC warning(s), 0 errors. Common warnings: pin-type mismatch on connections, missing power "
                       "flags. Inspect violations[].description and decide. Schematic is functionally OK.";
  } else {
    hint = board ? "\xE2\x9C\x85 DRC clean. Safe to open kicad_open_board, generate gerbers via export, or hand off to "
                   "fabrication. No human intervention needed."
                 : "\xE2\x9C\x85 ERC clean. Safe to open kicad_open_schematic or move on to PCB layout.";
  }
  // An old format is its own verdict beside the check's: the agent learns to
  // upgrade before it edits, even when KiCad finds nothing wrong.
  if (version && kcore::predates_kicad8(board ? kcore::FormatFamily::Board : kcore::FormatFamily::Schematic, *version)) {
    const bool footprint_lists_missing = board && *version < static_cast<std::uint64_t>(kcore::kFirstFootprintBoardVersion);
    hint += " UPGRADE: the file is in the " + file_format["formatAge"].get<std::string>() + " format (version " +
            std::to_string(*version) + "). Run kicad_format_upgrade to rewrite it in the current format (a backup is "
            "kept)" +
            (footprint_lists_missing ? "; until then the board-editing verbs refuse it, since its footprints are KiCad "
                                       "5 (module ...) lists."
                                     : "; KiCad rewrites it on its first save anyway.");
  }
  json data = {{"violations", violations},
               {"summary",
                {{"total", violations.size()}, {"errors", errors}, {"warnings", warnings}, {"info", counts["info"]}}},
               {"fileFormat", file_format},
               {"source_file", kcore::path_to_utf8(path)}};
  if (board) data["schematicParityChecked"] = parity;
  json reply = {{"success", true},
                {"output", "Lint complete: " + std::to_string(errors) + " error(s), " + std::to_string(warnings) +
                               " warning(s), " + std::to_string(violations.size()) + " total"},
                {"data", std::move(data)},
                {"exitCode", run.run.exitCode},
                {"cliElapsedMs", run.run.elapsedMs},
                {"_hint", hint}};
  if (!run.report) reply["reportMissing"] = true;
  if (version && kcore::predates_kicad8(board ? kcore::FormatFamily::Board : kcore::FormatFamily::Schematic, *version))
    reply["upgradeSuggested"] = true;
  return reply;
}

}  // namespace

json lint_board(const json& args) { return lint_design(args, true); }
json lint_schematic(const json& args) { return lint_design(args, false); }

}  // namespace trelvo::verbs_lint
