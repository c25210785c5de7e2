// 3D model diagnostics of a saved board or of one library footprint.
#include "kicad-trelvo/families/maint/handlers.h"

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/library_views/model_check.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/replies.h"

namespace trelvo::maint_family {

using nlohmann::json;

namespace {

json model_check_failure(const kcore::CoreError& error) {
  const std::string& code = error.code;
  const char* hint = code == "board_not_found"       ? "Pass the saved .kicad_pcb's absolute path."
                     : code == "library_not_found"   ? "Pass the library's nickname in the footprint library table."
                     : code == "footprint_not_found" ? "Pass footprintName as the .kicad_mod's stem."
                                                     : "The file must be a KiCad board or footprint.";
  return error_reply(code, error.message, hint);
}

}  // namespace

json model_check(const json& args) {
  const kcore::KicadDetection detection = kcore::cached_kicad_install();
  const kcore::KicadUserPaths paths = kcore::kicad_user_paths(
      detection.installs.empty() ? std::nullopt : std::optional<kcore::KicadInstall>(detection.installs.front()));
  const std::optional<std::string> board = first_string_arg(args, {"boardPath", "filePath"});
  if (board && kcore::ascii_lower(*board).ends_with(".kicad_pcb")) {
    std::uint64_t limit = u64_arg_or(args, "limit", 50);
    if (limit == 0) limit = 50;
    kcore::Result<json> report = kcore::check_board_models(paths, *board, limit);
    return report ? *report : model_check_failure(report.error());
  }
  const std::optional<std::string> library = first_string_arg(args, {"library", "libraryName"});
  const std::optional<std::string> footprint = first_string_arg(args, {"footprintName", "footprint"});
  if (!library || !footprint)
    return error_reply("missing_arg", "pass boardPath (.kicad_pcb), or library and footprintName",
                       "Board mode checks every footprint of a saved board; library mode one library footprint.");
  kcore::Result<json> report =
      kcore::check_library_footprint_models(paths, *library, *footprint, string_arg(args, "projectDir"));
  return report ? *report : model_check_failure(report.error());
}

}  // namespace trelvo::maint_family
