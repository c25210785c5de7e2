// The core verbs that run kicad-cli: DRC and ERC, the board render, and the
// export verbs over kicad-trelvo/shared/kicad_cli/cli_exports.cpp.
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
#include "kicad-trelvo/shared/kicad_cli/cli_exports.h"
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

constexpr auto kCheckLimit = std::chrono::seconds(280);
constexpr auto kRenderLimit = std::chrono::seconds(560);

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
  if (!cli_files::is_regular_file(*path))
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
  // ERC takes no refill: the flag is read for DRC alone.
  const json* refill = drc ? kcore::arg_ptr(args, "refillZones") : nullptr;
  if (refill && refill->is_boolean() && refill->get<bool>()) {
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
    add_exit_signal(reply, run.run);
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
  const fs::path out_dir = out_arg ? fs::path(*out_arg) : cli_files::parent_or_dot(board) / "render_output";
  kcore::Result<kcore::OutputStaging> staging = kcore::OutputStaging::open(out_dir);
  if (!staging) return cli_files::output_dir_failure(staging.error().message);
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
    std::string text;
    if (std::optional<std::string> why = kplat::read_file(board, text))
      return error_reply("file_unreadable", *path + ": " + *why, "The board file must be readable.");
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
    add_exit_signal(reply, run);
    reply["stdout"] = run.stdout_text;
    return reply;
  }
  json data = {{"output_path", image_text}, {"side", side}, {"width", width}, {"height", height}, {"framed", framed}};
  // kicad-cli's offscreen renderer hands back a picture a few pixels short of
  // the asked size; the caller asked for exactly width x height.
  if (format == "png")
    if (auto size = kcore::png_size(image); size && (size->first != width || size->second != height))
      if (!kcore::fit_png(image, width, height)) data["kicadSize"] = {size->first, size->second};
  data["bytes"] = cli_files::file_size_or_zero(image);
  if (kcore::Result<std::vector<std::string>> published = staging->publish(); !published)
    return cli_files::output_dir_failure(published.error().message);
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
