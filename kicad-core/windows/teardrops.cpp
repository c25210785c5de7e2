#include "kicad-core/windows/teardrops.h"

#include <algorithm>
#include <array>
#include <chrono>

#include <nlohmann/json.hpp>

#include "kicad-core/base/hashing.h"
#include "kicad-core/ipc/connection.h"
#include "kicad-core/windows/editor_windows.h"
#include "kicad-core/windows/window_reasons.h"
#include "kicad-platform/desktop/enumerate.h"
#include "kicad-platform/desktop/uia.h"
#include "kicad-platform/desktop/uia_checks.h"

namespace kcore::windows {

namespace teardrop_dialog {

namespace kd = kplat::desktop;
using std::chrono::milliseconds;

constexpr std::string_view kTeardropDialogTitle = "Set Teardrops";
constexpr int kTeardropDialogLooks = 60;
constexpr milliseconds kTeardropPoll{250};
constexpr std::chrono::seconds kTeardropCloseWait{150};
CoreError teardrop_error(std::string code, std::string message, WindowReason why) {
  return with_reason(core_error(std::move(code), std::move(message)), why);
}

bool token_end(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ')'; }

// The editor of the board: by the file stem its title starts with (after
// KiCad's "*" of unsaved changes), else the first PCB editor.
Result<WindowInfo> teardrop_editor(const std::optional<std::string>& file_path) {
  const std::vector<WindowInfo> editors = windows_of_kind(WindowKind::PcbEditor);
  if (!file_path) {
    if (editors.empty())
      return teardrop_error("board_not_open", "no PCB editor is open",
                            WindowReason::TeardropNoEditor);
    return editors.front();
  }
  const std::string stem = file_stem_string(std::filesystem::path(*file_path));
  for (const WindowInfo& w : editors) {
    const std::string_view title = std::string_view(w.title).substr(std::min(w.title.find_first_not_of('*'), w.title.size()));
    if (!stem.empty() && title.starts_with(stem)) return w;
  }
  return teardrop_error("board_not_open", stem + " is not open in a PCB editor",
                        WindowReason::TeardropBoardNotOpen);
}

std::optional<Hwnd> wait_for_teardrop_dialog() {
  kd::Clock& clock = kd::desktop_clock();
  for (int look = 0; look < kTeardropDialogLooks; ++look) {
    if (look) clock.sleep_for(kTeardropPoll);
    invalidate_window_cache();
    for (const KicadDialog& d : find_kicad_dialogs())
      if (trim_ws(d.title) == kTeardropDialogTitle) return d.hwnd;
  }
  return std::nullopt;
}

// Presses the dialog's close button (its answer does not matter: the verb is
// failing already) and gives the failure.
CoreError close_and_fail(Hwnd dialog, const std::string& error, WindowReason hint) {
  (void)kd::click_button(dialog, {"close"});
  return teardrop_error("dialog_control_failed", "Set Teardrops: " + error, hint);
}

}  // namespace teardrop_dialog

using namespace teardrop_dialog;

std::uint64_t count_teardrop_items(std::string_view text) {
  constexpr std::string_view kHead = "(teardrop";
  std::uint64_t count = 0;
  for (std::size_t at = text.find(kHead); at != std::string_view::npos; at = text.find(kHead, at)) {
    at += kHead.size();
    if (at < text.size() && token_end(text[at])) ++count;
  }
  return count;
}

std::optional<TeardropCensus> live_teardrop_census(const LiveTarget& target) {
  Result<ipc::ResolvedLiveBoard> board = ipc::resolve_live_board(target, ipc::current_live_kicad_dirs());
  if (!board) return std::nullopt;
  return TeardropCensus{count_teardrop_items(board->text), sha256_hex(board->text)};
}

Result<TeardropRun> run_teardrops_dialog(const TeardropRequest& request) {
  Result<WindowInfo> editor = teardrop_editor(request.filePath);
  if (!editor) return editor.error();
  TeardropRun run;
  run.before = live_teardrop_census(request.live);

  const MenuFire fired = fire_menu_item(editor->hwnd, "Edit Teardrops...");
  if (const std::string* error = std::get_if<std::string>(&fired))
    return teardrop_error("menu_failed", *error, WindowReason::TeardropMenuFailed);
  if (std::holds_alternative<std::monostate>(fired))
    return teardrop_error("menu_not_found", "the PCB editor has no Edit Teardrops... command",
                          WindowReason::TeardropMenuMissing);

  const std::optional<Hwnd> dialog = wait_for_teardrop_dialog();
  if (!dialog)
    return core_error("dialog_not_shown", "KiCad did not show the Set Teardrops dialog within 15 s");

  const std::array<std::pair<std::string_view, bool>, 5> boxes = {{{"PTH pads", request.pthPads},
                                                                  {"SMD pads", request.smdPads},
                                                                  {"Vias", request.vias},
                                                                  {"Track to track", request.tracks},
                                                                  {"Selected items only", request.selectedOnly}}};
  for (const auto& [label, wanted] : boxes) {
    if (kd::Outcome<Hwnd> alive = kd::require_window(*dialog); !alive) return close_and_fail(*dialog, alive.error(), WindowReason::TeardropControlFailed);
    kd::Outcome<std::string> set = kd::uia_set_checked(*dialog, label, wanted);
    if (!set) return close_and_fail(*dialog, set.error(), WindowReason::TeardropControlFailed);
    run.steps.push_back(*set);
  }
  const std::string_view action =
      request.remove ? "Remove all teardrops" : "Add teardrops with default values for shape";
  kd::Outcome<std::string> chosen = kd::uia_invoke(*dialog, action);
  if (!chosen) return close_and_fail(*dialog, chosen.error(), WindowReason::TeardropControlFailed);
  run.steps.push_back(*chosen);
  kd::Outcome<std::string> applied = kd::click_button(*dialog, {"apply and close"});
  if (!applied) return close_and_fail(*dialog, applied.error(), WindowReason::TeardropApplyFailed);
  run.steps.emplace_back("apply and close");

  kd::Clock& clock = kd::desktop_clock();
  const auto deadline = clock.steady_now() + kTeardropCloseWait;
  while (true) {
    invalidate_window_cache();
    if (!window_still_visible(*dialog)) break;
    if (clock.steady_now() >= deadline)
      return teardrop_error("dialog_still_open", "Set Teardrops is still open after 150 s",
                            WindowReason::TeardropDialogStillOpen);
    clock.sleep_for(kTeardropPoll);
  }

  if (request.save) {
    const Status saved = save_open_board(request.filePath);
    if (saved) {
      run.saved = true;
      run.steps.emplace_back("save");
    } else {
      run.saveError = saved.error().code + ": " + saved.error().message;
    }
  }
  invalidate_window_cache();
  run.dialogsLeft = find_kicad_dialogs();
  run.after = live_teardrop_census(request.live);
  return run;
}

}  // namespace kcore::windows
