#pragma once
// Where the user had each kind of KiCad window, remembered in
// .zelk/kicad-trelvo-placement.json so that windows come back there after
// the server restarts KiCad. Windows are put back without activation, and
// only onto a monitor's work area that is connected now.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/windows/window_list.h"
#include "kicad-platform/desktop/windows.h"

namespace kcore::windows {

// The window's normal rectangle and maximized state, and when it was seen.
struct PlacementMemory {
  kplat::desktop::NormalPlacement place{0, 0, 1, 1, false};
  std::string at;  // compact UTC stamp
  bool operator==(const PlacementMemory&) const = default;
};

// Window kind name -> the remembered placement.
using PlacementMap = std::map<std::string, PlacementMemory>;

// {ZELK_KICAD_PLACEMENT_HOME, else HOME, else USERPROFILE}/.zelk/
// kicad-trelvo-placement.json; none when none of them is set.
std::optional<std::filesystem::path> placement_file_path();
// The file's entries: `w`/`h` stand for width/height, "kicad" for the
// project manager, blanks in names become '_'. Missing or unreadable: empty.
PlacementMap load_placement_memory();
// The whole memory written atomically, pretty-printed; the reason on failure.
std::optional<std::string> save_placement_memory(const PlacementMap& memory);

// Records the topmost window of each kind (not minimized, not a dialog);
// answers the number of kinds recorded. Failures to save go to stderr.
std::size_t remember_placements();

// One window put back: {window, hwnd, moved, to + rememberedAt | why | error}.
std::optional<nlohmann::json> apply_remembered_placement(const PlacementMap& memory, WindowKind kind, Hwnd hwnd);
std::vector<nlohmann::json> restore_all_placements();
std::optional<nlohmann::json> restore_window_placement(WindowKind kind, Hwnd hwnd);

}  // namespace kcore::windows
