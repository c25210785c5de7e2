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
#include "kicad-core/kicad_env/library_bundle.h"
#include "kicad-platform/files.h"
#include "kicad-platform/folders.h"
#include "kicad-trelvo/args.h"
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

json run_bundle_installer(const BundleJob& job) {
  if (std::optional<json> scripted = stand_in_installer(job)) return *scripted;
  return error_reply("not_implemented",
                     "kicad_install_library_bundle is catalogued but not implemented in this phase",
                     "The bundle passed its checks (size, library name, entry names); nothing was unpacked or "
                     "written, since this server cannot install bundles yet.");
}

std::string bundle_name_list(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size() && i < 10; ++i) out += (i ? ", \"" : "\"") + names[i] + "\"";
  return out;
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
  if (!directory->unsafe.empty()) {
    json reply = error_reply("unsafe_bundle",
                             "Bundle zip holds entry names that would land outside its folder: " +
                                 bundle_name_list(directory->unsafe),
                             "Nothing was unpacked. Build the bundle again with relative names only (no .., no "
                             "absolute paths, no drive letters).");
    reply["unsafeEntries"] = directory->unsafe;
    return reply;
  }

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
