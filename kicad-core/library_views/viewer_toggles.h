#pragma once
// Setting the 3D viewer's footprint toggles in KiCad's own 3d_viewer.json:
// only the named booleans under "render" change, every other setting stays,
// and the file is replaced atomically with its previous text kept beside it.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "kicad-core/base/util.h"

namespace kcore {

struct ViewerToggleRequest {
  std::string key;    // the agent's name of the toggle ("smd", ...)
  std::string field;  // its boolean under "render"
  bool value = false;
};

struct ViewerToggleWrite {
  std::map<std::string, bool> changed;  // key -> new value, the toggles that differed
  std::filesystem::path backup;         // "3d_viewer.json.zelk.bak" beside the file
  bool written = false;                 // false when every toggle already had its value
};

// 3d_viewer.json in a KiCad settings folder.
std::filesystem::path viewer_settings_file(const std::filesystem::path& config_dir);

// Applies the requests, in order. A missing or unreadable file, or one that
// is no JSON object, starts empty; the written file is two-space indented
// with sorted keys. Nothing is written when nothing changes. Fails with
// "settings_write_failed" ("cannot write {path}: {reason}"), the file then
// as it was.
Result<ViewerToggleWrite> write_viewer_toggles(const std::filesystem::path& file,
                                               const std::vector<ViewerToggleRequest>& requests);

}  // namespace kcore
