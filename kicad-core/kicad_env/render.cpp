#include "kicad-core/kicad_env/render.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/base/util.h"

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

namespace {
double round_half_away(double v, int decimals) {
  const double f = std::pow(10.0, decimals);
  const double r = std::round(v * f) / f;
  return r == 0 ? 0.0 : r;  // never -0
}
}  // namespace

Framing frame_on_parts(const Box& board, const Box& parts, double m) {
  std::optional<double> z;
  for (double ratio : {(board[2] - board[0]) / (parts[2] - parts[0] + 2 * m),
                       (board[3] - board[1]) / (parts[3] - parts[1] + 2 * m)})
    if (!std::isnan(ratio)) z = z ? std::min(*z, ratio) : ratio;
  Framing f;
  f.zoom = round_half_away(std::clamp(z.value_or(1.0), 1.0, 50.0), 2);
  f.pivotX = round_half_away(((parts[0] + parts[2]) / 2 - (board[0] + board[2]) / 2) / 10, 3);
  f.pivotY = round_half_away(-((parts[1] + parts[3]) / 2 - (board[1] + board[3]) / 2) / 10, 3);
  return f;
}

std::string stem_or_board(const fs::path& path) {
  const std::string stem = file_stem_string(path);
  return stem.empty() ? "board" : stem;
}

Result<OstrelPack> make_ostrel_pack(const fs::path& kicad_cli, const fs::path& board, const fs::path& out_dir) {
  std::error_code ec;
  fs::create_directories(out_dir, ec);
  if (ec) return core_error("output_dir", "cannot create " + path_to_utf8(out_dir) + ": " + ec.message());
  const std::string stem = stem_or_board(board);
  OstrelPack pack;
  pack.step = out_dir / (stem + ".step");
  const std::string board_fwd = to_forward_slashes(board);

  const CliRun step_run = run_kicad_cli(
      kicad_cli, {"pcb", "export", "step", "--output", to_forward_slashes(pack.step), board_fwd},
      std::chrono::seconds(kStepSeconds));
  std::optional<std::string> step_error;
  if (step_run.timedOut) step_error = "STEP export timed out after " + std::to_string(kStepSeconds) + " seconds";
  else if (step_run.exitCode != 0) step_error = trim_ws(step_run.stderr_text);
  else if (!fs::exists(pack.step, ec)) step_error = "kicad-cli exited 0 but wrote no " + path_to_utf8(pack.step);
  if (step_error) return core_error("step_export_failed", "STEP export failed: " + *step_error);

  for (const char* side : {"top", "bottom"}) {
    const fs::path png = out_dir / (stem + "-silk-" + side + ".png");
    const CliRun r = run_kicad_cli(kicad_cli,
                                   {"pcb", "render", "--side", side, "--background", "transparent", "--output",
                                    to_forward_slashes(png), board_fwd},
                                   std::chrono::seconds(kRenderSeconds));
    if (r.exitCode == 0 && fs::exists(png, ec)) {
      pack.silkscreen[side] = png;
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
  return pack;
}

}  // namespace kcore
