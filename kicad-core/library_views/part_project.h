#pragma once
// A small real KiCad project around one part of the maker's shared
// libraries, in three fixed KiCad 8 texts: a one-line project file, a sheet
// with the part's symbol (two wire stubs on its first two pins), and a board
// of fourteen layers with its footprint inside a rectangular outline (two
// copper stubs when its first two pads sit on one row). Fixed UUIDs and
// positions, so regenerating writes the same files again.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kicad-core/base/util.h"
#include "kicad-core/kicad_env/kicad_common.h"

namespace kcore {

struct PartProjectRequest {
  std::string partName;
  std::string footprintName;
  std::string projectName;
  std::filesystem::path outputDir;
  // The system's own folder above outputDir (the default place): made and
  // marked with the residue manifest so an uninstall removes it. None for a
  // folder the caller chose.
  std::optional<std::filesystem::path> residueRoot;
  bool refuseExisting = false;
};

struct PartProject {
  std::string projectName;
  std::string projectFile;  // forward slashes
  std::string schematicFile;
  std::string boardFile;
  std::string reference;
  std::vector<std::string> backups;       // the files an earlier run left, kept before being replaced
  std::vector<std::string> locksRemoved;  // KiCad lock files a crash left while no KiCad runs
};

// "00000000-0000-4000-8000-" and the number, twelve digits.
std::string part_project_uuid(unsigned number);
// A whole number with one decimal (127.0), else the shortest text that reads
// back as the same value.
std::string coord_text(double value);
// The part name lower-cased, runs of anything but a-z, 0-9 and "-" as one
// "-", hyphens trimmed from both ends, then "-demo".
std::string part_project_name(std::string_view part_name);
// The project file: one line, no line feed after it.
std::string part_project_file_text(std::string_view project_name);

// The schematic and board texts for a symbol block (flattened: a sheet's
// library copy cannot name a parent it does not hold) and a footprint text;
// exposed for tests.
struct PartProjectTexts {
  std::string schematic;
  std::string board;
  std::string reference;
};
Result<PartProjectTexts> part_project_texts(std::string_view symbol_block, std::string_view footprint_text,
                                            std::string_view part_name, std::string_view footprint_name,
                                            std::string_view project_name);

// Failures: "kicad_user_dir_not_found", "part_not_installed" (the symbol or
// the footprint is not in the maker's libraries; with its reason),
// "symbol_library_invalid", "project_exists" (refuseExisting and a project
// file stands there), "project_locked" (a running KiCad may hold the
// project's lock files), "output_dir", "write_failed" and "internal".
// Nothing is written unless all three texts parse as KiCad would read them.
Result<PartProject> make_part_project(const KicadPaths& paths, const PartProjectRequest& request);

}  // namespace kcore
