#include "kicad-platform/desktop/windows.h"

#include <algorithm>

#include "kicad-platform/desktop/clock.h"
#include "kicad-platform/desktop/enumerate.h"
#include "kicad-platform/desktop/tour_input.h"
#include "kicad-platform/utf8.h"

namespace kplat::desktop {

namespace {

constexpr std::uint32_t kCaptureProbeMs = 500;
constexpr std::uint32_t kPlacementProbeMs = 300;
constexpr std::int32_t kSmallestPlacement = 50;
constexpr auto kForegroundSettle = std::chrono::milliseconds(60);

std::string handle_text(Hwnd h) { return std::to_string(h); }

}  // namespace

Outcome<WindowCapture> capture_window(Hwnd h) {
  if (Outcome<Hwnd> ok = require_window(h); !ok) return fail(ok.error());
  OsDesktop& os = os_desktop();
  if (os.is_minimized(h))
    return fail("window " + handle_text(h) +
                " is minimized; PrintWindow renders nothing for a minimized window (call show_no_activate first)");
  if (Done ok = ensure_responsive(h, "capture_window", kCaptureProbeMs); !ok) return fail(ok.error());
  const WindowRect r = window_rect(h);
  if (r.width <= 0 || r.height <= 0) return fail("window " + handle_text(h) + " has an empty rect");
  Outcome<RawCapture> raw = os.print_window(h, r.width, r.height);
  if (!raw) return fail(raw.error());
  if (!raw->printed) return fail("PrintWindow returned FALSE for " + handle_text(h));
  if (raw->lines <= 0) return fail("GetDIBits returned no scan lines");
  WindowCapture out;
  out.width = r.width;
  out.height = r.height;
  const std::size_t pixels = static_cast<std::size_t>(r.width) * static_cast<std::size_t>(r.height);
  out.rgb.resize(pixels * 3);
  for (std::size_t i = 0; i < pixels && i * 4 + 2 < raw->bgra.size(); ++i) {
    out.rgb[i * 3] = raw->bgra[i * 4 + 2];
    out.rgb[i * 3 + 1] = raw->bgra[i * 4 + 1];
    out.rgb[i * 3 + 2] = raw->bgra[i * 4];
  }
  return out;
}

Outcome<CanvasLocation> find_gl_canvas(Hwnd h) {
  if (Outcome<Hwnd> ok = require_window(h); !ok) return fail(ok.error());
  const WindowRect origin = window_rect(h);
  for (Hwnd child : enum_child_windows(h)) {
    if (read_window_class(child) != "wxGLCanvas") continue;
    const WindowRect r = window_rect(child);
    return CanvasLocation{true, r.x - origin.x, r.y - origin.y, r.width, r.height};
  }
  return CanvasLocation{};
}

Outcome<NormalPlacement> window_placement(Hwnd h) {
  if (Outcome<Hwnd> ok = require_window(h); !ok) return fail(ok.error());
  Outcome<OsPlacement> p = os_desktop().get_placement(h);
  if (!p) return fail("GetWindowPlacement(" + handle_text(h) + "): " + p.error());
  const OsRect& n = p->normal;
  const bool maximized = p->show_cmd == kSwShowMaximized ||
                         (p->show_cmd == kSwShowMinimized && (p->flags & kWpfRestoreToMaximized) != 0);
  return NormalPlacement{n.left, n.top, n.right - n.left, n.bottom - n.top, maximized};
}

Done set_placement(Hwnd h, const NormalPlacement& placement) {
  if (Outcome<Hwnd> ok = require_window(h); !ok) return fail(ok.error());
  if (Done ok = ensure_responsive(h, "set_placement", kPlacementProbeMs); !ok) return ok;
  if (placement.width < kSmallestPlacement || placement.height < kSmallestPlacement)
    return fail("refusing a " + std::to_string(placement.width) + "x" + std::to_string(placement.height) +
                " placement (a minimized or parked stub is not a placement)");
  OsDesktop& os = os_desktop();
  Outcome<OsPlacement> current = os.get_placement(h);
  if (!current) return fail("GetWindowPlacement(" + handle_text(h) + "): " + current.error());
  OsPlacement next = *current;
  next.flags = 0;
  next.show_cmd = kSwShowNoActivate;
  next.normal = {placement.x, placement.y, placement.x + placement.width, placement.y + placement.height};
  if (std::optional<std::string> err = os.set_placement(h, next))
    return fail("SetWindowPlacement(" + handle_text(h) + "): " + *err);
  // Restored without activation first; the window's own handler maximizes.
  if (placement.maximized) return post_message(h, kWmSysCommand, kScMaximize, 0);
  return done();
}

namespace {
bool rect_overlaps_monitor(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height, bool work) {
  const OsRect r{x, y, x + width, y + height};
  OsDesktop& os = os_desktop();
  const std::uint64_t monitor = os.monitor_from_rect(r);
  if (monitor == 0) return false;
  const std::optional<MonitorInfo> info = os.monitor_info(monitor);
  if (!info) return false;
  const OsRect& m = work ? info->work : info->monitor;
  return std::min(r.right, m.right) - std::max(r.left, m.left) > 0 &&
         std::min(r.bottom, m.bottom) - std::max(r.top, m.top) > 0;
}
}  // namespace

bool rect_on_some_monitor(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height) {
  return rect_overlaps_monitor(x, y, width, height, false);
}

bool rect_on_connected_monitor(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height) {
  return rect_overlaps_monitor(x, y, width, height, true);
}

Outcome<bool> bring_to_front(Hwnd h) {
  if (Outcome<Hwnd> ok = require_window(h); !ok) return fail(ok.error());
  if (Done ok = ensure_responsive(h, "bring_to_front", kPlacementProbeMs); !ok) return fail(ok.error());
  OsDesktop& os = os_desktop();
  const Hwnd front = os.foreground_window();
  if (front == h) return true;
  os.show_window(h, os.is_minimized(h) ? kSwRestore : kSwShow);
  const std::uint32_t own = os.current_thread_id();
  std::vector<std::uint32_t> attached;
  const std::uint32_t threads[] = {front ? os.window_thread(front) : 0u, os.window_thread(h)};
  for (std::uint32_t id : threads) {
    if (id == 0 || id == own || std::find(attached.begin(), attached.end(), id) != attached.end()) continue;
    if (os.attach_thread_input(own, id, true)) attached.push_back(id);
  }
  os.bring_window_to_top(h);
  os.set_foreground_window(h);
  for (std::uint32_t id : attached) os.attach_thread_input(own, id, false);
  desktop_clock().sleep_for(kForegroundSettle);
  return os.foreground_window() == h;
}

Done show_no_activate(Hwnd h) {
  if (Outcome<Hwnd> ok = require_window(h); !ok) return fail(ok.error());
  if (Done ok = ensure_responsive(h, "show_no_activate", kPlacementProbeMs); !ok) return ok;
  os_desktop().show_window(h, kSwShowNoActivate);
  return done();
}

std::u16string to_wide_nul(std::string_view text) {
  std::u16string units = utf8_to_utf16(text);
  units.push_back(u'\0');
  return units;
}

Outcome<std::string> mci_play(std::string_view command) {
  OsDesktop& os = os_desktop();
  const MciReply reply = os.mci_send(command);
  if (reply.code == 0) return reply.reply;
  const std::string word(command.substr(0, command.find(' ')));
  const std::string text = os.mci_error_text(reply.code).value_or("MCI error " + std::to_string(reply.code));
  return fail("mci " + word + ": " + text);
}

}  // namespace kplat::desktop
