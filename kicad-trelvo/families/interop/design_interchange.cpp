// Design interchange through kicad-cli: a board's 3D model in one of the
// formats kicad-cli writes, and a board from another tool imported into a
// new KiCad project beside it. Neither touches its input files.
#include <array>
#include <chrono>
#include <set>
#include <string>
#include <vector>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kicad-core/base/file_write.h"
#include "kicad-platform/json_read.h"
#include "kicad-core/base/util.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/project/project.h"
#include "kicad-core/sexpr/numbers.h"
#include "kicad-platform/files.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/families/interop/handlers.h"
#include "kicad-trelvo/replies.h"

namespace trelvo {

namespace fs = std::filesystem;
using nlohmann::json;
using kcore::to_forward_slashes;

namespace {

constexpr auto k3dLimit = std::chrono::seconds(280);
constexpr auto kImportLimit = std::chrono::seconds(560);

struct Format3d {
  std::array<std::string_view, 2> names;  // accepted spellings
  std::string_view format;                // kicad-cli's subcommand
  std::string_view extension;
  bool board_options = true;
  bool needs_kicad10 = false;
};

constexpr Format3d k3dFormats[] = {
    {{"stl", ""}, "stl", "stl"},
    {{"glb", "gltf"}, "glb", "glb"},
    {{"vrml", "wrl"}, "vrml", "wrl", false},
    {{"ply", ""}, "ply", "ply"},
    {{"brep", ""}, "brep", "brep"},
    {{"xao", ""}, "xao", "xao"},
    {{"u3d", ""}, "u3d", "u3d", true, true},
    {{"stpz", ""}, "stpz", "stpz", true, true},
    {{"3dpdf", "pdf3d"}, "3dpdf", "pdf", true, true},
    {{"step", "stp"}, "step", "step"},
};

std::optional<std::string_view> refusal_advice(const std::string& lower) {
  for (std::string_view f : {"obj", "3mf", "fbx", "usdz", "dae", "x3d"})
    if (lower == f) return "stl or glb (both meshes kicad-cli writes; convert from them)";
  for (std::string_view f : {"iges", "igs", "sat", "acis", "parasolid", "x_t"})
    if (lower == f) return "kicad_export_step (STEP is the exact-surface CAD format KiCad writes), or brep";
  return std::nullopt;
}

struct Importer {
  std::string_view format;
  std::vector<std::string_view> extensions;
};

const std::vector<Importer>& importers() {
  static const std::vector<Importer> table = {
      {"eagle", {"brd"}},         {"altium", {"pcbdoc"}},          {"pads", {"asc"}},  {"cadstar", {"cpa"}},
      {"fabmaster", {"txt", "fab"}}, {"pcad", {"pcb"}}, {"solidworks", {"sldprt", "pcbdoc"}}, {"auto", {}},
  };
  return table;
}

bool interop_is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The interchange verbs' own words for a missing kicad-cli: both need KiCad 10.
std::variant<kcore::KicadInstall, json> interop_require_kicad_cli() {
  std::variant<kcore::KicadInstall, json> install = require_kicad_cli();
  if (json* failed = std::get_if<json>(&install)) {
    (*failed)["error"] = "KiCad (kicad-cli) is not installed";
    (*failed)["_hint"] = "Install KiCad 10 (kicad_upgrade).";
  }
  return install;
}

int cli_major(const kcore::KicadInstall& kicad) { return static_cast<int>(kcore::version_triple(kicad.cliVersion)[0]); }

json kicad10_only(const kcore::KicadInstall& kicad, const std::string& what) {
  return error_reply("not_supported", "kicad-cli " + kicad.cliVersion + " cannot " + what + ": KiCad 10 added it",
                     "Install KiCad 10 (kicad_upgrade), or pick what this kicad-cli offers.");
}

std::string interop_parent_or_dot(const fs::path& p) { return p.has_parent_path() ? kcore::path_to_utf8(p.parent_path()) : "."; }

std::string interop_lower_extension(const fs::path& p) {
  std::string e = kcore::path_to_utf8(p.extension());
  if (!e.empty() && e.front() == '.') e.erase(0, 1);
  return kcore::ascii_lower(e);
}

}  // namespace

namespace verbs_interop {

void collect_messages(const json& value, std::vector<std::string>& out) {
  if (value.is_array()) {
    for (const json& e : value) {
      if (e.is_string()) out.push_back(e.get<std::string>());
      else collect_messages(e, out);
    }
    return;
  }
  if (!value.is_object()) return;
  const json* candidate = value.contains("message") ? &value["message"] : value.contains("description") ? &value["description"] : nullptr;
  if (candidate && candidate->is_string()) {
    const json* severity = kcore::arg_ptr(value, "severity");
    out.push_back(severity && severity->is_string() ? severity->get<std::string>() + ": " + candidate->get<std::string>()
                                                    : candidate->get<std::string>());
    return;
  }
  for (const auto& [key, member] : value.items()) collect_messages(member, out);
}

json export_3d(const json& args) {
  const std::optional<std::string> board_arg = first_string_arg(args, {"filePath", "boardPath"});
  if (!board_arg) return error_reply("missing_arg", "filePath is required", "Pass the board's absolute .kicad_pcb path.");
  const fs::path board(*board_arg);
  if (!interop_is_file(board)) return error_reply("file_not_found", "board not found: " + to_forward_slashes(board), "Use the desktop's absolute path.");
  const std::optional<std::string> format_arg = string_arg(args, "format");
  if (!format_arg) return error_reply("missing_arg", "format is required", "One of stl, glb, vrml, ply, brep, xao, u3d, stpz, 3dpdf.");
  const std::string lower = kcore::ascii_lower(*format_arg);
  const Format3d* row = nullptr;
  for (const Format3d& f : k3dFormats)
    if (lower == f.names[0] || (!f.names[1].empty() && lower == f.names[1])) {
      row = &f;
      break;
    }
  if (!row) {
    const std::optional<std::string_view> advice = refusal_advice(lower);
    json reply = error_reply("not_supported",
                             "kicad-cli has no " + lower + " writer: it writes stl, glb, vrml, ply, brep, xao, u3d, stpz, 3dpdf and step",
                             advice ? "Instead: " + std::string(*advice) + "." : std::string("Pick one of the formats KiCad writes."));
    if (advice) reply["instead"] = *advice;
    json formats = json::array();
    for (const Format3d& f : k3dFormats) formats.push_back(f.format);
    reply["formats"] = std::move(formats);
    return reply;
  }
  const bool components = flag_arg_default_true(args, "components");
  const bool copper = bool_arg(args, "copper"), silk = bool_arg(args, "silkscreen"), mask = bool_arg(args, "soldermask");
  if (!row->board_options && (!components || copper || silk || mask))
    return error_reply("bad_args", "vrml always carries the parts' models and the board as KiCad's 3D viewer shows it",
                       "Leave components, copper, silkscreen and soldermask out for vrml, or export stl or glb with them.");
  const std::optional<std::string> variant = string_arg(args, "variant");
  std::variant<kcore::KicadInstall, json> install = interop_require_kicad_cli();
  if (auto* failed = std::get_if<json>(&install)) return *failed;
  const kcore::KicadInstall& kicad = std::get<kcore::KicadInstall>(install);
  if (cli_major(kicad) < 10 && row->needs_kicad10) {
    json reply = kicad10_only(kicad, "write " + std::string(row->format));
    reply["error"] = "kicad-cli " + kicad.cliVersion + " has no " + std::string(row->format) + " writer: KiCad 10 added it";
    return reply;
  }
  if (cli_major(kicad) < 10 && variant) return kicad10_only(kicad, "export a design variant");

  std::string stem = kcore::file_stem_string(board);
  if (stem.empty()) stem = "board";
  const std::optional<std::string> out_arg = first_string_arg(args, {"outputPath", "output"});
  const fs::path out_path = out_arg ? fs::path(*out_arg)
                                    : fs::path(interop_parent_or_dot(board)) / "3d_output" / (stem + "." + std::string(row->extension));
  const fs::path out_dir = out_path.has_parent_path() ? out_path.parent_path() : fs::path(".");
  const std::string out_name = kcore::file_name_string(out_path);
  // kicad-cli writes into a private folder; the model is then renamed into
  // place, so a failed run leaves no half file under the caller's name.
  kcore::Result<kcore::OutputStaging> staging = kcore::OutputStaging::open(out_dir);
  if (!staging) return error_reply("output_dir", to_forward_slashes(staging.error().message), "Pass an outputPath the desktop user can write.");
  const fs::path scratch = staging->dir() / out_name;
  std::vector<std::string> argv = {"pcb", "export", std::string(row->format), "--force", "--output", to_forward_slashes(scratch)};
  if (!row->board_options) {
    argv.insert(argv.end(), {"--units", "mm"});
  } else {
    argv.push_back("--subst-models");
    if (!components) argv.push_back("--no-components");
    if (copper) argv.insert(argv.end(), {"--include-tracks", "--include-pads", "--include-zones"});
    if (silk) argv.push_back("--include-silkscreen");
    if (mask) argv.push_back("--include-soldermask");
  }
  if (variant) argv.insert(argv.end(), {"--variant", *variant});
  argv.push_back(to_forward_slashes(board));
  const kcore::CliRun run = kcore::run_kicad_cli(kicad.kicadCli, argv, k3dLimit);
  std::error_code ec;
  const std::uint64_t bytes = interop_is_file(scratch) ? fs::file_size(scratch, ec) : 0;
  if (run.exitCode != 0 || bytes == 0) {
    json reply = error_reply(run.timedOut ? "cli_timeout" : "cli_failed",
                             std::string(row->format) + " export failed: " + kcore::trim_ws(run.stderr_text),
                             "kicad-cli's stderr names the reason (file version, a missing 3D model, an unwritable outputPath).");
    add_exit_signal(reply, run);
    reply["stdout"] = run.stdout_text;
    return reply;
  }
  kcore::Result<fs::path> placed = staging->publish_one(out_name);
  if (!placed) return error_reply("output_dir", to_forward_slashes(placed.error().message), "Pass an outputPath the desktop user can write.");
  const bool web = bool_arg(args, "web");
  return {{"success", true},
          {"path", to_forward_slashes(*placed)},
          {"format", row->format},
          {"bytes", bytes},
          {"components", components},
          {"webOptimized", false},
          {"webRequested", web},
          {"board", to_forward_slashes(board)},
          {"cliVersion", kicad.cliVersion},
          {"cliElapsedMs", run.elapsedMs},
          {"_hint", web && row->format == "glb"
                        ? "KiCad writes one glb with no web optimization (webOptimized false): it loads in any glTF "
                          "viewer as it is. Pull it with zq pull_file."
                        : "Pull the file with zq pull_file to bring it into the container."}};
}

json import_design(const json& args) {
  const std::optional<std::string> format_arg = string_arg(args, "format");
  if (!format_arg)
    return error_reply("missing_arg", "format is required",
                       "eagle, altium, pads, cadstar, fabmaster, pcad, solidworks, or auto to let kicad-cli tell.");
  const std::string format = kcore::ascii_lower(*format_arg);
  const std::optional<std::string> file_arg = first_string_arg(args, {"filePath", "path"});
  if (!file_arg) return error_reply("missing_arg", "filePath is required", "The design's board, schematic or project file.");
  const fs::path file(*file_arg);
  if (!interop_is_file(file)) return error_reply("file_not_found", "not found: " + to_forward_slashes(file), "Use the desktop's absolute path.");

  if (format == "kicad") {
    fs::path design = file, pcb = file;
    if (interop_lower_extension(file) != "kicad_pro") design.replace_extension(".kicad_pro");
    pcb.replace_extension(".kicad_pcb");
    return {{"success", true},
            {"imported", false},
            {"design", to_forward_slashes(design)},
            {"board", to_forward_slashes(pcb)},
            {"parts", nullptr},
            {"nets", nullptr},
            {"warnings", json::array()},
            {"_hint", "A KiCad design is already native: nothing to import. Open it with kicad_open_board or kicad_open_schematic."}};
  }
  const Importer* row = nullptr;
  for (const Importer& i : importers())
    if (i.format == format) row = &i;
  if (!row) {
    json reply = error_reply("not_supported",
                             "kicad-cli has no " + format + " importer: it reads eagle, altium, pads, cadstar, fabmaster, pcad and solidworks boards",
                             "Export the design from its tool in one of those formats (EAGLE .brd is the common one), or "
                             "use KiCad's GUI importers for EasyEDA.");
    json formats = json::array();
    for (const Importer& i : importers()) formats.push_back(i.format);
    reply["formats"] = std::move(formats);
    return reply;
  }

  fs::path source;
  if (std::optional<std::string> b = string_arg(args, "boardPath")) {
    source = fs::path(*b);
  } else {
    const std::string ext = interop_lower_extension(file);
    const bool own = std::find(row->extensions.begin(), row->extensions.end(), ext) != row->extensions.end();
    if (own || (row->format == "auto" && ext != "sch" && ext != "schdoc" && ext != "prjpcb")) {
      source = file;
    } else if (ext != "prjpcb") {
      std::vector<std::string> tries(row->extensions.begin(), row->extensions.end());
      tries.insert(tries.end(), {"brd", "PcbDoc"});
      for (const std::string& e : tries) {
        fs::path candidate = file;
        candidate.replace_extension("." + e);
        if (interop_is_file(candidate)) {
          source = candidate;
          break;
        }
      }
      if (source.empty())
        return error_reply("no_board", to_forward_slashes(file) + " is a schematic and no board of the same name is beside it",
                           "Pass boardPath: kicad-cli imports the board (.brd, .PcbDoc, ...); the schematic comes in "
                           "through KiCad's File > Import > Non-KiCad Project.");
    } else {
      std::string text;
      if (std::optional<std::string> why = kplat::read_file(file, text))
        return error_reply("file_not_found", "cannot read " + to_forward_slashes(file) + ": " + *why, "Pass the .PrjPcb's absolute path.");
      for (const std::string& raw : kcore::split_lines(text)) {
        const std::string line = kcore::trim_ws(raw);
        if (!line.starts_with("DocumentPath=")) continue;
        std::string rest = line.substr(13);
        if (!kcore::ascii_lower(rest).ends_with(".pcbdoc")) continue;
        std::replace(rest.begin(), rest.end(), '\\', '/');
        source = fs::path(interop_parent_or_dot(file)) / fs::path(rest);
        break;
      }
      if (source.empty())
        return error_reply("no_board", to_forward_slashes(file) + " lists no .PcbDoc", "Pass boardPath: the project's .PcbDoc.");
    }
  }
  if (!interop_is_file(source))
    return error_reply("file_not_found", "board not found: " + to_forward_slashes(source), "Pass boardPath: the design's board file.");
  std::string name = string_arg(args, "name").value_or(kcore::file_stem_string(source));
  if (name.empty()) name = "imported";
  if (!kcore::valid_project_name(name) || name.find('/') != std::string::npos || name.find('\\') != std::string::npos)
    return error_reply("bad_args", "'" + name + "' is not a usable project name", "Letters, digits, '-', '_' and '.' only.");
  const std::optional<std::string> out_arg = string_arg(args, "outputDir");
  const fs::path out_dir = out_arg ? fs::path(*out_arg) : fs::path(interop_parent_or_dot(source)) / (name + "-kicad");
  const fs::path new_board = out_dir / (name + ".kicad_pcb");
  const fs::path new_project = out_dir / (name + ".kicad_pro");
  const fs::path report_path = out_dir / (name + ".import-report.json");
  std::error_code ec;
  if ((fs::exists(fs::symlink_status(new_board, ec)) || fs::exists(fs::symlink_status(new_project, ec))) &&
      !bool_arg(args, "overwrite"))
    return error_reply("project_exists", to_forward_slashes(out_dir) + " already holds " + name + ".kicad_pcb or .kicad_pro",
                       "Pick another name or outputDir, or pass overwrite:true.");
  // The source is never the target: an import over its own input would lose it.
  if (fs::weakly_canonical(new_board, ec) == fs::weakly_canonical(source, ec))
    return error_reply("bad_args", "the new board would replace the file being imported", "Pick another name or outputDir.");

  std::variant<kcore::KicadInstall, json> install = interop_require_kicad_cli();
  if (auto* failed = std::get_if<json>(&install)) return *failed;
  const kcore::KicadInstall& kicad = std::get<kcore::KicadInstall>(install);
  if (cli_major(kicad) < 10) return kicad10_only(kicad, "import boards (pcb import)");
  kcore::Result<kcore::OutputStaging> staging = kcore::OutputStaging::open(out_dir);
  if (!staging) return error_reply("output_dir", to_forward_slashes(staging.error().message), "Pass an outputDir the desktop user can write.");
  const fs::path scratch_board = staging->dir() / kcore::file_name_string(new_board);
  const fs::path scratch_report = staging->dir() / kcore::file_name_string(report_path);
  const std::vector<std::string> argv = {"pcb", "import", "--format", std::string(row->format), "--output",
                                         to_forward_slashes(scratch_board), "--report-format", "json", "--report-file",
                                         to_forward_slashes(scratch_report), to_forward_slashes(source)};
  const kcore::CliRun run = kcore::run_kicad_cli(kicad.kicadCli, argv, kImportLimit);
  json report = nullptr;
  if (std::optional<std::string> report_text = kplat::read_file(scratch_report)) {
    report = kplat::outside_json_or_discarded(*report_text);
    if (report.is_discarded()) report = nullptr;
  }
  std::string board_text;
  (void)kplat::read_file(scratch_board, board_text);
  if (run.exitCode != 0 || board_text.empty()) {
    json reply = error_reply(run.timedOut ? "cli_timeout" : "import_failed",
                             "kicad-cli could not import " + to_forward_slashes(source) + ": " + kcore::trim_ws(run.stderr_text),
                             "Check format matches the file (format:auto lets kicad-cli tell) and that the file opens in its own tool.");
    reply["stdout"] = run.stdout_text;
    reply["report"] = report;
    return reply;
  }
  // The board and its report move into place only once the import succeeded.
  for (const fs::path& p : {scratch_board, scratch_report}) {
    if (!interop_is_file(p)) continue;
    if (kcore::Result<fs::path> moved = staging->publish_one(kcore::file_name_string(p)); !moved)
      return error_reply("output_dir", to_forward_slashes(moved.error().message), "Pass an outputDir the desktop user can write.");
  }
  const std::string project_text = kcore::build_project_settings(name, kcore::new_uuid(), {});
  if (std::optional<std::string> failed = kcore::write_file_atomic(new_project, project_text))
    return error_reply("write_failed", "imported the board but could not write " + to_forward_slashes(new_project) + ": " + *failed,
                       "The board is at board; open it in KiCad to make its project.");
  json parts = nullptr, nets = nullptr;
  if (kcore::Result<kcore::Pcb> pcb = kcore::parse_pcb(board_text, to_forward_slashes(new_board)); pcb) {
    std::set<std::string> names;
    for (const kcore::PcbFootprint& f : pcb->footprints)
      for (const kcore::PcbPad& p : f.pads)
        if (!p.net_name.empty()) names.insert(p.net_name);
    parts = pcb->footprints.size();
    nets = names.size();
  }
  std::vector<std::string> warnings;
  if (!report.is_null()) collect_messages(report, warnings);
  const json* stats = kcore::arg_ptr(report, "statistics");
  return {{"success", true},
          {"imported", true},
          {"format", format},
          {"source", to_forward_slashes(source)},
          {"design", to_forward_slashes(new_project)},
          {"board", to_forward_slashes(new_board)},
          {"parts", parts},
          {"nets", nets},
          {"warnings", warnings},
          {"importReport", to_forward_slashes(report_path)},
          {"importStats", stats ? *stats : json(nullptr)},
          {"schematicImported", false},
          {"cliVersion", kicad.cliVersion},
          {"cliElapsedMs", run.elapsedMs},
          {"_hint", "kicad-cli brings in the board only: the schematic comes in through KiCad's File > Import > Non-KiCad "
                    "Project (the GUI). Check the board with kicad_run_drc and kicad_routing_state; the source files were "
                    "not changed."}};
}

}  // namespace verbs_interop

}  // namespace trelvo
