// The misc family's ostrel export pack: the board's STEP, silkscreen pictures
// and design files gathered for the container side of the ostrel pipeline.
#include "kicad-trelvo/families/misc/ostrel_export.h"
#include "kicad-trelvo/families/misc/handlers.h"

#include <system_error>

#include <nlohmann/json.hpp>

#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/kicad_env/render.h"
#include "kicad-core/base/util.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/replies.h"

namespace trelvo {

using nlohmann::json;

namespace misc_family {

json path_or_null(const std::optional<std::filesystem::path>& path) {
  return path ? json(kcore::to_forward_slashes(*path)) : json(nullptr);
}

json export_ostrel(const json& args) {
  const kcore::KicadDetection d = kcore::cached_kicad_install();
  std::error_code ec;
  if (!d.installs.empty() && std::filesystem::exists(d.installs.front().kicadCli, ec)) {
    json reply = ostrel_pack_reply(args, std::filesystem::path(d.installs.front().kicadCli));
    if (reply.value("success", false)) reply["cliVersion"] = d.installs.front().cliVersion;
    return reply;
  }
  json reply = ostrel_pack_reply(args, std::nullopt);
  reply["alternatives"] = kicad_alternatives();
  return reply;
}

}  // namespace misc_family

json ostrel_pack_reply(const json& args, const std::optional<std::filesystem::path>& kicad_cli) {
  namespace fs = std::filesystem;
  if (!kicad_cli) return error_reply("not_installed", "KiCad not installed", "Install KiCad first (kicad_upgrade), then retry.");
  const std::optional<std::string> file = string_arg(args, "filePath");
  if (!file)
    return error_reply("missing_arg", "No filePath specified (the .kicad_pcb)",
                       "Pass filePath: the absolute desktop path of the .kicad_pcb.");
  const std::string board_text = kcore::trim_ws(*file);
  const fs::path board(board_text);
  std::error_code ec;
  if (!fs::exists(board, ec))
    return error_reply("file_not_found", "PCB file not found: " + board_text,
                       "Path must exist on the desktop host. send_files it first if it lives in the container.");
  const fs::path parent = board.has_parent_path() ? board.parent_path() : fs::path(".");
  const std::optional<std::string> out_arg = string_arg(args, "outputDir");
  const fs::path out_dir = out_arg ? fs::path(kcore::trim_ws(*out_arg)) : parent / "ostrel_output";
  kcore::Result<kcore::OstrelPack> pack = kcore::make_ostrel_pack(*kicad_cli, board, out_dir);
  if (!pack) {
    const std::string_view hint = pack.error().code == "output_dir"
                                      ? "Pass an outputDir the desktop user can write."
                                      : "The STEP is mandatory for the ostrel GLB: fix this first. kicad-cli's "
                                        "stderr names the reason (file version, missing 3D model).";
    return core_error_reply(pack.error(), hint);
  }
  using misc_family::path_or_null;
  const std::string stem = kcore::stem_or_board(board);
  json silkscreen = json::object();
  for (const auto& [side, png] : pack->silkscreen) silkscreen[side] = kcore::to_forward_slashes(png);
  const std::optional<std::string> name_arg = string_arg(args, "name");
  const std::string name = name_arg ? kcore::trim_ws(*name_arg) : stem;
  std::string create = "zelk-ostrel create --source kicad --name \"" + name +
                       "\" --owner <owner> --description \"<desc>\" --glb /tmp/" + stem +
                       ".glb --pcb <pcb> --sch <sch> --pro <pro>";
  if (!silkscreen.empty()) create += " --silk-top <silk-top> --silk-bottom <silk-bottom>";
  json data = {{"step", kcore::to_forward_slashes(pack->step)},
               {"silkscreen", silkscreen},
               {"pcb", kcore::to_forward_slashes(board)},
               {"sch", path_or_null(pack->schematic)},
               {"pro", path_or_null(pack->project)},
               {"nextSteps",
                {"pull_file the paths in data (step/pcb/sch/pro/silkscreen) to the container",
                 "vorral convert <step> --out /tmp/" + stem + ".glb", create}}};
  if (!pack->missing.empty()) data["missing"] = pack->missing;
  if (pack->models) {
    data["substitutedModels"] = pack->models->at("substituted");
    data["skippedModels"] = pack->models->at("skipped");
  }
  std::string output = "Ostrel export pack in " + kcore::to_forward_slashes(out_dir) + ": STEP";
  if (!silkscreen.empty()) {
    std::string sides;
    for (auto it = silkscreen.begin(); it != silkscreen.end(); ++it) sides += (sides.empty() ? "" : ",") + it.key();
    output += " + silk(" + sides + ")";
  }
  if (pack->missing.empty()) {
    output += ": complete";
  } else {
    std::string notes;
    for (const std::string& m : pack->missing) notes += (notes.empty() ? "" : "; ") + m;
    output += "; MISSING: " + notes;
  }
  return {{"success", true},
          {"data", data},
          {"output", output},
          {"_hint",
           "Desktop half of the ostrel pipeline is done. pull_file everything in data, then run data.nextSteps "
           "in the container (vorral, then zelk-ostrel create). zelk-ostrel REQUIRES glb+pcb+sch+pro; silk PNGs "
           "are optional polish for the ostrel page."}};
}

}  // namespace trelvo
