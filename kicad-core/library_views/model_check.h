#pragma once
// 3D model references checked as KiCad would follow them: each (model ...)
// clause's path expanded with KiCad's own folders and kicad_common.json's
// variables (never the process environment), searched, sniffed (at most the
// first 4 MiB), and judged; plus the 3D viewer's toggles that hide bodies
// that exist. Problems are warnings, never failures. Also the 3D view of a
// library part: a throw-away board holding only the footprint, rendered.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/sexpr/token_tree.h"

namespace kcore {

struct ViewRun;
struct FootprintSource;

inline constexpr std::uint64_t kModelSniffBytes = 4ull << 20;

// One check object per (model ...) clause of the footprint node.
nlohmann::json check_model_clauses(TokenTree footprint, const KicadUserPaths& paths,
                                   const std::optional<std::string>& project_dir);
std::vector<std::string> footprint_attrs(TokenTree footprint);
bool no_model_expected(std::string_view library_id, const std::vector<std::string>& attrs);
// Every clause's warnings, each with `model` naming the clause's path.
nlohmann::json footprint_model_warnings(const nlohmann::json& models);
// The 3D viewer's five footprint toggles: the key agents use, the boolean
// under "render" in 3d_viewer.json, how a reply names them, and the value
// KiCad assumes when the file does not say.
struct ViewerModelToggle {
  const char* key;
  const char* field;
  const char* label;
  bool fallback;
};
std::span<const ViewerModelToggle> viewer_model_toggles();
// {settingsFile, known, flags} of the 3D viewer's five footprint toggles.
nlohmann::json viewer_model_flags(const KicadUserPaths& paths);

// The reports below leave to their caller what names a next step: the
// board's and the footprint's nextCheck, the sentence after _viewerHint, and
// how to attach a missing model.
// The board report; fails with "board_not_found" or "model_check_failed".
Result<nlohmann::json> check_board_models(const KicadUserPaths& paths, const std::string& board, std::size_t limit);
// The library report; fails with "library_not_found", "footprint_not_found"
// or "model_check_failed".
Result<nlohmann::json> check_library_footprint_models(const KicadUserPaths& paths, const std::string& library,
                                                      const std::string& footprint,
                                                      const std::optional<std::string>& project_dir);
// The report of one .kicad_mod file; the error text when it cannot be read.
Result<nlohmann::json> check_footprint_file_models(const KicadUserPaths& paths, const std::string& library_id,
                                                   const std::filesystem::path& file,
                                                   const std::optional<std::string>& project_dir);

// {path, footprint, models, bodyHeightMm}: "<safe>-3d.png", the footprint
// alone on a board sized around it and its body, rendered by kicad-cli from
// above at a tilt. Fails ("view_failed") with the reason.
Result<nlohmann::json> library_3d_view(const ViewRun& run, const std::string& safe, const FootprintSource& fp,
                                       const KicadUserPaths& paths);
// The zoom of that render: span / (span + rise) within 0.3 ... 0.9, two decimals.
double library_3d_zoom(double span, double rise);

}  // namespace kcore
