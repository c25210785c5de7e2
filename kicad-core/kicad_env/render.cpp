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

Result<OstrelPack> make_ostrel_pack(const fs::path& kicad_cli, const fs::path& board, const fs::path& out_dir) {
  std::error_code ec;
  // Written in a private folder and moved into out_dir, so a link planted
  // there under an output's name is replaced, never followed.
  Result<OutputStaging> staging = OutputStaging::open(out_dir);
  if (!staging) return staging.error();
  const std::string stem = stem_or_board(board);
  OstrelPack pack;
  const fs::path step = staging->dir() / (stem + ".step");
  const std::string board_fwd = to_forward_slashes(board);

  // VRML models cannot go into a STEP file: a STEP model of the same name
  // stands in, as in KiCad's own export; those without one are left out.
  const CliRun step_run = run_kicad_cli(
      kicad_cli, {"pcb", "export", "step", "--output", to_forward_slashes(step), "--subst-models", board_fwd},
      std::chrono::seconds(kStepSeconds));
  const bool step_written = fs::exists(step, ec);
  std::optional<std::string> step_error;
  if (step_run.timedOut) step_error = "STEP export timed out after " + std::to_string(kStepSeconds) + " seconds";
  else if (step_run.exitCode != 0 && !step_failed_only_on_vrml(step_run, step_written))
    step_error = trim_ws(step_run.stderr_text);
  else if (!step_written)  // named where the caller looks for it, not in the run's scratch folder
    step_error = "kicad-cli exited 0 but wrote no " + path_to_utf8(staging->final_path(file_name_string(step)));
  if (step_error) return core_error("step_export_failed", "STEP export failed: " + *step_error);
  pack.step = staging->final_path(file_name_string(step));

  if (std::optional<std::string> text = kplat::read_file(board)) {
    json models = step_model_report(board, *text, step_run);
    if (models.is_object() && models.contains("substituted"))
      pack.models = std::make_shared<const json>(std::move(models));
  }
  for (const char* side : {"top", "bottom"}) {
    const std::string png_name = stem + "-silk-" + side + ".png";
    const fs::path png = staging->dir() / png_name;
    const CliRun r = run_kicad_cli(kicad_cli,
                                   {"pcb", "render", "--side", side, "--background", "transparent", "--output",
                                    to_forward_slashes(png), board_fwd},
                                   std::chrono::seconds(kRenderSeconds));
    if (r.exitCode == 0 && fs::exists(png, ec)) {
      pack.silkscreen[side] = staging->final_path(png_name);
    } else if (r.timedOut) {
      pack.missing.push_back(std::string("silk-") + side + " (kicad-cli pcb render timed out after " +
                             std::to_string(kRenderSeconds) + "s)");
    } else if (r.exitCode == -1) {
      pack.missing.push_back(std::string("silk-") + side + " (" + trim_ws(r.stderr_text) + ")");
    } else {
      pack.missing.push_back(std::string("silk-") + side + " (kicad-cli pcb render rc=" +
                             std::to_string(r.exitCode) + ")");
    }
  }
  for (const char* kind : {"sch", "pro"}) {
    fs::path sibling = board;
    sibling.replace_extension(std::string("kicad_") + kind);
    std::optional<fs::path>& slot = std::string_view(kind) == "sch" ? pack.schematic : pack.project;
    if (fs::exists(sibling, ec)) {
      slot = sibling;
    } else {
      pack.missing.push_back(std::string(kind) + " (" + file_name_string(sibling) +
                             " not next to the board; zelk-ostrel requires it)");
    }
  }
  Result<std::vector<std::string>> published = staging->publish();
  if (!published) return published.error();
  return pack;
}

}  // namespace kcore
