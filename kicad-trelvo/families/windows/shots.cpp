// Window verbs that look at KiCad and reach into one window: the state of
// every window with inline pictures, screenshots of them all, the one
// sanctioned raise for the person, and keys, menu labels and clicks posted to
// one window's own queue (never SendInput, never the user's cursor or focus).
#include "kicad-trelvo/families/windows/arms.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>

#include <nlohmann/json.hpp>

#include "kicad-core/base/hashing.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/windows/dialogs.h"
#include "kicad-core/windows/editor_pathways.h"
#include "kicad-core/windows/editor_windows.h"
#include "kicad-core/windows/posted_input.h"
#include "kicad-core/windows/window_etiquette.h"
#include "kicad-core/windows/window_events.h"
#include "kicad-core/windows/window_list.h"
#include "kicad-core/windows/window_shots.h"
#include "kicad-platform/desktop/menu.h"
#include "kicad-platform/desktop/tour_input.h"
#include "kicad-platform/desktop/windows.h"
#include "kicad-platform/etiquette/focus_state.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/replies.h"
#include "kicad-trelvo/shared/windows/window_capture.h"
#include "kicad-trelvo/shared/windows/window_replies.h"

namespace trelvo {
// Named apart: the folder compiles as one unit.
namespace window_shots {

namespace kw = kcore::windows;
namespace kd = kplat::desktop;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kZqUnreachableHint =
    "zq's direct API is unreachable, so no image was written (the native build has no local PNG path). "
    "ZELK_DIRECT_API_URL missing from the spawn env is the usual cause; zq's own desktop_screenshot_window from the "
    "CLI still works.";
constexpr std::size_t kFocusLogShown = 40;
constexpr std::uint32_t kStateMaxWidth = 1100;
constexpr auto kShowPause = 50ms;

json opt_text(const std::string& text) { return text.empty() ? json(nullptr) : json(text); }

// ---- kicad_state ----

json state_window_entry(const kw::WindowInfo& w) {
  return {{"hwnd", w.hwnd},
          {"title", w.title},
          {"className", w.className},
          {"rect", kw::window_rect_json(w)},
          {"z", w.z ? json(*w.z) : json(nullptr)},
          {"kind", kw::window_kind_name(kw::classify_kicad_window(w))}};
}

// One inline picture; `zq_away` notes a host that could not be reached.
json state_shot(const kw::WindowInfo& w, std::uint32_t max_width, bool& zq_away) {
  json shot = {{"title", w.title}, {"hwnd", w.hwnd}, {"className", w.className}};
  const json capture = capture_screenshots(w.hwnd, "state", true, max_width);
  shot["canvas"] = capture.value("canvas", json(nullptr));
  if (capture.value("success", false) != true) {
    shot["error"] = capture.contains("error") && capture["error"].is_string() ? capture["error"] : json("capture failed");
    if (capture.value("zqUnavailable", false) == true) zq_away = true;
    return shot;
  }
  std::string path = capture.value("safePath", "");
  if (path.empty()) path = capture.value("fullPath", "");
  kcore::Result<std::string> png = kw::read_host_png(path);
  if (!png) {
    shot["error"] = png.error().message;
    shot["path"] = path;
    return shot;
  }
  shot["image"] = kcore::base64_encode(*png);
  shot["path"] = path;
  if (const auto map = capture.find("coordMap"); map != capture.end() && map->is_object()) {
    const json image = map->value("image", json(nullptr));
    if (image.is_object() && image.value("w", json()).is_number_unsigned() &&
        image.value("h", json()).is_number_unsigned()) {
      shot["width"] = image["w"];
      shot["height"] = image["h"];
    }
  }
  for (const char* key : {"shotId", "popups"}) {
    if (capture.contains(key)) shot[key] = capture[key];
  }
  return shot;
}

json state_arm(const json& args) {
  const kcore::KicadDetection found = kcore::cached_kicad_install();
  kcore::Result<kw::WindowList> list = kw::list_windows_cached(false, true);
  if (!list) return core_error_reply(list.error(), kPlatformErrorHint);
  const bool include_images = flag_arg_default_true(args, "includeImages");
  std::uint64_t max_width = u64_arg_or(args, "maxWidth", kStateMaxWidth);
  if (max_width > UINT32_MAX) max_width = kStateMaxWidth;

  json windows = json::array(), shots = json::array();
  bool zq_away = false;
  for (const kw::WindowInfo& w : list->windows) {
    windows.push_back(state_window_entry(w));
    if (include_images) shots.push_back(state_shot(w, static_cast<std::uint32_t>(max_width), zq_away));
  }
  const json editors_reply = open_editors_verb(json::object());
  json editors = json::object();
  editors["kicadRunning"] = editors_reply.value("kicadRunning", json(nullptr));
  editors["list"] = editors_reply.value("editors", json(nullptr));
  editors["summary"] = editors_reply.value("summary", json(nullptr));
  json dialogs = json::array();
  for (const kw::KicadDialog& d : kw::find_kicad_dialogs())
    dialogs.push_back({{"hwnd", d.hwnd}, {"title", d.title}, {"body", d.body}});

  // The verbs' own log first, then the etiquette's decisions.
  const json state_events = kplat::etiquette::focus_etiquette().focus_events();
  std::vector<json> log = kw::window_event_log();
  if (state_events.is_array()) log.insert(log.end(), state_events.begin(), state_events.end());
  const std::size_t from = log.size() > kFocusLogShown ? log.size() - kFocusLogShown : 0;
  json focus_events = json::array();
  for (std::size_t i = from; i < log.size(); ++i) focus_events.push_back(std::move(log[i]));

  const std::optional<double> idle = kw::user_idle_seconds();
  json reply = {{"success", true},
                {"running", !list->windows.empty()},
                {"windows", windows},
                {"windowSource", list->source},
                {"shots", shots},
                {"editors", editors},
                {"modalDialogs", dialogs},
                {"focusEvents", focus_events},
                {"userIdleSeconds", idle ? json(*idle) : json(nullptr)},
                {"focusDebug", kplat::etiquette::focus_etiquette().focus_status_report()},
                {"activeVersion", opt_text(found.version)},
                {"_hint",
                 "focusEvents is the focus log: a self-raise (pushed-to-background) entry is a KiCad window that took "
                 "the foreground and was pushed back once; user-foregrounded means the caller asked with a reason. The "
                 "full state of the union: every KiCad-owned window is in shots[] as inline base64 PNG (render them "
                 "all; one window is NOT the app). modalDialogs non-empty means something is blocking; editors.list "
                 "is the window inventory by kind. Poll before/after an action to confirm it landed. "
                 "includeImages:false for a cheap logical poll."}};
  if (zq_away) reply["zqUnavailable"] = true;
  return reply;
}

// ---- kicad_screenshot_all ----

struct ShotTarget {
  std::string type;
  std::string title;
  kw::Hwnd hwnd = 0;
};

// "{type}-{title}" with only letters, digits, '-', '_' and spaces kept (at
// most 40), trimmed; the type alone when nothing is left.
std::string shot_label(const ShotTarget& t) {
  std::string kept;
  std::size_t count = 0;
  for (std::size_t i = 0; i < t.title.size() && count < 40;) {
    const auto c = static_cast<unsigned char>(t.title[i]);
    if (c >= 0x80) {  // a multi-byte character is never ASCII-alphanumeric
      ++i;
      while (i < t.title.size() && (static_cast<unsigned char>(t.title[i]) & 0xC0) == 0x80) ++i;
      continue;
    }
    if (std::isalnum(c) || c == '-' || c == '_' || c == ' ') {
      kept += static_cast<char>(c);
      ++count;
    }
    ++i;
  }
  kept = kcore::trim_ws(kept);
  return kept.empty() ? t.type : t.type + "-" + kept;
}

void add_targets(std::vector<ShotTarget>& out, const json& list, const char* type) {
  if (!list.is_array()) return;
  for (const json& entry : list) {
    ShotTarget t{type, "", 0};
    if (entry.is_object()) {
      if (entry.value("title", json()).is_string()) t.title = entry["title"];
      if (entry.value("hwnd", json()).is_number_unsigned()) t.hwnd = entry["hwnd"];
    }
    out.push_back(std::move(t));
  }
}

json screenshot_all_arm(const json&) {
  const json info = window_info_verb(json::object());
  if (info.value("success", false) != true) return info;
  const json data = info.value("data", json::object());
  std::vector<ShotTarget> targets;
  add_targets(targets, data.value("editors", json()), "editor");
  if (const json pm = data.value("projectManager", json()); pm.is_object() && pm.value("hwnd", json()).is_number_unsigned())
    add_targets(targets, json::array({pm}), "main");
  add_targets(targets, data.value("modalDialogs", json()), "dialog");
  if (targets.empty())
    return error_reply("no_windows", "No KiCad windows found.",
                       "kicad_launch or an open_* verb first; kicad_window_info lists what is up.");

  constexpr const char* kCaptureKeys[] = {"savedTo",  "fullPath", "safePath",        "localFullPath",
                                          "sizeKB",   "capturedBy", "shotId",        "coordMap",
                                          "ownedPopupCount", "popups", "screenshots"};
  json shots = json::array();
  bool zq_away = false;
  std::size_t captured = 0;
  std::string first_error;
  for (const ShotTarget& t : targets) {
    const json capture = capture_screenshots(t.hwnd, shot_label(t), false, 0);
    json shot = {{"type", t.type}, {"title", t.title}, {"hwnd", t.hwnd}, {"canvas", capture.value("canvas", json(nullptr))}};
    if (capture.value("success", false) == true) {
      for (const char* key : kCaptureKeys) {
        if (capture.contains(key)) shot[key] = capture[key];
      }
    } else {
      shot["error"] = capture.contains("error") && capture["error"].is_string() ? capture["error"] : json("screenshot failed");
      if (first_error.empty()) first_error = shot["error"];
      if (capture.value("zqUnavailable", false) == true) zq_away = true;
    }
    if (shot.contains("fullPath")) ++captured;
    shots.push_back(std::move(shot));
  }
  const std::string n = std::to_string(targets.size());
  json reply = {{"success", captured > 0},
                {"output", "Captured " + std::to_string(captured) + " of " + n + " KiCad window(s)"},
                {"data", {{"screenshots", shots}}}};
  if (zq_away) reply["zqUnavailable"] = true;
  if (captured > 0) {
    reply["_hint"] = zq_away ? std::string(kZqUnreachableHint)
                             : "Each entry is a background PrintWindow capture by zq with its owned popups (popups[]) "
                               "and a coordMap: click what you see with desktop_click {space:\"image\", shotId, x, y}. "
                               "canvas.rendered false means the GL canvas has not painted yet (or there is no usable "
                               "GPU).";
    return reply;
  }
  // Nothing captured is a failure, whatever the reason.
  if (zq_away) {
    reply["errorCode"] = "zq_unavailable";
    reply["error"] = "zq's direct API is unreachable: none of the " + n + " KiCad window(s) could be captured";
    reply["_hint"] = kZqUnreachableHint;
  } else {
    reply["errorCode"] = "screenshot_failed";
    reply["error"] = "None of the " + n + " KiCad window(s) could be captured: " + first_error;
    reply["_hint"] =
        "kicad_window_info shows whether the windows are still there; a hung or closing window cannot be captured.";
  }
  return reply;
}

// ---- kicad_foreground ----

std::size_t scalar_count(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::optional<kw::WindowKind> foreground_editor_kind(const std::string& word) {
  struct Word {
    std::string_view word;
    kw::WindowKind kind;
  };
  static constexpr Word kWords[] = {
      {"pcb", kw::WindowKind::PcbEditor},           {"board", kw::WindowKind::PcbEditor},
      {"sch", kw::WindowKind::SchematicEditor},     {"schematic", kw::WindowKind::SchematicEditor},
      {"fp", kw::WindowKind::FootprintEditor},      {"footprint", kw::WindowKind::FootprintEditor},
      {"sym", kw::WindowKind::SymbolEditor},        {"symbol", kw::WindowKind::SymbolEditor},
      {"3d", kw::WindowKind::Viewer3d},             {"manager", kw::WindowKind::ProjectManager},
      {"project", kw::WindowKind::ProjectManager},
  };
  const std::string lower = kcore::ascii_lower(word);
  for (const Word& w : kWords) {
    if (w.word == lower) return w.kind;
  }
  return std::nullopt;
}

json foreground_arm(const json& args) {
  const std::string reason = kcore::trim_ws(first_string_arg(args, {"reason", "foregroundReason"}).value_or(""));
  if (scalar_count(reason) < kw::kForegroundReasonMin)
    return error_reply("reason_required",
                       "kicad_foreground needs a reason of 10 characters or more, written for the person",
                       "Say why they need to see it, e.g. \"the routed board is ready for your review\".");
  const std::optional<std::uint64_t> given = hwnd_arg(args, {"hwnd"});
  std::optional<kw::WindowKind> kind;
  if (!given) {
    if (const json* editor = kcore::arg_ptr(args, "editor"); editor && editor->is_string()) {
      kind = foreground_editor_kind(editor->get<std::string>());
      if (!kind)
        return error_reply("bad_args", "unknown editor " + editor->get<std::string>(),
                           "editor is pcb, sch, fp, sym, 3d or manager.");
    }
  }
  kw::invalidate_window_cache();
  std::optional<kw::Hwnd> target = given;
  if (!target && kind) target = kw::first_window_of_kind(*kind);
  if (!target && !kind) {
    target = kw::first_window_of_kind(kw::WindowKind::PcbEditor);
    if (!target) target = kw::first_window_of_kind(kw::WindowKind::SchematicEditor);
    if (!target) {
      const std::vector<kw::WindowInfo> all = kw::window_list_or_empty();
      if (!all.empty()) target = all.front().hwnd;
    }
  }
  if (!target)
    return error_reply("no_window", "no KiCad window is open",
                       "Open one first (kicad_open_board, kicad_open_schematic, kicad_launch).");
  std::string title;
  for (const kw::WindowInfo& w : kw::window_list_or_empty()) {
    if (w.hwnd == *target) title = w.title;
  }
  const bool in_front = kw::bring_to_user(*target, reason);
  json reply = {{"success", in_front},
                {"hwnd", *target},
                {"title", title},
                {"broughtToUser", in_front},
                {"windowEtiquette", in_front ? "foreground" : "background"},
                {"_hint", "Hand the screen back when they are done: every other verb works in the background."}};
  if (in_front) {
    reply["output"] = title + " is in front of the user: " + reason;
    return reply;
  }
  // Not raised: the same reply with success false and its code; output says why.
  reply["output"] = "could not bring " + title + " forward";
  reply["errorCode"] = "foreground_failed";
  return reply;
}

// ---- kicad_send_key, kicad_click, kicad_fix_keyboard ----

constexpr std::string_view kSendInputKeys = "kicad_send_key allowForeground (real keystrokes via SendInput)";
constexpr std::string_view kSendInputClick = "kicad_click allowForeground (a real cursor click via SendInput)";

json fired_data(const kw::FiredMenuItem& fired, kw::Hwnd hwnd, const std::string& title) {
  return {{"method", "menu-command"}, {"cmdId", fired.id}, {"menuItem", fired.label},
          {"hwnd", hwnd},             {"title", title},    {"foreground", false}};
}

// The window named by `hwnd`, else the foreground KiCad window, else the first listed.
std::optional<kw::Hwnd> key_target(const json& args) {
  if (std::optional<std::uint64_t> given = hwnd_arg(args, {"hwnd"})) return given;
  return kw::default_kicad_window();
}

json no_key_target(std::string_view what) {
  return error_reply("no_window", "No KiCad window found to send " + std::string(what) + ".",
                     "kicad_window_info lists the windows; pass hwnd.");
}

json send_menu_label(const json& args, const std::string& menu) {
  const std::optional<kw::Hwnd> target = key_target(args);
  if (!target) return no_key_target("the menu command to");
  const std::string title = kw::window_title(*target);
  const kw::MenuFire fired = kw::fire_menu_item(*target, menu);
  if (const auto* item = std::get_if<kw::FiredMenuItem>(&fired)) {
    return {{"success", true},
            {"mechanism", "menu"},
            {"output", "Menu item '" + item->label + "' fired on '" + title + "' (background)"},
            {"data", fired_data(*item, *target, title)},
            {"_hint",
             "Resolved from the window's menu bar by label and fired with WM_COMMAND; no focus was touched. A dialog "
             "it opens is a child of this window: kicad_screenshot_all captures it."}};
  }
  if (std::holds_alternative<std::monostate>(fired))
    return error_reply("menu_item_not_found", "No menu item on '" + title + "' contains '" + menu + "'.",
                       "kicad_window_info lists windows; the label match is a case-insensitive substring of the item "
                       "text without '&'.");
  const std::string& error = std::get<std::string>(fired);
  if (is_not_implemented_error(error)) return not_supported_reply("native menu walk (menu_tree)");
  return error_reply("menu_invoke_failed", error, "Retry once the window is idle; pass hwnd explicitly.");
}

// A chord goes only through the menu item that carries it as accelerator.
json send_chord(kw::Hwnd target, const std::string& title, const std::string& key, bool allow_foreground) {
  std::string error;
  if (kd::Outcome<std::vector<kd::MenuItem>> tree = kd::menu_tree(target)) {
    if (const std::optional<kd::MenuItem> item = kw::chord_menu_item(*tree, key)) {
      if (kd::Done posted = kd::post_menu_command(target, item->id)) {
        kw::invalidate_window_cache();
        const kw::FiredMenuItem fired{item->id, kd::strip_ampersands(item->path.back())};
        return {{"success", true},
                {"mechanism", "menu"},
                {"output", "Chord '" + key + "' delivered as menu command '" + fired.label + "' (background)"},
                {"data", fired_data(fired, target, title)},
                {"_hint",
                 "Resolved via the window's menu-bar accelerator table and fired with WM_COMMAND; no focus was "
                 "touched. This is the preferred path for every chord that maps to a menu item."}};
      } else {
        error = posted.error();
      }
    }
  } else {
    error = tree.error();
  }
  if (is_not_implemented_error(error)) return not_supported_reply("native menu walk (menu_tree)");
  if (allow_foreground) return not_supported_reply(kSendInputKeys);
  return error_reply("foreground_required",
                     "send the key chord '" + key +
                         "' to KiCad needs the foreground, which would take over the user's screen: no menu item "
                         "carries this accelerator, so only real (focused) keystrokes can deliver it",
                     "Use zq's desktop_press_key (it owns focus-first chord delivery and asks the user), or find the "
                     "menu item and call it by name. The native bridge never sends global keystrokes.");
}

json send_key_arm(const json& args) {
  if (const std::optional<std::string> menu = string_arg(args, "menu")) return send_menu_label(args, kcore::trim_ws(*menu));
  const std::optional<std::string> given = string_arg(args, "key");
  if (!given)
    return error_reply("missing_arg", "Missing required arg: key",
                       "Pass key: a named key (enter/escape/tab/space/f1-f12), a single character, or a chord like "
                       "'ctrl+s'.");
  const std::string key = kcore::trim_ws(*given);
  const bool allow_foreground = bool_arg(args, "allowForeground");
  const std::optional<kw::Hwnd> target = key_target(args);
  if (!target) return no_key_target("key to");
  const std::string title = kw::window_title(*target);
  (void)kd::show_no_activate(*target);
  kd::desktop_clock().sleep_for(kShowPause);
  if (kw::is_key_chord(key)) return send_chord(*target, title, key, allow_foreground);
  if (allow_foreground) return not_supported_reply(kSendInputKeys);
  const std::optional<kw::PostedKey> posted = kw::posted_key_for(key);
  if (!posted)
    return error_reply("unknown_key", "Unknown key: '" + key + "'",
                       "Chords resolve through the menu bar; anything else needs desktop_press_key.");
  if (kd::Done sent = kd::post_key(*target, posted->vk, posted->character); !sent) {
    if (is_not_implemented_error(sent.error())) return not_supported_reply("posted keys (post_key)");
    return error_reply("post_failed", "Could not post '" + key + "' to the window: " + sent.error(),
                       "kicad_window_info shows whether the hwnd is still valid.");
  }
  return {{"success", true},
          {"mechanism", "post"},
          {"output", "Posted '" + key + "' to '" + title + "' (background)"},
          {"data", {{"hwnd", *target}, {"title", title}, {"method", "postmessage"}, {"foreground", false}, {"vk", posted->vk}}},
          {"_hint",
           "Delivered without touching the user's focus. If KiCad ignored it, the control may need real input: prefer "
           "a menu command by name; only as a last resort ask the user and use desktop_press_key."}};
}

json click_arm(const json& args) {
  const std::optional<std::uint64_t> hwnd = hwnd_arg(args, {"hwnd"});
  if (!hwnd)
    return error_reply("missing_arg", "Missing required arg: hwnd", "kicad_window_info lists the windows; pass hwnd.");
  const json* x = kcore::arg_ptr(args, "x");
  const json* y = kcore::arg_ptr(args, "y");
  if (!x || !y || !x->is_number() || !y->is_number())
    return error_reply("missing_arg", "Missing required args: x, y",
                       "Pass x and y as fractions of the window (relative:true, default) or pixels (relative:false).");
  const bool relative = flag_arg_default_true(args, "relative");
  const double fx = x->get<double>(), fy = y->get<double>();
  auto fraction = [](double v) { return v >= 0.0 && v <= 1.0; };
  if (relative && !(fraction(fx) && fraction(fy)))
    return error_reply("bad_arg",
                       "relative=True expects x/y as fractions 0.0-1.0 of the window, but got x=" + x->dump() +
                           ", y=" + y->dump() + ". Pass fractions, or set relative=false to use pixels.",
                       "e.g. center = {\"x\":0.5,\"y\":0.5}; toolbar button ~ {\"x\":0.35,\"y\":0.09}. For exact pixel "
                       "coords add \"relative\": false.");
  if (bool_arg(args, "allowForeground")) return not_supported_reply(kSendInputClick);
  const std::optional<kd::WindowRecord> probe = kd::probe_window_record(*hwnd);
  if (!probe)
    return error_reply("bad_hwnd", "HWND " + std::to_string(*hwnd) + " is not a valid window.",
                       "kicad_window_info lists the current handles.");
  (void)kd::show_no_activate(*hwnd);
  kd::desktop_clock().sleep_for(kShowPause);
  const std::int32_t cx = kw::saturating_pixel(relative ? fx * probe->rect.width : fx);
  const std::int32_t cy = kw::saturating_pixel(relative ? fy * probe->rect.height : fy);
  if (kd::Done posted = kd::post_click(*hwnd, cx, cy, false); !posted) {
    if (is_not_implemented_error(posted.error())) return not_supported_reply("posted clicks (post_click)");
    return error_reply("post_failed", "Could not post the click to the window: " + posted.error(),
                       "kicad_window_info shows whether the hwnd is still valid.");
  }
  return {{"success", true},
          {"mechanism", "post"},
          {"output", "Posted click at (" + std::to_string(cx) + "," + std::to_string(cy) + ") in '" + probe->title +
                         "' (background)"},
          {"data",
           {{"hwnd", *hwnd},
            {"title", probe->title},
            {"client", {cx, cy}},
            {"screen", {std::int64_t{probe->rect.x} + cx, std::int64_t{probe->rect.y} + cy}},
            {"method", "postmessage"},
            {"foreground", false},
            {"relative", relative}}},
          {"_hint",
           "Clicked without moving the user's mouse or taking focus. If the canvas ignored it, that control may need "
           "real input: zq's desktop_click {space:\"image\", shotId, x, y} on a kicad_screenshot_all coordMap asks "
           "the user first."}};
}

json fix_keyboard_arm(const json&) {
  return {{"success", true},
          {"stuckKeys", json::array()},
          {"released", false},
          {"output",
           "Nothing to fix: the native bridge never sends global keystrokes (no SendInput/keybd_event path), so it can "
           "never leave a modifier key held. Keys and clicks are posted to one window's queue, which touches no "
           "global keyboard state."},
          {"_hint",
           "If keys ARE stuck on this desktop, another tool held them: zq's desktop_press_key path or a release of "
           "each modifier through it clears the OS state."}};
}

}  // namespace window_shots

}  // namespace trelvo
