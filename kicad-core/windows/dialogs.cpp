#include "kicad-core/windows/dialogs.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <span>

#include <nlohmann/json.hpp>

#include "kicad-platform/json_read.h"
#include "kicad-core/base/file_write.h"
#include "kicad-core/base/path_lock.h"
#include "kicad-core/host/direct_api.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/server_state/doc_users.h"
#include "kicad-platform/desktop/menu.h"
#include "kicad-platform/desktop/tour_input.h"
#include "kicad-platform/desktop/uia.h"
#include "kicad-platform/files.h"

namespace kcore::windows {

namespace {

namespace fs = std::filesystem;
namespace kd = kplat::desktop;
using nlohmann::json;

constexpr std::string_view kToolWindows[] = {
    "plugin and content manager", "applying package changes", "preferences",     "manage symbol libraries",
    "manage footprint libraries", "symbol libraries",         "footprint libraries", "configure paths",
    "board setup",                "schematic setup",          "symbol fields table", "design rules"};
constexpr std::string_view kSavePromptWords[] = {"save changes", "save the changes", "unsaved", "changes to",
                                                 "before closing"};
constexpr std::string_view kLoadingBodyWords[] = {"elapsed time", "remaining time", "estimated time"};
constexpr std::string_view kLoadingTitles[] = {"load pcb",  "loading",   "progress",  "plotting",
                                               "rendering", "importing", "exporting", "generating"};
constexpr std::string_view kBenignWords[] = {"could not use opengl",
                                             "falling back to software rendering",
                                             "opengl 2.1 or higher is required",
                                             "using fallback",
                                             "welcome to kicad",
                                             "starting for the first time",
                                             "kicad setup",
                                             "configure some basic settings",
                                             "default settings",
                                             "created by an older version of kicad",
                                             "converted to the new format"};
constexpr std::string_view kOpenGlWords[] = {"could not use opengl", "falling back to software rendering",
                                             "opengl 2.1 or higher is required"};
constexpr std::uint16_t kVkEscape = 27;
constexpr int kSweepPasses = 5;
constexpr auto kSweepBudget = std::chrono::seconds(25);
constexpr auto kSweepPause = std::chrono::milliseconds(400);

bool has_any(std::string_view text, std::span<const std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != text.npos; });
}

std::string title_and_body(std::string_view title, std::string_view body) {
  return ascii_lower(std::string(title) + " " + std::string(body));
}

bool has_visible_char(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x20; });
}

struct DialogLogStore {
  std::mutex mutex;
  std::deque<json> entries;
};

DialogLogStore& dialog_log_store() {
  static DialogLogStore* store = new DialogLogStore;  // lives as long as the process
  return *store;
}

json dialog_brief(const KicadDialog& d) { return {{"hwnd", d.hwnd}, {"title", d.title}, {"body", d.body}}; }

}  // namespace

bool is_tool_window_title(std::string_view title) {
  const std::string t = ascii_lower(trim_ws(title));
  return std::any_of(std::begin(kToolWindows), std::end(kToolWindows), [&](std::string_view tool) {
    return t == tool || (t.size() > tool.size() && t.starts_with(tool) && t[tool.size()] == ' ');
  });
}

bool is_save_prompt(std::string_view title, std::string_view body) {
  return has_any(title_and_body(title, body), kSavePromptWords);
}

bool is_loading_title(std::string_view title, std::string_view body) {
  if (has_any(ascii_lower(body), kLoadingBodyWords)) return true;
  const std::string t = ascii_lower(trim_ws(title));
  return std::any_of(std::begin(kLoadingTitles), std::end(kLoadingTitles),
                     [&](std::string_view w) { return t.starts_with(w); });
}

bool is_benign_notice(std::string_view title, std::string_view body) {
  return has_any(title_and_body(title, body), kBenignWords);
}

bool is_opengl_notice(std::string_view title, std::string_view body) {
  return has_any(title_and_body(title, body), kOpenGlWords);
}

DialogDisposition dialog_disposition(std::string_view title, std::string_view body, bool all) {
  if (is_loading_title(title, body)) return DialogDisposition::Progress;
  if (is_tool_window_title(title)) {
    if (!all) return DialogDisposition::Keep;
    return is_benign_notice(title, body) ? DialogDisposition::BenignNotice : DialogDisposition::Dismissable;
  }
  if (is_benign_notice(title, body)) return DialogDisposition::BenignNotice;
  // A save prompt may hold someone's work: even `all` leaves it for a person
  // (or a close with discardChanges) to answer.
  if (is_save_prompt(title, body)) return DialogDisposition::Keep;
  return all ? DialogDisposition::Dismissable : DialogDisposition::Keep;
}

std::vector<KicadDialog> find_kicad_dialogs() {
  Result<WindowList> list = list_windows_cached(true, false);
  std::vector<KicadDialog> out;
  if (!list) return out;
  for (const WindowInfo& w : list->windows) {
    if (!is_kicad_window_title(w) || !is_dialog_class(w.className, w.owner)) continue;
    out.push_back({w.title, w.className, dialog_body_text(w.hwnd), w.hwnd, w.owner});
  }
  return out;
}

std::string dialog_body_text(Hwnd dialog) {
  kd::Outcome<std::vector<kd::WindowRecord>> children = kd::list_child_windows(dialog);
  if (!children) return "";
  std::vector<std::string> kept;
  for (const kd::WindowRecord& c : *children) {
    if (c.className != "Static") continue;
    std::string text = trim_ws(c.title);
    if (text.empty() || !has_visible_char(text)) continue;
    if (!kept.empty() && kept.back() == text) continue;
    kept.push_back(std::move(text));
  }
  std::string joined;
  for (const std::string& k : kept) joined += (joined.empty() ? "" : "  ") + k;
  return trim_ws(joined);
}

std::optional<KicadDialog> find_save_prompt() {
  for (KicadDialog& d : find_kicad_dialogs()) {
    if (is_save_prompt(d.title, d.body)) return std::move(d);
  }
  return std::nullopt;
}

std::vector<std::string> dialog_button_texts(Hwnd dialog) {
  std::vector<std::string> out;
  kd::Outcome<std::vector<kd::WindowRecord>> children = kd::list_child_windows(dialog);
  if (!children) return out;
  for (const kd::WindowRecord& c : *children) {
    if (c.className == "Button") out.push_back(kd::strip_ampersands(c.title));
  }
  return out;
}

std::optional<std::string> dismiss_dialog(Hwnd dialog) {
  for (const std::vector<std::string>& labels :
       {std::vector<std::string>{"ok", "close", "continue", "got it", "dismiss", "yes"},
        std::vector<std::string>{"finish", "cancel", "skip", "no thanks", "later", "quit"}}) {
    if (kd::click_button(dialog, labels)) {
      invalidate_window_cache();
      return "clicked-button";
    }
  }
  const kd::Done escape = kd::post_key(dialog, kVkEscape, std::nullopt);
  const kd::Done close = kd::post_close(dialog);
  invalidate_window_cache();
  if (!escape && !close) return std::nullopt;
  return "escape+WM_CLOSE";
}

void log_dismissed_dialog(const json& record, bool benign) {
  auto field = [&](const char* key) {
    const auto it = record.find(key);
    return it == record.end() ? json(nullptr) : *it;
  };
  json entry = {{"at", unix_now()},
                {"title", field("title")},
                {"body", field("body")},
                {"benign", benign},
                {"action", field("action")}};
  const auto shot = record.find("screenshot");
  if (shot != record.end() && shot->is_string() && !shot->get_ref<const std::string&>().empty())
    entry["screenshot"] = *shot;
  DialogLogStore& store = dialog_log_store();
  std::lock_guard lock(store.mutex);
  store.entries.push_back(std::move(entry));
  while (store.entries.size() > kDialogLogCap) store.entries.pop_front();
}

std::vector<json> dialog_log_entries() {
  DialogLogStore& store = dialog_log_store();
  std::lock_guard lock(store.mutex);
  return {store.entries.begin(), store.entries.end()};
}

void clear_dialog_log() {
  DialogLogStore& store = dialog_log_store();
  std::lock_guard lock(store.mutex);
  store.entries.clear();
}

SweepResult sweep_dialogs(const SweepOptions& options) {
  SweepResult out;
  std::vector<Hwnd> shot;
  kd::Clock& clock = kd::desktop_clock();
  const SteadyTime deadline = clock.steady_now() + kSweepBudget;
  for (int pass = 0; pass < kSweepPasses && clock.steady_now() < deadline; ++pass) {
    out.remaining.clear();
    bool dismissed_now = false;
    for (const KicadDialog& d : find_kicad_dialogs()) {
      const DialogDisposition disposition = dialog_disposition(d.title, d.body, options.all);
      if (disposition == DialogDisposition::Progress) {
        json r = dialog_brief(d);
        r["progress"] = true;
        out.remaining.push_back(std::move(r));
        continue;
      }
      if (disposition == DialogDisposition::Keep) {
        json r = dialog_brief(d);
        if (is_save_prompt(d.title, d.body)) r["unsavedChanges"] = true;
        out.remaining.push_back(std::move(r));
        continue;
      }
      json record = {{"title", d.title}, {"body", d.body}};
      if (options.screenshot && std::find(shot.begin(), shot.end(), d.hwnd) == shot.end()) {
        record["screenshot"] = dialog_screenshot_path(d.hwnd, d.title).value_or("");
        shot.push_back(d.hwnd);
      }
      const std::optional<std::string> action = dismiss_dialog(d.hwnd);
      if (!action) {
        // Nothing reached the dialog: it is still up, not dismissed.
        json r = dialog_brief(d);
        r["error"] = "no button press, key or close message could be delivered";
        out.remaining.push_back(std::move(r));
        continue;
      }
      record["action"] = *action;
      const bool benign = disposition == DialogDisposition::BenignNotice;
      log_dismissed_dialog(record, benign);
      out.dismissed.push_back(std::move(record));
      dismissed_now = true;
      if (benign && !out.forcedSoftwareCanvas && options.allowCanvasSwitch && is_opengl_notice(d.title, d.body))
        out.forcedSoftwareCanvas =
            force_software_canvas(options.kicadVersion ? options.kicadVersion() : std::nullopt);
    }
    if (!dismissed_now) break;
    clock.sleep_for(kSweepPause);
  }
  return out;
}

namespace {
ZqResult<ZqScreenshot> screenshot_dialog(Hwnd dialog, std::string_view title) {
  return zq_screenshot_window(dialog,
                              "Capture the KiCad dialog '" + std::string(title) +
                                  "' before the bridge expires it, as evidence for the calling AI",
                              std::nullopt);
}
}  // namespace

std::string capture_dialog_evidence(Hwnd dialog, std::string_view title) {
  ZqResult<ZqScreenshot> shot = screenshot_dialog(dialog, title);
  if (!shot) return zq_error_text(shot.error());
  return shot->fullPath;
}

std::optional<std::string> dialog_screenshot_path(Hwnd dialog, std::string_view title) {
  ZqResult<ZqScreenshot> shot = screenshot_dialog(dialog, title);
  if (!shot || shot->fullPath.empty()) return std::nullopt;
  return shot->fullPath;
}

bool force_software_canvas(const std::optional<std::string>& kicad_version) {
  const std::optional<fs::path> root = kicad_config_root();
  if (!root) return false;
  std::vector<fs::path> files;
  std::error_code ec;
  if (kicad_version) {
    const fs::path folder = *root / major_minor_version(*kicad_version);
    if (fs::is_directory(folder, ec)) files.push_back(folder / "kicad_common.json");
  }
  if (files.empty()) files = kicad_common_files(*root);
  if (files.empty() && kicad_version) files.push_back(*root / major_minor_version(*kicad_version) / "kicad_common.json");
  bool wrote = false;
  for (const fs::path& file : files) {
    const PathLock hold = lock_path(file);  // from the read to the write
    json doc = json::object();
    if (fs::exists(file, ec)) {
      const std::optional<std::string> text = kplat::read_file(file);
      if (!text) continue;
      doc = kplat::outside_json_or_discarded(*text);
      if (!doc.is_object()) continue;  // someone's file we cannot read stays as it is
    }
    json& graphics = doc["graphics"];
    if (!graphics.is_object()) graphics = json::object();
    const auto current = graphics.find("canvas_type");
    if (current != graphics.end() && current->is_number() && current->get<double>() == 2) continue;
    graphics["canvas_type"] = 2;
    fs::create_directories(file.parent_path(), ec);
    if (!write_file_atomic(file, doc.dump(2) + "\n")) wrote = true;
  }
  return wrote;
}

}  // namespace kcore::windows
