// KiCad's own updates: the upgrade with the official installer, the
// read-only update check and the standard's tool-update verb.
#include "kicad-trelvo/families/maint/handlers.h"
#include "kicad-platform/json_read.h"
#include "kicad-trelvo/families/maint/upgrade_run.h"

#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kicad-core/base/file_write.h"
#include "kicad-core/base/path_lock.h"
#include "kicad-core/base/util.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/kicad_env/download.h"
#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/kicad_env/kicad_upgrade.h"
#include "kicad-core/kicad_env/kicad_upkeep.h"
#include "kicad-core/server_state/settings.h"
#include "kicad-platform/files.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/replies.h"
#include "kicad-trelvo/road/verbs.h"

namespace trelvo::maint_family {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// One upgrade at a time: two would share the cache and the installer.
std::mutex& upgrade_lock() {
  static std::mutex m;
  return m;
}

json upgrade_busy_reply() {
  return error_reply("busy", "A KiCad upgrade is already running in this server.",
                     "Wait for it to answer (it can take up to 15 minutes), then check kicad_check_for_updates.");
}

// The upgrade body under the lock, with the detection refreshed afterwards.
json run_upgrade(const json& args) {
  std::unique_lock lock(upgrade_lock(), std::try_to_lock);
  if (!lock.owns_lock()) return upgrade_busy_reply();
  const kcore::UpgradeEnv env = kcore::standard_upgrade_env(kcore::read_settings_file());
  json reply = upgrade_kicad(kcore::cached_kicad_install().installs, args, env);
  if (reply.value("upgraded", false)) kcore::refresh_kicad_install_cache();
  return reply;
}

std::optional<std::string> current_kicad_version() {
  const kcore::KicadDetection d = kcore::cached_kicad_install();
  if (d.installs.empty()) return std::nullopt;
  return kcore::install_version_text(d.installs.front());
}

// Every "title" text anywhere in a reply, in order.
void collect_titles(const json& value, json& out) {
  if (value.is_object()) {
    for (const auto& [key, v] : value.items()) {
      if (key == "title" && v.is_string()) out.push_back(v);
      else collect_titles(v, out);
    }
  } else if (value.is_array()) {
    for (const json& v : value) collect_titles(v, out);
  }
}

std::optional<fs::path> kicad_json_path(const std::string& version) {
  const std::optional<fs::path> config = kcore::kicad_config_dir(version);
  if (!config) return std::nullopt;
  return *config / "kicad.json";
}

// KiCad's own "check for updates" switch; anything unreadable reads as on.
bool kicad_update_check_on(const std::optional<fs::path>& kicad_json) {
  if (!kicad_json) return true;
  const std::optional<std::string> text = kplat::read_file(*kicad_json);
  if (!text) return true;
  const json doc = kplat::outside_json_or_discarded(*text);
  const json* v = doc.is_object() && doc.contains("system") && doc["system"].is_object() && doc["system"].contains("check_for_kicad_updates")
                      ? &doc["system"]["check_for_kicad_updates"]
                      : nullptr;
  return v && v->is_boolean() ? v->get<bool>() : true;
}

bool kicad_processes_listed() {
  const kcore::KicadRunningState state = kcore::kicad_running_state();
  return !state.pids.empty();
}

}  // namespace

json kicad_upgrade(const json& args) { return run_upgrade(args); }

json check_for_updates(const json& args) {
  const kcore::UpgradeSites sites =
      kcore::upgrade_sites(kcore::shipped_pin_file(), kcore::read_settings_file());
  json reply = check_kicad_updates(current_kicad_version(), sites);
  const json* probe = find_arg(args, "probeInstaller");
  if (probe && probe->is_boolean() && probe->get<bool>()) {
    kcore::ProbeOptions options;
    options.limit = std::chrono::seconds(15);
    options.ca_file = sites.caFile;
    const std::optional<std::uint64_t> size = kcore::probe_remote_size(reply["downloadUrl"].get<std::string>(), options);
    reply["downloadBytes"] = size ? json(*size) : json(nullptr);
  }
  return reply;
}

json tool_update(const json& args) {
  const std::optional<std::string> current = current_kicad_version();
  if (!current) {
    json r = error_reply("not_installed", "KiCad is not installed",
                         "kicad_upgrade installs it (say so first: it changes the user's machine).");
    r["current"] = nullptr;
    return r;
  }
  const json* action_arg = find_arg(args, "action");
  const std::string action = action_arg && action_arg->is_string() ? action_arg->get<std::string>() : "check";
  if (action != "check" && action != "apply" && action != "auto")
    return error_reply("bad_args", "action must be check, apply or auto, not " + action, "check is the default.");

  const kcore::UpgradeSites sites = kcore::upgrade_sites(kcore::shipped_pin_file(), kcore::read_settings_file());
  const json check = check_kicad_updates(current, sites);
  const std::optional<std::string> offered =
      check.value("upgradeAvailable", false) ? std::optional(check["latestVersion"].get<std::string>()) : std::nullopt;
  const std::optional<fs::path> kicad_json = kicad_json_path(*current);
  json base = {{"success", true},
               {"action", action},
               {"current", *current},
               {"offered", offered ? json(*offered) : json(nullptr)},
               {"applied", false},
               {"auto", kicad_update_check_on(kicad_json)},
               {"needsRestart", false}};

  if (action == "check") {
    base["_hint"] = offered ? "A newer KiCad is offered: kicad_tool_update {action:\"apply\"} installs it once KiCad is "
                              "closed (say so to the user first)."
                            : "KiCad is current.";
    return base;
  }
  if (action == "apply") {
    if (!offered) {
      base["_hint"] = "Nothing to apply: KiCad is current.";
      return base;
    }
    if (kicad_processes_listed()) {
      const json state = run_composite_step("kicad_state", json::object());
      json documents = json::array();
      collect_titles(state, documents);
      json unsaved = json::array();
      for (const json& t : documents)
        if (t.get<std::string>().rfind('*', 0) == 0) unsaved.push_back(t);
      json r = error_reply("kicad_running", "KiCad is open: the update waits until it is closed, so no work is lost",
                           "Save the documents (a title starting with * is unsaved), kicad_close, then apply again.");
      r["documents"] = documents;
      r["unsaved"] = unsaved;
      r["current"] = *current;
      r["offered"] = *offered;
      return r;
    }
    const json upgrade = run_upgrade(json{{"version", *offered}});
    if (!upgrade.value("success", false)) {
      json r = base;
      for (const auto& [key, v] : upgrade.items()) r[key] = v;
      r["current"] = *current;
      r["offered"] = *offered;
      r["applied"] = false;
      return r;
    }
    const bool upgraded = upgrade.value("upgraded", false);
    base["applied"] = upgraded;
    base["install"] = upgrade;
    base["_hint"] = upgraded ? "KiCad was updated; it starts on the new version next time (kicad_readiness shows it)."
                             : "The installer ran but the new version is not detected: kicad_upgrade {diagnoseOnly:true} "
                               "shows why.";
    return base;
  }
  // auto
  const json* on = find_arg(args, "on");
  if (!on || !on->is_boolean()) {
    base["_hint"] = "auto is KiCad's own 'check for updates' setting; pass on:true or on:false to set it.";
    return base;
  }
  // Only a KiCad over this server's settings writes kicad.json back.
  if (kcore::kicad_running_here().running.value_or(false))
    return error_reply("kicad_running", "KiCad is open and writes its settings back when it exits, over this change",
                       "kicad_close, then set it again.");
  if (!kicad_json)
    return error_reply("no_config_dir", "KiCad's settings folder was not found",
                       "Start KiCad once so it writes its settings, then set it again.");
  // kicad.json is held from the read to the write, as the repository list's edits hold it.
  const kcore::PathLock hold = kcore::lock_path(*kicad_json);
  json doc = json::object();
  if (const std::optional<std::string> text = kplat::read_file(*kicad_json)) {
    json parsed = kplat::outside_json_or_discarded(*text);
    if (parsed.is_object()) doc = std::move(parsed);
  }
  if (!doc.contains("system") || !doc["system"].is_object()) doc["system"] = json::object();
  doc["system"]["check_for_kicad_updates"] = on->get<bool>();
  std::error_code ec;
  fs::create_directories(kicad_json->parent_path(), ec);
  // Atomic, with the old file kept as kicad.json.zelk-bak.
  const kcore::Result<std::string> written = kcore::write_checked_with_backup(*kicad_json, doc.dump(2) + "\n");
  if (!written)
    return error_reply("write_failed", "could not write " + kcore::to_forward_slashes(*kicad_json) + ": " + written.error().message,
                       "Check the folder's permissions.");
  base["auto"] = on->get<bool>();
  base["settings"] = kcore::to_forward_slashes(*kicad_json);
  base["backup"] = *written;
  base["_hint"] = "Set. KiCad only offers updates when it starts, never installs them: kicad_tool_update "
                  "{action:\"apply\"} does that.";
  return base;
}

}  // namespace trelvo::maint_family
