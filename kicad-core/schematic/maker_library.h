#pragma once
// The maker's shared symbol library, Zelk.kicad_sym, registered as "Zelk" in
// KiCad's global sym-lib-table: made and registered when missing, and checked
// for a split (KiCad's row names one file while symbols were also written to
// the default one, which KiCad never loads).

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kcore {

struct KicadPaths;

inline constexpr const char* kMakerLibraryNickname = "Zelk";

// The library's state before this call, and whether the call made it.
struct MakerLibraryState {
  bool exists = false;      // the file was there
  bool registered = false;  // the "Zelk" row was there
  bool created = false;     // this call wrote the empty library
  std::vector<std::string> symbols;
  std::optional<std::string> error;  // then every flag is false and nothing more was done
};

// Creates the global sym-lib-table from KiCad's template when it is missing,
// writes an empty library where the table's "Zelk" row (or the default place)
// says when no file is there, and adds the "Zelk" row when there is none;
// all under the library files' lock. A folder standing at the library's path
// is refused and nothing is written. Errors: "KiCad not installed", "KiCad
// config/user directory not found", "cannot create {}: {}", "Failed to parse
// sym-lib-table: {}", "cannot write sym-lib-table: {}".
MakerLibraryState ensure_zelk_symbol_library(const KicadPaths& paths, bool kicad_installed);
// {exists, registered, created, symbols} and `error` when there is one.
nlohmann::json maker_library_state_json(const MakerLibraryState& state);

struct MakerLibrarySplit {
  bool located = false;  // false: nothing else is known
  bool split = false;
  std::string registeredPath;                   // the file KiCad reads, forward slashes
  std::optional<std::size_t> registeredSymbols;  // none: no such file
  std::optional<std::string> defaultPath;        // Zelk.kicad_sym in the user's symbols folder
  std::optional<std::size_t> defaultSymbols;
  // Symbols of the default file the registered one lacks (letter case
  // ignored), sorted; counted only when split.
  std::size_t orphanMissing = 0;
  std::vector<std::string> orphanSample;  // the first 10
};

MakerLibrarySplit zelk_library_split_report(const KicadPaths& paths);
// {split} alone when not located; else registeredPath, registeredSymbols,
// bridgeDefaultPath, bridgeDefaultSymbols, and when split
// orphanMissingFromRegistered with, when above 0, orphanedLibrary and
// orphanMissingSample.
nlohmann::json maker_library_split_json(const MakerLibrarySplit& report);

}  // namespace kcore
