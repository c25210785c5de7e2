#include "kicad-core/base/file_write.h"

#include <system_error>

#include <nlohmann/json.hpp>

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
  if (auto failed = kplat::replace_file_atomic(target, contents)) return replace_failure_text(target, *failed);
  return std::nullopt;
}

Result<std::string> write_checked_with_backup(const fs::path& target, std::string_view contents,
                                              std::optional<std::string_view> expected) {
  if (expected) {
    const std::string now = kplat::read_file(target).value_or(std::string());
    if (now != *expected) {
      return unchanged("file_changed",
                       target.string() + " changed while the edit was planned; read it again");
    }
  }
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

}  // namespace kcore
