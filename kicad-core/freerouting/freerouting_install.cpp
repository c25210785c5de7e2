#include "kicad-core/freerouting/freerouting_install.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/base/hashing.h"
#include "kicad-core/base/rounding.h"
#include "kicad-core/kicad_env/download.h"
#include "kicad-core/server_state/progress.h"
#include "kicad-platform/files.h"
#include "kicad-platform/folders.h"
#include "kicad-platform/package_extractor.h"
#include "kicad-platform/process.h"

namespace kcore {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

bool fr_is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool fr_is_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// The folders directly inside `dir` in listing order; unreadable entries and
// an unreadable folder give nothing.
std::vector<fs::path> fr_subfolders(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code kind;
    if (it->is_directory(kind) && !kind) out.push_back(it->path());
  }
  return out;
}

// Seconds since `start`, two decimals.
double fr_seconds_since(std::chrono::steady_clock::time_point start) {
  const std::chrono::duration<double> d = std::chrono::steady_clock::now() - start;
  return round2(d.count());
}

void fr_remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// Every entry directly inside `dir` goes; failures are ignored.
void fr_empty_folder(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<fs::path> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  for (const fs::path& entry : entries) fr_remove_quietly(entry);
}

std::optional<std::string> fr_file_sha256(const fs::path& file, std::string* error) {
  Sha256 digest;
  if (std::optional<std::string> why = kplat::read_file_pieces(file, [&](std::string_view piece) {
        digest.update(piece);
        return true;
      })) {
    *error = "cannot read " + path_to_utf8(file) + ": " + *why;
    return std::nullopt;
  }
  return digest.finish_hex();
}

// The first line of a text (a carriage return at its end removed), cut to
// its first 200 characters.
std::string fr_first_line(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return truncate_chars(line, 200);
}

CoreError fr_failure(const char* code, std::string message, const FreeroutingTimings* timings) {
  CoreError error = core_error(code, std::move(message));
  if (timings != nullptr) error = with_detail(std::move(error), "timings", freerouting_timings_json(*timings));
  return error;
}

void fr_progress(const FreeroutingInstallRequest& request, const std::string& label, std::uint64_t percent) {
  if (request.progress) request.progress(label, percent);
}

}  // namespace

namespace {

struct FreeroutingFolderUsers {
  std::mutex mutex;
  bool installing = false;
  std::size_t runs = 0;
};

FreeroutingFolderUsers& freerouting_folder_users() {
  static FreeroutingFolderUsers users;
  return users;
}

}  // namespace

FreeroutingFolderHold::FreeroutingFolderHold(FreeroutingFolderHold&& other) noexcept
    : use_(std::exchange(other.use_, std::nullopt)) {}

FreeroutingFolderHold& FreeroutingFolderHold::operator=(FreeroutingFolderHold&& other) noexcept {
  if (this != &other) {
    release();
    use_ = std::exchange(other.use_, std::nullopt);
  }
  return *this;
}

FreeroutingFolderHold::~FreeroutingFolderHold() { release(); }

void FreeroutingFolderHold::release() {
  if (!use_) return;
  FreeroutingFolderUsers& users = freerouting_folder_users();
  std::lock_guard<std::mutex> lock(users.mutex);
  if (*use_ == FreeroutingUse::Install) users.installing = false;
  else if (users.runs > 0) --users.runs;
  use_.reset();
}

std::optional<FreeroutingFolderHold> hold_freerouting_folder(FreeroutingUse use, std::string* busy) {
  FreeroutingFolderUsers& users = freerouting_folder_users();
  std::lock_guard<std::mutex> lock(users.mutex);
  if (users.installing) {
    if (busy) *busy = "an install";
    return std::nullopt;
  }
  if (use == FreeroutingUse::Install && users.runs > 0) {
    if (busy) *busy = "a running autoroute";
    return std::nullopt;
  }
  if (use == FreeroutingUse::Install) users.installing = true;
  else ++users.runs;
  FreeroutingFolderHold hold;
  hold.use_ = use;
  return hold;
}

fs::path freerouting_home_dir() {
  kplat::OptPath base = kplat::local_app_data_dir();
  if (!base) {
    std::error_code ec;
    base = fs::temp_directory_path(ec);
  }
  return *base / "Zelk Bridge" / "freerouting";
}

FreeroutingLocation locate_freerouting() {
  FreeroutingLocation location;
  location.home = freerouting_home_dir();
  location.url = std::string(kFreeroutingDownloadUrl);
  location.bytes = kFreeroutingPackageBytes;
  location.kind = std::string(kFreeroutingPackageKind);
  if (const char* named = std::getenv(kFreeroutingExeVariable); named != nullptr && *named != '\0') {
    if (fr_is_file(named)) {
      location.exe = fs::path(named);
      return location;
    }
  }
  const fs::path& home = location.home;
  std::vector<fs::path> candidates = {home / "freerouting" / "freerouting.exe", home / "freerouting.exe",
                                      home / "bin" / "freerouting"};
  for (const fs::path& sub : fr_subfolders(home)) {
    candidates.push_back(sub / "bin" / "freerouting");
    candidates.push_back(sub / "freerouting.exe");
  }
  for (const fs::path& candidate : candidates) {
    if (fr_is_file(candidate)) {
      location.exe = candidate;
      break;
    }
  }
  return location;
}

std::optional<std::string> parse_freerouting_version(std::string_view text) {
  constexpr std::string_view kMark = "Freerouting v";
  const std::size_t at = text.find(kMark);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t end = at + kMark.size();
  while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == '.')) ++end;
  if (end == at + kMark.size()) return std::nullopt;
  return std::string(text.substr(at + kMark.size(), end - at - kMark.size()));
}

Result<std::string> verify_freerouting(const fs::path& exe, std::chrono::milliseconds limit) {
  kplat::ChildSpec spec;
  spec.program = exe;
  spec.args = {"--gui.enabled=false", "-h"};
  spec.time_limit = std::max(limit, std::chrono::milliseconds(1));
  const kplat::ChildRun run = kplat::run_child(spec);
  const std::string shown = path_to_utf8(exe);
  if (run.timed_out) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    return core_error("verify_failed",
                      shown + " did not answer --help within " + std::to_string(seconds) + " s");
  }
  // A program that never started printed nothing on standard output: the
  // runner's own words stay out of the message.
  const std::string out = run.started ? lossy_utf8(run.stdout_text) : std::string();
  const std::string text = out + "\n" + (run.started ? lossy_utf8(run.stderr_text) : std::string());
  if (std::optional<std::string> version = parse_freerouting_version(text)) return *version;
  const int exit_code = run.started ? run.exit_code : -1;
  return core_error("verify_failed", shown + " did not identify itself (exit " + std::to_string(exit_code) +
                                         "): " + fr_first_line(text));
}

double freerouting_mb_one_decimal(std::uint64_t bytes) {
  return std::round(static_cast<double>(bytes) / 1'000'000.0 * 10.0) / 10.0;
}

std::uint64_t freerouting_mb_whole(std::uint64_t bytes) {
  return static_cast<std::uint64_t>(std::round(freerouting_mb_one_decimal(bytes)));
}

void freerouting_log(std::string_view message) {
  std::string line = "[kicad-trelvo] freerouting: ";
  line.append(message);
  line.push_back('\n');
  std::fputs(line.c_str(), stderr);
}

CoreError freerouting_not_installed_error(const FreeroutingLocation& location) {
  CoreError error = core_error("freerouting_not_installed", "Freerouting is not installed on this box");
  error = with_detail(std::move(error), "engine", "freerouting");
  error = with_detail(std::move(error), "mutated", false);
  error = with_detail(std::move(error), "dir", to_forward_slashes(location.home));
  return with_detail(std::move(error), "download",
                     json{{"url", location.url},
                          {"bytes", location.bytes},
                          {"mb", freerouting_mb_whole(location.bytes)},
                          {"onDiskMb", kFreeroutingOnDiskMb},
                          {"kind", location.kind},
                          {"bundledJava", true}});
}

json freerouting_timings_json(const FreeroutingTimings& timings) {
  json out = json::object();
  if (timings.download) out["download"] = *timings.download;
  if (timings.extract) out["extract"] = *timings.extract;
  if (timings.verify) out["verify"] = *timings.verify;
  if (timings.total) out["total"] = *timings.total;
  return out;
}

Result<fs::path> extract_freerouting_msi(kplat::PackageExtractor& extractor, const fs::path& package,
                                             const fs::path& folder, std::chrono::milliseconds limit) {
  auto fail = [](std::string message) { return core_error("extract_failed", std::move(message)); };
  if (!fr_is_file(package)) return fail(path_to_utf8(package) + " does not exist");
  fs::path msi = package;
  std::error_code ec;
  if (lowercase_extension(package) != "msi") {
    msi.replace_extension(".msi");
    fs::rename(package, msi, ec);
    if (ec) return fail("rename to .msi: " + ec.message());
  }
  const fs::path image = folder / "image";
  // The image path goes onto the installer's command line inside quotes it
  // cannot escape: a path that would end or split them is refused here.
  if (std::optional<std::string> unsafe = kplat::msiexec_unsafe_target(image))
    return fail("cannot unpack into " + path_to_utf8(image) + ": its path holds " + *unsafe);
  fr_remove_quietly(image);
  fs::create_directories(image, ec);
  if (ec) return fail("cannot create " + path_to_utf8(image) + ": " + ec.message());
  const kplat::ExtractRun run = extractor.extract(msi, image, limit);
  if (!run.started) return fail(run.error.empty() ? "msiexec launch failed" : run.error);
  if (!run.error.empty()) return fail(run.error);
  if (run.timed_out) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    return fail("msiexec /a did not finish within " + std::to_string(seconds) + " s; killed");
  }
  if (run.exit_code != 0)
    return fail("msiexec /a exited with " + std::to_string(run.exit_code) +
                " (1619 = package unreadable, 1602 = cancelled, 1603 = fatal)");
  // Stray packages beside ours go; the application folder is taken out of
  // the image, and the image goes.
  {
    std::vector<fs::path> strays;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code kind;
      if (it->is_directory(kind)) continue;
      if (lowercase_extension(it->path()) == "msi" && it->path() != msi) strays.push_back(it->path());
    }
    for (const fs::path& stray : strays) fr_remove_quietly(stray);
  }
  const fs::path app = folder / "freerouting";
  fr_remove_quietly(app);
  if (fr_is_dir(image / "freerouting")) {
    fs::rename(image / "freerouting", app, ec);
    if (ec) return fail("move extracted app: " + ec.message());
  }
  fr_remove_quietly(image);
  if (fr_is_file(app / "freerouting.exe")) return app / "freerouting.exe";
  // Breadth first over the folder, its subfolders and theirs.
  std::vector<fs::path> level = {folder};
  for (int depth = 0; depth < 3 && !level.empty(); ++depth) {
    std::vector<fs::path> next;
    for (const fs::path& dir : level) {
      fs::directory_iterator it(dir, ec);
      if (ec) continue;
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code kind;
        if (it->is_directory(kind)) {
          next.push_back(it->path());
          continue;
        }
        if (file_name_string(it->path()) == "freerouting.exe") return it->path();
      }
    }
    level = std::move(next);
  }
  return fail("msiexec /a succeeded but no freerouting.exe under " + path_to_utf8(folder));
}

Result<FreeroutingInstalled> install_freerouting(const FreeroutingInstallRequest& request) {
  const auto start = std::chrono::steady_clock::now();
  const FreeroutingLocation location = locate_freerouting();
  const fs::path& home = location.home;
  if (!request.force && location.exe) {
    Result<std::string> version = verify_freerouting(*location.exe, request.verify_limit);
    if (version) {
      FreeroutingInstalled found;
      found.already_installed = true;
      found.version = *version;
      found.exe = *location.exe;
      found.home = home;
      found.disk_bytes = kplat::dir_size_bytes(home);
      return found;
    }
    freerouting_log("found " + path_to_utf8(*location.exe) + " but it failed its check (" +
                    version.error().message + "); installing afresh");
  }
  if (request.extractor == nullptr)
    return core_error("install_unsupported",
                      "installing Freerouting is not supported on this platform: its release package "
                      "needs Windows Installer to unpack");
  // Refused before anything is downloaded: the unpacking could not use it.
  if (std::optional<std::string> unsafe = kplat::msiexec_unsafe_target(home / "image"))
    return core_error("unsafe_install_folder",
                      "cannot install into " + path_to_utf8(home) + ": its path holds " + *unsafe);
  if (!is_sha256_hex(request.package.sha256))
    return core_error("package_not_pinned",
                      "the package's SHA-256 is not pinned in this build, so it would run unchecked; "
                      "nothing was downloaded");
  std::error_code ec;
  fs::create_directories(home, ec);
  if (ec) return core_error("install_failed", "cannot create " + path_to_utf8(home) + ": " + ec.message());
  fr_empty_folder(home);

  const fs::path package = home / ("download." + std::string(kFreeroutingPackageKind));
  FreeroutingTimings timings;
  fr_progress(request, "downloading Freerouting " + std::string(kFreeroutingVersion) + " (" +
                           std::to_string(freerouting_mb_whole(request.package.bytes)) + " MB)",
              5);
  freerouting_log("downloading " + request.package.url + " -> " + path_to_utf8(package));
  DownloadOptions options;
  options.known_size = request.package.bytes;
  options.ca_file = request.package.ca_file;
  options.head_limit = request.download_head_limit;
  options.body_limit = request.download_body_limit;
  options.progress = request.download_progress;
  const auto download_start = std::chrono::steady_clock::now();
  Result<DownloadInfo> download = download_file(request.package.url, package, options);
  if (!download) {
    fr_remove_quietly(package);
    fr_remove_quietly(download_part_path(package));
    return core_error("download_failed", "download failed: " + download.error().message);
  }
  timings.download = fr_seconds_since(download_start);
  if (download->bytes != request.package.bytes) {
    fr_remove_quietly(package);
    return fr_failure("download_truncated",
                      "download truncated: got " + std::to_string(download->bytes) + " of " +
                          std::to_string(request.package.bytes) + " bytes; the file was deleted",
                      &timings);
  }
  std::string hash_error;
  const std::optional<std::string> digest = fr_file_sha256(package, &hash_error);
  if (!digest || *digest != ascii_lower(request.package.sha256)) {
    fr_remove_quietly(package);
    return fr_failure("download_hash_mismatch",
                      digest ? "the package's SHA-256 is " + *digest + ", expected " +
                                   ascii_lower(request.package.sha256) + "; the file was deleted"
                             : hash_error + "; the file was deleted",
                      &timings);
  }

  fr_progress(request, "extracting", 60);
  freerouting_log("extracting " + path_to_utf8(package) + " (" + std::string(kFreeroutingPackageKind) + ") into " +
                  path_to_utf8(home));
  const auto extract_start = std::chrono::steady_clock::now();
  Result<fs::path> exe = extract_freerouting_msi(*request.extractor, package, home, request.extract_limit);
  fr_remove_quietly(package);
  if (!exe) return fr_failure("extract_failed", "extraction failed: " + exe.error().message, &timings);
  timings.extract = fr_seconds_since(extract_start);

  fr_progress(request, "verifying (--help)", 90);
  const auto verify_start = std::chrono::steady_clock::now();
  Result<std::string> version = verify_freerouting(*exe, request.verify_limit);
  if (!version) {
    CoreError error = fr_failure("verify_failed",
                                 "Freerouting was extracted but does not start: " + version.error().message, &timings);
    return with_detail(std::move(error), "exe", to_forward_slashes(*exe));
  }
  timings.verify = fr_seconds_since(verify_start);
  timings.total = fr_seconds_since(start);

  FreeroutingInstalled installed;
  installed.version = *version;
  installed.exe = *exe;
  installed.home = home;
  installed.downloaded_bytes = download->bytes;
  installed.disk_bytes = kplat::dir_size_bytes(home);
  installed.timings = timings;
  freerouting_log("installed Freerouting " + installed.version + " at " + path_to_utf8(installed.exe) + " (" +
                  json(freerouting_mb_one_decimal(installed.disk_bytes)).dump() + " MB) in " +
                  json(*timings.total).dump() + " s");
  return installed;
}

}  // namespace kcore
