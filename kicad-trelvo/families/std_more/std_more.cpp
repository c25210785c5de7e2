// Verbs of the std_more family: library listing, layer renders, the bill
// of materials and the DRC verdict, and the helpers the folder shares.
#include "kicad-trelvo/families/std_more/handlers.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/board_edit/live_road.h"
#include "kicad-core/board_edit/routines.h"
#include "kicad-core/board_model/library_census.h"
#include "kicad-core/board_model/pours.h"
#include "kicad-core/board_model/snapshot.h"
#include "kicad-core/ipc/drc_check.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/kicad_env/preferences.h"
#include "kicad-core/project/design_rules.h"
#include "kicad-core/schematic/sch_render.h"
#include "kicad-core/sexpr/span_tree.h"
#include "kicad-platform/files.h"
#include "kicad-platform/process.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/shared/board/board_source.h"
#include "kicad-trelvo/families/std_more/std_more.h"
#include "kicad-trelvo/replies.h"
#include "kicad-trelvo/road/verbs.h"
#include "kicad-trelvo/shared/standard_shapes/std_shapes.h"

namespace trelvo {
namespace std_more_family {

using nlohmann::json;
namespace fs = std::filesystem;

bool step_succeeded(const json& reply) {
  const json* ok = kcore::arg_ptr(reply, "success");
  return ok && ok->is_boolean() && ok->get<bool>();
}

std::string forward_slashes(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

std::string without_trailing_separators(std::string path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.pop_back();
  return path;
}

// Extension lower-cased, without its dot; empty when there is none.
std::string lower_extension_of(const std::string& path) {
  std::string ext = kcore::ascii_lower(fs::path(path).extension().string());
  if (!ext.empty()) ext.erase(0, 1);
  return ext;
}

std::string with_extension(const std::string& path, std::string_view ext) {
  fs::path p(path);
  p.replace_extension(std::string(".") + std::string(ext));
  return p.string();
}

// A non-negative JSON integer, else none.
std::optional<std::uint64_t> whole_limit_arg(const json& args, std::string_view key) {
  const json* v = kcore::arg_ptr(args, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

// The primary installation's kicad-cli when it is an existing regular file.
std::optional<fs::path> detected_kicad_cli() {
  const kcore::KicadDetection detection = kcore::cached_kicad_install();
  if (detection.installs.empty()) return std::nullopt;
  const fs::path cli = detection.installs.front().kicadCli;
  std::error_code ec;
  if (cli.empty() || !fs::is_regular_file(cli, ec)) return std::nullopt;
  return cli;
}

std::optional<std::string> read_whole_text(const std::string& path) { return kplat::read_file(fs::path(path)); }

// The resolver's arguments: the board and source, and the live road's own
// keys when the caller gave them (an editor on another socket).
json board_source_args(const std::string& board, const std::string& source, const json& args) {
  json out = {{"filePath", board}, {"source", source}};
  for (const char* key : {"socketPath", "ipcTimeoutMs"})
    if (const json* v = kcore::arg_ptr(args, key)) out[key] = *v;
  return out;
}

// ---- library listing ----

json list_library(const json& args) {
  const std::optional<std::string> given = first_string_arg(args, {"libraryPath", "filePath", "path"});
  if (!given) return error_reply("missing_arg", "libraryPath is required", "A .kicad_sym file or a .pretty folder.");
  const std::string path = without_trailing_separators(*given);
  const std::uint64_t limit = whole_limit_arg(args, "limit").value_or(500);
  const std::string shown = forward_slashes(path);
  const std::string ext = lower_extension_of(path);
  std::vector<std::string> names;
  std::string kind;
  if (ext == "kicad_sym") {
    std::string text;
    if (std::optional<std::string> why = kplat::read_file(fs::path(path), text))
      return error_reply("file_not_found", "cannot read " + shown + ": " + *why, "Pass the .kicad_sym's absolute path.");
    kcore::Result<std::vector<std::string>> listed = kcore::library_symbol_names(text);
    if (!listed)
      return error_reply("library_unparsable", shown + " does not parse: " + listed.error().message,
                         "Open and save it in KiCad's Symbol Editor to repair it.");
    names = std::move(*listed);
    kind = "sch";
  } else if (ext == "pretty") {
    kcore::Result<std::vector<std::string>> listed = kcore::list_pretty_footprints(fs::path(path));
    if (!listed)
      return error_reply("file_not_found", "cannot read " + shown + ": " + listed.error().message,
                         "Pass the .pretty folder's absolute path.");
    names = std::move(*listed);
    kind = "pcb";
  } else {
    return error_reply("bad_args", shown + " is not a .kicad_sym or a .pretty folder",
                       "Symbol libraries are .kicad_sym files; footprint libraries are .pretty folders.");
  }
  const std::size_t count = names.size();
  if (count > limit) names.resize(limit);
  return {{"success", true},
          {"kind", kind},
          {"path", shown},
          {"data", {{"kind", kind}, {"count", count}, {"names", names}}},
          {"truncated", count > limit}};
}

// ---- layer renders ----

struct LayerPreset {
  std::string_view name;
  std::vector<std::string> layers;
  bool mirror = false;
  bool drill = false;
  std::string_view description;
};

const std::vector<LayerPreset>& layer_presets() {
  static const std::vector<LayerPreset> presets = {
      {"all", {"F.Cu", "B.Cu", "F.Silkscreen", "B.Silkscreen", "F.Mask", "B.Mask", "Edge.Cuts"}, false, false,
       "copper, silkscreen and mask of both sides with the outline"},
      {"top_copper", {"F.Cu", "Edge.Cuts"}, false, false, "top copper and the outline"},
      {"bottom_copper", {"B.Cu", "Edge.Cuts"}, true, false, "bottom copper, seen from below"},
      {"top_silkscreen", {"F.Silkscreen", "Edge.Cuts"}, false, false, "top silkscreen and the outline"},
      {"bottom_silkscreen", {"B.Silkscreen", "Edge.Cuts"}, true, false, "bottom silkscreen, seen from below"},
      {"top_soldermask", {"F.Mask", "Edge.Cuts"}, false, false, "top solder mask openings"},
      {"bottom_soldermask", {"B.Mask", "Edge.Cuts"}, true, false, "bottom solder mask openings, seen from below"},
      {"top_paste", {"F.Paste", "Edge.Cuts"}, false, false, "top paste (stencil) openings"},
      {"bottom_paste", {"B.Paste", "Edge.Cuts"}, true, false, "bottom paste openings, seen from below"},
      {"outline", {"Edge.Cuts"}, false, false, "the board outline"},
      {"drill", {"Edge.Cuts"}, false, true, "every hole at its real size over the outline"},
      {"assembly_top", {"F.Fab", "Edge.Cuts"}, false, false, "top fabrication layer (part outlines and references)"},
      {"assembly_bottom", {"B.Fab", "Edge.Cuts"}, true, false, "bottom fabrication layer, seen from below"},
      {"fabrication", {"Edge.Cuts", "User.Drawings", "User.Comments"}, false, true,
       "outline, drawings and holes for the fab"},
  };
  return presets;
}

json preset_map() {
  json map = json::object();  // sorted keys
  for (const LayerPreset& p : layer_presets()) map[std::string(p.name)] = p.description;
  return map;
}

std::vector<std::string> own_layers_arg(const json& args) {
  std::vector<std::string> layers;
  const json* v = kcore::arg_ptr(args, "layers");
  if (!v) return layers;
  if (v->is_string()) {
    const std::string& text = v->get_ref<const std::string&>();
    std::size_t start = 0;
    while (start <= text.size()) {
      const std::size_t comma = std::min(text.find(',', start), text.size());
      std::string piece = kcore::trim_ws(std::string_view(text).substr(start, comma - start));
      if (!piece.empty()) layers.push_back(std::move(piece));
      start = comma + 1;
    }
  } else if (v->is_array()) {
    for (const json& e : *v)
      if (e.is_string()) layers.push_back(e.get<std::string>());
  }
  return layers;
}

json render_board_layers(const json& args) {
  if (bool_arg(args, "listPresets")) return {{"success", true}, {"presets", preset_map()}};
  const std::optional<std::string> board = first_string_arg(args, {"filePath", "boardPath"});
  if (!board) return error_reply("missing_arg", "filePath is required", "The board's absolute .kicad_pcb path.");
  const std::string board_shown = forward_slashes(*board);
  std::error_code ec;
  if (!fs::is_regular_file(*board, ec))
    return error_reply("file_not_found", "board not found: " + board_shown, "Use the desktop's absolute path.");
  const std::string preset_name = string_arg(args, "preset").value_or("all");
  const auto preset = std::find_if(layer_presets().begin(), layer_presets().end(),
                                   [&](const LayerPreset& p) { return p.name == preset_name; });
  if (preset == layer_presets().end()) {
    json refusal = error_reply("bad_args", "no preset " + preset_name, "listPresets:true lists them.");
    refusal["presets"] = preset_map();
    return refusal;
  }
  std::vector<std::string> layers = own_layers_arg(args);
  const bool own = !layers.empty();
  if (!own) layers = preset->layers;
  const json* mirror_arg = kcore::arg_ptr(args, "mirror");
  const bool mirror = mirror_arg && mirror_arg->is_boolean() ? mirror_arg->get<bool>() : (own ? false : preset->mirror);
  const bool drill = !own && preset->drill;
  const std::string format = kcore::ascii_lower(string_arg(args, "format").value_or("png"));
  if (format != "png" && format != "svg")
    return error_reply("bad_args", "format must be png or svg, not " + format, "png is the default.");
  const json* dpi_arg = kcore::arg_ptr(args, "dpi");
  const double dpi_given = dpi_arg && dpi_arg->is_number() ? dpi_arg->get<double>() : 300.0;
  const kcore::KicadDetection detection = kcore::cached_kicad_install();
  const std::optional<fs::path> cli = detected_kicad_cli();
  if (!cli) return error_reply("not_installed", "kicad-cli was not found", "Install KiCad 10 (kicad_upgrade).");
  const std::string label = own ? "custom" : std::string(preset->name);
  fs::path output;
  if (std::optional<std::string> out = first_string_arg(args, {"outputPath", "output"})) {
    output = *out;
  } else {
    fs::path folder = fs::path(*board).parent_path();
    if (folder.empty()) folder = ".";
    const std::string stem = fs::path(*board).stem().empty() ? "board" : fs::path(*board).stem().string();
    output = folder / "layers_output" / (stem + "-" + label + "." + format);
  }
  // A PNG never goes over a picture the caller named .svg: the plot then has
  // a name of its own beside it.
  if (format == "png" && kcore::ascii_lower(output.extension().string()) == ".svg")
    return error_reply("bad_args", "outputPath " + forward_slashes(output.string()) + " ends in .svg but format is png",
                       "Pass format:\"svg\", or an outputPath ending in .png.");
  const fs::path out_dir = output.parent_path().empty() ? fs::path(".") : output.parent_path();
  fs::create_directories(out_dir, ec);
  if (ec)
    return error_reply("output_dir", "cannot create " + forward_slashes(out_dir.string()) + ": " + ec.message(),
                       "Pass an outputPath the desktop user can write.");
  fs::path svg = output;
  if (format == "png") svg.replace_extension(".svg");
  std::string joined;
  for (const std::string& l : layers) joined += (joined.empty() ? "" : ",") + l;
  const std::string cli_version = detection.installs.empty() ? "" : detection.installs.front().cliVersion;
  std::vector<std::string> cli_args = {"pcb", "export", "svg"};
  // --mode-single came with KiCad 8; older tools plot one file per call anyway.
  if (cli_version.empty() || kcore::version_triple(cli_version)[0] >= 8) cli_args.push_back("--mode-single");
  for (const char* a : {"--page-size-mode", "2", "--exclude-drawing-sheet", "--layers"}) cli_args.push_back(a);
  cli_args.push_back(joined);
  cli_args.push_back("--output");
  cli_args.push_back(forward_slashes(svg.string()));
  if (mirror) cli_args.push_back("--mirror");
  // kicad-cli draws every hole at its real size unless told otherwise: only
  // the drill views show them.
  cli_args.push_back("--drill-shape-opt");
  cli_args.push_back(drill ? "2" : "0");
  cli_args.push_back(board_shown);
  const kcore::CliRun run = kcore::run_kicad_cli(*cli, cli_args, std::chrono::seconds(200));
  if (run.exitCode != 0 || !fs::is_regular_file(svg, ec)) {
    json refusal = error_reply(run.timedOut ? "cli_timeout" : "cli_failed",
                               "kicad-cli could not plot the layers: " + kcore::trim_ws(run.stderr_text),
                               "A layer name KiCad does not know is the usual cause: F.Cu, In1.Cu, B.Cu, F.Silkscreen, "
                               "F.Mask, F.Paste, F.Fab, Edge.Cuts, User.Drawings ...");
    refusal["layers"] = layers;
    add_exit_signal(refusal, run);
    return refusal;
  }
  json reply = {{"success", true},   {"format", format},  {"preset", label},
                {"layers", layers},  {"mirrored", mirror}, {"board", board_shown},
                {"presets", preset_map()}, {"cliElapsedMs", run.elapsedMs}};
  if (format == "svg") {
    reply["path"] = forward_slashes(svg.string());
    return reply;
  }
  const std::string svg_shown = forward_slashes(svg.string());
  std::string svg_text;
  if (std::optional<std::string> why = kplat::read_file(svg, svg_text))
    return error_reply("read_failed", "cannot read " + svg_shown + ": " + *why,
                       "Try again; the plot was written a moment ago.");
  kcore::Result<kcore::RasterImage> probe = kcore::rasterize_svg(svg_text, 64);
  if (!probe) return error_reply("render_failed", probe.error().message, "format:\"svg\" writes the plot without rasterising it.");
  const double dpi = std::clamp(std::isfinite(dpi_given) ? dpi_given : 300.0, 30.0, 2400.0);
  double width = std::round(probe->pageWidthMm / 25.4 * dpi);
  if (!(width > 16)) width = 16;
  if (width > 16384) width = 16384;
  kcore::Result<kcore::RasterImage> image = kcore::rasterize_svg(svg_text, static_cast<std::uint32_t>(width));
  if (!image) return error_reply("render_failed", image.error().message, "Pass a lower dpi, or format:\"svg\".");
  if (kcore::Status written = kcore::write_png(*image, output); !written)
    return error_reply("write_failed", written.error().message, "Pass an outputPath the desktop user can write.");
  fs::remove(svg, ec);
  reply["path"] = forward_slashes(output.string());
  reply["widthPx"] = image->width;
  reply["heightPx"] = image->height;
  reply["dpi"] = dpi;
  return reply;
}

// ---- bill of materials ----

json export_bom(const json& args) {
  std::optional<std::string> schematic = first_string_arg(args, {"filePath", "schematicPath"});
  if (!schematic)
    if (std::optional<std::string> project = string_arg(args, "projectPath"))
      schematic = with_extension(*project, "kicad_sch");
  if (!schematic)
    return error_reply("missing_arg", "projectPath or filePath (the root .kicad_sch) is required",
                       "The project; its root sheet sits beside the .kicad_pro.");
  const auto started = std::chrono::steady_clock::now();
  json step_args = {{"filePath", forward_slashes(*schematic)}};
  if (std::optional<std::string> out = string_arg(args, "outputDir")) step_args["outputDir"] = *out;
  json reply = run_composite_step("kicad_export_bom_csv", step_args);
  if (!step_succeeded(reply)) return reply;
  const json files = reply.value(json::json_pointer("/data/files"), json::array());
  json out_dir = nullptr;
  const json output = reply.value(json::json_pointer("/data/output_path"), json());
  if (output.is_string()) {
    const std::string text = forward_slashes(output.get<std::string>());
    const std::size_t slash = text.rfind('/');
    out_dir = slash == std::string::npos ? text : text.substr(0, slash);
  }
  reply["files"] = files;
  reply["outputDir"] = out_dir;
  reply["surface"] = "bom";
  reply["outjob"] = nullptr;
  reply["dialogs"] = json::array();
  reply["elapsedSec"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return reply;
}

// ---- DRC verdict ----

// KiCad's DRC on a copy of the board text beside the project's rules: the
// check summary, or the failure reply.
std::variant<json, json> run_board_drc(const std::optional<fs::path>& cli, const std::string& board_path,
                                       const std::string& text) {
  kcore::Result<json> summary = kcore::ipc::drc_on_snapshot(cli, board_path, text);
  if (!summary) return std::variant<json, json>(std::in_place_index<1>, ipc_error_reply(summary.error()));
  return std::variant<json, json>(std::in_place_index<0>, std::move(*summary));
}

std::uint64_t unconnected_of(const json& summary) {
  return kcore::json_as_u64(kcore::arg_ptr(summary, "unconnected")).value_or(0);
}

json routing_drc(const json& args) {
  const std::optional<std::string> board = first_string_arg(args, {"filePath", "boardPath"});
  if (!board) return error_reply("missing_arg", "filePath is required", "The board's absolute .kicad_pcb path.");
  const json resolve_args = board_source_args(forward_slashes(*board), string_arg(args, "source").value_or("auto"), args);
  std::variant<BoardSource, json> source = resolve_board_source(resolve_args);
  if (auto* failure = std::get_if<json>(&source)) return std::move(*failure);
  const BoardSource& held = std::get<BoardSource>(source);
  // The project's rules and tables are found beside the board as resolved:
  // the file the editor serves, or the file read.
  std::variant<json, json> drc = run_board_drc(detected_kicad_cli(), held.path.empty() ? *board : held.path, held.text.str());
  if (drc.index() == 1) return std::get<1>(std::move(drc));
  const json& summary = std::get<0>(drc);
  const json* listed = kcore::arg_ptr(summary, "violations");
  json violations = json::array();
  std::uint64_t errors = 0;
  std::uint64_t warnings = 0;
  if (listed && listed->is_array())
    for (const json& v : *listed) {
      const json severity = v.value("severity", json());
      (severity == "error" ? errors : warnings)++;
      const json pos = v.is_object() ? v.value(json::json_pointer("/items/0/pos"), json()) : json();
      json at = nullptr;
      if (pos.is_object()) at = {{"x", pos.value("x", json())}, {"y", pos.value("y", json())}};
      violations.push_back({{"rule", v.value("type", json())},
                            {"severity", severity},
                            {"description", v.value("description", json())},
                            {"at", at}});
    }
  const std::uint64_t unconnected = unconnected_of(summary);
  // Clean as kicad_run_drc says it: no error and nothing unconnected;
  // warnings are listed and do not fail the board.
  return {{"success", true},
          {"clean", errors == 0 && unconnected == 0},
          {"errors", errors},
          {"warnings", warnings},
          {"unconnected", unconnected},
          {"violations", violations},
          {"full", true},
          {"boardSource", held.isLive ? "live-editor" : "file"},
          {"board", forward_slashes(*board)},
          {"projectRulesCopied", summary.value("projectRulesCopied", json())},
          {"_hint",
           "Positions are mm in KiCad's frame (y down). kicad_routing_state {model:\"standard\"} gives the same board "
           "in the standard's y-up frame."}};
}

}  // namespace std_more_family
}  // namespace trelvo
