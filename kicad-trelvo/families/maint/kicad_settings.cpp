// Preparing the user's KiCad without touching a design: the first-run warm
// up, the taskbar identity of its shortcuts and the 3D viewer's toggles.
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/kicad_env/first_run.h"
#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/kicad_env/kicad_upkeep.h"
#include "kicad-core/kicad_env/lib_tables.h"
#include "kicad-core/library_views/model_check.h"
#include "kicad-core/library_views/viewer_toggles.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/families/maint/handlers.h"
#include "kicad-trelvo/replies.h"
#include "kicad-trelvo/shared/desktop/shortcut_repair.h"

namespace trelvo::maint_family {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

std::optional<kcore::KicadInstall> primary_install(const kcore::KicadDetection& detection) {
  if (detection.installs.empty()) return std::nullopt;
  return detection.installs.front();
}

json pids_json(const std::vector<std::uint32_t>& pids) {
  json out = json::array();
  for (const std::uint32_t pid : pids) out.push_back(pid);
  return out;
}

// A counter of the shortcut repair's reply, or null when it has none.
json repair_count(const json& reply, const char* key) {
  const json* v = kcore::arg_ptr(reply, key);
  return v && v->is_number_unsigned() ? *v : json(nullptr);
}

// The shortcut repair where Start Menu folders exist: Windows, or the
// stand-in folders APPDATA and ProgramData name elsewhere. A desktop without
// them has no shortcut identity to repair.
json repair_shortcuts(const std::string& version) {
#ifndef _WIN32
  if (start_menu_programs_dirs("").empty())
    return error_reply("not_supported_on_platform",
                       "KiCad's Start Menu shortcuts and their taskbar identity exist only on Windows.",
                       "Nothing to repair on this desktop; KiCad's windows keep their own icons here.");
#endif
  return repair_taskbar_aumid(version);
}

}  // namespace

json taskbar_repair(const json&) {
  const kcore::KicadDetection detection = kcore::cached_kicad_install();
  return repair_shortcuts(detection.version);
}

json prewarm(const json&) {
  const auto started = std::chrono::steady_clock::now();
  const auto seconds = [&] {
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return std::round(s * 100) / 100;
  };
  const kcore::KicadDetection detection = kcore::refresh_kicad_install_cache();
  json installs = json::array();
  for (const kcore::KicadInstall& i : detection.installs)
    installs.push_back({{"version", i.version}, {"cli", i.cliVersion}});
  json steps = json::array({{{"step", "detect"}, {"ok", true}, {"installs", installs}}});
  if (detection.installs.empty())
    return {{"success", true},
            {"ok", true},
            {"warmed", false},
            {"steps", steps},
            {"seconds", seconds()},
            {"output", "No KiCad on this machine: nothing to prewarm."},
            {"_hint", "kicad_upgrade installs KiCad (it asks the user first); prewarm again afterwards."}};

  bool all_ok = true;
  bool skipped_any = false;
  for (const kcore::KicadInstall& install : detection.installs) {
    std::string version = install.version.empty() ? install.cliVersion : install.version;
    std::optional<fs::path> config = kcore::kicad_config_dir(version);
    std::string probe_failure;
    if (!config) {
      // The detection's version probe failed, so the settings folder is not
      // known: probe once more, for the version or for why it fails.
      const kcore::CliRun again = kcore::run_kicad_cli(install.kicadCli, {"version"}, kcore::kProbeTimeLimit);
      if (again.exitCode == 0) version = kcore::trim_ws(again.stdout_text);
      config = kcore::kicad_config_dir(version);
      probe_failure = again.timedOut ? "timed out after " + std::to_string(kcore::kProbeTimeLimit.count()) + " s"
                      : again.exitCode == 0 ? "printed \"" + version + "\""
                                            : "exited with " + std::to_string(again.exitCode) + ": " +
                                                  kcore::trim_ws(again.stderr_text);
    }
    if (!config) {
      all_ok = false;
      steps.push_back({{"step", "config"},
                       {"version", install.version},
                       {"ok", false},
                       {"error", "`" + install.kicadCli + " version` " + probe_failure +
                                     ", so this KiCad's settings folder is unknown; nothing was seeded for it"}});
      continue;
    }
    // Only a KiCad that keeps its settings here would write over the seeding.
    const kcore::KicadRunningState running = kcore::kicad_running_here();
    if (running.mayBeRunning) {
      // KiCad rewrites its settings files on exit, but never a library table
      // it did not edit: a missing one is still made, or the next start
      // stops on KiCad's table dialog.
      auto [tables, table_errors] = kcore::seed_global_lib_tables(install, *config);
      skipped_any = true;
      all_ok = all_ok && table_errors.empty();
      steps.push_back({{"step", "config"},
                       {"version", install.version},
                       {"ok", table_errors.empty()},
                       {"written", tables},
                       {"errors", table_errors},
                       {"kicadPids", pids_json(running.pids)},
                       {"skipped", "KiCad is running; it rewrites its own settings on exit"}});
      continue;
    }
    const kcore::FirstRunSeed seeded = kcore::seed_first_run(install, *config, kcore::SeedScope::Whole);
    all_ok = all_ok && seeded.ok();
    steps.push_back({{"step", "config"},
                     {"version", install.version},
                     {"written", seeded.settings.written},
                     {"merged", seeded.settings.merged},
                     {"errors", seeded.settings.errors},
                     {"setupWizardMarkedDone", seeded.wizardMarked ? json(*seeded.wizardMarked) : json(nullptr)},
                     {"wizardError", seeded.wizardMarked ? json(nullptr) : json(seeded.wizardError)},
                     {"ok", seeded.ok()}});
  }

  const json repair = repair_shortcuts(detection.version);
  const bool elsewhere = repair.value("errorCode", "") == "not_supported_on_platform";
  const bool repaired = repair.value("success", false) == true || elsewhere;
  all_ok = all_ok && repaired;
  steps.push_back({{"step", "taskbar"},
                   {"ok", repaired},
                   {"written", repair_count(repair, "written")},
                   {"already", repair_count(repair, "already")},
                   {"missing", repair_count(repair, "missing")}});
  if (elsewhere) steps.back()["skipped"] = repair["error"];
  else if (!repaired && repair.contains("errorCode")) steps.back()["errorCode"] = repair["errorCode"];
  json reply = {{"success", all_ok}, {"ok", all_ok}, {"warmed", true}, {"steps", steps}, {"seconds", seconds()}};
  if (!all_ok) {
    reply["output"] = "KiCad " + detection.version + " not fully prewarmed: a step failed (see steps[].ok and its "
                      "errors).";
    reply["_hint"] = "Mend what the failed step names and call kicad_prewarm again; it writes only what is missing.";
    return reply;
  }
  reply["output"] = "KiCad " + detection.version +
                    " ready: CLI warm, first-run config seeded, setup wizard marked done, taskbar shortcuts checked" +
                    (skipped_any ? " (config skipped: KiCad is running)" : "") + ".";
  return reply;
}

json viewer_settings(const json& args) {
  const kcore::KicadDetection detection = kcore::cached_kicad_install();
  const kcore::KicadUserPaths paths = kcore::kicad_user_paths(primary_install(detection));
  const std::span<const kcore::ViewerModelToggle> table = kcore::viewer_model_toggles();
  // Any toggle given a value is a write: a running KiCad or a missing
  // settings folder is told before a value that is no boolean.
  bool write_asked = false;
  for (const kcore::ViewerModelToggle& t : table) write_asked = write_asked || present_arg(args, t.key) != nullptr;
  if (write_asked) {
    const kcore::KicadRunningState running = kcore::kicad_running_here();
    if (running.running == true) {
      json reply = error_reply("kicad_running",
                               "KiCad is running and rewrites 3d_viewer.json from memory when it exits, which would "
                               "undo this edit.",
                               "kicad_close (it refuses on unsaved work rather than lose it), call this verb again, "
                               "then reopen the board and kicad_show_3d_board.");
      reply["mutated"] = false;
      reply["kicadPids"] = pids_json(running.pids);
      reply["viewer"] = kcore::viewer_model_flags(paths);
      return reply;
    }
    if (!paths.configDir)
      return error_reply("not_installed", "No KiCad config directory detected, so there is no 3d_viewer.json to edit.",
                         "kicad_readiness says whether KiCad is installed; start KiCad once so it makes its settings "
                         "folder.");
  }
  std::vector<kcore::ViewerToggleRequest> requests;
  for (const kcore::ViewerModelToggle& t : table) {
    const json* given = present_arg(args, t.key);
    if (given == nullptr) continue;
    if (!given->is_boolean()) {
      json reply = error_reply("bad_arg", std::string(t.key) + " must be true or false",
                               "Pass smd, throughHole, virtual, notInPosFile or dnp as true or false; null leaves "
                               "a toggle as it is.");
      reply["mutated"] = false;
      return reply;
    }
    requests.push_back({t.key, t.field, given->get<bool>()});
  }

  const json before = kcore::viewer_model_flags(paths);
  if (requests.empty())
    return {{"success", true},
            {"mutated", false},
            {"viewer", before},
            {"_hint",
             "Read only. Pass smd, throughHole, virtual, notInPosFile or dnp (true|false) to change a toggle; KiCad "
             "must be closed while the file is written, then reopen the viewer."}};

  const fs::path file = kcore::viewer_settings_file(*paths.configDir);
  kcore::Result<kcore::ViewerToggleWrite> written = kcore::write_viewer_toggles(file, requests);
  if (!written) {
    json reply = error_reply("settings_write_failed", written.error().message,
                             "Check that KiCad's settings folder is writable; the file was left as it was.");
    reply["mutated"] = false;
    return reply;
  }
  if (!written->written)
    return {{"success", true},
            {"mutated", false},
            {"viewer", before},
            {"_hint", "Every requested toggle already had that value; nothing was written."}};
  json changed = json::object();
  for (const auto& [key, value] : written->changed) changed[key] = value;
  return {{"success", true},
          {"mutated", true},
          {"changed", changed},
          {"before", before["flags"]},
          {"viewer", kcore::viewer_model_flags(paths)},
          {"backup", kcore::to_forward_slashes(written->backup)},
          {"_hint",
           "Written. The 3D viewer and kicad-cli pcb render read this file when they start: reopen the board and its "
           "viewer (kicad_show_3d_board) to see the bodies."}};
}

}  // namespace trelvo::maint_family
