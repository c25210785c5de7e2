// Verbs of the std_more family.
#include "kicad-trelvo/families/std_more/handlers.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "kicad-core/base/hashing.h"
#include "kicad-core/base/util.h"
#include "kicad-core/board_edit/live_road.h"
#include "kicad-core/board_edit/routines.h"
#include "kicad-core/board_edit/track_changes.h"
#include "kicad-core/board_model/library_census.h"
#include "kicad-core/board_model/pours.h"
#include "kicad-core/board_model/queries.h"
#include "kicad-core/board_model/revision.h"
#include "kicad-core/board_model/snapshot.h"
#include "kicad-core/ipc/drc_check.h"
#include "kicad-core/project/design_rules.h"
#include "kicad-core/sexpr/span_tree.h"
#include "kicad-core/windows/document_model.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/kicad_env/preferences.h"
#include "kicad-core/schematic/sch_render.h"
#include "kicad-platform/files.h"
#include "kicad-platform/process.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/board_reads.h"
#include "kicad-trelvo/board_source.h"
#include "kicad-trelvo/replies.h"
#include "kicad-trelvo/road/verbs.h"
#include "kicad-trelvo/std_shapes.h"

namespace trelvo {
// Named apart: the folder compiles as one unit.
namespace std_more_family {

using nlohmann::json;

enum class DocumentMode { OpenDocument, OpenProject, ActivateDocument };

struct DocumentLane {
  std::string_view extension;  // lower case, without the dot
  std::string_view stepVerb;
  std::string_view kind;
  std::string_view objectKind;
};

constexpr DocumentLane kLanes[] = {
    {"kicad_pcb", "kicad_open_board", "pcb", "Board"},
    {"kicad_sch", "kicad_open_schematic", "sch", "Schematic"},
    {"kicad_pro", "kicad_launch", "project", "Project"},
};

std::string_view mode_name(DocumentMode mode) {
  switch (mode) {
    case DocumentMode::OpenDocument: return "open_document";
    case DocumentMode::OpenProject: return "open_project";
    case DocumentMode::ActivateDocument: return "activate_document";
  }
  return "";
}

bool mode_takes(DocumentMode mode, std::string_view extension) {
  switch (mode) {
    case DocumentMode::OpenDocument: return true;
    case DocumentMode::OpenProject: return extension == "kicad_pro";
    case DocumentMode::ActivateDocument: return extension != "kicad_pro";
  }
  return false;
}

std::string_view mode_accepts(DocumentMode mode) {
  switch (mode) {
    case DocumentMode::OpenDocument: return "a .kicad_pcb, .kicad_sch or .kicad_pro";
    case DocumentMode::OpenProject: return "a .kicad_pro";
    case DocumentMode::ActivateDocument: return "a .kicad_pcb or .kicad_sch";
  }
  return "";
}

// Opening and activating run the window verb that does the work as a step,
// always in the background; the step reuses a window that shows the document.
json open_or_activate_document(const json& args, DocumentMode mode) {
  const std::optional<std::string> given = first_string_arg(args, {"filePath", "path", "document", "name"});
  if (!given)
    return error_reply("missing_arg", "filePath (or path) is required",
                       "The absolute path of a .kicad_pcb, .kicad_sch or .kicad_pro.");
  std::string path = *given;
  std::replace(path.begin(), path.end(), '\\', '/');
  std::error_code ec;
  if (!std::filesystem::is_regular_file(*given, ec))
    return error_reply("file_not_found", "not found: " + path, "Use the desktop's absolute path.");
  std::string extension = kcore::ascii_lower(std::filesystem::path(*given).extension().string());
  if (!extension.empty()) extension.erase(0, 1);
  const auto lane = std::find_if(std::begin(kLanes), std::end(kLanes),
                                 [&](const DocumentLane& l) { return l.extension == extension; });
  if (lane == std::end(kLanes) || !mode_takes(mode, extension))
    return error_reply("bad_args",
                       std::string(mode_name(mode)) + " takes " + std::string(mode_accepts(mode)) + ", not ." + extension,
                       "Library files open in the Symbol and Footprint Editors (kicad_open_symbol_editor, "
                       "kicad_open_footprint_editor).");
  const json step_args = lane->stepVerb == "kicad_launch" ? json{{"project", path}}
                                                          : json{{"filePath", path}, {"foreground", false}};
  json reply = run_composite_step(std::string(lane->stepVerb), step_args);
  const auto success = reply.find("success");
  if (success == reply.end() || !success->is_boolean() || !success->get<bool>()) return reply;
  reply["data"] = {{"path", path},
                   {"objectKind", lane->objectKind},
                   {"kind", lane->kind},
                   {"shown", true},
                   {"lane", lane->stepVerb}};
  reply["windowEtiquette"] = "background";
  return reply;
}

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
  std::variant<json, json> drc = run_board_drc(detected_kicad_cli(), *board, held.text);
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
  return {{"success", true},
          {"clean", violations.empty() && unconnected == 0},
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

// Every net name the board text mentions (none when it does not parse).
std::vector<std::string> std_more_net_names(const std::string& text) {
  kcore::Result<kcore::SpanDoc> doc = kcore::parse_span_tree(std::string_view(text));
  if (!doc) return {};
  return kcore::collect_net_names(doc->root());
}

// ---- track widths ----

// "top", "bottom", "mid N" or a layer name as KiCad writes it.
std::optional<std::string> track_layer_arg(const json& args) {
  const std::optional<std::string> given = string_arg(args, "layer");
  if (!given) return std::nullopt;
  const std::string layer = kcore::trim_ws(*given);
  const std::string lower = kcore::ascii_lower(layer);
  if (lower == "top") return "F.Cu";
  if (lower == "bottom") return "B.Cu";
  if (lower.starts_with("mid")) return "In" + kcore::trim_ws(std::string_view(layer).substr(3)) + ".Cu";
  return layer;
}

// The board's nets whose class is `net_class`, by the project file's patterns.
std::vector<std::string> nets_of_class(const std::string& board_path, const std::string& board_text,
                                       const std::string& net_class) {
  json project = nullptr;
  if (std::optional<std::string> text = read_whole_text(with_extension(board_path, "kicad_pro"))) {
    project = json::parse(*text, nullptr, false);
    if (project.is_discarded()) project = nullptr;
  }
  std::vector<std::string> out;
  for (const std::string& net : std_more_net_names(board_text))
    if (!net.empty() && kcore::netclass_for_net(project, net).value("name", "") == net_class) out.push_back(net);
  return out;
}

json set_track_width(const json& args) {
  const std::optional<std::string> board = first_string_arg(args, {"filePath", "boardPath"});
  if (!board) return error_reply("missing_arg", "filePath is required", "The board's absolute .kicad_pcb path.");
  const json* width_value = args.contains("widthMm") ? kcore::arg_ptr(args, "widthMm") : kcore::arg_ptr(args, "width");
  if (!width_value || !width_value->is_number())
    return error_reply("missing_arg", "widthMm is required", "The new track width in mm, e.g. 0.5.");
  const double width = width_value->get<double>();
  const std::optional<std::string> layer = track_layer_arg(args);
  const std::string board_fwd = forward_slashes(*board);
  const std::string source_name = string_arg(args, "source").value_or("auto");
  std::variant<BoardSource, json> source = resolve_board_source(board_source_args(board_fwd, source_name, args));
  if (auto* failure = std::get_if<json>(&source)) return std::move(*failure);
  const BoardSource held = std::get<BoardSource>(std::move(source));
  std::vector<std::string> nets;
  if (const json* n = kcore::arg_ptr(args, "nets")) {
    if (n->is_string()) nets.push_back(n->get<std::string>());
    if (n->is_array())
      for (const json& e : *n)
        if (e.is_string()) nets.push_back(e.get<std::string>());
  }
  if (std::optional<std::string> net_class = string_arg(args, "netClass"))
    for (std::string& net : nets_of_class(*board, held.text, *net_class)) nets.push_back(std::move(net));
  std::sort(nets.begin(), nets.end());
  nets.erase(std::unique(nets.begin(), nets.end()), nets.end());
  if (nets.empty())
    return error_reply("missing_arg", "nets or netClass is required, and must name nets on the board",
                       "kicad_list_nets lists the nets; kicad_netclasses the classes and their nets.");
  kcore::Result<std::vector<kcore::TrackRecord>> tracks = kcore::list_board_tracks(held.text, nets, layer);
  if (!tracks)
    return error_reply(tracks.error().code, tracks.error().message, "The board does not parse; open and save it in KiCad.");
  json by_net = json::object();
  std::vector<std::string> to_change;
  for (const kcore::TrackRecord& t : *tracks) {
    by_net[t.net] = by_net.value(t.net, 0) + 1;
    if (std::abs(t.width - width) >= 1e-9) to_change.push_back(t.uuid);
  }
  const bool dry_run = bool_arg(args, "dryRun");
  json reply;
  bool live_edited = false;
  if (held.isLive) {
    if (dry_run || to_change.empty()) {
      reply = {{"success", true}, {"source", "live-editor"}, {"mutated", false}, {"dryRun", dry_run},
               {"wouldChange", to_change.size()}};
    } else {
      json modify_args = board_source_args(board_fwd, "live", args);
      modify_args.erase("source");
      // The change is checked against the board this call read, by KiCad's
      // revision of it: the step reads it once more, and nothing else does.
      modify_args["expectedRevision"] = kcore::sha256_hex(held.text);
      modify_args["itemIds"] = to_change;
      modify_args["width"] = width;
      // The file road widens every track and arc of the nets, locked or not;
      // the live road changes the same items.
      modify_args["includeArcs"] = true;
      modify_args["allowLocked"] = true;
      json step = run_composite_step("kicad_modify_track", modify_args);
      if (!step_succeeded(step)) return step;
      reply = {{"success", true}, {"source", "live-editor"}, {"mutated", true}, {"undoSteps", 1}};
      for (const char* key : {"revision", "verified", "drc"})
        if (step.contains(key)) reply[key] = step[key];
      live_edited = true;
    }
  } else {
    // A call that names the board only by boardPath edits the same file.
    json file_args = args;
    file_args["filePath"] = *board;
    reply = track_width_file_edit(file_args, nets, layer, width);
    if (!step_succeeded(reply)) return reply;
  }
  const json* mutated = kcore::arg_ptr(reply, "mutated");
  const bool took = !dry_run && mutated && mutated->is_boolean() && mutated->get<bool>();
  reply["changed"] = took ? to_change.size() : 0;
  reply["byNet"] = by_net;
  reply["nets"] = nets;
  reply["widthMm"] = width;
  reply["layer"] = layer ? json(*layer) : json();
  std::variant<BoardSource, json> after =
      resolve_board_source(board_source_args(board_fwd, held.isLive ? "live" : "file", args));
  if (const BoardSource* now = std::get_if<BoardSource>(&after)) {
    // A live change answers the standard revision of the board it left.
    if (live_edited)
      if (kcore::Result<std::string> standard = kcore::standard_revision_of_text(now->text)) reply["revision"] = *standard;
    std::variant<json, json> drc = run_board_drc(detected_kicad_cli(), *board, now->text);
    if (drc.index() == 0) {
      const json& summary = std::get<0>(drc);
      reply["drcAfter"] = {{"errors", summary.value("errors", json())},
                           {"unconnected", summary.value("unconnected", json())},
                           {"clean", summary.value("clean", json())}};
    } else {
      reply["drcAfter"] = {{"error", std::get<1>(drc).value("error", json())}};
    }
  }
  return reply;
}

// ---- whole-board read ----

constexpr std::string_view kDamagedBoardHint = "A damaged file opens and saves in KiCad to repair it.";
constexpr std::array<std::string_view, 7> kBoardSections = {"components", "nets",      "layers", "copper",
                                                            "rules",      "occupancy", "outline"};

// The project's rules as rules_by_kind answers them; missing files read as none.
json board_rules(const std::string& board_path) {
  json project = nullptr;
  if (std::optional<std::string> text = read_whole_text(with_extension(board_path, "kicad_pro"))) {
    project = json::parse(*text, nullptr, false);
    if (project.is_discarded()) project = nullptr;
  }
  const std::optional<std::string> custom = read_whole_text(with_extension(board_path, "kicad_dru"));
  return kcore::rules_by_kind(project, custom);
}

json read_board(const json& args) {
  std::variant<BoardSource, json> source = resolve_board_source(args);
  if (auto* failure = std::get_if<json>(&source)) return std::move(*failure);
  const BoardSource& board = std::get<BoardSource>(source);
  std::variant<json, std::string> built = kcore::read_board_snapshot(board.text, board.path, true);
  if (auto* message = std::get_if<std::string>(&built)) return error_reply("board_unparsable", *message, kDamagedBoardHint);
  json& snap = std::get<json>(built);
  std::vector<std::string> wanted;
  if (const json* s = kcore::arg_ptr(args, "sections"); s && s->is_string()) {
    const std::string& text = s->get_ref<const std::string&>();
    std::size_t start = 0;
    while (start <= text.size()) {
      const std::size_t comma = std::min(text.find(',', start), text.size());
      std::string piece = kcore::ascii_lower(kcore::trim_ws(std::string_view(text).substr(start, comma - start)));
      if (!piece.empty()) wanted.push_back(std::move(piece));
      start = comma + 1;
    }
  }
  for (const std::string& name : wanted)
    if (std::find(kBoardSections.begin(), kBoardSections.end(), name) == kBoardSections.end()) {
      std::string all;
      for (std::string_view n : kBoardSections) all += (all.empty() ? "" : ", ") + std::string(n);
      return error_reply("bad_args", "no section " + name, "sections is a comma list of " + all + ".");
    }
  const std::optional<std::uint64_t> limit = whole_limit_arg(args, "limit");
  auto requested = [&](std::string_view name) {
    return wanted.empty() || std::find(wanted.begin(), wanted.end(), name) != wanted.end();
  };
  json truncated = json::array();
  // Each part array moves out of the snapshot once, after the occupancy has counted it.
  auto capped = [&](const char* key) {
    const auto it = snap.find(key);
    json list = it != snap.end() && it->is_array() ? std::move(*it) : json::array();
    if (limit && *limit < list.size()) {
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(*limit), list.end());
      truncated.push_back(key);
    }
    return list;
  };
  json data = {{"file", board.path}};
  if (requested("occupancy")) {
    kcore::Result<json> used = kcore::standard_board_query(snap, "layers_in_use", standard_query_args(args));
    data["occupancy"] = used ? std::move(*used) : json();
  }
  if (requested("components")) data["components"] = capped("components");
  if (requested("nets")) data["nets"] = capped("nets");
  if (requested("layers")) data["layers"] = {{"copper", snap.value("copperLayers", json())}};
  if (requested("copper")) {
    json copper = json::object();
    for (const char* key : {"tracks", "arcs", "vias", "pads"}) copper[key] = capped(key);
    copper["pours"] = capped("polygons");
    data["copper"] = std::move(copper);
  }
  if (requested("rules")) data["rules"] = board_rules(board.path);
  if (requested("outline"))
    data["outline"] = {{"outline", snap.value("outline", json())}, {"edges", snap.value("outlineEdges", json())}};
  json reply = {{"success", true},
                {"data", std::move(data)},
                {"counts", snap.value("counts", json())},
                {"revision", snap.value("revision", json())},
                {"frame", snap.value("frame", json())},
                {"truncated", truncated}};
  reply_provenance(reply, board);
  return reply;
}

// ---- numeric report ----

json pcb_report(const json& args) {
  std::optional<std::string> given = first_string_arg(args, {"path", "filePath", "libraryPath"});
  if (given) given = without_trailing_separators(*given);
  const std::string ext = given ? lower_extension_of(*given) : "";
  if (ext == "pretty" || ext == "kicad_mod") {
    const std::string shown = forward_slashes(*given);
    std::vector<fs::path> files;
    if (ext == "kicad_mod") {
      std::error_code ec;
      if (fs::is_regular_file(*given, ec)) files.emplace_back(*given);
    } else {
      files = kcore::pretty_footprint_files(fs::path(*given));
    }
    if (files.empty())
      return error_reply("file_not_found", "no footprints at " + shown, "Pass a .pretty folder or a .kicad_mod file.");
    const std::string filter = kcore::ascii_lower(string_arg(args, "name").value_or(""));
    std::vector<json> records;
    for (const fs::path& file : files) {
      const std::string name = kcore::file_stem_string(file);
      if (!filter.empty() && kcore::ascii_lower(name).find(filter) == std::string::npos) continue;
      std::string text;
      if (std::optional<std::string> why = kplat::read_file(file, text)) {
        records.push_back({{"name", name}, {"error", "cannot read " + forward_slashes(file.string()) + ": " + *why}});
        continue;
      }
      records.push_back(kcore::footprint_census_record(name, text));
    }
    std::stable_sort(records.begin(), records.end(),
                     [](const json& a, const json& b) { return a.value("name", "") < b.value("name", ""); });
    return {{"success", true},
            {"data", {{"kind", "library"}, {"path", shown}, {"count", records.size()}, {"components", records}}}};
  }
  json board_args = args;
  if (given) board_args["filePath"] = forward_slashes(*given);
  std::variant<BoardSource, json> source = resolve_board_source(board_args);
  if (auto* failure = std::get_if<json>(&source)) return std::move(*failure);
  const BoardSource& board = std::get<BoardSource>(source);
  std::variant<json, std::string> built = kcore::read_board_snapshot(board.text, board.path, true);
  if (auto* message = std::get_if<std::string>(&built)) return error_reply("board_unparsable", *message, kDamagedBoardHint);
  const json& snap = std::get<json>(built);
  const json counts = snap.value("counts", json());
  json reply = {{"success", true},
                {"data",
                 {{"kind", "board"},
                  {"file", board.path},
                  {"outline", snap.value("outline", json())},
                  {"components", kcore::board_part_census(snap)},
                  {"census", counts},
                  {"tracks", counts.is_object() ? counts.value("tracks", json()) : json()},
                  {"frame", snap.value("frame", json())}}}};
  reply_provenance(reply, board);
  return reply;
}

// ---- KiCad instances and readiness ----

constexpr std::string_view kFreeLicence = "free: KiCad is GPL-3.0-or-later and needs no licence, seat or sign-in";

bool any_kicad_running() {
  const kcore::KicadRunningState state = kcore::kicad_running_state();
  return state.running.value_or(false);
}

json instances() {
  const kcore::KicadDetection detection = kcore::cached_kicad_install();
  std::string version;
  if (!detection.installs.empty())
    version = detection.installs.front().cliVersion.empty() ? detection.installs.front().version
                                                            : detection.installs.front().cliVersion;
  const kplat::ProcessScan scan = kplat::find_processes({"kicad", "pcbnew", "eeschema", "kicad.exe", "pcbnew.exe",
                                                         "eeschema.exe"});
  json records = json::array();
  if (scan.ok)
    for (const kplat::ProcessInfo& p : scan.processes) {
      // The image is the argument that named the program (it may sit behind a wrapper).
      std::string image = p.cmdline.empty() ? p.name : p.cmdline.front();
      for (const std::string& a : p.cmdline)
        if (kcore::file_name_string(fs::path(a)) == p.name) {
          image = a;
          break;
        }
      records.push_back({{"pid", static_cast<std::uint32_t>(p.pid)},
                         {"key", p.name},
                         {"edition", "KiCad " + version},
                         {"licensed", true},
                         {"agentAlive", nullptr},
                         {"path", forward_slashes(image)}});
    }
  return {{"success", true}, {"count", records.size()}, {"instances", records}};
}

json ensure_licensed() {
  if (!kcore::cached_kicad_install().found)
    return error_reply("not_installed", "KiCad is not installed", "kicad_upgrade installs it with the official installer.");
  json steps = json::array({"installed"});
  if (any_kicad_running()) {
    steps.push_back("already running");
  } else {
    json launched = run_composite_step("kicad_launch", json::object());
    if (!step_succeeded(launched)) return launched;
    steps.push_back("launched");
  }
  return {{"success", true},       {"alreadyLicensed", true}, {"licenceState", kFreeLicence},
          {"seatStuck", false},    {"needsHuman", nullptr},   {"page", nullptr},
          {"steps", steps},        {"summary", "KiCad is ready; it needs no licence."}};
}

json signin_status() {
  const bool installed = kcore::cached_kicad_install().found;
  return {{"success", true},
          {"licenceState", installed ? kFreeLicence : "not installed"},
          {"licensed", installed},
          {"running", any_kicad_running()},
          {"workspace", nullptr},
          {"workspaceConnected", false},
          {"workspaceMenu", "none: KiCad has no account or cloud workspace"}};
}

json setup_trial() {
  json reply = {{"success", true}, {"licenceState", kFreeLicence}, {"needsHuman", nullptr}};
  if (!kcore::cached_kicad_install().found) {
    reply["stage"] = "install";
    reply["nextAction"] = "kicad_upgrade";
    reply["summary"] = "KiCad is not installed; kicad_upgrade installs it with the official installer.";
  } else if (!any_kicad_running()) {
    reply["stage"] = "launch";
    reply["nextAction"] = "kicad_launch";
    reply["summary"] = "KiCad is installed and not running; kicad_launch starts it.";
  } else {
    reply["stage"] = "done";
    reply["nextAction"] = "none";
    reply["summary"] = "KiCad is installed and running. It has no trial or sign-in.";
  }
  return reply;
}

// ---- KiCad's preferences ----

json preferences(const json& args) {
  const kcore::KicadDetection detection = kcore::cached_kicad_install();
  std::optional<fs::path> folder;
  if (!detection.installs.empty()) {
    const kcore::KicadInstall& first = detection.installs.front();
    folder = kcore::kicad_config_dir(first.cliVersion.empty() ? first.version : first.cliVersion);
  }
  std::error_code ec;
  if (!folder || !fs::is_directory(*folder, ec))
    return error_reply("not_installed", "KiCad's settings folder was not found",
                       "kicad_readiness says whether KiCad is installed; it writes its settings the first time it runs.");
  const std::string shown = forward_slashes(folder->string());
  const json* changes = kcore::arg_ptr(args, "set");
  if (!changes || !changes->is_object()) {
    const std::optional<std::string> key = opt_string_arg(args, "key");
    kcore::Result<json> value = key ? kcore::read_kicad_setting(*folder, *key) : kcore::read_all_kicad_settings(*folder);
    if (!value) return error_reply("key_not_found", value.error().message, "Call with no key to see every file and setting.");
    json current = key ? json{{*key, std::move(*value)}} : std::move(*value);
    return {{"success", true}, {"current", std::move(current)}, {"folder", shown}};
  }
  if (any_kicad_running()) {
    json refusal = error_reply("tool_running", "KiCad rewrites its settings when it exits, so set is refused while it runs",
                               "kicad_close, then call again.");
    refusal["reason"] = "tool_running";
    return refusal;
  }
  json applied = kcore::set_kicad_settings(*folder, *changes);
  json current = json::object();
  for (const auto& [key, value] : changes->items())
    if (kcore::Result<json> now = kcore::read_kicad_setting(*folder, key)) current[key] = std::move(*now);
  return {{"success", true}, {"applied", std::move(applied)}, {"current", std::move(current)}, {"mutated", true},
          {"folder", shown}};
}

// ---- rules by kind ----

json rules_by_kind_verb(const json& args) {
  const std::optional<std::string> given = first_string_arg(args, {"projectPath", "filePath", "boardPath"});
  if (!given)
    return error_reply("missing_arg", "projectPath or filePath is required",
                       "The project, or its board: the .kicad_pro and .kicad_dru sit beside it.");
  const std::string project_file = with_extension(*given, "kicad_pro");
  std::string text;
  if (std::optional<std::string> why = kplat::read_file(fs::path(project_file), text))
    return error_reply("project_not_found", "cannot read " + forward_slashes(project_file) + ": " + *why,
                       "Pass the board or project path; its .kicad_pro must exist.");
  json project = json::parse(text, nullptr, false);
  if (project.is_discarded()) project = nullptr;
  const std::optional<std::string> custom = read_whole_text(with_extension(*given, "kicad_dru"));
  json reply = kcore::rules_by_kind(project, custom);
  const std::uint64_t limit = whole_limit_arg(args, "limit").value_or(2000);
  if (json* kinds = &reply["rulesByKind"]; kinds->is_object())
    for (auto& [kind, list] : kinds->items())
      if (list.is_array() && list.size() > limit) list.erase(list.begin() + static_cast<std::ptrdiff_t>(limit), list.end());
  reply["success"] = true;
  reply["board"] = forward_slashes(with_extension(*given, "kicad_pcb"));
  reply["customRules"] = custom.has_value();
  return reply;
}

// ---- placing parts and editing tracks through the board verbs ----

// The board's parts as kicad_routing_state reports them in the standard
// frame. That verb reads the live editor only: for a closed board the file's
// snapshot answers in the same shape.
json placed_parts_state(const json& state_args) {
  json state = run_composite_step("kicad_routing_state", state_args);
  if (step_succeeded(state) || !state_args.contains("filePath") || !state_args["filePath"].is_string()) return state;
  std::variant<BoardSource, json> board =
      resolve_board_source({{"filePath", state_args["filePath"]}, {"source", "file"}});
  if (std::holds_alternative<json>(board)) return state;
  const BoardSource& file = std::get<BoardSource>(board);
  std::variant<json, std::string> snap = kcore::read_board_snapshot(file.text, file.path, true);
  if (std::holds_alternative<std::string>(snap)) return state;
  const json& s = std::get<json>(snap);
  return {{"success", true}, {"revision", s.value("revision", json())}, {"components", s.value("components", json::array())}};
}

json place_parts(const CallContext& call, const json& args) {
  const json* parts = kcore::arg_ptr(args, "parts");
  if (!parts || !parts->is_array() || parts->empty())
    return error_reply("missing_arg", "parts is required", "[{library, footprint, ref?, value?, x, y, rotation?, side?, nets?}]");
  json expected = args.value("expectedRevision", json());
  const bool dry_run = bool_arg(args, "dryRun");
  std::variant<bool, json> frame = parse_frame_arg(call);
  if (auto* refused = std::get_if<json>(&frame)) return std::move(*refused);
  const bool standard_frame = std::get<bool>(frame);
  json state_args = {{"model", "standard"}};
  if (args.contains("filePath")) state_args["filePath"] = args["filePath"];
  std::set<std::string> refs_before;
  const json before = placed_parts_state(state_args);
  if (step_succeeded(before)) {
    if (expected.is_null() && before.value("revision", json()).is_string()) expected = before["revision"];
    for (const json& c : before.value("components", json::array()))
      if (c.is_object() && c.value("ref", json()).is_string()) refs_before.insert(c["ref"].get<std::string>());
  }
  json results = json::array();
  bool landed = false;
  bool all_ok = true;
  for (const json& part : *parts) {
    const json p = part.is_object() ? part : json::object();
    const std::string footprint = p.value("footprint", json()).is_string() ? p["footprint"].get<std::string>() : "";
    const std::string library = p.value("library", json()).is_string() ? p["library"].get<std::string>() : "";
    const std::string lib_id =
        footprint.find(':') != std::string::npos || library.empty() ? footprint : library + ":" + footprint;
    const json* x = kcore::arg_ptr(p, "x");
    const json* y = kcore::arg_ptr(p, "y");
    if (lib_id.empty() || !x || !x->is_number() || !y || !y->is_number()) {
      results.push_back("err:needs library, footprint, x and y");
      all_ok = false;
      continue;
    }
    const std::string side = p.value("side", json()).is_string() ? p["side"].get<std::string>() : "";
    json step_args = {{"libraryId", lib_id},
                      {"x", *x},
                      {"y", *y},
                      {"side", side == "bottom" || side == "B.Cu" ? "B.Cu" : "F.Cu"},
                      {"reference", p.value("ref", json()).is_string() ? p["ref"] : json("REF")},
                      {"dryRun", dry_run}};
    for (const char* key : {"filePath", "frame", "validate"})
      if (kcore::arg_ptr(args, key)) step_args[key] = args[key];
    // The board verb takes KiCad's y-down frame; the standard's coordinates
    // (the default here) are y up.
    if (standard_frame) step_args["y"] = -y->get<double>();
    for (const char* key : {"rotation", "value", "nets"})
      if (kcore::arg_ptr(p, key)) step_args[key] = p[key];
    if (!expected.is_null()) step_args["expectedRevision"] = expected;
    const json step = run_composite_step("kicad_add_footprint", step_args);
    if (step_succeeded(step)) {
      results.push_back("ok");
      landed = true;
      if (step.value("revision", json()).is_string()) expected = step["revision"];
    } else {
      const json error = step.value("error", json());
      results.push_back("err:" + (error.is_string() ? error.get<std::string>() : std::string("not placed")));
      all_ok = false;
    }
  }
  json placed = json::array();
  if (!dry_run && landed) {
    const json after = placed_parts_state(state_args);
    for (const json& c : after.value("components", json::array())) {
      if (!c.is_object() || !c.value("ref", json()).is_string() || refs_before.count(c["ref"].get<std::string>())) continue;
      placed.push_back({{"ref", c["ref"]},
                        {"x", c.value("x", json())},
                        {"y", c.value("y", json())},
                        {"rotation", c.value("rotation", json())},
                        {"side", c.value("side", json())}});
    }
  }
  json reply = all_ok ? json{{"success", true}}
                      : error_reply("part_failed", "not every part was placed: results says which",
                                    "The parts that landed stay; fix the others and call again with only those.");
  reply["results"] = results;
  reply["placed"] = placed;
  reply["mutated"] = !dry_run && landed;
  reply["dryRun"] = dry_run;
  reply["revision"] = expected;
  reply["frame"] = "standard: placed reads y up";
  return reply;
}

// {x, y} or [x, y] in mm.
std::optional<std::pair<double, double>> edit_tracks_point(const json& v) {
  if (v.is_array() && v.size() >= 2 && v[0].is_number() && v[1].is_number()) return std::pair{v[0].get<double>(), v[1].get<double>()};
  if (v.is_object() && v.contains("x") && v.contains("y") && v["x"].is_number() && v["y"].is_number())
    return std::pair{v["x"].get<double>(), v["y"].get<double>()};
  return std::nullopt;
}

// The tracks changed in the closed file through the board write road (with
// its backup), as this verb always did where no editor serves the board.
json edit_tracks_in_file(const json& args, const json& tracks) {
  std::vector<kcore::TrackChange> changes;
  for (const json& c : tracks) {
    if (!c.is_object() || !c.value("id", json()).is_string())
      return error_reply("invalid_args", "every change needs an id", "[{id, width?, layer?, start?, end?}]; kicad_routing_state gives the ids.");
    kcore::TrackChange change{c["id"].get<std::string>()};
    if (c.contains("width") && c["width"].is_number()) change.width = c["width"].get<double>();
    if (c.contains("layer") && c["layer"].is_string()) change.layer = c["layer"].get<std::string>();
    if (c.contains("start")) change.start = edit_tracks_point(c["start"]);
    if (c.contains("end")) change.end = edit_tracks_point(c["end"]);
    changes.push_back(std::move(change));
  }
  json file_args = args;
  file_args["source"] = "file";
  return routed_board_edit(file_args, [changes](const std::string& text) { return kcore::track_changes_routine(changes, text); });
}

json edit_tracks(const json& args) {
  const json* tracks = kcore::arg_ptr(args, "tracks");
  if (!tracks || !tracks->is_array() || tracks->empty())
    return error_reply("missing_arg", "tracks is required",
                       "[{id, width?, layer?, start?, end?}]; the ids come from kicad_routing_state.");
  json step_args = args;
  step_args["changes"] = *tracks;
  step_args.erase("tracks");
  json reply = run_composite_step("kicad_modify_track", step_args);
  // kicad_modify_track edits only a board open in the editor; a closed one is
  // written here.
  const json* live = kcore::arg_ptr(reply, "live");
  const std::string code = reply.value("errorCode", std::string());
  if (kcore::is_live_fallback_code(code) || (live && live->is_object() && reply.value("source", "") == "file"))
    reply = edit_tracks_in_file(step_args, *tracks);
  if (step_succeeded(reply)) reply["results"] = json::array_t(tracks->size(), "ok");
  return reply;
}

// ---- extensions ----

json extensions(const json& args) {
  const std::string action = string_arg(args, "action").value_or("list");
  if (action == "list") {
    json step_args = json::object();
    if (args.contains("checkUpdates")) step_args["checkUpdates"] = args["checkUpdates"];
    json listed = run_composite_step("kicad_pcm_list", step_args);
    if (!step_succeeded(listed)) return listed;
    json records = json::array();
    const json packages = listed.value("packages", json::array());
    if (packages.is_array())
      for (const json& pkg : packages) {
        auto get = [&](const char* key) { return pkg.is_object() ? pkg.value(key, json()) : json(); };
        records.push_back({{"id", get("identifier")},
                           {"name", get("name")},
                           {"version", get("version")},
                           {"kind", get("type")},
                           {"updateAvailable", get("updateAvailable")},
                           {"latestVersion", get("latestVersion")}});
      }
    return {{"success", true}, {"count", records.size()}, {"extensions", records}};
  }
  if (action == "install") {
    const std::optional<std::string> source = string_arg(args, "source");
    if (!source)
      return error_reply("missing_arg", "source is required to install", "A repository.json URL with id, or a local package .zip.");
    const std::optional<std::string> id = string_arg(args, "id");
    json step_args;
    if (kcore::ascii_lower(*source).ends_with(".zip") && source->find("://") == std::string::npos)
      step_args = {{"zipPath", *source}};
    else
      step_args = {{"repositoryUrl", *source}, {"identifier", id ? json(*id) : json()}};
    if (args.contains("version")) step_args["version"] = args["version"];
    json reply = run_composite_step("kicad_pcm_install", step_args);
    if (!step_succeeded(reply)) return reply;
    json installed_id = reply.value("identifier", json());
    if (installed_id.is_null() && id) installed_id = *id;
    reply["installed"] = {{"id", installed_id}, {"version", reply.value("version", json())}};
    return reply;
  }
  if (action == "remove") {
    const std::optional<std::string> id = string_arg(args, "id");
    if (!id) return error_reply("missing_arg", "id is required to remove", "kicad_extensions {action:\"list\"} names them.");
    json reply = run_composite_step("kicad_pcm_uninstall", {{"identifier", *id}});
    if (step_succeeded(reply)) reply["removed"] = *id;
    return reply;
  }
  return error_reply("bad_args", "no action " + action, "action is list, install or remove.");
}

// ---- symbol footprint links ----

// The symbol's fields, or the finished reply.
std::variant<json, json> symbol_fields(const json& args) {
  const std::optional<std::string> library = string_arg(args, "libraryPath");
  const std::optional<std::string> symbol = first_string_arg(args, {"symbolName", "name"});
  if (!library || !symbol)
    return std::variant<json, json>(std::in_place_index<1>,
                                    error_reply("missing_arg", "libraryPath and symbolName are required",
                                                "The .kicad_sym and the symbol in it."));
  json info = run_composite_step("kicad_sym_info", {{"libraryPath", *library}, {"name", *symbol}});
  if (!step_succeeded(info)) return std::variant<json, json>(std::in_place_index<1>, std::move(info));
  return std::variant<json, json>(std::in_place_index<0>, info.value("fields", json()));
}

std::string field_text(const json& fields, const char* name) {
  const json* v = kcore::arg_ptr(fields, name);
  return v && v->is_string() ? v->get<std::string>() : "";
}

json set_models(const json& args) {
  const std::optional<std::string> footprint = string_arg(args, "footprint");
  if (!footprint) return error_reply("missing_arg", "footprint is required", "Lib:Name, as KiCad's Footprint field holds it.");
  std::variant<json, json> fields = symbol_fields(args);
  if (fields.index() == 1) return std::get<1>(std::move(fields));
  const std::string previous = field_text(std::get<0>(fields), "Footprint");
  const std::optional<std::string> symbol = first_string_arg(args, {"symbolName", "name"});
  json step_args = {{"libraryPath", args["libraryPath"]}, {"symbolName", symbol ? json(*symbol) : json()},
                    {"footprint", *footprint}};
  if (args.contains("backup")) step_args["backup"] = args["backup"];
  json written = run_composite_step("kicad_set_params", step_args);
  if (!step_succeeded(written)) return written;
  return {{"success", true},
          {"footprint", *footprint},
          {"previous", previous},
          {"removed", !previous.empty() && previous != *footprint ? 1 : 0},
          {"path", written.value("path", json())},
          {"backup", written.value("backup", json())}};
}

json add_models(const json& args) {
  std::variant<json, json> found = symbol_fields(args);
  if (found.index() == 1) return std::get<1>(std::move(found));
  const json& fields = std::get<0>(found);
  std::vector<std::string> filters;
  {
    const std::string text = field_text(fields, "ki_fp_filters");
    std::size_t i = 0;
    while (i < text.size()) {
      while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
      std::size_t j = i;
      while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
      if (j > i) filters.push_back(text.substr(i, j - i));
      i = j;
    }
  }
  std::optional<std::string> link;
  const json* models = kcore::arg_ptr(args, "models");
  std::size_t model_count = 0;
  if (models && models->is_array()) {
    model_count = models->size();
    for (std::size_t i = 0; i < models->size(); ++i) {
      const json& m = (*models)[i];
      std::string name;
      if (m.is_object() && m.value("name", json()).is_string()) name = m["name"].get<std::string>();
      else if (m.is_string()) name = m.get<std::string>();
      name = kcore::trim_ws(name);
      if (name.empty()) return error_reply("bad_args", "a model has no name", "models is [{name, pcblib?}].");
      if (i == 0) {
        std::string nickname;
        if (m.is_object() && m.value("pcblib", json()).is_string())
          nickname = fs::path(without_trailing_separators(forward_slashes(m["pcblib"].get<std::string>()))).stem().string();
        link = nickname.empty() || name.find(':') != std::string::npos ? name : nickname + ":" + name;
      }
      const std::size_t colon = name.rfind(':');
      const std::string word = colon == std::string::npos ? name : name.substr(colon + 1);
      if (std::find(filters.begin(), filters.end(), word) == filters.end()) filters.push_back(word);
    }
  }
  const json* caller_params = kcore::arg_ptr(args, "params");
  json params = caller_params && caller_params->is_object() ? *caller_params : json::object();
  const std::size_t param_count = params.size();
  if (!filters.empty()) {
    std::string joined;
    for (const std::string& f : filters) joined += (joined.empty() ? "" : " ") + f;
    params["ki_fp_filters"] = joined;
  }
  if (std::optional<std::string> description = string_arg(args, "description")) params["Description"] = *description;
  const std::optional<std::string> symbol = first_string_arg(args, {"symbolName", "name"});
  json step_args = {{"libraryPath", args["libraryPath"]}, {"symbolName", *symbol}, {"params", params}};
  if (std::optional<std::string> comment = string_arg(args, "comment")) step_args["comment"] = *comment;
  if (link && field_text(fields, "Footprint").empty()) step_args["footprint"] = *link;
  json written = run_composite_step("kicad_set_params", step_args);
  if (!step_succeeded(written)) return written;
  return {{"success", true},
          {"data", {{"libref", *symbol}, {"models", model_count}, {"params", param_count}}},
          {"filters", filters},
          {"fields", written.value("fields", json())},
          {"path", written.value("path", json())},
          {"backup", written.value("backup", json())}};
}

// ---- the open document and its sheets ----

// The open-document model's answer as a reply: the record with success, or
// the "no_document" refusal.
json open_document_reply(const std::optional<std::string>& kind) {
  kcore::Result<json> doc = kcore::windows::open_document_model(kind, kcore::windows::live_document_model_inputs());
  if (!doc)
    return core_error_reply(doc.error(), doc.error().code == "no_document"
                                             ? "kicad_open_document opens one, or pass filePath; kicad_state lists "
                                               "KiCad's windows."
                                             : "");
  json reply = std::move(*doc);
  reply["success"] = true;
  return reply;
}

json document_info(const json&) { return open_document_reply(std::nullopt); }

// The standard's ordinal of KiCad's electrical pin type.
int electrical_ordinal(const std::string& type) {
  static const std::map<std::string, int> kOrdinals = {
      {"input", 0},       {"bidirectional", 1}, {"output", 2},    {"open_collector", 3},
      {"tri_state", 5},   {"open_emitter", 6},  {"power_in", 7},  {"power_out", 7},
  };
  auto it = kOrdinals.find(type);
  return it == kOrdinals.end() ? 4 : it->second;
}

json sheet_point_mil(const json& x, const json& y, double height) {
  if (!x.is_number() || !y.is_number()) return nullptr;
  return point_to_standard_mil(json::array({x, y}), height);
}

json read_sheet_parts(const json& args, bool with_pins) {
  std::optional<std::string> path = first_string_arg(args, {"filePath", "sheet", "path"});
  json sub_sheet = nullptr;
  const bool from_editor = !path;
  if (!path) {
    json open = open_document_reply(std::string("schematic"));
    if (!step_succeeded(open)) return open;
    if (!open.value("path", json()).is_string())
      return error_reply("no_path", "the open Schematic Editor's sheet has no file yet", "Save it in KiCad, or pass filePath.");
    path = open["path"].get<std::string>();
    sub_sheet = open.value("subSheet", json());
  }
  const bool pins = with_pins && bool_arg_or(args, "pins", true);
  const bool names_only = bool_arg_or(args, "paramNamesOnly", false);
  const bool params = bool_arg_or(args, "params", !with_pins) || names_only;
  json sheet = run_composite_step("kicad_read_sheet_file", {{"path", *path}, {"pins", pins}, {"params", params}});
  if (!step_succeeded(sheet)) return sheet;
  const double height = paper_size(fs::path(*path));
  const std::uint64_t limit = whole_limit_arg(args, "limit").value_or(500);
  const std::optional<std::string> designator = string_arg(args, "designator");
  const std::string wanted = designator ? kcore::ascii_lower(*designator) : "";
  json records = json::array();
  std::size_t count = 0;
  const json rows = sheet.value("components", json::array());
  for (const json& row : rows.is_array() ? rows : json::array()) {
    if (designator && kcore::ascii_lower(row.value("designator", std::string())) != wanted) continue;
    ++count;
    if (records.size() >= limit) continue;
    json rec = json::object();
    for (const char* key : {"designator", "partId", "libReference", "sourceLibrary", "comment", "description",
                            "footprint", "dnp", "orientation", "mirror", "uniqueId"})
      rec[key] = row.value(key, json());
    const json in_bom = row.value("inBom", json());
    rec["kind"] = in_bom.is_boolean() && !in_bom.get<bool>() ? 5 : 0;
    const json at = sheet_point_mil(row.value("xMm", json()), row.value("yMm", json()), height);
    rec["xMil"] = at.is_array() ? at[0] : json();
    rec["yMil"] = at.is_array() ? at[1] : json();
    if (params) {
      json list = json::array();
      const json given = row.value("params", json());
      if (given.is_object())
        for (const auto& [name, value] : given.items())
          list.push_back(names_only ? json(name) : json{{"name", name}, {"value", value}});
      rec["params"] = std::move(list);
    }
    if (pins) {
      json pin_records = json::array();
      for (const json& pin : row.value("pins", json::array())) {
        const std::string type = pin.value("type", std::string());
        const json pos = pin.value("at", json());
        const json p = pos.is_array() && pos.size() == 2 ? sheet_point_mil(pos[0], pos[1], height) : json();
        static const std::map<std::string, int> kDirections = {{"right", 0}, {"up", 90}, {"left", 180}, {"down", 270}};
        const auto dir = kDirections.find(pin.value("direction", std::string()));
        const json length = pin.value("length", json());
        pin_records.push_back({{"number", pin.value("number", json())},
                               {"name", pin.value("name", json())},
                               {"hidden", pin.value("hidden", json())},
                               {"electricalType", type},
                               {"electrical", electrical_ordinal(type)},
                               {"xMil", p.is_array() ? p[0] : json()},
                               {"yMil", p.is_array() ? p[1] : json()},
                               {"orientation", dir == kDirections.end() ? 0 : dir->second},
                               {"lengthMil", length.is_number()
                                                 ? json(std::round(length.get<double>() / 0.0254 * 100) / 100)
                                                 : json()}});
      }
      rec["pins"] = std::move(pin_records);
    }
    records.push_back(std::move(rec));
  }
  if (designator && count == 0)
    return error_reply("part_not_found", *designator + " is not on this sheet", "Other sheets: kicad_sch_hierarchy names them.");
  json data = {{"document", *path}, {"count", count}, {"components", records}};
  if (!with_pins) {
    json designators = json::array();
    for (const json& r : records) designators.push_back(r["designator"]);
    data["designators"] = std::move(designators);
  }
  json reply = {{"success", true}, {"data", std::move(data)}, {"truncated", limit < count}};
  if (from_editor && !sub_sheet.is_null()) {
    reply["subSheet"] = sub_sheet;
    reply["_note"] =
        "The Schematic Editor is showing this sub-sheet, but the path is its project's root sheet: pass filePath for "
        "the sub-sheet's own parts (kicad_sch_hierarchy names the files).";
  }
  return reply;
}

json read_schematic_verb(const json& args) { return read_sheet_parts(args, false); }
json schematic_data_verb(const json& args) { return read_sheet_parts(args, true); }

json open_document_verb(const json& a) { return open_or_activate_document(a, DocumentMode::OpenDocument); }
json open_project_verb(const json& a) { return open_or_activate_document(a, DocumentMode::OpenProject); }
json activate_document_verb(const json& a) { return open_or_activate_document(a, DocumentMode::ActivateDocument); }

}  // namespace std_more_family

}  // namespace trelvo
