#include "kicad-core/kicad_env/render.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kicad-core/base/file_write.h"
#include "kicad-core/base/rounding.h"
#include "kicad-core/base/util.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/kicad_env/step_models.h"
#include "kicad-platform/files.h"

namespace kcore {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

double number_or_zero(const json& object, const char* key) {
  const json* v = arg_ptr(object, key);
  return v && v->is_number() ? v->get<double>() : 0.0;
}

json failure(std::string_view code, std::string_view message, std::string_view hint) {
  return {{"success", false}, {"errorCode", code}, {"error", message}, {"_hint", hint}};
}

constexpr int kStepSeconds = 280;
constexpr int kRenderSeconds = 180;

}  // namespace

Box pad_frame_box(const json& pad) {
  const double half = std::max(number_or_zero(pad, "sizeX"), number_or_zero(pad, "sizeY")) / 2;
  const double x = number_or_zero(pad, "x"), y = number_or_zero(pad, "y");
  return {x - half, y - half, x + half, y + half};
}

Box point_frame_box(double x, double y) { return {x, y, x, y}; }

std::optional<Box> union_bounds(const std::vector<Box>& boxes) {
  if (boxes.empty()) return std::nullopt;
  Box u = boxes.front();
  for (std::size_t i = 1; i < boxes.size(); ++i) {
    const Box& b = boxes[i];
    // NaN compares false, so a NaN side leaves the union as it was.
    if (b[0] < u[0]) u[0] = b[0];
    if (b[1] < u[1]) u[1] = b[1];
    if (b[2] > u[2]) u[2] = b[2];
    if (b[3] > u[3]) u[3] = b[3];
  }
  return u;
}

Framing frame_on_parts(const Box& board, const Box& parts, double m) {
  std::optional<double> z;
  for (double ratio : {(board[2] - board[0]) / (parts[2] - parts[0] + 2 * m),
                       (board[3] - board[1]) / (parts[3] - parts[1] + 2 * m)})
    if (!std::isnan(ratio)) z = z ? std::min(*z, ratio) : ratio;
  Framing f;
  f.zoom = round_decimals(std::clamp(z.value_or(1.0), 1.0, 50.0), 2);
  f.pivotX = round_decimals(((parts[0] + parts[2]) / 2 - (board[0] + board[2]) / 2) / 10, 3);
  f.pivotY = round_decimals(-((parts[1] + parts[3]) / 2 - (board[1] + board[3]) / 2) / 10, 3);
  return f;
}

std::string stem_or_board(const fs::path& path) {
  const std::string stem = file_stem_string(path);
  return stem.empty() ? "board" : stem;
}

json export_ostrel(const json& args, const std::optional<fs::path>& kicad_cli) {
  if (!kicad_cli) return failure("not_installed", "KiCad not installed", "Install KiCad first (kicad_upgrade), then retry.");
  const std::optional<std::string> file = string_arg(args, "filePath");
  if (!file)
    return failure("missing_arg", "No filePath specified (the .kicad_pcb)",
                   "Pass filePath: the absolute desktop path of the .kicad_pcb.");
  const std::string board_text = trim_ws(*file);
  const fs::path board(board_text);
  std::error_code ec;
  if (!fs::exists(board, ec))
    return failure("file_not_found", "PCB file not found: " + board_text,
                   "Path must exist on the desktop host. send_files it first if it lives in the container.");
  const fs::path parent = board.has_parent_path() ? board.parent_path() : fs::path(".");
  const std::optional<std::string> out_arg = string_arg(args, "outputDir");
  const fs::path out_dir = out_arg ? fs::path(trim_ws(*out_arg)) : parent / "ostrel_output";
  // Written in a private folder and moved into out_dir, so a link planted
  // there under an output's name is replaced, never followed.
  Result<OutputStaging> staging = OutputStaging::open(out_dir);
  if (!staging)
    return failure("output_dir", staging.error().message, "Pass an outputDir the desktop user can write.");
  const std::string stem = stem_or_board(board);
  const fs::path step = staging->dir() / (stem + ".step");
  const std::string board_fwd = to_forward_slashes(board);

  // VRML models cannot go into a STEP file: a STEP model of the same name
  // stands in, as in KiCad's own export; those without one are left out.
  const CliRun step_run = run_kicad_cli(
      *kicad_cli, {"pcb", "export", "step", "--output", to_forward_slashes(step), "--subst-models", board_fwd},
      std::chrono::seconds(kStepSeconds));
  const bool step_written = fs::exists(step, ec);
  std::optional<std::string> step_error;
  if (step_run.timedOut) step_error = "STEP export timed out after " + std::to_string(kStepSeconds) + " seconds";
  else if (step_run.exitCode != 0 && !step_failed_only_on_vrml(step_run, step_written))
    step_error = trim_ws(step_run.stderr_text);
  else if (!step_written) step_error = "kicad-cli exited 0 but wrote no " + path_to_utf8(step);
  if (step_error)
    return failure("step_export_failed", "STEP export failed: " + *step_error,
                   "The STEP is mandatory for the ostrel GLB: fix this first. kicad-cli's stderr names the "
                   "reason (file version, missing 3D model).");

  json models = json::object();
  if (std::optional<std::string> text = kplat::read_file(board)) models = step_model_report(board, *text, step_run);
  json silkscreen = json::object();
  std::vector<std::string> missing;
  for (const char* side : {"top", "bottom"}) {
    const std::string png_name = stem + "-silk-" + side + ".png";
    const fs::path png = staging->dir() / png_name;
    const CliRun r = run_kicad_cli(*kicad_cli,
                                   {"pcb", "render", "--side", side, "--background", "transparent", "--output",
                                    to_forward_slashes(png), board_fwd},
                                   std::chrono::seconds(kRenderSeconds));
    if (r.exitCode == 0 && fs::exists(png, ec)) {
      silkscreen[side] = to_forward_slashes(staging->final_path(png_name));
    } else if (r.timedOut) {
      missing.push_back(std::string("silk-") + side + " (kicad-cli pcb render timed out after " +
                        std::to_string(kRenderSeconds) + "s)");
    } else if (r.exitCode == -1) {
      missing.push_back(std::string("silk-") + side + " (" + trim_ws(r.stderr_text) + ")");
    } else {
      missing.push_back(std::string("silk-") + side + " (kicad-cli pcb render rc=" + std::to_string(r.exitCode) + ")");
    }
  }
  json siblings = json::object();
  for (const char* kind : {"sch", "pro"}) {
    fs::path sibling = board;
    sibling.replace_extension(std::string("kicad_") + kind);
    if (fs::exists(sibling, ec)) {
      siblings[kind] = to_forward_slashes(sibling);
    } else {
      siblings[kind] = nullptr;
      missing.push_back(std::string(kind) + " (" + file_name_string(sibling) +
                        " not next to the board; zelk-ostrel requires it)");
    }
  }
  const std::optional<std::string> name_arg = string_arg(args, "name");
  const std::string name = name_arg ? trim_ws(*name_arg) : stem;
  std::string create = "zelk-ostrel create --source kicad --name \"" + name +
                       "\" --owner <owner> --description \"<desc>\" --glb /tmp/" + stem +
                       ".glb --pcb <pcb> --sch <sch> --pro <pro>";
  if (!silkscreen.empty()) create += " --silk-top <silk-top> --silk-bottom <silk-bottom>";
  Result<std::vector<std::string>> published = staging->publish();
  if (!published) return failure("output_dir", published.error().message, "Pass an outputDir the desktop user can write.");
  json data = {{"step", to_forward_slashes(staging->final_path(file_name_string(step)))},
               {"silkscreen", silkscreen},
               {"pcb", board_fwd},
               {"sch", siblings["sch"]},
               {"pro", siblings["pro"]},
               {"nextSteps",
                {"pull_file the paths in data (step/pcb/sch/pro/silkscreen) to the container",
                 "vorral convert <step> --out /tmp/" + stem + ".glb", create}}};
  if (!missing.empty()) data["missing"] = missing;
  if (models.is_object() && models.contains("substituted")) {
    data["substitutedModels"] = models["substituted"];
    data["skippedModels"] = models["skipped"];
  }
  std::string output = "Ostrel export pack in " + to_forward_slashes(out_dir) + ": STEP";
  if (!silkscreen.empty()) {
    std::string sides;
    for (auto it = silkscreen.begin(); it != silkscreen.end(); ++it) sides += (sides.empty() ? "" : ",") + it.key();
    output += " + silk(" + sides + ")";
  }
  if (missing.empty()) {
    output += ": complete";
  } else {
    std::string notes;
    for (const std::string& m : missing) notes += (notes.empty() ? "" : "; ") + m;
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

}  // namespace kcore
