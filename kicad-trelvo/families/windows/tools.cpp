// Window verbs: see arms.h for what this file serves. Teardrops
// through KiCad's dialog, the footprint preview board, software OpenGL.
#include "kicad-trelvo/families/windows/arms.h"

#include <algorithm>
#include <iostream>

#include <nlohmann/json.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/board_edit/silk_text.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/kicad_env/kicad_upgrade.h"
#include "kicad-core/kicad_env/software_gl.h"
#include "kicad-core/windows/launch.h"
#include "kicad-core/windows/preview_board.h"
#include "kicad-core/windows/teardrops.h"
#include "kicad-core/windows/window_etiquette.h"
#include "kicad-core/windows/window_list.h"
#include "kicad-platform/desktop/os_desktop.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/shared/board/board_edit_args.h"
#include "kicad-trelvo/replies.h"

namespace trelvo {
// Named apart: the folder compiles as one unit.
namespace window_tools {

namespace kw = kcore::windows;
namespace kd = kplat::desktop;
using nlohmann::json;

json null_or(const std::optional<std::uint64_t>& value) { return value ? json(*value) : json(nullptr); }

std::string forward_slashes(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// ---- kicad_teardrops ----

kw::TeardropRequest teardrop_request(const json& args) {
  kw::TeardropRequest r;
  r.filePath = string_arg(args, "filePath");
  r.live = live_target_arg(args);
  r.vias = bool_arg_or(args, "vias", true);
  r.pthPads = bool_arg_or(args, "pthPads", r.vias);
  r.smdPads = bool_arg_or(args, "smdPads", true);
  const json* tracks = kcore::arg_ptr(args, "tracks");
  const json* junctions = kcore::arg_ptr(args, "tJunctions");
  const bool tracks_given = tracks && tracks->is_boolean();
  const bool junctions_given = junctions && junctions->is_boolean();
  r.tracks = (tracks_given && tracks->get<bool>()) || (junctions_given && junctions->get<bool>()) ||
             (!tracks_given && !junctions_given);
  r.selectedOnly = bool_arg_or(args, "selectedOnly", false);
  r.remove = bool_arg_or(args, "remove", false);
  r.save = bool_arg_or(args, "save", true);
  return r;
}

json teardrops_arm(const json& args) {
  if (bool_arg(args, "force"))
    return error_reply("not_supported", "KiCad's Set Teardrops has no way to force a teardrop that breaks a rule",
                       "Leave force off, then check with kicad_run_drc: KiCad reports a teardrop that breaks clearance "
                       "there.");
  // remove:"true" read as false would add teardrops instead of taking them away.
  if (const kcore::Result<bool> remove = flag_arg(args, "remove", false); !remove)
    return core_error_reply(remove.error(), "");
  const kw::TeardropRequest request = teardrop_request(args);
  kcore::Result<kw::TeardropRun> run = kw::run_teardrops_dialog(request);
  if (!run)
    return core_error_reply(run.error(), run.error().code == "dialog_not_shown"
                                             ? "kicad_window_info lists what KiCad shows; another dialog may be in the "
                                               "way."
                                             : kPlatformErrorHint);

  const std::optional<std::uint64_t> before =
      run->before ? std::optional<std::uint64_t>(run->before->count) : std::nullopt;
  const std::optional<std::uint64_t> after =
      run->after ? std::optional<std::uint64_t>(run->after->count) : std::nullopt;
  const std::string verb = request.remove ? "removed" : "applied";
  std::string output;
  json added = nullptr, removed = nullptr, mutated = nullptr;
  if (before && after) {
    output = "Teardrops " + verb + ": " + std::to_string(*before) + " before, " + std::to_string(*after) + " after";
    if (*before == *after && !request.remove)
      output += " (nothing new: every item in scope already had one, or none qualified)";
    if (*after > *before) added = *after - *before;
    if (*after < *before) removed = *before - *after;
    mutated = *before != *after;
  } else {
    output = "Teardrops " + verb + " through KiCad's dialog (counts need the IPC API)";
  }
  json left = json::array();
  for (const kw::KicadDialog& d : run->dialogsLeft) left.push_back({{"title", d.title}, {"body", d.body}});
  return {{"success", true},
          {"output", output},
          {"before", null_or(before)},
          {"after", null_or(after)},
          {"teardropsBefore", null_or(before)},
          {"teardropsAfter", null_or(after)},
          {"added", added},
          {"removed", removed},
          {"mutated", mutated},
          {"dialogSteps", run->steps},
          {"steps", run->steps},
          {"dialogsLeft", left},
          {"revision", run->after ? json(run->after->revision) : json(nullptr)},
          {"saved", run->saved},
          {"saveError", run->saveError ? json(*run->saveError) : json(nullptr)},
          {"_hint",
           "One KiCad Undo step; revision is the board's new revision (KiCad touches the board even when it adds "
           "none), so pass it to the next edit. saved says whether it reached the file (save:false leaves that to "
           "kicad_save_board). Then kicad_run_drc: teardrops are copper areas and take part in the fill and the "
           "checks."}};
}

// ---- kicad_place_footprint ----

constexpr auto kPreviewWindowWait = std::chrono::seconds(20);
constexpr auto kPreviewWindowPoll = std::chrono::milliseconds(500);

std::optional<double> number_arg(const json& args, std::string_view key) {
  const json* v = kcore::arg_ptr(args, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

// The editor window of the preview: its title names the file, or it belongs
// to the process just started.
std::optional<kd::WindowInfo> wait_for_preview_window(const std::string& stem, std::uint32_t pid) {
  kd::Clock& clock = kd::desktop_clock();
  const auto deadline = clock.steady_now() + kPreviewWindowWait;
  const std::string wanted = kcore::ascii_lower(stem);
  while (true) {
    kw::invalidate_window_cache();
    for (const kd::WindowInfo& w : kw::windows_of_kind(kw::WindowKind::PcbEditor))
      if (kcore::ascii_lower(w.title).find(wanted) != std::string::npos || w.pid == pid) return w;
    if (clock.steady_now() >= deadline) return std::nullopt;
    clock.sleep_for(kPreviewWindowPoll);
  }
}

json place_footprint_arm(const json& args) {
  const kcore::KicadDetection found = kcore::cached_kicad_install();
  if (found.installs.empty())
    return error_reply("not_installed", "KiCad not installed",
                       "Install KiCad from kicad.org/download (or with kicad_upgrade), then call kicad_place_footprint "
                       "again.");
  const kcore::KicadInstall& install = found.installs.front();
  kw::PreviewRequest request;
  request.fileContent = string_arg(args, "fileContent").value_or("");
  request.fileName = string_arg(args, "fileName");
  request.footprintName = string_arg(args, "footprintName");
  request.x = number_arg(args, "x").value_or(148);
  request.y = number_arg(args, "y").value_or(105);
  const json* open_flag = kcore::arg_ptr(args, "open");
  const bool open = !(open_flag && open_flag->is_boolean() && !open_flag->get<bool>());

  kcore::Result<kw::PreviewBoard> board = kw::splice_preview_board(request);
  if (!board) return core_error_reply(board.error(), "");
  kcore::Result<std::filesystem::path> written = kw::write_preview_board(kw::preview_folder(install.version), *board);
  if (!written) return core_error_reply(written.error(), "");

  const std::string path = forward_slashes(kcore::path_to_utf8(*written));
  const std::string x = kcore::shortest_decimal(request.x), y = kcore::shortest_decimal(request.y);
  json reply = {{"success", true},
                {"boardPath", path},
                {"footprintName", board->footprintName},
                {"placedAt", {request.x, request.y}},
                {"opened", false},
                {"mechanism", "file"},
                {"output", "Placed footprint '" + board->footprintName + "' at (" + x + ", " + y +
                               ") mm on a preview board"}};
  if (!open) return reply;
  const std::optional<std::filesystem::path> pcbnew = kw::kicad_program_path(install.binDir, "pcbnew");
  if (!pcbnew) return reply;
  kcore::Result<kw::SpawnedProcess> started = kw::spawn_background({*pcbnew, {kcore::path_to_utf8(*written)}, "pcbnew", {}});
  if (!started) {
    if (started.error().code == "not_supported_on_platform") return core_error_reply(started.error(), "");
    return {{"success", true},
            {"boardPath", path},
            {"footprintName", board->footprintName},
            {"placedAt", {request.x, request.y}},
            {"opened", false},
            {"output", "Board written but pcbnew launch failed: " + started.error().message},
            {"_hint", "Open it manually: " + path}};
  }
  reply["opened"] = true;
  reply["mechanism"] = "spawn";
  reply["pid"] = started->pid;
  reply["output"] = reply["output"].get<std::string>() + " and opened it in pcbnew";
  if (std::optional<kd::WindowInfo> window = wait_for_preview_window(board->fileStem, started->pid)) {
    reply["hwnd"] = window->hwnd;
    reply["title"] = window->title;
  }
  return reply;
}

// ---- kicad_enable_software_opengl ----

json software_gl_reply(const kcore::SoftwareGlDeployment& done) {
  const bool ok = !done.enabledIn.empty();
  return {{"success", ok},
          {"enabledIn", done.enabledIn},
          {"errors", done.errors},
          {"renderer", "Mesa llvmpipe (CPU software OpenGL)"},
          {"_hint",
           ok ? "LAST-RESORT software-OpenGL fallback deployed: KiCad will render via Mesa llvmpipe on the CPU (SLOW). "
                "This is ONLY for a GPU-less host (Hyper-V/RDP/headless) where KiCad cannot render at all; do NOT "
                "enable it on a normal machine. CLOSE and REOPEN KiCad editors to load it. To undo, delete "
                "opengl32.dll/libgallium_wgl.dll/dxil.dll and the *.local files from KiCad's bin."
              : "Could not deploy; see errors[]. Writing KiCad's bin (Program Files) needs an elevated Bridge; a "
                "per-user KiCad install (kicad_upgrade scope=user) avoids that."}};
}

json software_opengl_arm(const json&) {
  if (kd::platform_name() != "windows") {
    // Its own code, not the family's not-supported reply: the verb is no
    // platform operation that a port could still add.
    return error_reply("unsupported_platform", "Windows-only",
                       "Mesa llvmpipe DotLocal redirection only applies to KiCad's Windows build.");
  }
  const std::vector<std::filesystem::path> targets = kcore::software_gl_targets(kcore::cached_kicad_install().installs);
  if (targets.empty()) {
    json reply = error_reply("host_app_not_installed", "No KiCad bin dir found; is KiCad installed?",
                             "Run kicad_list_versions. Install KiCad first via kicad_upgrade.");
    reply["errorCodeLegacy"] = "kicad_not_installed";
    reply["hostApp"] = "KiCad";
    return reply;
  }
  const kcore::SoftwareGlPin pin = kcore::software_gl_pin(kcore::shipped_pin_file());
  const std::string url = pin.site + std::string(kcore::kMesaPackagePath);
  std::cerr << "[kicad-trelvo] enable_software_opengl: downloading Mesa llvmpipe...\n" << url << std::endl;
  kcore::FetchOptions fetch;
  fetch.expected_sha256 = pin.sha256;
  kcore::Result<kcore::SoftwareGlDeployment> done =
      kcore::enable_software_gl(url, fetch, targets, [](const std::string& folder) {
        std::cerr << "[kicad-trelvo] enable_software_opengl: deployed to " << folder << std::endl;
      });
  if (!done)
    return {{"success", false}, {"error", "Mesa download/unzip failed: " + done.error().message},
            {"errorCode", "download_failed"}};
  if (!done->enabledIn.empty()) kw::clear_opengl_fault();
  return software_gl_reply(*done);
}

}  // namespace window_tools

}  // namespace trelvo
