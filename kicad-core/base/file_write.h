#pragma once
// Replacing files on disk without ever leaving a half-written one in place.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
// A board, sheet, symbol library or footprint that KiCad would refuse to
// open (kicad_text_refusal) is not written.
[[nodiscard]] std::optional<std::string> write_file_atomic(const std::filesystem::path& target,
                                                           std::string_view contents);

// Several files, each as write_file_atomic writes it, in their order as seen
// from outside: a file that may not be replaced (a folder or a read-only file
// at its name) stops the run there, and none after it is written. The files
// before it are written side by side, so their waits for the disk overlap.
// `failed` is the index of the file that stopped the run with its reason;
// `written` tells which were written.
struct FilesWrite {
  std::vector<bool> written;
  std::optional<std::pair<std::size_t, std::string>> failed;
};
FilesWrite write_files_atomic(const std::vector<std::pair<std::filesystem::path, std::string>>& files);

// The careful writer of edit verbs. With `expected`, refuses ("file_changed")
// when the file no longer holds that text. Keeps the old contents in
// "{target}.zelk-bak" (itself replaced atomically), then replaces the target
// as write_file_atomic does. Answers the backup path with forward slashes,
// also for a new file, where no backup is made. Every failure carries the
// detail `mutated` false: neither the target nor an earlier backup changed.
// A KiCad file that KiCad would refuse to open is refused with that reason.
Result<std::string> write_checked_with_backup(const std::filesystem::path& target,
                                              std::string_view contents,
                                              std::optional<std::string_view> expected = std::nullopt);

// "cannot write {path}: {reason}" and the like, for a failed replace of `target`.
std::string replace_failure_text(const std::filesystem::path& target, const kplat::ReplaceFailure& failed);

// "{target}.zelk-bak".
std::filesystem::path backup_path_for(const std::filesystem::path& target);
// "{target}.zelk-bak" when nothing stands there, else "{target}.{n}.zelk-bak"
// with the first n from 1 under which nothing stands (a link counts).
std::filesystem::path unused_backup_path_for(const std::filesystem::path& target);

// A private folder inside a caller's output folder. A tool writes its outputs
// there; publish() then moves them into the output folder one rename each,
// so a file or link that someone planted under an output's name is replaced,
// never written through. The private folder goes when the object does.
class OutputStaging {
 public:
  // Creates the output folder when missing, then the private one inside it.
  // Fails with "output_dir" and the reason.
  static Result<OutputStaging> open(const std::filesystem::path& out_dir);
  OutputStaging(OutputStaging&& other) noexcept;
  OutputStaging& operator=(OutputStaging&&) = delete;
  OutputStaging(const OutputStaging&) = delete;
  ~OutputStaging();

  // Where the tool writes.
  const std::filesystem::path& dir() const { return dir_; }
  // Where an output named `name` ends up.
  std::filesystem::path final_path(std::string_view name) const;
  // Moves every regular file written here into the output folder, in name
  // order; the names moved. Fails with "output_dir" naming the file that
  // could not be moved (the ones before it stay moved).
  Result<std::vector<std::string>> publish();
  // Moves the one file of that name; where it now lies, or "output_dir".
  Result<std::filesystem::path> publish_one(std::string_view name);

 private:
  OutputStaging(std::filesystem::path out_dir, std::filesystem::path dir);
  std::filesystem::path out_dir_;
  std::filesystem::path dir_;
};

// Whether the path names one of KiCad's own design files (a project, sheet,
// board, library, footprint, rules, drawing sheet or library table): an
// export never writes over one.
bool is_kicad_design_file(const std::filesystem::path& file);

// An export's one output file. Written through OutputStaging, so a file or
// link planted at `target` is replaced, never written through. A regular
// file standing there is first kept as "{target}.zelk-bak" (a link there is
// replaced too). Answers the backup's path, none when no file stood there.
// Errors: "output_dir" and "write_failed" with the reason.
Result<std::optional<std::filesystem::path>> publish_export_file(const std::filesystem::path& target,
                                                                 std::string_view contents);

// A folder's record of the files one run wrote into it, {"files": [names
// relative to the folder]}, so the next run removes exactly those (each name
// `owned` accepts; regular files and links only, never followed) and never a
// file of the user's own beside them. A missing or unreadable record removes
// nothing; writing the record is best effort.
void remove_recorded_files(const std::filesystem::path& folder, std::string_view record_name,
                           const std::function<bool(const std::string&)>& owned);
void write_file_record(const std::filesystem::path& folder, std::string_view record_name,
                       const std::vector<std::string>& names);

}  // namespace kcore
