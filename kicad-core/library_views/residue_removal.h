#pragma once
// Removing what the system itself left on the machine: the retired Python
// plugin payload, the maker's libraries and their table rows, the software
// OpenGL files put beside KiCad's programs, discovery files, the screenshot
// cache and the demonstration and staging projects; or, in the test-residue
// form, only what the verb test runs leave. A file or folder goes only while
// it carries the system's mark (its marker line, the digest the system
// recorded when it wrote it, its manifest, or the system's own name for it);
// anything else is reported as skipped with the reason. Links are never
// followed out of the folders searched. A dry run reports exactly what a real
// run removes, and changes nothing.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kicad-core/kicad_env/cli.h"

namespace kcore {

// The places searched; a place that is none yields no items.
struct ResiduePlaces {
  std::optional<std::filesystem::path> documents;           // the user's Documents folder
  std::optional<std::filesystem::path> kicadDocumentsRoot;  // Documents/KiCad (its version folders)
  std::optional<std::filesystem::path> kicadConfigRoot;     // KiCad's settings root (its version folders)
  std::optional<std::filesystem::path> tempDir;
  std::vector<std::filesystem::path> binDirs;  // KiCad's program folders, each once
  std::optional<std::filesystem::path> screenshotCache;
  std::optional<std::filesystem::path> freeroutingDir;  // the server's own Freerouting folder
  std::string freeroutingLabel = "Freerouting engine";   // its row's label, as the caller names it
};

// The places of this machine, with the bin folders of the detected installs
// (existing folders only, letter case ignored when telling duplicates). The
// Freerouting folder is the caller's to add.
ResiduePlaces residue_places(const std::vector<KicadInstall>& installs);

struct ResidueFailure {
  std::string item;
  std::string error;
};

struct ResidueSkip {
  std::string item;
  std::string reason;
};

struct RemovalReport {
  bool dryRun = false;
  std::vector<std::string> removed;  // "{label}: {path}", or the row's text
  std::vector<ResidueFailure> failed;
  std::vector<ResidueSkip> skipped;
  std::size_t absent = 0;
};

RemovalReport remove_residue(const ResiduePlaces& places, bool dry_run);
RemovalReport remove_test_residue(const ResiduePlaces& places, bool dry_run);

// The manifest that marks a folder the system made (a demonstration project,
// a staging or export folder): a file of this name at the folder's top,
// written by whatever makes the folder.
inline constexpr std::string_view kResidueManifestName = ".zelk-kicad-trelvo.json";
// Writes the manifest, naming what the folder is for; false when it failed.
bool write_residue_manifest(const std::filesystem::path& folder, std::string_view purpose);
bool has_residue_manifest(const std::filesystem::path& folder);
// Makes the folder (with its parents) and marks it with the manifest when
// this call made it or it is marked already; a folder made by someone else
// is left unmarked, so an uninstall never takes it. False when the folder
// could not be made or marked.
bool make_residue_folder(const std::filesystem::path& folder, std::string_view purpose);

}  // namespace kcore
