#pragma once
// Replacing files on disk without ever leaving a half-written one in place.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kicad-core/base/util.h"

namespace kplat {
struct ReplaceFailure;
}

namespace kcore {

// kplat::replace_file_atomic with its failure told as one sentence: the
// contents go to a fresh "*.zelk-tmp" sibling, are forced to disk and renamed
// over the target (a link is followed, a read-only file refused, the
// permissions kept). Nothing on success, else the reason. A failed rename
// leaves the target exactly as it was: the target is never written in place.
[[nodiscard]] std::optional<std::string> write_file_atomic(const std::filesystem::path& target,
                                                           std::string_view contents);

// The careful writer of edit verbs. With `expected`, refuses ("file_changed")
// when the file no longer holds that text. Keeps the old contents in
// "{target}.zelk-bak" (itself replaced atomically), then replaces the target
// as write_file_atomic does. Answers the backup path with forward slashes,
// also for a new file, where no backup is made. Every failure carries the
// detail `mutated` false: neither the target nor an earlier backup changed.
Result<std::string> write_checked_with_backup(const std::filesystem::path& target,
                                              std::string_view contents,
                                              std::optional<std::string_view> expected = std::nullopt);

// "cannot write {path}: {reason}" and the like, for a failed replace of `target`.
std::string replace_failure_text(const std::filesystem::path& target, const kplat::ReplaceFailure& failed);

// "{target}.zelk-bak".
std::filesystem::path backup_path_for(const std::filesystem::path& target);

}  // namespace kcore
