#pragma once
// A footprint shown on a scratch board: the .kicad_mod text spliced into an
// otherwise empty KiCad 10 board at a given place with a fresh UUID, written
// as "zelk-place-{name}.kicad_pcb" in KiCad's documents folder, and opened in
// the PCB editor behind the user's work. No design is touched.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kicad-core/base/util.h"
#include "kicad-core/kicad_env/library_install.h"

namespace kcore::windows {

struct PreviewRequest {
  std::string fileContent;  // Base64 of the .kicad_mod text
  std::optional<std::string> fileName;
  std::optional<std::string> footprintName;
  double x = 148;
  double y = 105;
};

struct PreviewBoard {
  std::string footprintName;  // as the caller or the footprint names it
  std::string fileStem;       // "zelk-place-" and the name made safe for a file
  std::string text;           // the whole board, parsed back already
};

// Decodes, upgrades a KiCad 5 "(module" text, anchors the placement after the
// first quoted layer token and splices it into the blank board. Errors:
// "missing_arg", "bad_content" (each with its reason).
Result<PreviewBoard> splice_preview_board(const PreviewRequest& request);

// "zelk-place-" and the name as it is, but for path separators, control
// characters and the characters Windows refuses in a file name, each a '_':
// the preview stays one file in the preview folder.
std::string preview_file_stem(std::string_view name);

// KiCad's documents folder of that version, else USERPROFILE, else HOME,
// else the current folder.
std::filesystem::path preview_folder(const std::optional<std::string>& kicad_version);
// Creates the folder and replaces "{stem}.kicad_pcb" in it atomically: its
// path, or "write_failed" "could not write board: {error}".
Result<std::filesystem::path> write_preview_board(const std::filesystem::path& folder, const PreviewBoard& board);

}  // namespace kcore::windows
