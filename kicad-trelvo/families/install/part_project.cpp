// A small real project around one part of the maker's libraries, so the
// project, schematic and board views have something true to show for it.
#include "kicad-trelvo/families/install/handlers.h"

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/library_views/part_project.h"
#include "kicad-core/project/project.h"
#include "kicad-platform/folders.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/families/install/install_sources.h"
#include "kicad-trelvo/replies.h"
#include "kicad-trelvo/road/road.h"

namespace trelvo {
namespace install_family {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

std::string project_text_arg(const json& args, std::string_view key) {
  const json* v = find_arg(args, key);
  return v && v->is_string() ? kcore::trim_ws(v->get<std::string>()) : std::string();
}

std::string part_project_hint(const kcore::CoreError& error) {
  const std::string& code = error.code;
  if (code == "kicad_user_dir_not_found") return "kicad_status reports install state; run once with KiCad installed.";
  if (code == "part_not_installed") {
    const std::string missing = error.detail_or_empty().value("missing", "");
    if (missing == "footprint") return "kicad_install_footprint (with model:{...} for the 3D step) first.";
    if (missing == "symbol")
      return "kicad_install_symbol with the part's .kicad_sym first (wiki part pages ship it).";
    return "kicad_install_symbol installs the part into the Zelk library first.";
  }
  if (code == "project_exists") return "Pass overwrite:true to regenerate it in place, or another projectName.";
  if (code == "project_locked")
    return "Close the project in KiCad (the user's call: never close their KiCad for them), or pass another "
           "projectName or outputDir.";
  if (code == "symbol_library_invalid") return "kicad_zelk_library_heal repairs the Zelk library.";
  if (code == "output_dir" || code == "write_failed") return "Pass an outputDir the desktop user can write.";
  return "Report this with the part's name: the generated files did not read back.";
}

}  // namespace

json make_part_project(const CallContext& call, const json& args) {
  const std::string part = part_name_arg(args);
  if (part.empty())
    return error_reply("part_name_required", "partName required",
                       "The symbol's name in the Zelk library: kicad_install_symbol first.");
  std::string footprint = project_text_arg(args, "footprintName");
  if (footprint.empty()) footprint = part;
  if (std::optional<json> refused = part_file_name_refusal("footprintName", footprint)) return *refused;
  std::string project = project_text_arg(args, "projectName");
  if (project.empty()) project = kcore::part_project_name(part);
  if (!kcore::valid_project_name(project))
    return error_reply("bad_part_name", "projectName '" + project + "' cannot name a project file",
                       "Use letters, digits, spaces, '-', '_' or '.'; no path separators.");

  json refusal;
  const std::optional<OutputHome> home = output_home("Zelk parts", refusal);
  if (!home) return refusal;
  // The standard's create name refuses a project that exists (the road's
  // decision, on the call): the native name replaces it.
  kcore::PartProjectRequest request{part, footprint, project, fs::path(project_text_arg(args, "outputDir")), std::nullopt,
                                    call.refuse_existing};
  if (request.outputDir.empty()) {
    request.outputDir = home->defaultRoot / project;
    request.residueRoot = home->defaultRoot;
  }
  kcore::Result<kcore::PartProject> made = kcore::make_part_project(home->paths, request);
  if (!made) {
    json reply = error_reply(made.error().code, made.error().message, part_project_hint(made.error()));
    if (made.error().code == "project_locked") reply["locks"] = made.error().detail_or_empty().value("locks", json::array());
    return reply;
  }
  json reply = {
      {"success", true},
      {"projectName", made->projectName},
      {"projectFile", made->projectFile},
      {"schematicFile", made->schematicFile},
      {"boardFile", made->boardFile},
      {"partName", part},
      {"footprintName", footprint},
      {"reference", made->reference},
      {"backups", made->backups},
      {"locksRemoved", made->locksRemoved},
      {"mutated", true},
      {"output", "Generated " + made->projectName + ": the part alone as " + made->reference +
                     ", single-component by design (schematic + part-dominant board with edge cuts, copper stubs and "
                     "the part's 3D model)."},
      {"_hint",
       "Project surfaces now have something real to show: kicad_show_project {filePath: projectFile}, "
       "kicad_show_schematic {filePath: schematicFile}, kicad_show_2d_board / kicad_show_3d_board {filePath: "
       "boardFile}. The footprint keeps its (model ...) reference, so the 3D board renders the actual part. "
       "Regenerating overwrites in place."},
      {"_next", json::array({"kicad_show_project", "kicad_show_schematic", "kicad_show_2d_board", "kicad_show_3d_board"})}};
  return reply;
}

}  // namespace install_family
}  // namespace trelvo
