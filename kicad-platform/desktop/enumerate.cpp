#include "kicad-platform/desktop/enumerate.h"

#include "kicad-platform/desktop/processes.h"
#include "kicad-platform/utf8.h"

namespace kplat::desktop {

namespace {

constexpr std::size_t kTitleUnits = 512;
constexpr std::size_t kClassUnits = 256;
constexpr std::size_t kChildTextUnits = 4096;
constexpr std::uint32_t kRecordProbeMs = 150;

}  // namespace

Outcome<Hwnd> require_window(Hwnd h) {
  if (h == 0 || !os_desktop().is_window(h)) return fail("hwnd " + std::to_string(h) + " is not a window");
  return h;
}

SendOutcome send_message_timeout(Hwnd h, std::uint32_t message, std::uint64_t wparam,
                                 std::int64_t lparam, std::uint32_t timeout_ms) {
  return os_desktop().send_message_timeout(h, message, wparam, lparam, timeout_ms);
}

bool window_answers_null(Hwnd h, std::uint32_t timeout_ms) {
  return send_message_timeout(h, kWmNull, 0, 0, timeout_ms).status == SendStatus::Delivered;
}

Done ensure_responsive(Hwnd h, std::string_view operation, std::uint32_t timeout_ms) {
  if (window_answers_null(h, timeout_ms)) return done();
  return fail(std::string(operation) + ": window " + std::to_string(h) + " did not answer WM_NULL within " +
              std::to_string(timeout_ms) + " ms (hung or busy); refusing so the bridge cannot block on it");
}

std::string read_window_title(Hwnd h) { return wide_to_string(os_desktop().window_text(h, kTitleUnits)); }

std::string read_window_class(Hwnd h) { return wide_to_string(os_desktop().class_name(h, kClassUnits)); }

WindowRect window_rect(Hwnd h) {
  const std::optional<OsRect> r = os_desktop().window_rect(h);
  if (!r) return {};
  return {r->left, r->top, r->right - r->left, r->bottom - r->top};
}

std::uint32_t window_pid(Hwnd h) { return os_desktop().window_pid(h); }

bool is_window_visible(Hwnd h) { return os_desktop().is_visible(h); }

bool is_window_minimized(Hwnd h) { return os_desktop().is_minimized(h); }

std::uint64_t window_exstyle(Hwnd h) { return os_desktop().window_exstyle(h); }

Done set_window_pos(Hwnd h, Hwnd insert_after, std::int32_t x, std::int32_t y, std::int32_t width,
                    std::int32_t height, std::uint32_t flags) {
  if (std::optional<std::string> err = os_desktop().set_window_pos(h, insert_after, x, y, width, height, flags))
    return fail("SetWindowPos(" + std::to_string(h) + "): " + *err);
  return done();
}

WindowRecord window_record(Hwnd h, ExeNameCache& cache, std::uint32_t probe_ms) {
  OsDesktop& os = os_desktop();
  WindowRecord r;
  r.hwnd = h;
  r.pid = os.window_pid(h);
  r.exe = cached_exe_name(cache, r.pid);
  r.hung = probe_ms > 0 && !window_answers_null(h, probe_ms);
  r.title = read_window_title(h);
  r.className = read_window_class(h);
  r.visible = os.is_visible(h);
  if (const Hwnd owner = os.owner_of(h)) r.owner = owner;
  r.rect = window_rect(h);
  r.minimized = os.is_minimized(h);
  r.maximized = os.is_maximized(h);
  return r;
}

std::vector<Hwnd> enum_top_level_windows() { return os_desktop().top_level_windows(); }

std::vector<Hwnd> enum_child_windows(Hwnd h) { return os_desktop().child_windows(h); }

std::vector<WindowRecord> collect_visible_windows(const std::vector<Hwnd>& handles, ExeNameCache& cache) {
  std::vector<WindowRecord> out;
  for (Hwnd h : handles) {
    if (!os_desktop().is_visible(h)) continue;
    // Only KiCad's windows are worth a probe: another program's hung window
    // must cost nothing.
    const bool kicad = is_kicad_exe(cached_exe_name(cache, os_desktop().window_pid(h)));
    out.push_back(window_record(h, cache, kicad ? kRecordProbeMs : 0));
  }
  return out;
}

std::vector<WindowRecord> list_kicad_windows() {
  ExeNameCache cache;
  return collect_visible_windows(enum_top_level_windows(), cache);
}

std::optional<WindowRecord> probe_window_record(Hwnd h) {
  if (h == 0 || !os_desktop().is_window(h)) return std::nullopt;
  ExeNameCache cache;
  return window_record(h, cache, kRecordProbeMs);
}

Outcome<std::vector<WindowRecord>> list_child_windows(Hwnd h) {
  if (Outcome<Hwnd> ok = require_window(h); !ok) return fail(ok.error());
  // One probe of the parent decides whether empty texts may be asked for:
  // WM_GETTEXT waits on the child's thread, which is the parent's.
  const bool parent_answers = window_answers_null(h, kRecordProbeMs);
  ExeNameCache cache;
  std::vector<WindowRecord> out;
  for (Hwnd child : enum_child_windows(h)) {
    WindowRecord r = window_record(child, cache, 0);
    const Hwnd parent = os_desktop().parent_of(child);
    r.owner = parent ? std::optional<Hwnd>(parent) : std::nullopt;
    if (r.title.empty() && parent_answers) {
      TextOutcome text = os_desktop().get_text_timeout(child, kChildTextUnits, kRecordProbeMs);
      if (text.status == SendStatus::Delivered) r.title = wide_to_string(text.text);
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<Hwnd> visible_kicad_windows() {
  ExeNameCache cache;
  return visible_kicad_windows(cache);
}

std::vector<Hwnd> visible_kicad_windows(ExeNameCache& cache) {
  std::vector<Hwnd> out;
  for (Hwnd h : enum_top_level_windows()) {
    if (os_desktop().is_visible(h) && is_kicad_exe(cached_exe_name(cache, os_desktop().window_pid(h))))
      out.push_back(h);
  }
  return out;
}

double seconds_since(std::optional<SteadyTime> t, SteadyTime r) {
  if (!t || *t <= r) return 0.0;
  const auto span = std::chrono::duration_cast<std::chrono::nanoseconds>(*t - r).count();
  return static_cast<double>(span / 1'000'000'000) + static_cast<double>(span % 1'000'000'000) / 1e9;
}

}  // namespace kplat::desktop
