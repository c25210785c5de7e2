#include "kicad-core/base/file_write.h"

#include <algorithm>
#include <array>
#include <functional>
#include <cstdint>
#include <future>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kicad-platform/json_read.h"
#include "kicad-core/base/kicad_limits.h"
#include "kicad-core/base/path_lock.h"
#include "kicad-platform/files.h"

namespace kcore {

namespace fs = std::filesystem;

namespace {

CoreError unchanged(std::string code, std::string message) {
  return with_detail(core_error(std::move(code), std::move(message)), "mutated", false);
}

}  // namespace

fs::path backup_path_for(const fs::path& target) {
  return fs::path(target.native() + fs::path(".zelk-bak").native());
}

fs::path unused_backup_path_for(const fs::path& target) {
  const auto taken = [](const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
  };
  fs::path path = backup_path_for(target);
  for (std::uint64_t n = 1; taken(path); ++n)
    path = fs::path(target.native() + fs::path("." + std::to_string(n) + ".zelk-bak").native());
  return path;
}

std::string replace_failure_text(const fs::path& target, const kplat::ReplaceFailure& failed) {
  using Stage = kplat::ReplaceFailure::Stage;
  switch (failed.stage) {
    case Stage::Temp: return "cannot write " + failed.path.string() + ": " + failed.reason;
    case Stage::Backup: return "cannot back up " + target.string() + ": " + failed.reason;
    case Stage::ReadOnly: return "cannot write " + target.string() + ": " + failed.reason;
    case Stage::Rename: break;
  }
  return "cannot write " + target.string() + ": " + failed.reason + " (the file was left unchanged)";
}

std::optional<std::string> write_file_atomic(const fs::path& target, std::string_view contents) {
  if (std::optional<KicadFileKind> kind = kicad_file_kind(target))
    if (std::optional<CoreError> refused = kicad_text_refusal(contents, *kind)) return refused->message;
  if (auto failed = kplat::replace_file_atomic(target, contents)) return replace_failure_text(target, *failed);
  return std::nullopt;
}

FilesWrite write_files_atomic(const std::vector<std::pair<fs::path, std::string>>& files) {
  FilesWrite out;
  out.written.assign(files.size(), false);
  // Up to the first file that is sure to be refused, all at once; from it on,
  // one by one, so that the run stops where the one-by-one run would.
  std::size_t together = 0;
  while (together < files.size() && !kplat::write_refusal(files[together].first)) ++together;
  std::vector<std::future<std::optional<std::string>>> running(together);
  std::vector<std::optional<std::string>> outcome(files.size());
  for (std::size_t i = 0; i < together; ++i) {
    try {
      running[i] = std::async(std::launch::async, [&files, i] {
        return write_file_atomic(files[i].first, files[i].second);
      });
    } catch (const std::system_error&) {
      outcome[i] = write_file_atomic(files[i].first, files[i].second);  // no thread to spare
    }
  }
  for (std::size_t i = 0; i < together; ++i) {
    if (running[i].valid()) outcome[i] = running[i].get();
    out.written[i] = !outcome[i];
    if (outcome[i] && !out.failed) out.failed.emplace(i, *outcome[i]);
  }
  for (std::size_t i = together; i < files.size() && !out.failed; ++i) {
    if (std::optional<std::string> why = write_file_atomic(files[i].first, files[i].second)) out.failed.emplace(i, *why);
    else out.written[i] = true;
  }
  return out;
}

Result<std::string> write_checked_with_backup(const fs::path& target, std::string_view contents,
                                              std::optional<std::string_view> expected) {
  // The expected-content test and the replace run under the file's lock: two
  // workers that read the same text must not both pass the test and write.
  const PathLock hold = lock_path(target);
  if (expected) {
    const std::string now = kplat::read_file(target).value_or(std::string());
    if (now != *expected) {
      return unchanged("file_changed",
                       target.string() + " changed while the edit was planned; read it again");
    }
  }
  if (std::optional<KicadFileKind> kind = kicad_file_kind(target))
    if (std::optional<CoreError> refused = kicad_text_refusal(contents, *kind))
      return with_detail(std::move(*refused), "mutated", false);
  const fs::path backup = backup_path_for(target);
  kplat::ReplaceOptions options;
  std::error_code ec;
  if (fs::exists(target, ec) || ec) options.backup = kplat::FileBackup{backup, std::nullopt};
  if (auto failed = kplat::replace_file_atomic(target, contents, options)) {
    if (failed->stage == kplat::ReplaceFailure::Stage::Backup)
      return unchanged("write_failed", "cannot back up " + target.string() + ": " + failed->reason);
    return unchanged("write_failed", "cannot replace " + target.string() + ": " + failed->reason);
  }
  return to_forward_slashes(backup);
}

Result<OutputStaging> OutputStaging::open(const fs::path& out_dir) {
  std::error_code ec;
  fs::create_directories(out_dir, ec);
  if (ec) return core_error("output_dir", "cannot create " + path_to_utf8(out_dir) + ": " + ec.message());
  std::string why;
  fs::path dir = kplat::make_private_dir(out_dir, ".zelk-out-", &why);
  if (dir.empty()) return core_error("output_dir", why);
  return OutputStaging(out_dir, std::move(dir));
}

OutputStaging::OutputStaging(fs::path out_dir, fs::path dir) : out_dir_(std::move(out_dir)), dir_(std::move(dir)) {}

OutputStaging::OutputStaging(OutputStaging&& other) noexcept
    : out_dir_(std::move(other.out_dir_)), dir_(std::move(other.dir_)) {
  other.dir_.clear();
}

OutputStaging::~OutputStaging() {
  if (dir_.empty()) return;
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

fs::path OutputStaging::final_path(std::string_view name) const { return out_dir_ / fs::path(std::string(name)); }

Result<std::vector<std::string>> OutputStaging::publish() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(dir_, ec)) {
    std::error_code e2;
    if (e.is_regular_file(e2)) names.push_back(path_to_utf8(e.path().filename()));
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names)
    if (Result<fs::path> moved = publish_one(name); !moved) return moved.error();
  return names;
}

Result<fs::path> OutputStaging::publish_one(std::string_view name) {
  const fs::path to = final_path(name);
  if (std::optional<std::string> why = kplat::move_into_place(dir_ / fs::path(std::string(name)), to))
    return core_error("output_dir", "cannot write " + path_to_utf8(to) + ": " + *why);
  return to;
}

bool is_kicad_design_file(const fs::path& file) {
  static const std::array<std::string_view, 12> kExtensions = {
      ".kicad_pro", ".kicad_prl", ".kicad_sch", ".kicad_pcb", ".kicad_sym",     ".kicad_mod",
      ".kicad_dru", ".kicad_wks", ".kicad_dbl", ".kicad_httplib", ".kicad_jobset", ".kicad_blocks"};
  static const std::array<std::string_view, 3> kTables = {"fp-lib-table", "sym-lib-table", "design-block-lib-table"};
  const std::string ext = ascii_lower(path_to_utf8(file.extension()));
  const std::string name = path_to_utf8(file.filename());
  return std::find(kExtensions.begin(), kExtensions.end(), ext) != kExtensions.end() ||
         std::find(kTables.begin(), kTables.end(), name) != kTables.end();
}

Result<std::optional<fs::path>> publish_export_file(const fs::path& target, std::string_view contents) {
  const std::string name = path_to_utf8(target.filename());
  Result<OutputStaging> staging = OutputStaging::open(target.parent_path());
  if (!staging) return staging.error();
  if (auto failed = kplat::replace_file_atomic(staging->dir() / name, contents, {.follow_links = false}))
    return core_error("write_failed", replace_failure_text(target, *failed));
  std::optional<fs::path> backup;
  std::error_code ec;
  if (fs::is_regular_file(fs::symlink_status(target, ec))) {
    std::string old;
    if (std::optional<std::string> why = kplat::read_file(target, old))
      return core_error("write_failed", "cannot back up " + path_to_utf8(target) + ": " + *why);
    backup = backup_path_for(target);
    if (auto failed = kplat::replace_file_atomic(*backup, old, {.follow_links = false}))
      return core_error("write_failed", replace_failure_text(target, *failed));
  }
  Result<fs::path> published = staging->publish_one(name);
  if (!published) return published.error();
  return backup;
}

void remove_recorded_files(const std::filesystem::path& folder, std::string_view record_name,
                           const std::function<bool(const std::string&)>& owned) {
  const std::optional<std::string> text = kplat::read_file(folder / std::string(record_name));
  if (!text) return;
  const nlohmann::json record = kplat::outside_json_or_discarded(*text);
  const nlohmann::json* files = arg_ptr(record, "files");
  if (!files || !files->is_array()) return;
  for (const nlohmann::json& f : *files) {
    if (!f.is_string() || !owned(f.get<std::string>())) continue;
    std::error_code ec;
    const std::filesystem::path p = folder / std::filesystem::path(f.get<std::string>());
    const std::filesystem::file_status st = std::filesystem::symlink_status(p, ec);
    if (!ec && (std::filesystem::is_regular_file(st) || std::filesystem::is_symlink(st)))
      std::filesystem::remove(p, ec);
  }
}

void write_file_record(const std::filesystem::path& folder, std::string_view record_name,
                       const std::vector<std::string>& names) {
  (void)write_file_atomic(folder / std::string(record_name), nlohmann::json{{"files", names}}.dump(1) + "\n");
}

}  // namespace kcore
