#include "kicad-trelvo/families/sim/sim_common.h"

#include <system_error>

#include "kicad-core/kicad_env/cli.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/replies.h"

namespace trelvo::verbs_sim {

namespace fs = std::filesystem;
using json = nlohmann::json;

std::variant<fs::path, json> resolve_sch_path(const json& args) {
  const std::optional<std::string> given = first_string_arg(args, {"schPath", "schematic", "filePath"});
  if (!given)
    return error_reply("missing_arg", "schPath is required", "The .kicad_sch to simulate (the root sheet of a project).");
  const fs::path path(*given);
  std::error_code ec;
  if (!fs::is_regular_file(path, ec))
    return error_reply("file_not_found", kcore::to_forward_slashes(path) + " does not exist",
                       "Use the desktop's absolute path.");
  fs::path absolute = fs::absolute(path, ec);
  return ec ? path : absolute.lexically_normal();
}

std::variant<ExportingKicad, json> exporting_kicad() {
  const kcore::KicadDetection detection = kcore::cached_kicad_install();
  if (detection.installs.empty()) {
    json reply = error_reply("not_installed", "KiCad not installed", "The netlist comes from kicad-cli.");
    reply["alternatives"] = kicad_alternatives();
    return reply;
  }
  const kcore::KicadInstall& primary = detection.installs.front();
  return ExportingKicad{fs::path(primary.kicadCli), primary.cliVersion};
}

json export_failure_reply(const kcore::CoreError& error) {
  if (error.code == "export_failed" && error.message.starts_with("kicad-cli could not export"))
    return error_reply(error.code, error.message, "kicad_run_erc shows what is wrong with the sheet.");
  if (error.code == "export_failed") return error_reply(error.code, error.message, "");
  return core_error_reply(error, "kicad_run_erc shows what is wrong with the sheet.");
}

}  // namespace trelvo::verbs_sim
