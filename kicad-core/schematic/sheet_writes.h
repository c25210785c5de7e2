#pragma once
// Writing the files of one edit of a design's sheets as a whole: every new
// text is parsed before the first write, new files are created first, each
// changed file keeps "<file>.bak", and a failure at any file puts back every
// file this call wrote (and the .bak it replaced), so a design is never left
// half edited. Written files are read and parsed again; then KiCad's ERC
// runs once over the design's root, after the last write.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kicad-core/base/util.h"
#include "kicad-core/schematic/sch_hier.h"
#include "kicad-core/schematic/sch_sheets.h"
#include "kicad-core/schematic/sheet_edit.h"
#include "kicad-core/schematic/sheet_file.h"

namespace kcore {

// A sheet opened for an edit inside its hierarchy, with the locks of its file
// and of the root it was loaded from held until the session ends, so two
// edits of one sheet in this process run one after the other.
struct SheetEditSession {
  SheetContext context;
  std::vector<SheetFileLock> locks;
};

// locate_sheet_in_hierarchy (its errors unchanged) under those locks.
Result<SheetEditSession> open_sheet_edit(const std::filesystem::path& sheet,
                                         const std::optional<std::filesystem::path>& root = std::nullopt);

// One file of an edit: its whole new text and, for a file that exists, the
// bytes it was read from (none: a new file).
struct PlannedSheetFile {
  std::filesystem::path path;
  std::string text;
  std::optional<std::string> expected;
  // The text's own parse when the caller has it already (it must outlive the
  // write): the writer parses it again otherwise.
  const SexprDoc* parsed = nullptr;
  bool is_new() const { return !expected.has_value(); }
};

// A sheet an edit changed in memory, to be written at `path`.
struct SheetToWrite {
  std::filesystem::path path;
  const SchematicSheet* sheet = nullptr;
};

// What writing those sheets takes, every sheet in its file's own form: a
// KiCad 6 sheet whose instance rows changed brings its root along, the root's
// (symbol_instances ...) table brought up to date (the root as the edit holds
// it when it is one of the sheets, else as it is on disk; a root left as it
// was is not written). Errors: "sheet_format_too_old" (lower_instance_table),
// "sheet_unreadable"/"sheet_unparsable" of a root that must be written.
Result<std::vector<PlannedSheetFile>> plan_sheet_writes(const std::vector<SheetToWrite>& sheets);

// The tree's files at `indices`, through plan_sheet_writes.
Result<std::vector<PlannedSheetFile>> planned_tree_writes(const SheetTree& tree,
                                                          const std::vector<std::size_t>& indices);

// The context's changed files in index order (with a root they bring along),
// then its new files in the order the edit made them.
Result<std::vector<PlannedSheetFile>> planned_sheet_writes(const SheetContext& context);

// One sheet edited on its own, written through plan_sheet_writes and
// write_sheet_files; answers the sheet's backup path.
Result<std::string> write_schematic_sheet(const SchematicSheet& sheet, const std::filesystem::path& path);

// Reads, edits and writes one sheet under its lock and its root's. The edit
// answers an error to write nothing; answers the backup path.
Result<std::string> edit_schematic_file(const std::filesystem::path& path,
                                        const std::function<Status(SchematicSheet&)>& edit);

// Writes the plan all or nothing, new files first. Refused before anything
// is written: a text that does not parse as a sheet
// ("write_verification_failed", "<path> would not parse back: <reason>;
// nothing was written"), a new file whose path exists ("write_failed", "<path>
// already exists; nothing was written"), a changed file that no longer holds
// the bytes it was read from ("file_changed"). A failure while writing
// ("write_failed", "file_changed", "text_too_long") or a written file that
// does not parse back ("write_verification_failed", "<path> was written but
// does not parse back: <reason>") puts back what this call wrote; the error
// then carries `rolledBack` true, `restored` (the paths put back) and, when a
// file could not be, `notRestored` ({path, reason}). Answers the files in
// writing order.
Result<std::vector<SavedSheetFile>> write_sheet_files(const std::vector<PlannedSheetFile>& plan);
// The same, with one more write that belongs to the edit (a project file)
// run after every sheet is written and parses back. When it fails, the
// sheets are put back as above and its error is answered with `rolledBack`
// and `restored`; it must itself leave nothing behind when it fails.
Result<std::vector<SavedSheetFile>> write_sheet_files(const std::vector<PlannedSheetFile>& plan,
                                                      const std::function<Status()>& last_write);

struct SheetWriteOutcome {
  std::vector<SavedSheetFile> written;
  ErcRun erc;  // of the design's root, after the last write
};

// write_sheet_files of the session's plan, then one ERC of the root (none
// without kicad-cli: `erc.reason` says why).
Result<SheetWriteOutcome> save_sheet_edit(const SheetEditSession& session,
                                          const std::optional<std::filesystem::path>& cli);

}  // namespace kcore
