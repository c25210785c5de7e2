#pragma once
// The one rule for "the same inputs" of a kicad-cli run: a digest of the tool
// and of every file the run reads. Two runs whose digests agree give the same
// answer, so a result kept under a digest (InputsMemo) stands in for a run.
// ERC, netlists and SPICE exports digest a design's sheets and symbol
// libraries; DRC a board's text, its rules and its footprint libraries.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "kicad-core/base/hashing.h"
#include "kicad-core/base/util.h"
#include "kicad-core/kicad_env/lib_tables.h"

namespace kcore {

enum class LibraryKind : std::uint8_t { symbols, footprints };

// The rows of the library tables the digests of one call read (nested tables
// read in), each parsed again only when its text differs from the one kept.
class LibTableReads {
 public:
  const Result<LibTable>& rows(const std::filesystem::path& table, const std::optional<std::string>& text);

 private:
  std::map<std::string, std::pair<std::string, Result<LibTable>>> tables_;
};

class InputsDigest {
 public:
  // The tool: the file it resolves to, its size and time, and the version
  // this process last read of it (never run for it here). A wrapper such as
  // KiCad 10's shim stays the same file when the KiCad behind it is
  // upgraded; the version a refresh of the KiCad detection reads does not.
  void tool(const std::filesystem::path& cli);
  // A file by its name and bytes, or that it is missing; answers its text.
  std::optional<std::string> file(const std::filesystem::path& file);
  // A text that is no file (a board held in memory, a run's switches).
  void text(std::string_view label, std::string_view bytes);
  // A file, or a folder's files, by name, size and time, not bytes: library
  // files run to megabytes and a rewrite shows in the time.
  void stamp(const std::filesystem::path& file);
  // The libraries of one kind a run resolves `nicknames` through: KiCad's
  // global table of the tool's version by bytes (the project's is the
  // caller's, whose text is given), and for each nickname every file the two
  // tables name for it, by stamp. Needs tool() first.
  void libraries(LibraryKind kind, const std::filesystem::path& project_dir, const std::set<std::string>& nicknames,
                 const std::optional<std::string>& project_table_text, LibTableReads& reads);
  std::string finish();

 private:
  void separator();

  Sha256 digest_;
  std::filesystem::path program_;
  std::string version_;
};

// The table file of a kind beside a project: "sym-lib-table" or "fp-lib-table".
std::string_view library_table_name(LibraryKind kind);

}  // namespace kcore
