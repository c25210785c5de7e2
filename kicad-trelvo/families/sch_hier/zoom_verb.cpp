// Parts located on a sheet and framed: where each sits, which the sheet does
// not place, and a crop of KiCad's own plot of the sheet around them with
// each part outlined.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/base/rounding.h"
#include "kicad-core/base/util.h"
#include "kicad-core/schematic/part_regions.h"
#include "kicad-core/schematic/sch_render.h"
#include "kicad-core/schematic/sheet_file.h"
#include "kicad-platform/files.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/families/sch_hier/handlers.h"
#include "kicad-trelvo/families/sch_hier/sheet_frame.h"
#include "kicad-trelvo/replies.h"

namespace trelvo::verbs_sch_hier {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace sch_hier_frame;

namespace {

constexpr std::string_view kZoomHint =
    "Read shot.png to see the parts (outlined). KiCad 10's Schematic Editor has no API, so the open editor's view is "
    "not moved: this is a plot of the saved sheet. kicad_bom lists which sheet holds each designator.";
constexpr std::string_view kZoomRenderHint = "kicad_render_schematic plots the whole sheet.";
constexpr std::uint32_t kZoomPlotWidth = 400;

json zoom_box(const std::array<double, 4>& b) {
  return json::array({kcore::round2(b[0]), kcore::round2(b[1]), kcore::round2(b[2]), kcore::round2(b[3])});
}

// Designators become part of a file name: only letters, digits, '-', '_'
// and '.' stay, so no caller text can name another folder.
std::string zoom_file_part(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.';
    if (!keep) c = '_';
  }
  return out;
}

std::uint32_t zoom_width_arg(const json& args) {
  const json* w = kcore::arg_ptr(args, "width");
  std::int64_t asked = 1200;
  if (w && w->is_number_integer()) asked = w->get<std::int64_t>();
  else if (w && w->is_number_float() && std::isfinite(w->get<double>()) && w->get<double>() == std::floor(w->get<double>()))
    asked = static_cast<std::int64_t>(std::clamp(w->get<double>(), -1e9, 1e9));
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(asked, 200, 4000));
}

}  // namespace

json sch_zoom(const json& args) {
  const std::vector<std::string> designators = designator_list_arg(args, "designators");
  if (designators.empty()) return error_reply("missing_arg", "designators is required", "Pass [\"U1\", \"L1\"] or \"U1,L1\".");
  const std::optional<std::string> sheet_text = first_string_arg(args, {"sheet", "filePath", "schPath"});
  if (!sheet_text) return error_reply("missing_arg", "sheet is required", "The .kicad_sch that holds the parts.");
  const fs::path sheet(kcore::trim_ws(*sheet_text));
  const std::string shown = kcore::to_forward_slashes(sheet);
  kcore::Result<kcore::SchematicSheet> read = kcore::read_schematic(sheet);
  if (!read) return error_reply("parse_failed", read.error().message, "Not a schematic this bridge can read; run kicad_lint_schematic.");
  const kcore::PartRegions located = kcore::locate_parts(read->doc.root, designators);

  json parts = json::array();
  for (const kcore::PartRegion& p : located.found)
    parts.push_back({{"designator", p.designator},
                     {"xMm", kcore::round2(p.x)},
                     {"yMm", kcore::round2(p.y)},
                     {"regionMm", zoom_box(p.box)}});
  std::string missing;
  for (const std::string& d : located.not_on_sheet) missing += (missing.empty() ? "" : ", ") + d;
  const std::string file_name = kcore::path_to_utf8(sheet.filename());
  json reply = {{"success", !located.found.empty()},
                {"errorCode", nullptr},
                {"error", nullptr},
                {"sheet", shown},
                {"parts", parts},
                {"notOnSheet", located.not_on_sheet},
                {"shot", nullptr},
                {"output", std::to_string(located.found.size()) + " part(s) framed on " + file_name +
                               (missing.empty() ? "" : "; not on this sheet: " + missing)},
                {"_hint", kZoomHint}};
  if (located.found.empty()) {
    std::string all;
    for (const std::string& d : designators) all += (all.empty() ? "" : ", ") + d;
    reply["errorCode"] = "no_such_part";
    reply["error"] = "none of " + all + " is on " + shown;
    return reply;
  }
  if (!bool_arg_or(args, "shot", true)) return reply;

  const std::optional<std::string> out_arg = string_arg(args, "outputDir");
  const fs::path out_dir = out_arg ? fs::path(kcore::trim_ws(*out_arg)) : sheet.parent_path() / ".zelk" / "render";
  const json plot = render_schematic({{"filePath", kcore::path_to_utf8(sheet)},
                                      {"width", kZoomPlotWidth},
                                      {"outputDir", kcore::path_to_utf8(out_dir)}});
  if (!plot.contains("svg") || !plot["svg"].is_string()) return plot;
  const std::string svg_path = plot["svg"].get<std::string>();
  std::string svg;
  if (std::optional<std::string> why = kplat::read_file(fs::path(svg_path), svg))
    return error_reply("read_failed", "cannot read " + svg_path + ": " + *why, "The plot folder must be readable.");

  const json* margin_v = kcore::arg_ptr(args, "marginMm");
  const double margin = margin_v && margin_v->is_number() && std::isfinite(margin_v->get<double>())
                            ? std::max(0.0, margin_v->get<double>())
                            : 10.0;
  kcore::FrameRequest frame;
  frame.width = zoom_width_arg(args);
  std::array<double, 4> all = located.found.front().box;
  for (const kcore::PartRegion& p : located.found) {
    all = {std::min(all[0], p.box[0]), std::min(all[1], p.box[1]), std::max(all[2], p.box[2]), std::max(all[3], p.box[3])};
    frame.outlines.push_back(p.box);
  }
  frame.regionMm = {all[0] - margin, all[1] - margin, all[2] + margin, all[3] + margin};
  kcore::Result<kcore::FramedRegion> framed = kcore::frame_svg_region(svg, frame);
  if (!framed) return error_reply("render_failed", framed.error().message, kZoomRenderHint);

  std::string named;
  for (std::size_t i = 0; i < located.found.size() && i < 4; ++i)
    named += (named.empty() ? "" : "-") + located.found[i].designator;
  std::string stem = kcore::path_to_utf8(sheet.stem());
  if (stem.empty()) stem = "sheet";
  const fs::path png = out_dir / zoom_file_part(stem + "-zoom-" + named + ".png");
  if (kcore::Status written = kcore::write_png(framed->image, png); !written)
    return error_reply("write_failed", written.error().message, "Pass an outputDir the desktop user can write.");
  reply["shot"] = {{"png", kcore::to_forward_slashes(png)},
                   {"regionMm", zoom_box(framed->regionMm)},
                   {"width", framed->image.width},
                   {"height", framed->image.height},
                   {"plot", svg_path}};
  return reply;
}

}  // namespace trelvo::verbs_sch_hier
