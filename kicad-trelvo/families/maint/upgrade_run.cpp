// The upgrade with KiCad's official installer and the update check, worded for
// the agent over the core's release lookup, installer cache, download and
// installer runner.
#include "kicad-trelvo/families/maint/upgrade_run.h"

#include <chrono>
#include <cmath>
#include <iostream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kicad-core/base/safety_flags.h"
#include "kicad-core/base/util.h"
#include "kicad-core/kicad_env/download.h"

namespace trelvo::maint_family {

// The bodies read as the core's own code: every name below is kcore's.
namespace upgrade_run_file {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace kcore;

using UpgradeClock = std::chrono::steady_clock;

bool true_arg(const json& args, const char* key) {
  const json* v = arg_ptr(args, key);
  return v && v->is_boolean() && v->get<bool>();
}

// The upgrade's arguments, read once.
struct UpgradeRequest {
  bool diagnoseOnly = false;
  bool force = false;
  bool reDownload = false;
  std::optional<std::string> version;  // as given, when a string that is not blank
  json scope;                          // as given; null when absent
};

UpgradeRequest upgrade_request_of(const json& args) {
  UpgradeRequest request;
  request.diagnoseOnly = safety_flag(args, "diagnoseOnly");
  request.force = true_arg(args, "force");
  request.reDownload = true_arg(args, "reDownload");
  if (const json* v = arg_ptr(args, "version"); v && v->is_string() && !trim_ws(v->get<std::string>()).empty())
    request.version = v->get<std::string>();
  if (const json* s = arg_ptr(args, "scope")) request.scope = *s;
  return request;
}

double round_to(double seconds, double step) { return std::round(seconds / step) * step; }

std::string pid_list_text(const std::vector<std::uint32_t>& pids) {
  std::string out = "[";
  for (std::size_t i = 0; i < pids.size(); ++i) out += (i ? ", " : "") + std::to_string(pids[i]);
  return out + "]";
}


struct UpgradeTimings {
  std::optional<double> download, install, verify;
};

json upgrade_progress(double elapsed, bool done, const std::string& label, const UpgradeTimings& t) {
  json p = {{"phase", "kicad.upgrade"},
            {"stepLabel", label},
            {"percent", done ? json(100) : json(nullptr)},
            {"elapsedSec", round_to(elapsed, 0.1)},
            {"estimatedSec", round_to(elapsed, 0.1)},
            {"etaSec", done ? json(0) : json(nullptr)},
            {"confidence", "measured"},
            {"startKind", "cold"}};
  if (done) {
    const auto part = [](const std::optional<double>& v) { return v ? json(round_to(*v, 0.01)) : json(nullptr); };
    p["measured"] = {{"phase", "kicad.upgrade"},
                     {"seconds", round_to(elapsed, 0.01)},
                     {"startKind", "cold"},
                     {"download", part(t.download)},
                     {"install", part(t.install)},
                     {"verify", part(t.verify)}};
  }
  return p;
}

json upgrade_failure(std::string_view code, std::string message) {
  return json{{"success", false}, {"errorCode", code}, {"error", std::move(message)}};
}

std::optional<json> already_current_reply(const std::vector<KicadInstall>& installs, const std::string& target,
                                          bool force) {
  if (installs.empty() || force) return std::nullopt;
  const std::string current = install_version_text(installs.front());
  if (!version_at_least(version_numbers(current), version_numbers(target))) return std::nullopt;
  return json{{"success", true},
              {"alreadyCurrent", true},
              {"currentVersion", current},
              {"targetVersion", target},
              {"_hint", "KiCad " + current + " >= " + target + "; nothing to do. Pass {\"force\":true} to reinstall."}};
}


json upgrade(const std::vector<KicadInstall>& installs, const UpgradeRequest& request, const UpgradeEnv& env) {
  const auto started = UpgradeClock::now();
  const auto elapsed = [&] { return std::chrono::duration<double>(UpgradeClock::now() - started).count(); };
  const auto emit = [&](const std::string& line) {
    if (env.log) env.log(line);
    else std::cerr << line << std::endl;
  };
  const auto log = [&](const std::string& text) { emit("[kicad-trelvo] kicad_upgrade: " + text); };
  UpgradeTimings timings;

  const bool diagnose = request.diagnoseOnly;
  const bool force = request.force;
  const bool re_download = request.reDownload;
  const json* scope_arg = request.scope.is_null() ? nullptr : &request.scope;
  const bool is_admin = elevation_is_admin(env.facts);

  // The target: the caller's version (a plain version only: it becomes part
  // of a URL and a file name), else the newest stable release.
  std::string target, target_source;
  if (request.version) {
    target = trim_ws(*request.version);
    if (!is_plain_version(target)) {
      json r = upgrade_failure("bad_args", "version must be two to four numbers joined by dots (like 10.0.6), not " +
                                               json(*request.version).dump());
      r["_hint"] = "Omit version to install the latest stable release.";
      return r;
    }
    target_source = "pinned";
  } else {
    const KicadRelease latest = latest_kicad_release(env.sites);
    target = latest.version;
    target_source = latest.source;
  }
  const auto pin = env.sites.pins.find(target);

  if (!diagnose) {
    if (std::optional<json> current = already_current_reply(installs, target, force)) return *current;
    if (pin == env.sites.pins.end()) {
      json r = upgrade_failure("unpinned_version", "no SHA-256 pin for KiCad " + target +
                                                       "'s installer: nothing is downloaded or run without one");
      r["targetVersion"] = target;
      r["_hint"] = "Check the installer's digest against KiCad's published checksums, then add it to "
                   "resources/kicad-installer-pins.json (or the kicadInstallerPins setting) and run again.";
      return r;
    }
  }

  const std::string url = installer_url(env.sites, target);
  const std::string file_name = installer_file_name(url, target);
  const std::optional<fs::path>& cache_dir = env.cacheDir;
  std::vector<fs::path> candidates;
  if (cache_dir) candidates.push_back(*cache_dir / file_name);
  ProbeOptions probe;
  probe.limit = std::chrono::seconds(30);
  probe.ca_file = env.sites.caFile;
  const std::optional<std::uint64_t> server_size = probe_remote_size(url, probe);
  const std::vector<CachedInstaller> usable = cached_installer_candidates(candidates, server_size);
  const std::optional<CachedInstaller> cached = usable.empty() ? std::nullopt : std::optional(usable.front());
  const KicadRunningState running = env.running ? env.running() : KicadRunningState{};

  if (diagnose) {
    json r = elevation_facts_json(env.facts);
    r["success"] = true;
    r["diagnoseOnly"] = true;
    r["cachedInstaller"] = cached ? json(to_forward_slashes(cached->path)) : json(nullptr);
    r["cachedInstallerBytes"] = cached ? cached->bytes : 0;
    r["serverInstallerBytes"] = server_size ? json(*server_size) : json(nullptr);
    r["cachedInstallerTruncated"] = cached && cached->truncated.value_or(false);
    r["cacheDir"] = cache_dir ? json(to_forward_slashes(*cache_dir)) : json(nullptr);
    json list = json::array();
    for (const fs::path& c : candidates) list.push_back(to_forward_slashes(c));
    r["cacheCandidates"] = list;
    r["targetVersion"] = target;
    r["targetSource"] = target_source;
    r["downloadUrl"] = url;
    r["installerKind"] = "nsis-exe";
    r["silentInstallSupported"] = env.runner != nullptr;
    r["pinnedSha256"] = pin == env.sites.pins.end() ? json(nullptr) : json(pin->second);
    json versions = json::array();
    for (const KicadInstall& i : installs) versions.push_back(install_version_text(i));
    r["installedVersions"] = versions;
    r["alreadyCurrent"] = already_current_reply(installs, target, false).has_value();
    const auto scope = parse_install_scope(scope_arg, is_admin);
    r["scopeWouldBe"] = std::holds_alternative<InstallScope>(scope)
                            ? json(std::string(std::get<InstallScope>(scope).word()))
                            : json("error: " + std::get<std::string>(scope));
    r["kicadRunning"] = running.running ? json(*running.running) : json(nullptr);
    r["kicadPids"] = running.pids;
    if (!running.running) r["kicadRunningUnknownBecause"] = running.error.value_or("the process list could not be read");
    r["_hint"] =
        "Read tokenElevationTypeMeaning + uacEnableLUA together: EnableLUA=0 means UAC is disabled machine-wide, so an "
        "admin account always runs with a full token and NO UAC prompt ever appears (IsUserAnAdmin=true without anyone "
        "clicking anything). tokenElevated=1 with an rc=666660 install failure means elevation is NOT the cause (look at "
        "SmartScreen/AV or the installer's silent flag instead). Nothing was downloaded or run.";
    return r;
  }

  if (running.running && *running.running) {
    json r = upgrade_failure("kicad_running", "KiCad is running (pids " + pid_list_text(running.pids) +
                                                  "); the installer would fail on files in use.");
    r["kicadPids"] = running.pids;
    r["targetVersion"] = target;
    r["_hint"] = "Ask the user to save their work, run kicad_close, then rerun kicad_upgrade. Never update mid-design-work.";
    return r;
  }
  if (!running.running)
    log("cannot tell whether KiCad is running on this OS (" + running.error.value_or("unknown") + "); proceeding");

  const auto scope_or = parse_install_scope(scope_arg, is_admin);
  if (!std::holds_alternative<InstallScope>(scope_or)) {
    json r = upgrade_failure("invalid_scope", std::get<std::string>(scope_or));
    r["_hint"] = "scope is \"allusers\" (Program Files, needs an elevated bridge) or \"currentuser\" (per-user, no admin, "
                 "no UAC). Omit it to pick automatically.";
    return r;
  }
  const InstallScope scope = std::get<InstallScope>(scope_or);

  if (!env.runner) {
    json r = upgrade_failure("not_supported_on_platform",
                             "KiCad's installer is a Windows program; this server cannot install KiCad on " +
                                 env.facts.platform + ".");
    r["targetVersion"] = target;
    r["_hint"] = "Install or upgrade KiCad with the system's own packages (on Debian: apt install kicad, or KiCad's "
                 "own packages for this system); kicad_check_for_updates still reports the latest version.";
    return r;
  }

  const std::optional<std::string> previous =
      installs.empty() ? std::nullopt : std::optional(install_version_text(installs.front()));
  log("server reports installer size " + (server_size ? std::to_string(*server_size) : std::string("unknown")) + " bytes");

  if (!cache_dir) return upgrade_failure("no_cache_dir", "cannot resolve a cache directory (LOCALAPPDATA, USERPROFILE and HOME are all unset)");
  {
    std::error_code ec;
    fs::create_directories(*cache_dir, ec);
    if (ec) return upgrade_failure("no_cache_dir", "cannot create " + to_forward_slashes(*cache_dir) + ": " + ec.message());
    fs::permissions(*cache_dir, fs::perms::owner_all, fs::perm_options::replace, ec);  // the server's own folder
  }
  fs::path installer = *cache_dir / file_name;
  const std::string& digest = pin->second;

  // A cached copy is reused only when whole and carrying the pinned digest.
  bool reuse = cached && !cached->truncated.value_or(false) && !re_download;
  if (cached && cached->truncated.value_or(false)) {
    log("cached installer is TRUNCATED (" + std::to_string(cached->bytes) + " of " + std::to_string(server_size.value_or(0)) +
        " bytes): discarding and re-downloading");
    std::error_code ec;
    if (cached->path == installer) fs::remove(installer, ec);
  }
  if (reuse && kcore::file_sha256_hex(cached->path) != digest) {
    log("cached installer " + to_forward_slashes(cached->path) + " does not carry the pinned SHA-256: discarding and re-downloading");
    std::error_code ec;
    fs::remove(cached->path, ec);
    reuse = false;
  }
  std::uint64_t installer_bytes = 0;
  if (!reuse) {
    log("downloading " + url + " -> " + to_forward_slashes(installer));
    const auto t0 = UpgradeClock::now();
    DownloadOptions options;
    options.known_size = server_size;
    options.expected_sha256 = digest;
    options.ca_file = env.sites.caFile;
    options.progress = [&](std::uint64_t mib) { emit(download_progress_line(mib)); };
    const Result<DownloadInfo> got = download_file(url, installer, options);
    if (!got) {
      log("DOWNLOAD FAILED: " + got.error().message);
      json r = upgrade_failure("download_failed", "download failed: " + got.error().message);
      r["url"] = url;
      r["progress"] = upgrade_progress(elapsed(), false, "download failed", timings);
      return r;
    }
    timings.download = std::chrono::duration<double>(UpgradeClock::now() - t0).count();
    log("download finished (" + std::to_string(got->bytes) + " of " +
        (got->total_known ? std::to_string(got->total) : std::string("unknown")) + " bytes) -> " + to_forward_slashes(installer));
    if (got->total_known && got->total != got->bytes) {
      log("TRUNCATED download (" + std::to_string(got->bytes) + " of " + std::to_string(got->total) + "): deleting");
      std::error_code ec;
      fs::remove(installer, ec);
      json r = upgrade_failure("download_truncated", "download truncated: got " + std::to_string(got->bytes) + " of " +
                                                         std::to_string(got->total) +
                                                         " bytes (connection dropped mid-transfer). The file was deleted.");
      r["url"] = url;
      r["_hint"] = "Re-run kicad_upgrade; it will re-download. If this repeats, the mirror or the VM's link is flaky; try again later.";
      r["progress"] = upgrade_progress(elapsed(), false, "download truncated", timings);
      return r;
    }
    installer_bytes = got->bytes;
  } else {
    installer = cached->path;
    installer_bytes = cached->bytes;
    timings.download = 0.0;
    log("reusing cached installer " + to_forward_slashes(installer) + " (" + std::to_string(installer_bytes >> 20) +
        " MB, size verified); pass reDownload:true to force a fresh fetch");
  }

  if (installer_bytes < kInstallerFloorBytes) {
    json r = upgrade_failure("download_incomplete", "download too small (" + std::to_string(installer_bytes) + " bytes): not a full installer");
    r["url"] = url;
    r["path"] = to_forward_slashes(installer);
    return r;
  }
  if (!is_windows_executable(installer)) {
    std::error_code ec;
    fs::remove(installer, ec);
    json r = upgrade_failure("download_corrupt", "downloaded file is not a Windows executable (deleted)");
    r["path"] = to_forward_slashes(installer);
    return r;
  }
  // Checked once more just before it runs: the cache is a folder on disk.
  if (kcore::file_sha256_hex(installer) != digest) {
    std::error_code ec;
    fs::remove(installer, ec);
    json r = upgrade_failure("download_corrupt", "the installer's SHA-256 is not the pinned one (deleted); nothing was run");
    r["path"] = to_forward_slashes(installer);
    return r;
  }

  log("elevated=" + std::string(is_admin ? "true" : "false") + "; launching installer " + std::string(scope.flag()) +
      " /S (scope=" + std::string(scope.word()) + ")...");
  const auto t_install = UpgradeClock::now();
  std::optional<std::string> failure;
  int exit_code = 0;
  std::error_code exists_ec;
  if (!fs::exists(installer, exists_ec)) {
    failure = to_forward_slashes(installer) + " does not exist";
  } else {
    const kplat::InstallerRun run = env.runner->run(installer, {std::string(scope.flag()), "/S"}, env.installerLimit);
    if (run.timed_out)
      failure = "installer did not finish within " + std::to_string(env.installerLimit.count() / 1000) +
                " s; killed. A silent NSIS run that stalls this long is usually waiting on a UAC prompt nobody can see, "
                "or SmartScreen/AV holding the exe";
    else if (!run.error.empty()) failure = run.error;
    else exit_code = run.exit_code;
  }
  timings.install = std::chrono::duration<double>(UpgradeClock::now() - t_install).count();
  if (failure) {
    log("INSTALLER LAUNCH/RUN FAILED: " + *failure);
    json r = upgrade_failure("install_failed", "installer launch failed: " + *failure);
    r["elevated"] = is_admin;
    r["installScope"] = scope.word();
    r["path"] = to_forward_slashes(installer);
    r["_hint"] = "If a UAC prompt appeared, approve it; or run the downloaded installer manually.";
    r["progress"] = upgrade_progress(elapsed(), false, "install failed", timings);
    return r;
  }
  log("installer exited rc=" + std::to_string(exit_code));

  const auto t_verify = UpgradeClock::now();
  const KicadDetection after = env.detect ? env.detect() : KicadDetection{};
  json installed = json::array();
  const KicadInstall* fresh = nullptr;
  for (const KicadInstall& i : after.installs) {
    const std::string v = install_version_text(i);
    installed.push_back(v);
    if (!fresh && version_at_least(version_numbers(v), version_numbers(target))) fresh = &i;
  }
  timings.verify = std::chrono::duration<double>(UpgradeClock::now() - t_verify).count();
  const bool found = fresh != nullptr;
  json seeded = nullptr;
  std::string hint, label;
  if (found) {
    seeded = env.seed ? env.seed(*fresh) : json(nullptr);
    hint = "KiCad " + target + " installed (" + std::string(scope.word()) +
           " scope). Config seeded; the first GUI open skips the first-run wizard.";
    label = "KiCad " + target + " installed";
  } else {
    const std::string rc_hint =
        exit_code == 666660 || exit_code == 666661
            ? "rc=666660 is NsisMultiUser 'invalid command-line parameters' and 666661 is 'elevation restricted': retry "
              "with the other scope: {\"scope\":\"currentuser\"} needs NO admin/UAC (installs to "
              "%LOCALAPPDATA%\\Programs\\KiCad); {\"scope\":\"allusers\"} needs an elevated bridge. "
            : "Check SmartScreen/AV blocking the .exe or a pending reboot. ";
    std::string list;
    for (const json& v : installed) list += (list.empty() ? "" : ", ") + v.get<std::string>();
    hint = "Installer ran (exit " + std::to_string(exit_code) + ") but " + target + " wasn't detected. elevated=" +
           (is_admin ? "true" : "false") + ", scope=" + std::string(scope.word()) + ". " + rc_hint +
           "Installed: " + (list.empty() ? "none" : list) + ".";
    label = "installer exited rc=" + std::to_string(exit_code) + ", " + target + " not detected";
  }
  json timing = {{"install", round_to(*timings.install, 0.01)}, {"verify", round_to(*timings.verify, 0.01)}};
  if (!reuse) timing["download"] = round_to(*timings.download, 0.01);
  return json{{"success", found},
              {"upgraded", found},
              {"targetVersion", target},
              {"targetSource", target_source},
              {"previousVersion", previous ? json(*previous) : json(nullptr)},
              {"installerExit", exit_code},
              {"elevated", is_admin},
              {"installScope", scope.word()},
              {"installScopeLegacy", scope.legacy()},
              {"installerFlag", scope.flag()},
              {"installedVersions", installed},
              {"downloadUrl", url},
              {"installerPath", to_forward_slashes(installer)},
              {"installerBytes", installer_bytes},
              {"installerSha256", digest},
              {"cachedInstallerReused", reuse},
              {"kicadRunning", running.running ? json(false) : json(nullptr)},
              {"firstRunSeeded", seeded},
              {"timingsSec", timing},
              {"progress", upgrade_progress(elapsed(), found, label, timings)},
              {"_hint", hint}};
}

json check_updates(const std::optional<std::string>& current, const UpgradeSites& sites) {
  const KicadRelease latest = latest_kicad_release(sites);
  const std::string host = download_host(sites);
  json r = {{"success", true},
            {"currentVersion", current ? json(*current) : json(nullptr)},
            {"latestVersion", latest.version},
            {"latestSource", latest.source},
            {"downloadUrl", installer_url(sites, latest.version)}};
  if (!current) {
    r["recommendation"] = "KiCad isn't installed. Run kicad_upgrade to install " + latest.version + " from the official " +
                          host + " installer.";
    r["upgradeAvailable"] = true;
    r["ipcApiAvailable"] = false;
  } else {
    const bool up_to_date = version_at_least(version_numbers(*current), version_numbers(latest.version));
    const bool ipc = version_at_least(version_numbers(*current), {10, 0, 1});
    if (ipc || up_to_date) {
      r["recommendation"] = up_to_date ? "KiCad " + *current + " is up to date (latest stable is " + latest.version + ")."
                                       : "KiCad " + latest.version + " is available (you're on " + *current +
                                             "). Run kicad_upgrade to update.";
      r["ipcApiAvailable"] = ipc;
      r["upgradeAvailable"] = !up_to_date;
    } else {
      r["recommendation"] = "Your KiCad " + *current + " predates the modern IPC / kipy automation API: upgrade to " +
                            latest.version + " to unlock it (plus the latest fixes). Run kicad_upgrade.";
      r["ipcApiAvailable"] = false;
      r["upgradeAvailable"] = true;
    }
  }
  r["_hint"] = "Run kicad_upgrade '{}' to install the latest (downloads the OFFICIAL " + host +
               " installer + silent /S install, NOT winget, which lags). Pass {\"version\":\"X.Y.Z\"} to pin a specific build.";
  return r;
}

}  // namespace upgrade_run_file

nlohmann::json upgrade_kicad(const std::vector<kcore::KicadInstall>& installs, const nlohmann::json& args,
                             const kcore::UpgradeEnv& env) {
  return upgrade_run_file::upgrade(installs, upgrade_run_file::upgrade_request_of(args), env);
}

nlohmann::json check_kicad_updates(const std::optional<std::string>& current, const kcore::UpgradeSites& sites) {
  return upgrade_run_file::check_updates(current, sites);
}

}  // namespace trelvo::maint_family
