#include "kicad-core/library_views/viewer_toggles.h"

#include <nlohmann/json.hpp>

#include "kicad-platform/json_read.h"
#include "kicad-core/base/file_write.h"
#include "kicad-core/base/path_lock.h"
#include "kicad-platform/files.h"

namespace kcore {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path viewer_settings_file(const fs::path& config_dir) { return config_dir / "3d_viewer.json"; }

Result<ViewerToggleWrite> write_viewer_toggles(const fs::path& file, const std::vector<ViewerToggleRequest>& requests) {
  ViewerToggleWrite out;
  out.backup = fs::path(file).concat(".zelk.bak");
  const PathLock hold = lock_path(file);  // from the read to the write
  std::string before;
  const bool existed = !kplat::read_file(file, before);
  json doc = existed ? kplat::outside_json_or_discarded(before) : json::object();
  if (!doc.is_object()) doc = json::object();
  if (!doc["render"].is_object()) doc["render"] = json::object();
  json& render = doc["render"];
  for (const ViewerToggleRequest& r : requests) {
    const json& now = render[r.field];
    if (!now.is_boolean() || now.get<bool>() != r.value) out.changed[r.key] = r.value;
    render[r.field] = r.value;
  }
  if (out.changed.empty()) return out;

  kplat::ReplaceOptions options;
  options.create_folder = true;
  // The backup holds the text this edit started from.
  options.temp_tag = "zelk.tmp";
  if (existed) options.backup = kplat::FileBackup{out.backup, std::string_view(before)};
  if (std::optional<kplat::ReplaceFailure> failed = kplat::replace_file_atomic(file, doc.dump(2) + "\n", options))
    return core_error("settings_write_failed", replace_failure_text(file, *failed));
  out.written = true;
  return out;
}

}  // namespace kcore
