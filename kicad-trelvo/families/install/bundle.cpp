// The library bundle verb's own checks, made before a byte of the ZIP is
// unpacked, and the private staging folder its installer works in, removed
// after the call whatever the outcome. A bundle carries data only.
#include "kicad-trelvo/families/install/handlers.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/kicad_env/kicad_upkeep.h"
#include "kicad-core/kicad_env/library_bundle.h"
#include "kicad-platform/files.h"
#include "kicad-platform/folders.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/reason_words.h"
#include "kicad-trelvo/replies.h"
#include "kicad-trelvo/road/test_hooks.h"

namespace trelvo {
namespace install_family {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Removes the staging folder with everything in it when the call ends.
class StagingFolder {
 public:
  explicit StagingFolder(fs::path path) : path_(std::move(path)) {}
  ~StagingFolder() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// With the server's test hooks on, ZELK_TEST_BUNDLE_STANDIN names a file
// holding "ok", "fail" or "throw": a stand-in for the installer that says
// what it was handed, leaves a file in the staging folder and ends as told.
std::optional<json> stand_in_installer(const BundleJob& job) {
  if (!test_hooks_enabled()) return std::nullopt;
  const char* script = std::getenv("ZELK_TEST_BUNDLE_STANDIN");
  if (script == nullptr || *script == '\0') return std::nullopt;
  const std::optional<std::string> outcome = kplat::read_file(script);
  if (!outcome) return std::nullopt;
  std::error_code ec;
  const bool empty = fs::is_directory(job.staging, ec) && fs::is_empty(job.staging, ec);
  const auto perms = fs::status(job.staging, ec).permissions();
  (void)kplat::replace_file_atomic(job.staging / "left-behind.txt", "unpacked");
  const std::string how = kcore::trim_ws(*outcome);
  if (how == "throw") throw std::runtime_error("stand-in installer failed");
  json reply = {{"success", how == "ok"},
                {"stagingDir", kcore::to_forward_slashes(job.staging)},
                {"stagingWasEmpty", empty},
                {"stagingMode", static_cast<int>(perms & fs::perms::all)},
                {"libraryName", job.libraryName},
                {"skipped", job.skipped}};
  if (how != "ok") reply["error"] = "stand-in installer refused";
  return reply;
}

// An entry name that would land outside the staging folder: the words of
// any failure to unpack, with no code of its own.
json unsafe_entry_reply(const std::string& message) {
  return {{"success", false}, {"error", "Could not unpack the bundle: " + message}};
}

// What each unpack or install failure tells the caller to do.
std::string bundle_failure_hint(const std::string& code) {
  if (code == "no_symbol_library")
    return "Expected an Zelk wiki Cloud Library bundle: <Lib>.kicad_sym + <Lib>.pretty/ + 3dmodels/.";
  if (code == "bundle_empty") return "The ZIP holds no files: build the bundle again with its libraries in it.";
  if (code == "kicad_refuses_library")
    return "kicad_lint_library names what KiCad cannot read in the bundle's .kicad_sym; fix it and build the bundle "
           "again.";
  if (code == "kicad9_cannot_express")
    return "Nothing was installed: the primary KiCad is 9 and detail.constructs names what it cannot hold. Install "
           "with KiCad 10 as the primary KiCad, or build the bundle without those items.";
  if (code == "row_points_elsewhere")
    return "A library of that name is registered elsewhere: pass another libraryName, or kicad_uninstall_library it "
           "first.";
  if (code == "unpack_failed" || code == "write_failed" || code == "copy_failed")
    return "Check that the system's temporary folder and KiCad's documents folder can be written, then retry.";
  return "Nothing was installed from the bundle. Build it again as a plain ZIP of <Lib>.kicad_sym, <Lib>.pretty/ and "
         "3dmodels/.";
}

// The failure's details as the reply shows them, with the advice its cause
// calls for.
json bundle_failure_detail(const kcore::CoreError& e) {
  json detail = e.detail_or_empty();
  if (std::optional<std::string> hint = file_refusal_hint(e)) detail["_hint"] = std::move(*hint);
  return detail;
}

json bundle_plan_reply(const kcore::BundleLayout& layout, const std::string& name, bool capture) {
  const kcore::BundlePlan plan = kcore::plan_library_bundle(layout, capture);
  json steps = json::array();
  for (const kcore::BundlePlanStep& s : plan.steps)
    steps.push_back({{"id", s.id},
                     {"label", s.label},
                     {"etaSec", s.computed ? json(s.etaSec) : json(static_cast<int>(s.etaSec))}});
  json evidence = json::array();
  for (const kcore::BundleEvidence& e : plan.evidence)
    evidence.push_back({{"part", e.part}, {"footprint", e.footprint}, {"slots", e.slots}});
  return {{"success", true},
          {"planOnly", true},
          {"mutated", false},
          {"plan",
           {{"steps", steps},
            {"totalEtaSec", plan.totalEtaSec},
            {"expectedEvidence", evidence},
            {"libraryFrame", capture ? 1 : 0},
            {"counts", {{"symbols", plan.evidence.size()}, {"footprints", plan.footprints}, {"models", plan.models}}},
            {"libraryName", name}}},
          {"_hint",
           "Nothing installed. Lay out the progress from plan.steps (the real run answers steps[] with the same ids) "
           "and the evidence slots from plan.expectedEvidence; then call again without planOnly."}};
}

// Whether KiCad runs, and the sentence that says what the user must do.
std::string bundle_restart_sentence(json& data) {
  const kcore::KicadRunningState state = kcore::kicad_running_here();
  data["kicadRunning"] = state.running ? json(*state.running) : json(nullptr);
  data["restartNeeded"] = !state.running || *state.running;
  if (state.error) data["kicadRunningUnknownBecause"] = *state.error;
  if (!state.pids.empty()) data["kicadPids"] = state.pids;
  if (!state.running)
    return "This build cannot tell whether KiCad is running (kicadRunning is null), and KiCad reads its tables at "
           "startup only, so if it was open during this call the user must restart it before the library appears. "
           "Never close their KiCad for them.";
  if (!*state.running)
    return "No KiCad is running, so there is nothing to restart: the library is there the next time KiCad starts.";
  std::string pids;
  for (std::uint32_t pid : state.pids) pids += (pids.empty() ? "" : ", ") + std::to_string(pid);
  return "KiCad is running (pid(s) [" + pids +
         "]) and reads its tables at startup only, so the user must restart it before the library appears. Never "
         "close their KiCad for them.";
}

json run_bundle_installer(const BundleJob& job) {
  if (std::optional<json> scripted = stand_in_installer(job)) return *scripted;
  kcore::Result<std::size_t> unpacked = kcore::unpack_bundle(job.zip, job.staging);
  if (!unpacked) {
    const std::string& code = unpacked.error().code;
    if (code == "unsafe_bundle") return unsafe_entry_reply(unpacked.error().message);
    const std::string message = code == "bundle_empty" ? unpacked.error().message
                                                       : "Could not unpack the bundle: " + unpacked.error().message;
    return error_reply(code, message, bundle_failure_hint(code));
  }
  kcore::Result<kcore::BundleLayout> layout = kcore::find_bundle_layout(job.staging);
  if (!layout) return error_reply(layout.error().code, layout.error().message, bundle_failure_hint(layout.error().code));
  const json* capture_given = find_arg(job.args, "capture");
  const json capture_arg = capture_given ? *capture_given : json();
  const bool capture = capture_arg.is_boolean() ? capture_arg.get<bool>() : !capture_arg.is_null();
  const bool plan_only = kcore::safety_flag(job.args, "planOnly");
  if (plan_only) {
    // The plan judges the files as the install would write them, so a bundle
    // the primary KiCad cannot hold is refused here as it would be there.
    if (kcore::Status formatted = kcore::bundle_in_install_format(job.paths, *layout); !formatted) {
      const kcore::CoreError& e = formatted.error();
      json reply = error_reply(e.code, e.message, bundle_failure_hint(e.code));
      reply["step"] = e.detail_or_empty().value("step", "symbols");
      reply["detail"] = bundle_failure_detail(e);
      return reply;
    }
    json reply = bundle_plan_reply(*layout, job.libraryName, capture);
    if (!job.skipped.empty()) reply["skipped"] = job.skipped;
    return reply;
  }

  kcore::Result<kcore::BundleInstall> done = kcore::install_library_bundle(job.paths, *layout, job.libraryName);
  if (!done) {
    const kcore::CoreError& e = done.error();
    const json detail = bundle_failure_detail(e);
    const std::string step = detail.value("step", "symbols");
    json reply = error_reply(e.code, (step == "footprints" ? "Footprint install failed: " : "Symbol install failed: ") +
                                         e.message,
                             bundle_failure_hint(e.code));
    reply["step"] = step;
    reply["steps"] = detail.value("steps", json::array());
    reply["detail"] = detail;
    if (detail.value("symbolsInstalled", false)) reply["symbolsInstalled"] = true;
    return reply;
  }
  json steps = json::array();
  for (const kcore::BundleStep& s : done->steps) steps.push_back({{"id", s.id}, {"done", true}, {"elapsedMs", s.elapsedMs}});
  json data = {{"libraryName", job.libraryName},
               {"symbols", done->symbols},
               {"footprints", done->footprints},
               {"modelsInstalled", done->modelsInstalled},
               {"modelRefsRewritten", done->modelRefsRewritten},
               {"steps", steps}};
  const std::string restart = bundle_restart_sentence(data);
  std::string output = "Library '" + job.libraryName + "' installed: " + std::to_string(done->symbols) + " symbols";
  if (done->footprints > 0) output += ", " + std::to_string(done->footprints) + " footprints";
  if (done->modelsInstalled > 0) output += ", " + std::to_string(done->modelsInstalled) + " 3D models";
  output += ". " + restart;
  json reply = {{"success", true},
                {"output", output},
                {"data", data},
                {"mutated", true},
                {"kicadParser", kcore::parser_verdict_json(done->verdict)},
                {"_hint", "The bundle is installed and registered in both lib tables. " + restart}};
  if (!job.skipped.empty()) reply["skipped"] = job.skipped;
  if (capture)
    reply["proofSkipped"] =
        "capture is window-phase: this build opens no Symbol Editor and takes no frame; call kicad_show_library once "
        "the window verbs land";
  return reply;
}

}  // namespace

json install_library_bundle(const json& args) {
  const kcore::KicadDetection detection = kcore::cached_kicad_install();
  if (detection.installs.empty())
    return error_reply("not_installed", "KiCad not installed", "Install KiCad first (kicad_upgrade can do it), then retry.");
  const std::string zip_text = opt_string_arg(args, "zipPath").value_or("");
  if (zip_text.empty())
    return error_reply("zip_path_required", "No zipPath specified",
                       "Stage the bundle zip with write_file / write_file_chunk first, then pass its path.");
  const fs::path zip(zip_text);
  std::error_code ec;
  if (!fs::is_regular_file(zip, ec))
    return error_reply("file_not_found", "Bundle zip not found: " + zip_text,
                       "The path must exist on THIS machine. Stage it with write_file / write_file_chunk first.");
  std::uintmax_t size = fs::file_size(zip, ec);
  if (ec) size = 0;
  if (size > kcore::kMaxBundleBytes)
    return error_reply("bundle_too_large", "Bundle zip is larger than the 256MB cap",
                       "Split the bundle into smaller ones, or install its libraries one by one.");
  const std::optional<std::string> given = opt_string_arg(args, "libraryName");
  const std::string name = kcore::trim_ws(given && !given->empty() ? *given : zip.stem().string());
  if (!kcore::is_usable_library_name(name))
    return error_reply("invalid_library_name", "Library name not usable as a KiCad library id: " + name,
                       "Letters, digits, space, dot, dash, underscore; up to 64 chars.");

  // Every name is looked at before anything is unpacked.
  kcore::Result<kcore::BundleDirectory> directory = kcore::read_bundle_directory(zip);
  if (!directory)
    return error_reply("bad_archive", "Bundle zip cannot be read: " + directory.error().message,
                       "Nothing was unpacked. Build the bundle again as a plain ZIP file.");
  if (!directory->unsafe.empty()) return unsafe_entry_reply("unsafe zip entry: " + directory->unsafe.front());

  std::string why;
  StagingFolder staging(kplat::make_temp_dir("zelk-lib-bundle-", &why));
  if (staging.path().empty())
    return error_reply("staging_failed", "cannot make a staging folder for the bundle: " + why,
                       "Check that the system's temporary folder can be written, then retry.");
  BundleJob job{kcore::kicad_path_context(detection.installs.front()), args, zip, name, staging.path(),
                directory->code};
  return run_bundle_installer(job);
}

void add_reload_notice(json& reply, bool kicad_open) {
  if (!reply.is_object() || reply.value("success", json()) != json(true)) return;
  reply["kicadRunning"] = kicad_open;
  reply["tableReloadNeeded"] = kicad_open;
  if (!kicad_open) return;
  reply["_reloadHint"] =
      "KiCad is RUNNING and read its library tables when it started: this library is on disk and in the table, but "
      "the running KiCad does not know it yet, so opening a part from it will fail with [no footprint loaded] / [no "
      "symbol loaded]. Next: kicad_rescan_libraries {\"footprints\":[\"<Lib>:<Name>\"],\"force\":true,"
      "\"confirmRestart\":true} (restarts KiCad, windows put back where they were; ask the user first if they have "
      "work open), or have the user press OK in Preferences > Manage Footprint/Symbol Libraries. Headless verbs "
      "(kicad_lint_library, exports, kicad-cli) already see it.";
}

}  // namespace install_family
}  // namespace trelvo
