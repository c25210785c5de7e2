// A sheet rendered to PNG through kicad-cli's SVG plot, with visual
// baselines to set and compare.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/schematic/sch_hier.h"
#include "kicad-core/schematic/sch_render.h"
#include "kicad-core/sexpr/numbers.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/families/sch_hier/handlers.h"
#include "kicad-trelvo/families/sch_hier/sheet_frame.h"
#include "kicad-trelvo/replies.h"

namespace trelvo::verbs_sch_hier {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace sch_hier_frame;

namespace {

std::string trim_slashes(std::string text) {
  while (!text.empty() && text.front() == '/') text.erase(text.begin());
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

json render_schematic(const json& args) {
  Or<fs::path> sheet = sheet_arg(args, true);
  if (json* refused = std::get_if<json>(&sheet)) return *refused;
  const fs::path& path = std::get<fs::path>(sheet);
  Or<std::optional<fs::path>> given_root = project_root_arg(args);
  if (json* refused = std::get_if<json>(&given_root)) return *refused;
  const fs::path root = std::get<0>(given_root) ? *std::get<0>(given_root)
                                                : kcore::find_root_schematic(path).value_or(path);
  kcore::Result<kcore::SheetTree> tree = kcore::load_sheet_tree(root);
  if (!tree)
    return error_reply("parse_failed", tree.error().message,
                       "The root sheet could not be read; run kicad_lint_schematic on it.");

  // The sheet to show: by name or sheet path, else the given file's page.
  std::optional<std::size_t> entry;
  if (const std::optional<std::string> wanted = string_arg(args, "sheet")) {
    const std::string name = kcore::ascii_lower(*wanted), trimmed = trim_slashes(name);
    for (std::size_t e = 0; e < tree->entries.size() && !entry; ++e)
      if (kcore::ascii_lower(tree->entries[e].name) == name ||
          trim_slashes(kcore::ascii_lower(tree->entries[e].sheet_path)) == trimmed)
        entry = e;
    if (!entry) {
      json sheets = json::array();
      for (const kcore::SheetEntry& e : tree->entries) sheets.push_back(e.sheet_path);
      json refused = error_reply("sheet_not_found",
                                 "no sheet named " + *wanted + " in " + kcore::path_to_utf8(root.filename()),
                                 "Pass a sheet name from `sheets` (or omit sheet for the root page).");
      refused["sheets"] = std::move(sheets);
      return refused;
    }
  } else {
    for (std::size_t e = 0; e < tree->entries.size() && !entry; ++e) {
      std::error_code ec;
      if (fs::is_regular_file(tree->entries[e].file, ec) && kcore::same_sheet_path(tree->entries[e].file, path))
        entry = e;
    }
  }

  const std::optional<fs::path> cli = sheet_cli();
  if (!cli) {
    json refused = error_reply("not_installed", "kicad-cli not found on this machine, so the schematic cannot be plotted",
                               "Install KiCad 8 or newer here, or plot elsewhere (kicad-orlin sch export svg) and keep "
                               "the baseline there.");
    refused["alternatives"] = kicad_alternatives();
    return refused;
  }

  kcore::RenderRequest request;
  if (const std::optional<std::string> mode = string_arg(args, "baseline")) {
    const std::string word = kcore::ascii_lower(kcore::trim_ws(*mode));
    if (word == "set") request.baseline = kcore::BaselineMode::Set;
    else if (word == "compare") request.baseline = kcore::BaselineMode::Compare;
    else
      return error_reply("bad_arg", "baseline " + *mode + " is not set or compare",
                         "baseline:\"set\" stores the image, baseline:\"compare\" measures drift against it.");
  }
  const kcore::KicadDetection detection = kcore::cached_kicad_install();
  request.renderer = "kicad-cli " + (detection.installs.empty() ? std::string("unknown")
                                                                  : detection.installs.front().cliVersion.empty()
                                                                        ? detection.installs.front().version
                                                                        : detection.installs.front().cliVersion);
  for (const kcore::LoadedSheetFile& f : tree->files) request.files.push_back(f.path);
  if (const std::optional<std::string> theme = string_arg(args, "theme"); theme && !kcore::trim_ws(*theme).empty())
    request.theme = *theme;
  request.drawingSheet = bool_arg_or(args, "drawingSheet", true);
  request.blackAndWhite = bool_arg(args, "blackAndWhite");
  request.root = root;
  request.projectDir = root.parent_path();
  const std::optional<std::string> out_dir = string_arg(args, "outputDir");
  request.outputDir = out_dir ? fs::path(kcore::trim_ws(*out_dir)) : request.projectDir / ".zelk" / "render";
  if (entry && *entry != 0)
    request.sheet = kcore::RenderSheet{tree->entries[*entry].name, tree->entries[*entry].sheet_path};
  const json* threshold = kcore::arg_ptr(args, "threshold");
  request.threshold = threshold && threshold->is_number() ? threshold->get<double>() : 0.5;
  const json* width = kcore::arg_ptr(args, "width");
  std::int64_t asked = 2000;
  if (width && width->is_number_integer()) asked = width->get<std::int64_t>();
  else if (width && width->is_number_float() && width->get<double>() == std::floor(width->get<double>()))
    asked = static_cast<std::int64_t>(width->get<double>());
  request.width = static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(asked, kcore::kMinRenderWidth, kcore::kMaxRenderWidth));

  kcore::Result<kcore::SheetRender> render = kcore::render_schematic_sheet(request, *cli);
  if (!render) return core_error_reply(render.error(), "kicad-cli could not plot the schematic.");
  json reply = {{"success", true}, {"path", kcore::to_forward_slashes(path)}, {"root", kcore::to_forward_slashes(root)}};
  reply.update(kcore::sheet_render_json(*render));
  switch (request.baseline) {
    case kcore::BaselineMode::None:
      reply["output"] = "Rendered " + kcore::to_forward_slashes(render->png);
      reply["_hint"] = "Open png to look at the sheet; baseline:\"set\" keeps it for later comparison.";
      break;
    case kcore::BaselineMode::Set:
      reply["output"] = "Rendered and stored as the baseline";
      reply["_hint"] = "Edit the schematic, then kicad_render_schematic {baseline:\"compare\"} on the same sheet.";
      break;
    case kcore::BaselineMode::Compare: {
      const json& b = reply["baseline"];
      auto number = [&](const char* key) {
        const json* v = kcore::arg_ptr(b, key);
        return kcore::format_decimal6(v && v->is_number() ? v->get<double>() : 0.0);
      };
      reply["output"] = "Drift " + number("driftPercent") + "% (threshold " + number("threshold") + "%): " +
                        (b.value("pass", false) ? "pass" : "CHANGED");
      reply["_hint"] = "pass:false means the picture moved more than threshold: open diffPng (red = changed) and "
                       "changedRegionMm to see where. rendererChanged:true means a different kicad-cli drew it.";
      break;
    }
  }
  return reply;
}

}  // namespace trelvo::verbs_sch_hier
