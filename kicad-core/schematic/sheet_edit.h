#pragma once
// The one road by which a sheet on disk is edited: under the sheet's lock it
// reads and parses the file, lets the edit change the tree in memory, checks
// that the result parses again, takes KiCad's ERC of the file as it still is,
// writes the edit with its ".bak" and runs ERC again. A dry run, and an edit
// that is refused, stop before any ERC runs or anything is written. The ERC
// before an edit is normally the one after the previous edit of the same
// files, kept for the purpose, so a run of edits costs one ERC each.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"

namespace kcore {

struct SchematicSheet;

// One run of kicad-cli's ERC over a sheet.
struct ErcRun {
  bool ran = false;  // a readable report came back
  std::uint64_t errors = 0, warnings = 0;
  std::optional<std::string> reason;  // why it did not run
  bool no_cli = false;                // it did not run for want of kicad-cli (and `reason` is empty)
  std::uint64_t elapsedMs = 0;  // of this call: 0 when reused
  bool reused = false;          // an earlier run's over the very same files
  // The report's violations ({type, severity, description, excluded, items});
  // null when it did not run.
  std::shared_ptr<const nlohmann::json> violations;
};

ErcRun run_sheet_erc(const std::optional<std::filesystem::path>& cli, const std::filesystem::path& sheet);

// The ERC of the sheet as its files stand: an earlier run's when nothing ERC
// reads has changed since, else a fresh run, kept for next time. What ERC
// reads, by bytes: the sheet, every sheet file below it, the project file,
// the project's symbol library table beside it and KiCad's global one; by
// name, size and time: every library file those tables name for the
// nicknames the sheets' parts use; and which kicad-cli ran (its resolved
// path, size and time, and the version read of it): the rule of
// InputsDigest. A run is kept only when those were the same before and after
// it, so a file changed meanwhile is run again.
//
// With `reads`, what an earlier digest of the same call read is used again:
// a file whose bytes are unchanged is not parsed again.
class ErcInputReads;
ErcRun sheet_erc(const std::optional<std::filesystem::path>& cli, const std::filesystem::path& sheet,
                 ErcInputReads* reads = nullptr);

// What one call's ERC digests read: each sheet's bytes with the library
// nicknames and sheet files in them, and the symbol library tables' rows. A
// file is parsed again only when its bytes differ from those kept.
class ErcInputReads {
 public:
  ErcInputReads();
  ~ErcInputReads();
  ErcInputReads(const ErcInputReads&) = delete;
  ErcInputReads& operator=(const ErcInputReads&) = delete;
  // The sheet at `file` holds `text`, whose tree is `sheet` (already parsed).
  void keep_sheet(const std::filesystem::path& file, const std::string& text, const SchematicSheet& sheet);

  struct State;
  std::unique_ptr<State> state;
};
// What sheet_erc's rule reads of the design at `sheet` (its sheets, project,
// symbol libraries and kicad-cli), as one digest: any kicad-cli run over the
// sheet that reads no more than those gives the same result for the same
// digest.
std::string sheet_inputs_digest(const std::filesystem::path& cli, const std::filesystem::path& sheet,
                                ErcInputReads* reads = nullptr);
// How many sheet texts the ERC digests have parsed in this process, for the
// tests that count them.
std::uint64_t erc_digest_sheet_parses();

// The violations of `after` that `before` lacks, and those it lost, compared
// as multisets of (type, severity, item descriptions); positions are left out
// because an edit that moves a part moves its violations too.
struct ErcChange {
  std::shared_ptr<const nlohmann::json> added, resolved;  // arrays
};
ErcChange erc_change(const ErcRun& before, const ErcRun& after);

// What the ERC of an edit checks: a sheet of a project is checked as KiCad
// checks it, from the project's root sheet (found through the .kicad_pro
// beside it and the sheet tree), since its power and sheet-pin nets come from
// there; a sheet with no project, or one its project's tree does not reach,
// is checked alone, and `note` says so.
struct ErcTarget {
  std::filesystem::path sheet;
  bool project = false;
  std::optional<std::string> note;
  // A sub-sheet checked from its root: its uses there, as instance paths
  // (/root-uuid/sheet-uuid/..., the ERC report's uuid_path) and readable
  // paths (/Name/), in tree order.
  std::vector<std::string> instancePaths, sheetPaths;
  // The project root beside the sheet, when one was found.
  std::optional<std::filesystem::path> root;
};
// With `reads`, the sheets of the project tree it loads are kept there.
ErcTarget erc_target_of(const std::filesystem::path& sheet, ErcInputReads* reads = nullptr);

struct SheetEditRun {
  bool dryRun = false;
  // The edit left the text as it was read: nothing was written, no backup
  // replaced and no ERC run.
  bool unchanged = false;
  std::string backup;  // written runs only
  // Other files the edit wrote, each with its .bak: a KiCad 6 root whose
  // instance table took the edit.
  std::vector<std::string> alsoWritten;
  ErcRun before, after;
  ErcTarget erc;  // written runs only
  std::string revision;  // the sheet's revision now: the written text's, or the file's on a dry run
};

// While one lives on a thread, the sheet edits run there take no ERC (both
// runs carry the reason instead): for a verb that edits one sheet many times
// in a row and checks it once when it is done. Scopes nest.
class SheetErcDeferred {
 public:
  explicit SheetErcDeferred(std::string reason);
  ~SheetErcDeferred();
  SheetErcDeferred(const SheetErcDeferred&) = delete;
  SheetErcDeferred& operator=(const SheetErcDeferred&) = delete;

 private:
  std::optional<std::string> previous_;
};

// A sheet's revision: the SHA-256 of its bytes, as for a board file.
std::string sheet_revision(std::string_view text);
// Nothing to check without an expected revision; else "stale_sheet" (with
// currentRevision and mutated false) unless the text has that revision.
Status check_sheet_revision(const std::optional<std::string>& expected, std::string_view text);

// Errors: "parse_failed" ("cannot parse <path>: <reason>"), "stale_sheet"
// (with currentRevision and mutated false) when `expected_revision` is given
// and the file read under the lock has another revision, the edit's own
// error unchanged, "edit_unparsable" when the edited text no longer parses,
// "file_changed" and "write_failed" from the writer.
Result<SheetEditRun> run_sheet_edit(const std::filesystem::path& path, bool dry_run,
                                    const std::optional<std::filesystem::path>& cli,
                                    const std::function<Status(SchematicSheet&)>& edit,
                                    const std::optional<std::string>& expected_revision = std::nullopt);

}  // namespace kcore
