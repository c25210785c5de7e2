#pragma once
// What is checked of a library bundle ZIP before a byte of it is unpacked:
// its size, the library name it installs under and every entry name. A
// bundle carries data only: scripts and programs in it are never installed.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kicad-core/base/util.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/kicad_env/kicad_common.h"

namespace kcore {

// 256 MiB; exactly this many bytes is still accepted.
inline constexpr std::uint64_t kMaxBundleBytes = 268'435'456ull;
inline constexpr std::size_t kMaxBundleNameLength = 64;

// A letter or digit first, then letters, digits, blanks, dots, dashes or
// underscores (ASCII), at most 64 characters in all.
bool is_usable_library_name(std::string_view name);

// A member that is code rather than data (.py, .sh, .exe, .dll, .so, .bat,
// .cmd, .ps1, .js, letter case ignored): never copied into KiCad's folders.
bool is_code_member(std::string_view entry_name);

// The entry name with backslashes read as forward slashes.
std::string bundle_entry_path(std::string_view name);

struct BundleDirectory {
  std::vector<std::string> entries;  // every name, in directory order
  std::vector<std::string> unsafe;   // names that may not become a path under a folder
  std::vector<std::string> code;     // scripts and programs, which are skipped
};

// Reads the ZIP's directory only. Fails with "bad_archive" (the archive's
// own text) when it is no ZIP or larger than kMaxBundleBytes. A name written
// with backslashes is read with forward slashes.
Result<BundleDirectory> read_bundle_directory(const std::filesystem::path& zip);

// 512 MiB unpacked, counted from what each entry can give at most before
// anything is unpacked; exactly this many bytes is still accepted.
inline constexpr std::uint64_t kMaxBundleUnpackedBytes = 536'870'912ull;
inline constexpr std::size_t kMaxBundleEntries = 20'000;

// Unpacks every data file of the bundle into `staging` (scripts and programs
// skipped), after the whole directory has passed: every name safe, at most
// kMaxBundleEntries entries and kMaxBundleUnpackedBytes in all. No entry
// gives more than it declares. Answers the number of files written. Fails
// with "bad_archive", "unsafe_bundle", "bundle_too_large" or "unpack_failed"
// ("cannot write {path}: {why}" and the like); what was unpacked stays in
// `staging`, which is the caller's to remove.
Result<std::size_t> unpack_bundle(const std::filesystem::path& zip, const std::filesystem::path& staging);

// Where the bundle's libraries are once unpacked.
struct BundleLayout {
  std::filesystem::path symbolFile;  // the .kicad_sym nearest the top
  std::filesystem::path libraryDir;  // the folder holding it
  std::optional<std::filesystem::path> footprintDir;  // the first .pretty in that folder
  std::optional<std::filesystem::path> modelsDir;     // its 3dmodels folder
};
// Fails with "no_symbol_library" when the bundle holds no .kicad_sym.
Result<BundleLayout> find_bundle_layout(const std::filesystem::path& staging);

struct BundlePlanStep {
  std::string id;
  std::string label;
  double etaSec = 0;
  bool computed = false;  // an estimate from the bundle's size, not a constant
};
struct BundleEvidence {
  std::string part;
  std::string footprint;            // the symbol's Footprint property
  std::vector<std::string> slots;   // "symbol", then "footprint" and "3d" when earned
};
struct BundlePlan {
  std::vector<BundlePlanStep> steps;
  double totalEtaSec = 0;
  std::vector<BundleEvidence> evidence;
  std::size_t footprints = 0;
  std::size_t models = 0;
};
// What an install of the unpacked bundle would do, step by step with time
// estimates, and the evidence each symbol should show once installed.
BundlePlan plan_library_bundle(const BundleLayout& layout, bool capture);

struct BundleStep {
  std::string id;
  std::uint64_t elapsedMs = 0;
};
struct BundleInstall {
  std::size_t symbols = 0;
  std::size_t footprints = 0;
  std::size_t modelsInstalled = 0;
  std::size_t modelRefsRewritten = 0;
  std::vector<BundleStep> steps;
  ParserVerdict verdict;
};
// Rewrites the unpacked bundle's symbol library and footprints in place (in
// the private staging folder) in the format the primary KiCad reads, so the
// plan, KiCad's parser check and the install all judge what will be
// written. Fails, before anything is installed, with "kicad9_cannot_express"
// (details `file` and `step`, "symbols" or "footprints") or "copy_failed".
Status bundle_in_install_format(const KicadPaths& paths, const BundleLayout& layout);

// Installs the unpacked bundle's symbol library and footprint library (with
// its models) under `name` and registers both. A library KiCad's parser
// refuses is not installed. Fails with the install's own code and message
// and the details `step` ("symbols" or "footprints"), `steps` (the ids done)
// and, after the symbols, `symbolsInstalled` true: the symbol library stays
// installed when the footprints then fail.
Result<BundleInstall> install_library_bundle(const KicadPaths& paths, const BundleLayout& layout,
                                             const std::string& name);

}  // namespace kcore
