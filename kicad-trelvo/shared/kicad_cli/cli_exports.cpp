// The kicad-cli exports and position files, run by the core family's verbs
// and by the fab package, and the small file helpers the other kicad-cli verbs
// share with them.
#include <algorithm>
#include <cctype>
#include <utility>
#include <variant>
#include <cmath>
#include <iterator>
#include <future>
#include <map>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kicad-core/board_model/snapshot.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/base/png_image.h"
#include "kicad-core/kicad_env/render.h"
#include "kicad-core/kicad_env/step_models.h"
#include "kicad-core/schematic/sheet_edit.h"
#include "kicad-core/base/file_write.h"
#include "kicad-core/base/util.h"
#include "kicad-trelvo/road/verbs.h"
#include "kicad-trelvo/shared/kicad_cli/cli_exports.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/replies.h"
#include "kicad-platform/files.h"

namespace trelvo {

namespace fs = std::filesystem;
using nlohmann::json;
using kcore::to_forward_slashes;

namespace cli_files {

bool is_regular_file(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::path(path), ec);
}

fs::path parent_or_dot(const fs::path& p) { return p.has_parent_path() ? p.parent_path() : fs::path("."); }

json output_dir_failure(const std::string& message) {
  return error_reply("output_dir", message, "Pass an outputDir the desktop user can write.");
}

std::uint64_t file_size_or_zero(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

std::string read_all(const fs::path& p, bool* ok) {
  std::optional<std::string> text = kplat::read_file(p);
  if (ok) *ok = text.has_value();
  return text ? std::move(*text) : std::string();
}

}  // namespace cli_files

namespace {

using cli_files::file_size_or_zero;
using cli_files::is_regular_file;
using cli_files::output_dir_failure;
using cli_files::parent_or_dot;
using cli_files::read_all;

constexpr auto kExportLimit = std::chrono::seconds(280);
constexpr auto kDrillLimit = std::chrono::seconds(120);
constexpr auto kPosLimit = std::chrono::seconds(120);

// The names of a folder's regular files, in listing order.
std::vector<std::string> list_files(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (const fs::directory_entry& e : it) {
    std::error_code e2;
    if (!e.is_regular_file(e2)) continue;
    out.push_back(kcore::path_to_utf8(e.path().filename()));
  }
  return out;
}

bool is_drill_name(const std::string& name) {
  const std::string lower = kcore::ascii_lower(name);
  return (lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".drl") == 0) ||
         lower.find("drl_map") != std::string::npos || lower.find("-pth") != std::string::npos ||
         lower.find("-npth") != std::string::npos;
}

void add_svg_background(const fs::path& svg, const std::string& background) {
  bool ok = false;
  std::string text = read_all(svg, &ok);
  if (!ok) return;
  const std::size_t open = text.find("<svg");
  if (open == std::string::npos) return;
  const std::size_t close = text.find('>', open);
  if (close == std::string::npos) return;
  std::string colour;
  for (char c : background)
    if (std::isalnum(static_cast<unsigned char>(c)) || std::string_view(" #(),.").find(c) != std::string_view::npos)
      colour += c;
  text.insert(close + 1,
              "<rect x=\"-100000\" y=\"-100000\" width=\"200000\" height=\"200000\" fill=\"" + colour + "\"/>");
  (void)kcore::write_file_atomic(svg, text);  // without the background the picture is still right
}


}  // namespace

json run_cli_export(const json& args, std::string_view domain, std::string_view kind, std::string_view label) {
  const bool pcb = domain == "pcb";
  const auto path = first_string_arg(args, {"filePath", "boardPath", "schematicPath"});
  if (!path)
    return error_reply("missing_arg", "No filePath specified",
                       std::string("Pass filePath: the absolute path of the ") + (pcb ? ".kicad_pcb" : ".kicad_sch") + ".");
  if (!is_regular_file(*path))
    return error_reply("file_not_found", std::string(pcb ? "PCB" : "Schematic") + " file not found: " + *path,
                       "Use the desktop's absolute path.");
  auto install = kicad_install_or_reply();
  if (auto* failed = std::get_if<json>(&install)) return *failed;
  const kcore::KicadInstall& kicad = std::get<kcore::KicadInstall>(install);

  const fs::path design(*path);
  std::string stem = kcore::file_stem_string(design);
  if (stem.empty()) stem = "export";
  const auto out_arg = string_arg(args, "outputDir");
  const fs::path out_dir = out_arg ? fs::path(*out_arg) : parent_or_dot(design) / (std::string(kind) + "_output");
  // kicad-cli writes into a private folder; the outputs are then moved into
  // out_dir, so a link planted there under an output's name is never followed.
  kcore::Result<kcore::OutputStaging> staging = kcore::OutputStaging::open(out_dir);
  if (!staging) return output_dir_failure(staging.error().message);
  static const std::map<std::string_view, std::string> kExt = {
      {"pdf", ".pdf"}, {"svg", ".svg"}, {"step", ".step"}, {"bom", ".csv"}};
  const bool gerbers = kind == "gerbers";
  const bool step = kind == "step";
  const std::string file_name = gerbers ? std::string() : stem + kExt.at(kind);
  const fs::path target = gerbers ? staging->dir() : staging->dir() / file_name;
  const fs::path final_target = gerbers ? out_dir : staging->final_path(file_name);

  std::vector<std::string> cmd = {std::string(domain), "export", std::string(kind), "--output", to_forward_slashes(target)};
  // VRML models cannot go into a STEP file: use a STEP model of the same name,
  // as KiCad's own export does by default.
  if (step) cmd.push_back("--subst-models");
  if (pcb && (kind == "pdf" || kind == "svg")) {
    std::string layers;
    if (const json* l = kcore::arg_ptr(args, "layers")) {
      if (l->is_string()) layers = l->get<std::string>();
      else if (l->is_array())
        for (const json& e : *l)
          if (e.is_string()) layers += (layers.empty() ? "" : ",") + e.get<std::string>();
    }
    if (layers.empty()) layers = "F.Cu,B.Cu,F.Silkscreen,B.Silkscreen,F.Mask,B.Mask,Edge.Cuts";
    cmd.insert(cmd.end(), {"--layers", layers});
    if (kind == "svg") {
      cmd.push_back("--mode-single");
      const json* page = kcore::arg_ptr(args, "pageSize");
      if (page && page->is_string() && *page == "board")
        cmd.insert(cmd.end(), {"--page-size-mode", "2", "--exclude-drawing-sheet"});
      if (auto theme = string_arg(args, "theme")) cmd.insert(cmd.end(), {"--theme", *theme});
      const json* bw = kcore::arg_ptr(args, "blackAndWhite");
      if (bw && bw->is_boolean() && bw->get<bool>()) cmd.push_back("--black-and-white");
    }
  }
  cmd.push_back(to_forward_slashes(design));

  // The drill files come from a kicad-cli run of their own that reads the
  // board and writes a private folder of its own: it runs beside the Gerber
  // run, and its files are published after the Gerbers'.
  const json* drill = gerbers ? kcore::arg_ptr(args, "drill") : nullptr;
  std::optional<kcore::OutputStaging> drill_staging;
  std::future<kcore::CliRun> drill_run;
  if (gerbers && !(drill && drill->is_boolean() && !drill->get<bool>())) {
    kcore::Result<kcore::OutputStaging> opened = kcore::OutputStaging::open(out_dir);
    if (!opened) return output_dir_failure(opened.error().message);
    drill_staging.emplace(std::move(*opened));
    std::string folder = to_forward_slashes(drill_staging->dir());
    while (!folder.empty() && folder.back() == '/') folder.pop_back();
    folder += "/";
    std::vector<std::string> drill_cmd = {"pcb",      "export",       "drill",          "--output",
                                          folder,     "--format",     "excellon",       "--excellon-separate-th",
                                          "--generate-map", "--map-format", "gerberx2", to_forward_slashes(design)};
    drill_run = std::async(std::launch::async, [cli = kicad.kicadCli, drill_cmd = std::move(drill_cmd)] {
      return kcore::run_kicad_cli(cli, drill_cmd, kDrillLimit);
    });
  }

  const kcore::CliRun run = kcore::run_kicad_cli(kicad.kicadCli, cmd, kExportLimit);
  const bool vrml_only = step && kcore::step_failed_only_on_vrml(run, is_regular_file(target.string()));
  if (run.exitCode != 0 && !vrml_only) {
    json reply = error_reply(run.timedOut ? "cli_timeout" : "cli_failed",
                             std::string(label) + " export failed: " + kcore::trim_ws(run.stderr_text),
                             "kicad-cli's stderr names the reason (bad layer name, file version, missing 3D model for STEP).");
    add_exit_signal(reply, run);
    reply["stdout"] = run.stdout_text;
    return reply;
  }
  json drill_files = json::array();
  json drill_error = nullptr;
  if (drill_run.valid()) {
    const kcore::CliRun d = drill_run.get();
    if (d.exitCode != 0) {
      drill_error = "drill export failed: " + kcore::trim_ws(d.stderr_text);
    } else {
      std::vector<std::string> names;
      for (const std::string& file : list_files(drill_staging->dir()))
        if (is_drill_name(file)) names.push_back(file);
      std::sort(names.begin(), names.end());
      drill_files = names;
    }
  }
  if (kind == "svg")
    if (auto bg = string_arg(args, "background"); bg && is_regular_file(target.string()))
      add_svg_background(target, *bg);

  json models = nullptr;
  if (step) {
    const std::optional<std::string> board_text = kplat::read_file(design);
    if (board_text) models = kcore::step_model_report(design, *board_text, run);
  }
  // Only what this run wrote: files left by earlier runs must not be shipped as this board's.
  kcore::Result<std::vector<std::string>> published = staging->publish();
  if (!published) return output_dir_failure(published.error().message);
  if (drill_staging) {
    kcore::Result<std::vector<std::string>> drills = drill_staging->publish();
    if (!drills) return output_dir_failure(drills.error().message);
    published->insert(published->end(), drills->begin(), drills->end());
    std::sort(published->begin(), published->end());
  }
  json files = json::array();
  std::uint64_t bytes = 0;
  for (const std::string& n : *published) {
    if (!gerbers && n != file_name) continue;
    files.push_back(n);
    bytes += file_size_or_zero(out_dir / n);
  }
  const std::string target_text = to_forward_slashes(final_target);
  json data = {{"output_path", target_text}, {"files", files}, {"bytes", bytes}};
  if (step && models.is_object()) {
    data["substitutedModels"] = models["substituted"];
    data["skippedModels"] = models["skipped"];
  }
  return {{"success", true},
          {"output", std::string(label) + " exported to " + target_text + " (" + std::to_string(files.size()) + " file(s))"},
          {"data", std::move(data)},
          {"path", to_forward_slashes(design)},
          {"cliElapsedMs", run.elapsedMs},
          {"cliVersion", kicad.cliVersion},
          {"drillFiles", drill_files},
          {"drillError", drill_error},
          {"_hint", gerbers ? "Gerbers plus drill files are in output_path. Run kicad_run_drc first; never ship "
                              "Gerbers from a board with DRC errors."
                    : step && models.is_object() && !models["skipped"].empty()
                        ? "Pull the file with zq pull_file to bring it into the container. data.skippedModels lists "
                          "the bodies the STEP lacks (a missing file, or a VRML model without a STEP model of the "
                          "same name beside it)."
                        : "Pull the file with zq pull_file to bring it into the container."}};
}

// ---- position files ----

std::vector<std::string> split_csv_line(std::string_view line) {
  std::vector<std::string> fields;
  std::string current;
  bool quoted = false;
  for (char c : line) {
    if (c == '"') quoted = !quoted;
    else if (c == ',' && !quoted) fields.push_back(std::exchange(current, {}));
    else current += c;
  }
  fields.push_back(current);
  for (std::string& f : fields) f = kcore::trim_ws(f);
  return fields;
}

std::optional<std::size_t> csv_column_index(const std::vector<std::string>& header, std::string_view name) {
  const std::string lower = kcore::ascii_lower(name);
  for (std::size_t i = 0; i < header.size(); ++i)
    if (kcore::ascii_lower(header[i]) == lower) return i;
  return std::nullopt;
}

namespace {

std::string rotation_text(const std::string& field) {
  double r = 0;
  try {
    std::size_t used = 0;
    r = std::stod(field, &used);
    if (used != field.size() || !std::isfinite(r)) r = 0;
  } catch (...) {
    r = 0;
  }
  r = std::fmod(std::fmod(r, 360.0) + 360.0, 360.0);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6f", r);
  std::string s = buf;
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  if (s.empty() || s == "-0") return "0";
  return s;
}

}  // namespace

std::string jlcpcb_cpl(const std::string& pos_text, const std::string& units) {
  std::string out = "Designator,Mid X,Mid Y,Layer,Rotation\n";
  const std::vector<std::string> lines = kcore::split_lines(pos_text);
  if (lines.empty()) return out;
  const std::vector<std::string> header = split_csv_line(lines.front());
  const auto ref = csv_column_index(header, "Ref"), x = csv_column_index(header, "PosX"),
             y = csv_column_index(header, "PosY"), rot = csv_column_index(header, "Rot"),
             side = csv_column_index(header, "Side");
  if (!ref || !x || !y || !rot || !side) return out;
  const std::size_t need = std::max({*ref, *x, *y, *rot, *side}) + 1;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::vector<std::string> f = split_csv_line(lines[i]);
    if (f.size() < need) continue;
    const std::string layer = kcore::ascii_lower(f[*side]) == "bottom" ? "Bottom" : "Top";
    out += f[*ref] + "," + f[*x] + units + "," + f[*y] + units + "," + layer + "," + rotation_text(f[*rot]) + "\n";
  }
  return out;
}

json export_pos(const json& args) {
  const auto path = first_string_arg(args, {"filePath", "boardPath"});
  if (!path) return error_reply("missing_arg", "No filePath specified", "Pass filePath: the absolute path of the .kicad_pcb.");
  if (!is_regular_file(*path)) return error_reply("file_not_found", "PCB file not found: " + *path, "Use the desktop's absolute path.");
  auto install = kicad_install_or_reply();
  if (auto* failed = std::get_if<json>(&install)) return *failed;
  const kcore::KicadInstall& kicad = std::get<kcore::KicadInstall>(install);

  const std::string side = string_arg(args, "side").value_or("both");
  const std::string format = string_arg(args, "format").value_or("csv");
  const std::string units = string_arg(args, "units").value_or("mm");
  if ((side != "both" && side != "front" && side != "back") ||
      (format != "csv" && format != "ascii" && format != "gerber") || (units != "mm" && units != "in"))
    return error_reply("bad_arg", "side must be both|front|back, format csv|ascii|gerber, units mm|in",
                       "Use the documented values.");
  std::optional<std::string> fab = string_arg(args, "fab");
  if (fab) {
    fab = kcore::ascii_lower(*fab);
    if (*fab != "jlcpcb")
      return error_reply("bad_arg", "fab supports only \"jlcpcb\" today", "Omit fab for KiCad's own format.");
    if (format != "csv")
      return error_reply("bad_arg", "fab:\"jlcpcb\" needs format:\"csv\"", "Drop format or set it to csv.");
  }
  const fs::path board(*path);
  const auto out_arg = string_arg(args, "outputDir");
  const fs::path out_dir = out_arg ? fs::path(*out_arg) : parent_or_dot(board) / "pos_output";
  kcore::Result<kcore::OutputStaging> staging = kcore::OutputStaging::open(out_dir);
  if (!staging) return output_dir_failure(staging.error().message);
  std::string stem = kcore::file_stem_string(board);
  if (stem.empty()) stem = "board";
  const std::string ext = format == "csv" ? "csv" : format == "ascii" ? "pos" : "gbr";
  const fs::path out_file = staging->dir() / (stem + "-pos." + ext);
  std::vector<std::string> cmd = {"pcb", "export", "pos", "--output", to_forward_slashes(out_file),
                                  "--side", side, "--format", format, "--units", units};
  const json* smd = kcore::arg_ptr(args, "smdOnly");
  if (smd && smd->is_boolean() && smd->get<bool>()) cmd.push_back("--smd-only");
  const json* dnp = kcore::arg_ptr(args, "excludeDnp");
  if (!(dnp && dnp->is_boolean() && !dnp->get<bool>())) cmd.push_back("--exclude-dnp");
  cmd.push_back(to_forward_slashes(board));
  const kcore::CliRun run = kcore::run_kicad_cli(kicad.kicadCli, cmd, kPosLimit);
  if (run.exitCode != 0 || !is_regular_file(out_file.string())) {
    json reply = error_reply(run.timedOut ? "cli_timeout" : "cli_failed",
                             "Position export failed: " + kcore::trim_ws(run.stderr_text), "kicad-cli's stderr names the reason.");
    add_exit_signal(reply, run);
    reply["stdout"] = run.stdout_text;
    return reply;
  }
  bool readable = false;
  const std::string text = read_all(out_file, &readable);
  kcore::Result<fs::path> published = staging->publish_one(kcore::file_name_string(out_file));
  if (!published) return output_dir_failure(published.error().message);
  json files = json::array({to_forward_slashes(*published)});
  std::uint64_t parts = 0;
  // The JLCPCB rewrite never fails the verb, but a caller who asked for it
  // is told when it is missing rather than finding one file fewer.
  std::optional<std::string> fab_warning;
  if (readable) {
    const std::vector<std::string> lines = kcore::split_lines(text);
    for (std::size_t i = 1; i < lines.size(); ++i) parts += !kcore::trim_ws(lines[i]).empty();
    if (fab) {
      const std::string cpl_name = stem + "_CPL_JLCPCB.csv";
      const fs::path cpl = staging->final_path(cpl_name);
      std::optional<std::string> failed = kcore::write_file_atomic(staging->dir() / cpl_name, jlcpcb_cpl(text, units));
      if (!failed)
        if (kcore::Result<fs::path> moved = staging->publish_one(cpl_name); !moved) failed = moved.error().message;
      if (failed)
        fab_warning = "The JLCPCB file " + to_forward_slashes(cpl) + " was not written: " + *failed;
      else
        files.push_back(to_forward_slashes(cpl));
    }
  } else if (fab) {
    fab_warning = "The position file could not be read back, so no JLCPCB file was written.";
  }
  json data = {{"output_path", to_forward_slashes(out_dir)}, {"files", files}, {"parts", parts}};
  if (fab_warning) data["warning"] = *fab_warning;
  return {{"success", true},
          {"output", "Position file exported: " + std::to_string(parts) + " part(s), side " + side + ", " + units},
          {"data", std::move(data)},
          {"path", to_forward_slashes(board)},
          {"cliElapsedMs", run.elapsedMs},
          {"cliVersion", kicad.cliVersion},
          {"_hint", "Check each part's rotation in the fab's assembly preview before ordering: some packages need a "
                    "per-package correction."}};
}

}  // namespace trelvo
