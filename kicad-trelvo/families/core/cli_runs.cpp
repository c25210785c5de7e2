// The core verbs that run kicad-cli: DRC and ERC, the exports, position
// files and the board render.
#include <algorithm>
#include <cctype>
#include <utility>
#include <variant>
#include <cmath>
#include <iterator>
#include <map>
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
#include "kicad-trelvo/families/core/exports.h"
#include "kicad-trelvo/families/core/handlers.h"
#include "kicad-trelvo/road/verbs.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/replies.h"
#include "kicad-platform/files.h"

namespace trelvo {

namespace fs = std::filesystem;
using nlohmann::json;
using kcore::to_forward_slashes;

namespace {

constexpr auto kExportLimit = std::chrono::seconds(280);
constexpr auto kDrillLimit = std::chrono::seconds(120);
constexpr auto kPosLimit = std::chrono::seconds(120);
constexpr auto kCheckLimit = std::chrono::seconds(280);
constexpr auto kRenderLimit = std::chrono::seconds(560);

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

// Regular files of a folder with their last-write times, in listing order.
std::vector<std::pair<std::string, fs::file_time_type>> list_files(const fs::path& dir) {
  std::vector<std::pair<std::string, fs::file_time_type>> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (const fs::directory_entry& e : it) {
    std::error_code e2;
    if (!e.is_regular_file(e2)) continue;
    out.emplace_back(kcore::path_to_utf8(e.path().filename()), e.last_write_time(e2));
  }
  return out;
}

// Names written or rewritten since the snapshot was taken.
std::vector<std::string> files_since(const fs::path& dir,
                                     const std::vector<std::pair<std::string, fs::file_time_type>>& before) {
  std::map<std::string, fs::file_time_type> old(before.begin(), before.end());
  std::vector<std::string> out;
  for (const auto& [name, time] : list_files(dir)) {
    auto it = old.find(name);
    if (it == old.end() || it->second != time) out.push_back(name);
  }
  return out;
}

bool is_drill_name(const std::string& name) {
  const std::string lower = kcore::ascii_lower(name);
  return (lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".drl") == 0) ||
         lower.find("drl_map") != std::string::npos || lower.find("-pth") != std::string::npos ||
         lower.find("-npth") != std::string::npos;
}

std::string read_all(const fs::path& p, bool* ok = nullptr) {
  std::optional<std::string> text = kplat::read_file(p);
  if (ok) *ok = text.has_value();
  return text ? std::move(*text) : std::string();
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

std::uint64_t count_or_zero(const json& summary, const char* key) {
  return kcore::json_as_u64(kcore::arg_ptr(summary, key)).value_or(0);
}

}  // namespace

json run_drc_erc(const json& args, bool drc) {
  const std::string check = drc ? "drc" : "erc";
  const std::string upper = drc ? "DRC" : "ERC";
  const std::string ext = drc ? ".kicad_pcb" : ".kicad_sch";
  const auto path = drc ? first_string_arg(args, {"filePath", "boardPath"})
                        : first_string_arg(args, {"filePath", "schematicPath"});
  if (!path)
    return error_reply("missing_arg", "No filePath specified", "Pass filePath: the absolute path of the " + ext + " file.");
  if (!is_regular_file(*path))
    return error_reply("file_not_found", std::string(drc ? "PCB" : "Schematic") + " file not found: " + *path,
                       "Check the path; the bridge runs on the desktop, so use the desktop's path, not the "
                       "container's.");
  const std::string backend = string_arg(args, "backend").value_or("local");
  if (backend != "local")
    return error_reply("backend_not_implemented", "backend " + backend + " lands with phase 1b",
                       "Use backend local for now, or run kicad-orlin from the container directly.");
  auto install = kicad_install_or_reply();
  if (auto* failed = std::get_if<json>(&install)) return *failed;
  const kcore::KicadInstall& kicad = std::get<kcore::KicadInstall>(install);

  std::vector<std::string> extra;
  std::optional<std::string> refill_note;
  const json* refill = kcore::arg_ptr(args, "refillZones");
  if (drc && refill && refill->is_boolean() && refill->get<bool>()) {
    // Only KiCad 10 and newer know the flag; older ones would refuse the run.
    if (kcore::cli_supports_refill_zones(kicad.cliVersion)) extra.push_back("--refill-zones");
    else refill_note = "kicad-cli " + kicad.cliVersion + " cannot refill zones: they were checked as last filled";
  }
  // KiCad checks a sheet in its hierarchy (power nets and sheet pins come
  // from the rest of it): a sub-sheet is checked from its project's root and
  // only its own pages' findings are kept.
  std::optional<kcore::ErcTarget> scope;
  if (!drc) scope = kcore::erc_target_of(fs::path(*path));
  const bool from_root = scope && !scope->instancePaths.empty();
  const kcore::CheckRun run = kcore::run_check_report(kicad.kicadCli, drc ? kcore::CheckKind::Drc : kcore::CheckKind::Erc,
                                                      scope ? scope->sheet : fs::path(*path), extra, kCheckLimit);
  if (!run.report) {
    json reply = error_reply(run.run.timedOut ? "cli_timeout" : "cli_failed",
                             upper + " produced no output. stderr: " + kcore::trim_ws(run.run.stderr_text),
                             "kicad-cli wrote no report. The stderr above usually names the reason (file version, "
                             "missing library, bad path).");
    reply["stdout"] = run.run.stdout_text;
    reply["cliElapsedMs"] = run.run.elapsedMs;
    return reply;
  }
  const json& report = from_root ? kcore::erc_report_of_pages(*run.report, scope->instancePaths) : *run.report;
  json violations = kcore::collect_report_violations(report);
  if (!drc) kcore::erc_positions_to_mm(violations);
  const json summary = kcore::summarize_drc_erc_report(report);
  const std::uint64_t errors = count_or_zero(summary, "errors");
  const std::uint64_t warnings = count_or_zero(summary, "warnings");
  json reply = {{"success", true},
                {"output", upper + " complete: " + std::to_string(errors) + " error(s), " + std::to_string(warnings) +
                               " warning(s), " + std::to_string(violations.size()) + " total"},
                {"data", {{"violations", violations},
                          {"summary", {{"total", violations.size()}, {"errors", errors}, {"warnings", warnings}}}}},
                {"summary", summary},
                {"check", check},
                {"path", to_forward_slashes(*path)},
                {"cliExitCode", run.run.exitCode},
                {"cliElapsedMs", run.run.elapsedMs},
                {"cliVersion", kicad.cliVersion},
                {"_hint", drc ? "summary.clean is true only with zero errors and zero unconnected items; warnings "
                                "are listed but do not fail the board."
                              : "summary.clean means zero errors; ERC warnings are listed."}};
  if (refill_note) reply["refillZonesSkipped"] = *refill_note;
  if (scope) {
    reply["scope"] = scope->project ? "project" : "sheet";
    reply["root"] = scope->root ? json(to_forward_slashes(*scope->root)) : json(nullptr);
    if (from_root) {
      reply["sheetPaths"] = scope->sheetPaths;
      std::string pages;
      for (const std::string& p : scope->sheetPaths) pages += (pages.empty() ? "" : ", ") + p;
      const std::string note = kcore::file_name_or_path(fs::path(*path)) + " was checked in its project from the root " +
                               kcore::file_name_or_path(scope->sheet) + "; only the findings on its page(s) " +
                               pages + " are listed";
      reply["output"] = reply["output"].get<std::string>() + " (" + note + ")";
      reply["_hint"] = note + ". " + reply["_hint"].get<std::string>();
    } else if (scope->note) {
      reply["scopeNote"] = *scope->note;
      reply["_hint"] = *scope->note + " (power nets and sheet pins that come from a hierarchy are then missing). " +
                       reply["_hint"].get<std::string>();
    }
  }
  return reply;
}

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

  const kcore::CliRun run = kcore::run_kicad_cli(kicad.kicadCli, cmd, kExportLimit);
  const bool vrml_only = step && kcore::step_failed_only_on_vrml(run, is_regular_file(target.string()));
  if (run.exitCode != 0 && !vrml_only) {
    json reply = error_reply(run.timedOut ? "cli_timeout" : "cli_failed",
                             std::string(label) + " export failed: " + kcore::trim_ws(run.stderr_text),
                             "kicad-cli's stderr names the reason (bad layer name, file version, missing 3D model for STEP).");
    reply["stdout"] = run.stdout_text;
    return reply;
  }
  json drill_files = json::array();
  json drill_error = nullptr;
  const json* drill = kcore::arg_ptr(args, "drill");
  if (gerbers && !(drill && drill->is_boolean() && !drill->get<bool>())) {
    std::string folder = to_forward_slashes(target);
    while (!folder.empty() && folder.back() == '/') folder.pop_back();
    folder += "/";
    const auto before_drill = list_files(staging->dir());
    const kcore::CliRun d = kcore::run_kicad_cli(
        kicad.kicadCli,
        {"pcb", "export", "drill", "--output", folder, "--format", "excellon", "--excellon-separate-th",
         "--generate-map", "--map-format", "gerberx2", to_forward_slashes(design)},
        kDrillLimit);
    if (d.exitCode != 0) {
      drill_error = "drill export failed: " + kcore::trim_ws(d.stderr_text);
    } else {
      std::vector<std::string> names;
      for (const std::string& n : files_since(staging->dir(), before_drill))
        if (is_drill_name(n)) names.push_back(n);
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

// ---- board render ----

namespace {

std::string shortest(double v) {
  char buf[64];
  for (int prec = 1; prec <= 17; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*g", prec, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  return buf;
}

std::optional<std::uint32_t> pixels_arg(const json& args, const char* key) {
  const json* v = kcore::arg_ptr(args, key);
  if (!v || !v->is_number_unsigned()) {
    if (v && v->is_number_integer() && v->get<std::int64_t>() >= 0) return std::clamp<std::int64_t>(v->get<std::int64_t>(), 64, 8192);
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(v->get<std::uint64_t>(), 64, 8192));
}

bool one_of(const std::string& v, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

json render_board(const json& args) {
  const auto path = first_string_arg(args, {"filePath", "boardPath"});
  if (!path) return error_reply("missing_arg", "No filePath specified", "Pass filePath: the absolute path of the .kicad_pcb.");
  std::error_code ec;
  if (!fs::exists(*path, ec)) return error_reply("file_not_found", "PCB file not found: " + *path, "Use the desktop's absolute path.");
  auto install = kicad_install_or_reply();
  if (auto* failed = std::get_if<json>(&install)) return *failed;
  const kcore::KicadInstall& kicad = std::get<kcore::KicadInstall>(install);

  const std::string side = string_arg(args, "side").value_or("top");
  const std::string quality = string_arg(args, "quality").value_or("basic");
  const std::string background = string_arg(args, "background").value_or("default");
  const std::string format = string_arg(args, "format").value_or("png");
  if (!one_of(side, {"top", "bottom", "left", "right", "front", "back"}))
    return error_reply("bad_arg", "side must be top|bottom|left|right|front|back", "Use one of the documented sides.");
  if (!one_of(format, {"png", "jpg"}) || !one_of(quality, {"basic", "high", "user", "job_settings"}) ||
      !one_of(background, {"default", "transparent", "opaque"}))
    return error_reply("bad_arg", "format png|jpg, quality basic|high, background default|transparent|opaque",
                       "Use the documented values.");
  const std::uint32_t width = pixels_arg(args, "width").value_or(1600);
  const std::uint32_t height = pixels_arg(args, "height").value_or(900);
  const fs::path board(*path);
  const auto out_arg = string_arg(args, "outputDir");
  const fs::path out_dir = out_arg ? fs::path(*out_arg) : parent_or_dot(board) / "render_output";
  kcore::Result<kcore::OutputStaging> staging = kcore::OutputStaging::open(out_dir);
  if (!staging) return output_dir_failure(staging.error().message);
  const std::string image_name = kcore::stem_or_board(board) + "-" + side + "." + format;
  const fs::path image = staging->dir() / image_name;
  const std::string image_text = to_forward_slashes(staging->final_path(image_name));

  std::vector<std::string> cmd = {"pcb", "render", "--output", to_forward_slashes(image), "--side", side, "--quality", quality,
                                  "--background", background, "--width", std::to_string(width), "--height",
                                  std::to_string(height)};
  std::vector<std::string> refs;
  const json* refs_arg = kcore::arg_ptr(args, "refs");
  if (refs_arg && refs_arg->is_array()) {
    for (const json& r : *refs_arg)
      if (r.is_string()) refs.push_back(r.get<std::string>());
  } else if (const json* ref = kcore::arg_ptr(args, "ref"); ref && ref->is_string()) {
    refs.push_back(ref->get<std::string>());
  }
  const json* zoom_arg = kcore::arg_ptr(args, "zoom");
  const bool has_zoom = zoom_arg && zoom_arg->is_number();
  json framed = nullptr;
  if (!refs.empty()) {
    bool ok = false;
    const std::string text = read_all(board, &ok);
    if (!ok) return error_reply("file_unreadable", *path + ": cannot read the file", "The board file must be readable.");
    auto snap = kcore::read_board_snapshot(text, *path, false);
    if (auto* msg = std::get_if<std::string>(&snap))
      return error_reply("board_unparsable", *msg, "A damaged file opens and saves in KiCad to repair it.");
    const json& s = std::get<json>(snap);
    const json* margin_arg = kcore::arg_ptr(args, "marginMm");
    const double m = margin_arg && margin_arg->is_number() ? margin_arg->get<double>() : 2.0;
    std::vector<kcore::Box> outline;
    if (const json* o = kcore::arg_ptr(s, "outline"); o && o->is_array())
      for (const json& p : *o)
        if (p.is_array() && p.size() >= 2)
          outline.push_back(kcore::point_frame_box(p[0].is_number() ? p[0].get<double>() : 0,
                                                   p[1].is_number() ? p[1].get<double>() : 0));
    const std::optional<kcore::Box> bb = kcore::union_bounds(outline);
    if (!bb)
      return error_reply("part_not_found", "the board has no outline on Edge.Cuts", "kicad_list_designators lists the board's parts.");
    std::vector<kcore::Box> pads;
    std::vector<std::string> unmatched;
    for (const std::string& ref : refs) {
      bool found = false;
      if (const json* list = kcore::arg_ptr(s, "pads"); list && list->is_array())
        for (const json& pad : *list) {
          const json* pr = kcore::arg_ptr(pad, "ref");
          if (pr && pr->is_string() && kcore::ascii_lower(pr->get<std::string>()) == kcore::ascii_lower(ref)) {
            pads.push_back(kcore::pad_frame_box(pad));
            found = true;
          }
        }
      if (!found) unmatched.push_back(ref);
    }
    if (!unmatched.empty() || pads.empty()) {
      std::string names;
      for (const std::string& r : unmatched) names += (names.empty() ? "" : ", ") + r;
      return error_reply("part_not_found", "not on the board (or no pads): " + names,
                         "kicad_list_designators lists the board's parts.");
    }
    const kcore::Box part = *kcore::union_bounds(pads);
    const kcore::Framing frame = kcore::frame_on_parts(*bb, part, m);
    const double px = frame.pivotX, py = frame.pivotY;
    const double zoom = has_zoom ? zoom_arg->get<double>() : frame.zoom;
    cmd.insert(cmd.end(), {"--pivot", shortest(px) + "," + shortest(py) + ",0", "--zoom", shortest(zoom)});
    json written_refs = json::array();
    for (const std::string& r : refs) written_refs.push_back(r);
    framed = {{"refs", written_refs}, {"pivotCm", {px, py, 0}}, {"zoom", zoom}, {"marginMm", m}};
  } else if (has_zoom) {
    cmd.insert(cmd.end(), {"--zoom", shortest(zoom_arg->get<double>())});
  }
  if (const json* rotate = kcore::arg_ptr(args, "rotate"); rotate && rotate->is_string())
    cmd.insert(cmd.end(), {"--rotate", rotate->get<std::string>()});
  if (const json* p = kcore::arg_ptr(args, "perspective"); p && p->is_boolean() && p->get<bool>())
    cmd.push_back("--perspective");
  cmd.push_back(to_forward_slashes(board));

  const kcore::CliRun run = kcore::run_kicad_cli(kicad.kicadCli, cmd, kRenderLimit);
  if (run.exitCode != 0 || !fs::exists(image, ec)) {
    json reply = error_reply(run.timedOut ? "cli_timeout" : "cli_failed", "Render failed: " + kcore::trim_ws(run.stderr_text),
                             "kicad-cli's stderr names the reason; a machine with no usable OpenGL may need software rendering.");
    reply["stdout"] = run.stdout_text;
    return reply;
  }
  json data = {{"output_path", image_text}, {"side", side}, {"width", width}, {"height", height}, {"framed", framed}};
  // kicad-cli's offscreen renderer hands back a picture a few pixels short of
  // the asked size; the caller asked for exactly width x height.
  if (format == "png")
    if (auto size = kcore::png_size(image); size && (size->first != width || size->second != height))
      if (!kcore::fit_png(image, width, height)) data["kicadSize"] = {size->first, size->second};
  data["bytes"] = file_size_or_zero(image);
  if (kcore::Result<std::vector<std::string>> published = staging->publish(); !published)
    return output_dir_failure(published.error().message);
  return {{"success", true},
          {"output", "Rendered the " + side + " side to " + image_text},
          {"data", data},
          {"path", to_forward_slashes(board)},
          {"cliElapsedMs", run.elapsedMs},
          {"cliVersion", kicad.cliVersion},
          {"_hint", "Pull the image with zq pull_file. Render the other side with side:\"bottom\"."}};
}

namespace core_cli {

json run_drc(const json& args) { return run_drc_erc(args, true); }
json run_erc(const json& args) { return run_drc_erc(args, false); }
json export_gerber(const json& args) { return run_cli_export(args, "pcb", "gerbers", "Gerber"); }
json export_pdf(const json& args) { return run_cli_export(args, is_schematic_file_arg(args) ? "sch" : "pcb", "pdf", "PDF"); }
json export_svg(const json& args) { return run_cli_export(args, is_schematic_file_arg(args) ? "sch" : "pcb", "svg", "SVG"); }
json export_step(const json& args) { return run_cli_export(args, "pcb", "step", "STEP"); }
json export_bom_csv(const json& args) { return run_cli_export(args, "sch", "bom", "BOM CSV"); }

}  // namespace core_cli

}  // namespace trelvo
