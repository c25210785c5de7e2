// kicad_format_upgrade: kicad-cli's upgrade command on a file or a library
// folder, with backups taken first and the result read back.
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/kicad_env/format_upgrade.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/families/lint/handlers.h"
#include "kicad-trelvo/replies.h"

namespace trelvo::verbs_lint {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr std::chrono::seconds kUpgradeLimit{120};

std::string_view lint_verb_for(kcore::UpgradeKind kind) {
  switch (kind) {
    case kcore::UpgradeKind::Pcb: return "kicad_lint_board";
    case kcore::UpgradeKind::Sch: return "kicad_lint_schematic";
    default: return "kicad_lint_library";
  }
}

}  // namespace

json format_upgrade(const json& args) {
  const kcore::KicadDetection detection = kcore::cached_kicad_install();
  if (detection.installs.empty()) return error_reply("not_installed", "KiCad not installed", "Ask the user to install KiCad.");
  const std::optional<std::string> given = string_arg(args, "filePath");
  if (!given)
    return error_reply("missing_arg", "filePath is required",
                       "Pass {\"filePath\":\"<path>\", \"kind\":\"pcb|sch|sym|fp\"}.");
  // Absolute, so that no argument of kicad-cli can read as an option; a
  // trailing separator would hide a folder's name and extension.
  std::error_code ec;
  fs::path target = fs::absolute(fs::path(*given), ec).lexically_normal();
  if (!target.has_filename() && target.has_parent_path()) target = target.parent_path();
  if (ec || !fs::exists(target, ec))
    return error_reply("file_not_found", "path not found: " + *given,
                       "Verify the path; use push_file from Docker if needed.");

  std::optional<kcore::UpgradeKind> kind;
  const std::optional<std::string> named = string_arg(args, "kind");
  kind = named ? kcore::upgrade_kind_named(*named) : kcore::infer_upgrade_kind(target);
  if (!kind)
    return error_reply("bad_kind", "could not auto-detect kind for " + *given,
                       "Pass kind explicitly: \"pcb\" / \"sch\" / \"sym\" / \"fp\".");
  const std::string word(kcore::upgrade_kind_word(*kind));

  const kcore::Result<kcore::UpgradeTool> tool = kcore::upgrade_tool_for(detection, *kind);
  // The kicad-cli here cannot upgrade this kind of file.
  if (!tool.ok())
    return core_error_reply(tool.error(), word == "pcb" || word == "sch"
                                              ? "Open and save the file in KiCad 10's editor, or install KiCad 10: "
                                                "its kicad-cli upgrades boards and schematics."
                                              : "Run kicad_list_versions to check the install.");

  // Only a JSON true forces a resave.
  const json* force = kcore::arg_ptr(args, "force");
  const kcore::UpgradeRequest request{.kind = *kind,
                                      .target = target,
                                      .force = force && force->is_boolean() && force->get<bool>(),
                                      .timeLimit = kUpgradeLimit};
  const kcore::Result<kcore::UpgradeOutcome> upgraded = kcore::upgrade_in_place(tool.value().cli, request);
  if (!upgraded.ok())
    return core_error_reply(upgraded.error(), "The file is as it was unless the error says otherwise.");
  const kcore::UpgradeOutcome& out = upgraded.value();
  const kcore::CliRun& run = out.run;

  auto with_run = [&](json reply) {
    reply["exitCode"] = run.exitCode;
    add_exit_signal(reply, run);
    reply["kind"] = word;
    reply["stdout"] = run.stdout_text;
    reply["stderr"] = run.stderr_text;
    reply["source_path"] = kcore::path_to_utf8(target);
    reply["cliElapsedMs"] = run.elapsedMs;
    reply["kicadVersion"] = tool.value().version;
    reply["rewritten"] = out.rewritten;
    reply["backups"] = out.backups;
    if (out.restored) reply["restored"] = true;
    if (!out.unreadable.empty()) reply["unreadable"] = out.unreadable;
    return reply;
  };
  const std::string put_back =
      out.restored ? " Every file it had changed was put back as it was (old bytes also in backups)." : "";
  if (run.timedOut)
    return with_run(error_reply("cli_timeout", "kicad-cli upgrade timed out after 120s",
                                "Likely a huge directory of footprints. Re-run with a single file at a time." + put_back));
  // -1 is also a kicad-cli that ran and crashed: that one did start.
  if (run.exitCode == -1)
    return with_run(error_reply("cli_failed", kcore::trim_ws(run.stderr_text),
                                run.started ? "kicad-cli started but ended without an exit code (it crashed or was "
                                              "stopped), so it did not upgrade the file. Open and save the file in "
                                              "KiCad instead." + put_back
                                            : "kicad-cli could not be started; check kicad_list_versions."));
  if (!out.unreadable.empty())
    return with_run(error_reply("upgrade_unreadable",
                                "kicad-cli reported success but left " + std::to_string(out.unreadable.size()) +
                                    " file(s) that do not read as KiCad files",
                                "Nothing was changed in the end." + put_back +
                                    " Open the file in KiCad and save it there instead."));
  if (run.exitCode != 0)
    return with_run(error_reply(
        "upgrade_failed", "kicad-cli " + word + " upgrade failed with exitCode=" + std::to_string(run.exitCode),
        "\xE2\x9D\x8C kicad-cli " + word + " upgrade failed with exitCode=" + std::to_string(run.exitCode) +
            ". stderr likely names the offending file or syntax issue. If it's a 'file format too new' error, the "
            "user's KiCad install is OLDER than the source file; surface to user. If 'file already up to date', "
            "pass force:true to resave anyway." + put_back));
  json reply = with_run({{"success", true}});
  reply["output"] = out.rewritten.empty()
                        ? "kicad-cli " + word + " upgrade changed nothing: the file(s) were already current"
                        : "kicad-cli " + word + " upgrade rewrote " + std::to_string(out.rewritten.size()) + " file(s)";
  reply["_hint"] = "\xE2\x9C\x85 kicad-cli " + word +
                   " upgrade completed. File(s) rewritten to current KiCad format. Any open KiCad GUI windows with "
                   "this file loaded should be closed + reopened; they have the OLD in-memory state. Re-run " +
                   std::string(lint_verb_for(*kind)) + " to confirm the post-upgrade file is clean.";
  return reply;
}

}  // namespace trelvo::verbs_lint
