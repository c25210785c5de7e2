// kicad_freerouting: the private Freerouting copy's status, its install (on
// the call or in the background) and its removal.
#include "kicad-trelvo/families/routing/handlers.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "kicad-platform/json_read.h"
#include "kicad-core/freerouting/freerouting_install.h"
#include "kicad-core/server_state/doc_users.h"
#include "kicad-core/server_state/progress.h"
#include "kicad-platform/files.h"
#include "kicad-platform/folders.h"
#include "kicad-platform/package_extractor.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/families/routing/freerouting_replies.h"
#include "kicad-trelvo/replies.h"
#include "kicad-trelvo/road/test_hooks.h"

namespace trelvo {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr const char* kFrProgressPhase = "freerouting_install";

// The one background install of the process; kept once accepted.
struct FreeroutingInstallState {
  std::optional<std::uint64_t> percent;
  std::string phase;
  std::chrono::steady_clock::time_point started;
  std::optional<json> result;
};

std::mutex& fr_state_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::optional<FreeroutingInstallState>& fr_state() {
  static std::optional<FreeroutingInstallState> state;
  return state;
}

double fr_elapsed_sec(std::chrono::steady_clock::time_point started) {
  const std::chrono::duration<double> d = std::chrono::steady_clock::now() - started;
  return std::round(d.count());
}

json fr_percent_json(const std::optional<std::uint64_t>& percent) {
  return percent ? json(*percent) : json(nullptr);
}

// The install's operation in the progress registry, under the caller that
// asked for it, so kicad_status shows it while it runs.
class FrInstallProgress {
 public:
  explicit FrInstallProgress(std::string caller) : caller_(std::move(caller)) {
    kcore::progress_registry().begin_operation(kFrProgressPhase, "warm", "starting", caller_);
  }
  ~FrInstallProgress() { kcore::progress_registry().end_operation(kFrProgressPhase, caller_); }
  FrInstallProgress(const FrInstallProgress&) = delete;
  FrInstallProgress& operator=(const FrInstallProgress&) = delete;
  void step(const std::string& label, std::uint64_t percent) {
    kcore::progress_registry().set_progress_step(caller_, kFrProgressPhase, label, percent);
  }

 private:
  std::string caller_;
};

// ---- the test-only setting ----

// With the server's test hooks on, ZELK_TEST_FREEROUTING_INSTALL names a JSON
// file that replaces what the install fetches and how it unpacks:
// {url, bytes, sha256, caFile, bodyLimitSec, image, exitCode, sleepMs}.
// `image` is a prepared folder copied in place of the installer's unpacking.
std::optional<json> fr_test_setting() {
  if (!test_hooks_enabled()) return std::nullopt;
  const char* file = std::getenv("ZELK_TEST_FREEROUTING_INSTALL");
  if (file == nullptr || *file == '\0') return std::nullopt;
  const std::optional<std::string> text = kplat::read_file(file);
  if (!text) return std::nullopt;
  json setting = kplat::outside_json_or_discarded(*text);
  if (!setting.is_object()) return std::nullopt;
  return setting;
}

// Lays a prepared folder out as the unpacked image, after a pause, and ends
// with the exit code it was told.
class FrPreparedImageExtractor final : public kplat::PackageExtractor {
 public:
  FrPreparedImageExtractor(fs::path prepared, int exit_code, std::chrono::milliseconds pause)
      : prepared_(std::move(prepared)), exit_code_(exit_code), pause_(pause) {}
  kplat::ExtractRun extract(const fs::path&, const fs::path& image, std::chrono::milliseconds) override {
    std::this_thread::sleep_for(pause_);
    kplat::ExtractRun run;
    run.started = true;
    std::error_code ec;
    fs::copy(prepared_, image, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
    if (ec) {
      run.error = "cannot copy " + kcore::path_to_utf8(prepared_) + ": " + ec.message();
      return run;
    }
    run.exit_code = exit_code_;
    return run;
  }

 private:
  fs::path prepared_;
  int exit_code_;
  std::chrono::milliseconds pause_;
};

struct FrInstallSetup {
  kcore::FreeroutingInstallRequest request;
  std::unique_ptr<kplat::PackageExtractor> extractor;
};

FrInstallSetup fr_install_setup(bool force) {
  FrInstallSetup setup;
  setup.request.force = force;
  setup.request.download_progress = [](std::uint64_t mib) { std::cerr << download_progress_line(mib) << std::endl; };
  setup.extractor = kplat::system_package_extractor();
  if (std::optional<json> test = fr_test_setting()) {
    kcore::FreeroutingPackage& package = setup.request.package;
    package.url = test->value("url", package.url);
    package.bytes = test->value("bytes", package.bytes);
    package.sha256 = test->value("sha256", package.sha256);
    if (test->contains("caFile")) package.ca_file = fs::path(test->value("caFile", std::string()));
    if (test->contains("bodyLimitSec"))
      setup.request.download_body_limit = std::chrono::seconds(test->value("bodyLimitSec", 900));
    if (test->contains("image"))
      setup.extractor = std::make_unique<FrPreparedImageExtractor>(
          fs::path(test->value("image", std::string())), test->value("exitCode", 0),
          std::chrono::milliseconds(test->value("sleepMs", 0)));
  }
  setup.request.extractor = setup.extractor.get();
  return setup;
}

bool fr_install_supported() {
  if (fr_test_setting()) return true;
  return kplat::system_package_extractor() != nullptr;
}

json fr_busy_reply(const std::string& busy) {
  return error_reply("freerouting_busy", "the Freerouting folder is in use by " + busy,
                     "Wait for it to end: poll kicad_freerouting {\"action\":\"status\"} (installing) or the "
                     "autoroute job, then retry.");
}

// ---- the three actions ----

json fr_status() {
  const kcore::FreeroutingLocation location = kcore::locate_freerouting();
  const bool supported = fr_install_supported();
  json reply = {
      {"success", true},
      {"installed", location.exe.has_value()},
      {"supported", supported},
      {"dir", kcore::to_forward_slashes(location.home)},
      {"exe", location.exe ? json(kcore::to_forward_slashes(*location.exe)) : json(nullptr)},
      {"bundledJava", true},
      {"install",
       {{"call", "kicad_freerouting {\"action\":\"install\"}"}, {"elevation", "none"}, {"runsOnlyWhenAsked", true}}},
      {"uninstall",
       {{"call", "kicad_freerouting {\"action\":\"uninstall\"}"}, {"removes", "the bridge's Freerouting folder only"}}},
      {"bundle",
       {{"version", kcore::kFreeroutingVersion},
        {"url", location.url},
        {"bytes", location.bytes},
        {"downloadMb", kcore::freerouting_mb_one_decimal(location.bytes)},
        {"onDiskMb", kcore::kFreeroutingOnDiskMb},
        {"kind", location.kind}}}};
  if (location.exe) {
    reply["diskMb"] = kcore::freerouting_mb_one_decimal(kplat::dir_size_bytes(location.home));
    reply["version"] = kcore::kFreeroutingVersion;
    reply["versionSource"] =
        "bundle (kicad_freerouting install verified --help at install time; autoroute reports the live version)";
    reply["_hint"] =
        "Freerouting is installed. kicad_autoroute {\"engine\":\"freerouting\",\"filePath\":\"...\"} routes with it; "
        "engine ai stays the recommendation for a board whose intent matters. Ask the user which engine they want. "
        "uninstall removes the folder.";
  } else if (supported) {
    reply["_hint"] = "Freerouting is not installed. It is a " +
                     std::to_string(kcore::freerouting_mb_whole(location.bytes)) + " MB download (" +
                     std::to_string(kcore::kFreeroutingOnDiskMb) +
                     " MB on disk, bundled Java, no elevation) that the bridge only fetches when asked: ASK THE USER "
                     "before calling kicad_freerouting {\"action\":\"install\"}. Engine ai needs nothing installed.";
  } else {
    reply["_hint"] =
        "Freerouting is not installed, and this system cannot unpack its Windows package, so install would fail. "
        "To use a Freerouting you have, set ZELK_FREEROUTING_EXE in the server's environment to its launcher and "
        "restart the server. Engine ai needs nothing installed.";
  }
  std::lock_guard<std::mutex> lock(fr_state_mutex());
  if (const std::optional<FreeroutingInstallState>& state = fr_state()) {
    reply["installing"] = {{"running", !state->result.has_value()},
                           {"phase", state->phase},
                           {"percent", fr_percent_json(state->percent)},
                           {"elapsedSec", fr_elapsed_sec(state->started)},
                           {"result", state->result ? *state->result : json(nullptr)}};
  }
  return reply;
}

json fr_run_install(bool force, const kcore::FreeroutingProgress& progress) {
  FrInstallSetup setup = fr_install_setup(force);
  setup.request.progress = progress;
  try {
    return freerouting_install_reply(kcore::install_freerouting(setup.request));
  } catch (const std::exception& e) {
    // The routine answers every failure itself; this is a fault of ours.
    return error_reply("install_failed", std::string("the install stopped: ") + e.what(),
                       "Retry kicad_freerouting {\"action\":\"install\"}; engine ai routes without Freerouting.");
  }
}

void fr_install_thread(bool force, std::string caller, kcore::FreeroutingFolderHold hold) {
  json reply;
  {
    FrInstallProgress progress(std::move(caller));
    reply = fr_run_install(force, [&progress](const std::string& label, std::uint64_t percent) {
      progress.step(label, percent);
      std::lock_guard<std::mutex> lock(fr_state_mutex());
      if (std::optional<FreeroutingInstallState>& state = fr_state()) {
        state->phase = label;
        state->percent = percent;
      }
    });
    // The folder is free again before anyone can read that the install ended.
    hold.release();
    std::lock_guard<std::mutex> lock(fr_state_mutex());
    if (std::optional<FreeroutingInstallState>& state = fr_state()) {
      state->phase = reply.value("success", json(false)) == json(true) ? "done" : "failed";
      state->percent = 100;
      state->result = reply;
    }
  }
}

json fr_install(const json& args) {
  const bool force = bool_arg(args, "force");
  if (bool_arg(args, "wait")) {
    std::string busy;
    std::optional<kcore::FreeroutingFolderHold> hold = kcore::hold_freerouting_folder(kcore::FreeroutingUse::Install, &busy);
    if (!hold) return fr_busy_reply(busy);
    FrInstallProgress progress(kcore::caller_name_or_unknown());
    return fr_run_install(force, [&progress](const std::string& label, std::uint64_t percent) {
      progress.step(label, percent);
    });
  }
  std::unique_lock<std::mutex> lock(fr_state_mutex());
  std::optional<FreeroutingInstallState>& state = fr_state();
  if (state && !state->result) {
    return {{"success", true},
            {"started", false},
            {"alreadyRunning", true},
            {"statusVerb", "kicad_freerouting"},
            {"statusArgs", {{"action", "status"}}},
            {"phase", state->phase},
            {"percent", fr_percent_json(state->percent)},
            {"elapsedSec", fr_elapsed_sec(state->started)},
            {"_hint", "An install is already running; poll kicad_freerouting {\"action\":\"status\"} and read "
                      "`installing`."}};
  }
  // Taken here, not in the thread, so nothing slips in between the two.
  std::string busy;
  std::optional<kcore::FreeroutingFolderHold> hold = kcore::hold_freerouting_folder(kcore::FreeroutingUse::Install, &busy);
  if (!hold) return fr_busy_reply(busy);
  state = FreeroutingInstallState{0, "starting", std::chrono::steady_clock::now(), std::nullopt};
  lock.unlock();
  try {
    std::thread(fr_install_thread, force, kcore::caller_name_or_unknown(), std::move(*hold)).detach();
  } catch (const std::system_error& e) {
    json failed = error_reply("spawn_failed", std::string("could not start the install thread: ") + e.what(),
                              "Retry with wait:true to install on this call.");
    std::lock_guard<std::mutex> relock(fr_state_mutex());
    if (state) {
      state->phase = "failed";
      state->percent = 100;
      state->result = failed;
    }
    return failed;
  }
  return {{"success", true},
          {"started", true},
          {"jobId", "freerouting-install"},
          {"statusVerb", "kicad_freerouting"},
          {"statusArgs", {{"action", "status"}}},
          {"estimatedSec", 90},
          {"_hint",
           "Downloading Freerouting's own bundle (88 MB) and extracting it into the bridge cache; nothing is installed "
           "on the PC. Poll kicad_freerouting {\"action\":\"status\"} every few seconds: `installing.phase` and "
           "`installing.percent` move, and `installed:true` with the version means done. Pass wait:true to block "
           "instead."}};
}

json fr_uninstall() {
  std::string busy;
  std::optional<kcore::FreeroutingFolderHold> hold = kcore::hold_freerouting_folder(kcore::FreeroutingUse::Install, &busy);
  if (!hold) return fr_busy_reply(busy);
  const fs::path home = kcore::freerouting_home_dir();
  const std::string dir = kcore::to_forward_slashes(home);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(home, ec))) {
    return {{"success", true},
            {"removed", false},
            {"alreadyClean", true},
            {"dir", dir},
            {"_hint", "Nothing to remove: Freerouting was not installed by the bridge."}};
  }
  const std::uint64_t size = kplat::dir_size_bytes(home);
  fs::remove_all(home, ec);
  if (ec) {
    json reply = error_reply("uninstall_failed", "could not remove " + kcore::path_to_utf8(home) + ": " + ec.message(),
                             "A Freerouting process may still be running (a route in flight); wait for it and retry.");
    reply["dir"] = dir;
    return reply;
  }
  return {{"success", true},
          {"removed", true},
          {"dir", dir},
          {"freedMb", kcore::freerouting_mb_one_decimal(size)},
          {"_hint", "Freerouting removed (the bridge's folder only). kicad_freerouting {\"action\":\"install\"} brings "
                    "it back when the user asks; engine ai needs nothing."}};
}

}  // namespace

json routing_freerouting(const json& args) {
  const std::string action = string_arg(args, "action").value_or("status");
  json reply;
  if (action == "status") reply = fr_status();
  else if (action == "install") reply = fr_install(args);
  else if (action == "uninstall") reply = fr_uninstall();
  else
    reply = error_reply("unknown_action", "unknown action '" + action + "'",
                        "action is \"status\" (disk facts), \"install\" (ask the user first) or \"uninstall\".");
  reply["action"] = action;
  return reply;
}

}  // namespace trelvo
