#include "kicad-core/windows/editor_pathways.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <nlohmann/json.hpp>

#include "kicad-core/windows/editor_windows.h"
#include "kicad-core/windows/launch.h"
#include "kicad-core/windows/placement_memory.h"
#include "kicad-core/windows/window_reasons.h"
#include "kicad-platform/desktop/clock.h"
#include "kicad-platform/desktop/tour_input.h"
#include "kicad-platform/desktop/uia.h"

namespace kcore::windows {

namespace {
namespace kd = kplat::desktop;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kEditorWindowWait = 30s;
constexpr auto kManagerWait = 10s;

// The first `count` characters (code points) of a UTF-8 text.
std::string pathway_prefix(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size() && seen < count; ++seen) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(text.substr(0, i));
}

std::string pathway_lower(std::string_view text) { return ascii_lower(text); }

bool pathway_has_host(std::span<const WindowKind> kinds, WindowKind kind) {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

CoreError pathway_error(std::string_view code, std::string message, WindowReason why) {
  return with_reason(core_error(std::string(code), std::move(message)), why);
}

// Starts the project manager and waits for its window; the window or the
// finished failure.
Result<Hwnd> pathway_start_manager(const std::optional<std::string>& kicad_bin, std::vector<std::string>& tried) {
  const std::optional<std::filesystem::path> exe =
      kicad_bin ? kicad_program_path(*kicad_bin, "kicad") : std::nullopt;
  if (!exe)
    return pathway_error("kicad_exe_not_found", "KiCad executable not found",
                         WindowReason::KicadExeMissing);
  Result<SpawnedProcess> started = spawn_background({*exe, {}, "launch", std::nullopt});
  if (!started) {
    if (started.error().code == "not_supported_on_platform") return started.error();
    return with_reason(started.error(), WindowReason::StuckProcesses);
  }
  tried.push_back("spawned-project-manager");
  kd::Clock& clock = kd::desktop_clock();
  const SteadyTime deadline = window_wait_end(kManagerWait);
  for (;;) {
    clock.sleep_for(500ms);
    invalidate_window_cache();
    if (std::optional<Hwnd> manager = find_project_manager_window()) {
      clock.sleep_for(2000ms);
      return *manager;
    }
    if (clock.steady_now() > deadline)
      return pathway_error("project_manager_did_not_open",
                           "KiCad launched but project manager window not found after 10s",
                           WindowReason::ManagerDidNotOpen);
  }
}

CoreError pathway_not_opened(const EditorPathway& pathway, const std::vector<std::string>& tried) {
  std::string message = "KiCad accepted the " + std::string(pathway.displayName) +
                        " command but no editor window appeared within 30s.";
  const std::optional<double> idle = user_idle_seconds();
  if (idle && *idle < 120)
    message += " A human was active on this machine " + std::to_string(static_cast<std::int64_t>(*idle)) +
               "s ago, which is the most likely reason: KiCad is single-instance, and while someone is driving it, it "
               "does not service our menu command promptly.";
  CoreError error = pathway_error(pathway.didNotOpenCode, std::move(message), WindowReason::EditorBusy);
  error = with_detail(std::move(error), "pathwaysTried", tried);
  return with_detail(std::move(error), "userIdleSeconds", idle ? json(*idle) : json(nullptr));
}

OpenedEditor pathway_opened(const EditorPathway& pathway, Hwnd hwnd, std::string how, std::vector<std::string>& tried) {
  if (const std::optional<json> report = restore_window_placement(pathway.kind, hwnd);
      report && report->value("moved", false))
    tried.push_back("placement-restored:" + std::string(window_kind_name(pathway.kind)));
  return {hwnd, std::move(how)};
}

}  // namespace

WaitLimit inline_wait_limit(bool wait_inline) {
  const SteadyTime now = kd::desktop_clock().steady_now();
  const std::uint64_t wanted = wait_inline ? kInlineWaitSeconds : 110;
  // A window verb's own deadline shortens even an inline wait.
  const SteadyTime end = window_wait_end(std::chrono::seconds(wanted));
  return {now, static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(end - now).count())};
}

bool wait_deadline_passed(const WaitLimit& limit) {
  return kd::desktop_clock().steady_now() - limit.start > std::chrono::seconds(limit.limitSeconds);
}

std::int64_t wait_elapsed_seconds(const WaitLimit& limit) {
  return std::chrono::duration_cast<std::chrono::seconds>(kd::desktop_clock().steady_now() - limit.start).count();
}

std::optional<Hwnd> find_project_manager_window() {
  for (const WindowInfo& w : window_list_or_empty()) {
    if (w.owner != 0) continue;
    const std::string title = pathway_lower(w.title);
    if (title.find("kicad") == std::string::npos) continue;
    if (title.find("editor") != std::string::npos || title.find("viewer") != std::string::npos ||
        title.find("calculator") != std::string::npos)
      continue;
    return w.hwnd;
  }
  return std::nullopt;
}

std::optional<double> user_idle_seconds() {
  const kd::Outcome<double> idle = kd::user_idle_seconds();
  if (!idle || *idle >= 100'000'000.0) return std::nullopt;
  return std::round(*idle * 10.0) / 10.0;
}

CoreError editor_wait_error(const EditorPathway& pathway, const WaitLimit& limit,
                            const std::vector<std::string>& tried) {
  invalidate_window_cache();
  const std::string name(pathway.displayName);
  const std::int64_t elapsed = wait_elapsed_seconds(limit);
  if (first_window_of_kind(pathway.kind)) {
    CoreError error = pathway_error(
        pathway.startingCode,
        "The " + name +
            " is still coming up (cold start indexes every library, which can outlive the transport budget). This "
            "call returned early instead of timing out; KiCad keeps working.",
        WindowReason::EditorStarting);
    for (const auto& [key, value] : std::initializer_list<std::pair<const char*, json>>{
             {"starting", true}, {"retryable", true}, {"retryAfterMs", 20000},
             {"phase", "waiting-for-editor-window"}, {"elapsedSec", elapsed}})
      error = with_detail(std::move(error), key, value);
    return error;
  }
  CoreError error = pathway_error(
      pathway.didNotOpenCode,
      "No " + name +
          " window exists. The bridge asked KiCad to open one and none appeared, so this is not a slow cold start - "
          "nothing is coming up.",
      pathway.kind == WindowKind::SymbolEditor ? WindowReason::SymbolEditorNeverOpened
                                               : WindowReason::FootprintEditorNeverOpened);
  for (const auto& [key, value] : std::initializer_list<std::pair<const char*, json>>{
           {"retryable", true}, {"retryAfterMs", 5000}, {"phase", "waiting-for-editor-window"},
           {"elapsedSec", elapsed}, {"pathwaysTried", tried}})
    error = with_detail(std::move(error), key, value);
  return error;
}

Result<OpenedEditor> open_editor_by_pathways(const std::optional<std::string>& kicad_bin, const EditorPathway& pathway,
                                             const WaitLimit& limit, std::vector<std::string>& tried) {
  invalidate_window_cache();
  if (std::optional<Hwnd> open = first_window_of_kind(pathway.kind)) return OpenedEditor{*open, "existing"};

  std::vector<Hwnd> hosts;
  for (WindowKind kind : pathway.hostKinds) {
    if (kind == WindowKind::ProjectManager) continue;
    for (const WindowInfo& w : windows_of_kind(kind)) hosts.push_back(w.hwnd);
  }
  if (pathway_has_host(pathway.hostKinds, WindowKind::ProjectManager)) {
    std::optional<Hwnd> manager = find_project_manager_window();
    if (!manager && hosts.empty()) {
      invalidate_window_cache();
      manager = find_project_manager_window();
      if (!manager) {
        Result<Hwnd> started = pathway_start_manager(kicad_bin, tried);
        if (!started) return started.error();
        manager = *started;
      }
    }
    if (manager) hosts.push_back(*manager);
  }
  if (hosts.empty())
    return pathway_error(pathway.didNotOpenCode,
                         "No window can host the " + std::string(pathway.displayName) +
                             " launcher: neither a project manager nor a related editor is open.",
                         WindowReason::NoLauncherHost);

  std::optional<CoreError> pending;
  for (Hwnd host : hosts) {
    if (wait_deadline_passed(limit)) return editor_wait_error(pathway, limit, tried);
    const MenuFire fired = fire_menu_item(host, pathway.menuLabel);
    if (const std::string* error = std::get_if<std::string>(&fired)) {
      if (is_not_implemented_error(*error))
        pending = not_supported_error("native menu walk (menu_tree)");
      else
        tried.push_back("menu-walk-error:" + pathway_prefix(*error, 60));
      continue;
    }
    if (std::holds_alternative<std::monostate>(fired)) {
      tried.push_back("menu-walk-miss:" + std::to_string(host));
      continue;
    }
    const std::uint32_t id = std::get<FiredMenuItem>(fired).id;
    tried.push_back("menu-walk-id-" + std::to_string(id));
    tried.push_back("wm_command");
    if (std::optional<Hwnd> editor =
            wait_for_window_of_kind(pathway.kind, window_wait_end(kEditorWindowWait), Nudge{true, host, id}))
      return pathway_opened(pathway, *editor, "menu", tried);
    tried.push_back("wm_command-no-window");
  }

  for (Hwnd host : hosts) {
    if (wait_deadline_passed(limit)) return editor_wait_error(pathway, limit, tried);
    const kd::Outcome<std::string> invoked = kd::uia_invoke(host, pathway.uiaName);
    if (!invoked) {
      if (is_not_implemented_error(invoked.error())) {
        if (pending) return *pending;
        tried.push_back("uia-unsupported");
      } else {
        tried.push_back("uia-" + pathway_prefix(invoked.error(), 40));
      }
      continue;
    }
    tried.push_back("uia");
    if (std::optional<Hwnd> editor =
            wait_for_window_of_kind(pathway.kind, window_wait_end(kEditorWindowWait), Nudge{}))
      return pathway_opened(pathway, *editor, "uia", tried);
    tried.push_back("uia-no-window");
  }
  return pathway_not_opened(pathway, tried);
}

}  // namespace kcore::windows
