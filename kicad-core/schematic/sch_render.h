#pragma once
// Pictures of schematic sheets: kicad-cli plots the hierarchy to SVG, the
// wanted sheet's SVG is rasterised onto white and written as PNG; and render
// baselines, stored pictures of a sheet that later renders are compared with
// pixel by pixel. The SVG rasteriser serves other view verbs too.
//
// Render failures are CoreErrors with their reasons; the verb words the advice.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/kicad_env/cli.h"

namespace kcore {

struct RgbaPixels;

// 8-bit RGBA, premultiplied, rows top to bottom; the page size in mm.
struct RasterImage {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> pixels;
  double pageWidthMm = 0, pageHeightMm = 0;
};

inline constexpr std::uint32_t kMinRenderWidth = 16;
inline constexpr std::uint32_t kMaxRenderWidth = 16384;
inline constexpr std::uint64_t kMaxRenderPixels = 200'000'000;
inline constexpr std::chrono::seconds kSvgExportTimeLimit{240};

// The SVG drawn at `width` pixels (height to scale) on opaque white. Errors
// ("render_failed"): "width <w> is out of range (16 to 16384 px)", "cannot
// parse the SVG: <why>", "the SVG has no size", "<w> x <h> px is too large;
// pass a smaller width", "cannot allocate the image".
Result<RasterImage> rasterize_svg(std::string_view svg, std::uint32_t width);

// A region of a sheet's plot, framed: the page drawn so that `regionMm`
// ([x0, y0, x1, y1] in mm, y down) spans `width` pixels (the page at most
// 16384 pixels wide), cut to the region where it lies on the page, and each
// box of `outlines` (mm) outlined 1 mm outside in red. Only the region's
// pixels are rasterised. Errors ("render_failed"): the rasteriser's, "the
// framed region is empty", "the framed region is off the page".
struct FrameRequest {
  std::array<double, 4> regionMm{};
  std::vector<std::array<double, 4>> outlines;
  std::uint32_t width = 1200;
};
struct FramedRegion {
  RasterImage image;
  std::array<double, 4> regionMm{};  // the part of the page the picture shows, 0.01 mm
};
Result<FramedRegion> frame_svg_region(std::string_view svg, const FrameRequest& request);

// Strokes the rectangle (pixel coordinates, may lie partly outside) `line`
// pixels wide, centred on its edges, in an opaque colour.
void outline_rect(RasterImage& image, double x0, double y0, double x1, double y1, std::uint32_t line,
                  std::array<std::uint8_t, 3> rgb);

// Encodes, creates the parent folder when missing, writes atomically. Errors
// ("write_failed"): "cannot encode PNG: <why>", "cannot create <folder>:
// <why>", or the atomic writer's reason.
Status write_png(const RasterImage& image, const std::filesystem::path& path);

enum class BaselineMode { None, Set, Compare };

struct RenderSheet {
  std::string name;        // the sheet entry's name
  std::string sheet_path;  // its human path, /Power/Regulator/
};

struct RenderRequest {
  std::string renderer;                    // "kicad-cli <version>", kept in baseline meta files
  std::vector<std::filesystem::path> files;  // every sheet file of the hierarchy, root first
  std::optional<std::string> theme;
  bool drawingSheet = false;
  bool blackAndWhite = false;
  std::filesystem::path root;
  std::filesystem::path outputDir;   // receives svg/ and the PNG images
  std::filesystem::path projectDir;  // baselines live under .zelk/baselines
  std::optional<RenderSheet> sheet;  // none: the root page
  double threshold = 0;              // allowed drift in percent
  std::uint32_t width = 2000;
  BaselineMode baseline = BaselineMode::None;
};

using CliRunner = std::function<CliRun(const std::filesystem::path&, const std::vector<std::string>&,
                                       std::chrono::nanoseconds)>;

// How a render compared with, or became, the stored baseline.
struct BaselineResult {
  BaselineMode mode = BaselineMode::None;
  std::filesystem::path png, meta;
  bool replaced = false;  // set: a meta file was there before
  // compare:
  std::optional<std::string> createdAt, baselineRenderer;
  bool sizeChanged = false;
  std::string detail;  // why the sizes could not be compared
  double driftPercent = 0;
  std::uint64_t changedPixels = 0, totalPixels = 0;
  double threshold = 0;
  bool pass = false;
  std::optional<std::array<std::uint32_t, 4>> changedRegionPx;  // min col, min row, max col, max row
  std::optional<std::array<double, 4>> changedRegionMm;
  std::filesystem::path diffPng;
  bool sourceChanged = false, rendererChanged = false;
};

struct SheetRender {
  std::filesystem::path png, svg;
  std::vector<std::filesystem::path> svgFiles;
  std::string sheet = "Root", sheetPath = "/";
  std::uint32_t width = 0, height = 0;
  double pageWidthMm = 0, pageHeightMm = 0;
  std::string sourceHash;
  std::optional<BaselineResult> baseline;
};

// Plots the hierarchy into a private folder, moves this run's SVGs into
// outputDir/svg (replacing only files of the same name; nothing else there is
// touched), picks the wanted sheet's SVG, writes outputDir/<base>.png and,
// with a baseline mode, sets or compares the baseline. Errors: "cli_failed",
// "sheet_not_found", "read_failed", "render_failed", "write_failed",
// "no_baseline".
Result<SheetRender> render_schematic_sheet(const RenderRequest& request, const std::filesystem::path& kicad_cli,
                                           const CliRunner& run = run_kicad_cli);

// {png, svg, svgFiles, sheet, sheetPath, width, height, pageMm, sourceHash
// [, baseline]}.
nlohmann::json sheet_render_json(const SheetRender& render);
nlohmann::json baseline_json(const BaselineResult& baseline);

// ---- pieces of the render, for callers and tests ----

// Picks the SVG of the wanted sheet (none: the root page) among the files of
// one plot: the exact key first; a suffix or contains match only when exactly
// one SVG fits. Error "sheet_not_found" naming the candidates.
Result<std::filesystem::path> choose_sheet_svg(const std::vector<std::filesystem::path>& svgs,
                                               const std::filesystem::path& root,
                                               const std::optional<RenderSheet>& sheet);
// The name every output of the render carries: root stem, "-", the sheet path.
std::string render_base_name(const std::filesystem::path& root, const std::optional<RenderSheet>& sheet);
// 64-bit FNV-1a over the files' bytes as one stream, 16 hex digits.
std::string render_source_hash(const std::vector<std::filesystem::path>& files);

// The pixel comparison of a new picture with a baseline of the same size: a
// pixel is changed when red, green or blue differ by 25 or more. The diff
// picture shows unchanged pixels light and changed ones red.
struct PixelComparison {
  std::uint64_t changed = 0;
  std::uint32_t min_col = 0, min_row = 0, max_col = 0, max_row = 0;  // meaningful when changed > 0
  std::vector<std::uint8_t> diff;                                   // RGBA, empty when not asked for
};
PixelComparison compare_pixels(const std::vector<std::uint8_t>& now, const std::vector<std::uint8_t>& baseline,
                               std::uint32_t width, std::uint32_t height, bool with_diff);

}  // namespace kcore
