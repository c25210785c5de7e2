// The proof every show verb runs on a successful opening: the window of the
// expected kind really listed, its title naming the requested file, and its
// picture taken through the host application until the canvas has painted.
#include "kicad-trelvo/families/show/handlers.h"

#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kicad-core/base/hashing.h"
#include "kicad-core/server_state/doc_users.h"
#include "kicad-core/server_state/progress.h"
#include "kicad-core/windows/surface_proof.h"
#include "kicad-core/windows/window_list.h"
#include "kicad-core/windows/windows_model.h"
#include "kicad-platform/desktop/clock.h"
#include "kicad-platform/desktop/os_desktop.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/catalog.h"
#include "kicad-trelvo/replies.h"
#include "kicad-trelvo/road/road.h"
#include "kicad-trelvo/shared/windows/window_capture.h"
#include "kicad-trelvo/shared/windows/window_frame.h"
#include "kicad-trelvo/shared/windows/window_replies.h"

namespace trelvo::show_family {

namespace {

namespace kw = kcore::windows;
namespace kd = kplat::desktop;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr int kProofTitleAttempts = 24;
constexpr int kProofWindowAttempts = 12;
constexpr int kEvidenceAttempts = 8;
constexpr int kShotAttempts = 11;

constexpr std::string_view kTitleHint =
    "The window never showed the requested file's name in its title within 12 s, so the capture may be of a sheet "
    "that had not loaded. Call the verb again; the editor is warm now.";
constexpr std::string_view kEvidenceHint =
    "Proof this surface is really on screen, captured from the same window that satisfied the verb. zq auto-pulls "
    "screenshotPath into the caller's container, so it can be read or shown as a thumbnail without a separate "
    "pull_file.";
constexpr std::string_view kEvidenceBlankHint =
    "The window is correct but its drawing canvas is still BLANK ({colors} distinct colour(s)) after waiting "
    "{waited}s for it to paint. Usually this just means KiCad is still loading libraries - check the status bar in "
    "the image. If it never paints, the canvas is an OpenGL surface and yields no picture on a host with no usable "
    "GPU or no active console session; kicad_enable_software_opengl is the last-resort fix there. Either way, treat "
    "this thumbnail as proof of the WINDOW, not of the part.";
constexpr std::string_view kShotBlankHint =
    "The canvas region is still UNRENDERED after {waited}s of polling - treat this frame as proof of the window, not "
    "the part, and recapture rather than render it.";

std::string filled(std::string_view text, std::string_view key, const std::string& value) {
  std::string out(text);
  for (std::size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + value.size()))
    out.replace(at, key.size(), value);
  return out;
}

std::string lowered_dashed(std::string_view label) {
  std::string out = kcore::ascii_lower(label);
  for (char& c : out)
    if (c == ' ') c = '-';
  return out;
}

struct CaptureRun {
  json capture;         // the capture that stands
  std::string error;    // set when the host gave no picture
  int waited = 0;       // one-second waits before it
};

bool canvas_checked(const json& capture) {
  const auto c = capture.find("canvas");
  return c != capture.end() && c->is_object() && c->value("checked", false) == true;
}
bool canvas_rendered(const json& capture) {
  return capture["canvas"].value("rendered", false) == true;
}

// Captures until the canvas paints (or cannot be checked), `attempts` times
// at most, a second apart, never past the call's deadline.
CaptureRun capture_until_painted(const ShowCall& call, kw::Hwnd hwnd, const std::string& name, bool resize,
                                 int attempts) {
  CaptureRun run;
  kd::Clock& clock = kd::desktop_clock();
  for (int attempt = 1;; ++attempt) {
    run.capture = capture_screenshots(hwnd, name, resize, call.captureWidth);
    if (run.capture.value("success", false) != true) {
      const auto e = run.capture.find("error");
      run.error = e != run.capture.end() && e->is_string() ? e->get<std::string>() : "capture failed";
      return run;
    }
    if (!canvas_checked(run.capture) || canvas_rendered(run.capture)) return run;
    if (attempt >= attempts || clock.steady_now() + 1s > call.deadline) return run;
    clock.sleep_for(1s);
    ++run.waited;
  }
}

// canvasRendered and canvasWaitedSec, the probe's own account of how it
// decided, and the hint when the canvas stayed blank.
void annotate_canvas(json& target, const json& capture, int waited, std::string_view hint) {
  if (!canvas_checked(capture)) return;
  const json& canvas = capture["canvas"];
  const bool rendered = canvas_rendered(capture);
  target["canvasRendered"] = rendered;
  target["canvasWaitedSec"] = waited;
  json decided = json::object();
  for (const char* key : {"method", "region", "samples", "distinctColors", "litSamples", "variedRowsPct"})
    if (canvas.contains(key)) decided[key] = canvas[key];
  target["canvasCheck"] = std::move(decided);
  if (!rendered) {
    const json colors = canvas.value("distinctColors", json(0));
    target["_canvasHint"] = filled(filled(hint, "{colors}", colors.dump()), "{waited}", std::to_string(waited));
  }
}

void nothing_loaded_rule(json& target, const std::string& title) {
  if (!kw::is_nothing_loaded_title(title)) return;
  target.erase("_canvasHint");
  target["canvasExpectedEmpty"] = true;
}

json copied_or_null(const json& capture, const char* key) {
  const auto at = capture.find(key);
  return at == capture.end() ? json(nullptr) : *at;
}

std::string capture_text(const json& capture, const char* key) {
  const auto at = capture.find(key);
  return at != capture.end() && at->is_string() ? at->get<std::string>() : "";
}

json evidence_of(const kw::WindowInfo& window, const CaptureRun& run) {
  const json& c = run.capture;
  std::string screenshot = capture_text(c, "fullPath");
  if (screenshot.empty()) screenshot = capture_text(c, "savedTo");
  json evidence = {{"window", window.title},
                   {"hwnd", window.hwnd},
                   {"screenshotPath", screenshot.empty() ? json(nullptr) : json(screenshot)},
                   {"sizeKB", copied_or_null(c, "sizeKB")},
                   {"capturedInBackground", true},
                   {"capturedBy", copied_or_null(c, "capturedBy")},
                   {"_hint", kEvidenceHint}};
  for (const char* key : {"safePath", "shotId", "coordMap", "ownedPopupCount", "popups"})
    if (c.contains(key)) evidence[key] = c[key];
  annotate_canvas(evidence, c, run.waited, kEvidenceBlankHint);
  nothing_loaded_rule(evidence, window.title);
  return evidence;
}

std::string shot_refusal(const std::string& why) {
  return "capture was requested but the frame could not be grabbed: " + why;
}

// The frame inlined; an error sentence when it cannot be.
std::variant<json, std::string> shot_of(const ShowCall& call, const kw::WindowInfo& window, const std::string& name) {
  const bool empty_title = kw::is_nothing_loaded_title(window.title);
  const CaptureRun run = capture_until_painted(call, window.hwnd, "shot-" + name, true,
                                               empty_title ? 1 : kShotAttempts);
  if (!run.error.empty()) return shot_refusal(run.error);
  const json& c = run.capture;
  std::string path = capture_text(c, "safePath");
  std::error_code ec;
  const bool resized = !path.empty() && std::filesystem::exists(path, ec);
  if (!resized) {
    path = capture_text(c, "fullPath");
    if (path.empty()) path = capture_text(c, "savedTo");
  }
  if (path.empty()) return shot_refusal("zq returned no image path");
  kcore::Result<std::string> bytes = kw::read_inline_shot(path);
  if (!bytes) {
    if (bytes.error().code == "too_large") {
      const json& d = bytes.error().detail_or_empty();
      const std::uintmax_t size = d.value("bytes", std::uintmax_t{0});
      return shot_refusal("the capture is " + std::to_string(size >> 20) + " MB, over the inline cap; the file is at " +
                          path + " (zq auto-pulls it)");
    }
    return shot_refusal(bytes.error().code == "read_failed" ? bytes.error().message
                                                             : "could not read " + path + ": " + bytes.error().message);
  }
  const std::string mime(kw::image_mime_type(path));
  const std::string image = kcore::base64_encode(*bytes);
  std::string full = capture_text(c, "fullPath");
  if (full.empty()) full = capture_text(c, "savedTo");
  json shot = {{"title", window.title},
               {"image", image},
               {"maxWidth", call.captureWidth},
               {"path", path},
               {"fullPath", full},
               {"resized", resized},
               {"mime", mime},
               {"_hint", "thumbnailDataUrl drops straight into an <img src>. `image` is the same bytes raw for container "
                         "callers, and `path` is the on-box file zq auto-pulls. Request it with capture:true; "
                         "captureMaxWidth defaults to 640 and clamps to 120-1600."}};
  const char* wk = resized ? "safeWidth" : "fullWidth";
  const char* hk = resized ? "safeHeight" : "fullHeight";
  if (c.contains(wk) && c.contains(hk)) {
    shot["width"] = c[wk];
    shot["height"] = c[hk];
  }
  if (resized) {
    shot["thumbnailDataUrl"] = "data:" + mime + ";base64," + image;
  } else {
    shot["thumbnailUnavailable"] =
        "zq returned no resized (.safe) variant for this capture, so `image` is the FULL-resolution frame and no "
        "thumbnailDataUrl is offered (the native bridge does not decode or downscale images; maxWidth " +
        std::to_string(call.captureWidth) + " was requested from zq). Render `image` directly or pull `path`.";
  }
  annotate_canvas(shot, c, run.waited, kShotBlankHint);
  nothing_loaded_rule(shot, window.title);
  return shot;
}

// The reply's `surface` for a show verb: its name after "kicad_show_".
std::string surface_name_of(std::string_view verb) {
  constexpr std::string_view kPrefix = "kicad_show_";
  return std::string(verb.starts_with(kPrefix) ? verb.substr(kPrefix.size()) : verb);
}

// captureMaxWidth as sent: a number, a text or another value; null or absent is none.
std::optional<kw::CaptureWidthAsk> capture_width_ask(const json& args) {
  const json* value = kcore::arg_ptr(args, "captureMaxWidth");
  if (value == nullptr || value->is_null()) return std::nullopt;
  kw::CaptureWidthAsk ask{std::monostate{}, value->dump()};
  if (value->is_number()) ask.value = value->get<double>();
  else if (value->is_string()) ask.value = value->get<std::string>();
  return ask;
}

// The etiquette's share of the row's time, after the proof's waits.
constexpr auto kShowEtiquetteShare = 10s;

}  // namespace

json run_show(const CallContext& call, const json& args, const std::function<ShownSurface(ShowCall&)>& work) {
  const std::uint32_t width = kw::capture_width(capture_width_ask(args));
  // The default stand-in of a desktop this build cannot drive would start
  // KiCad with no window to prove: say so instead of starting it.
  if (!kplat::desktop::os_desktop_drives_windows()) {
    json refused = not_supported_reply("Showing a KiCad surface (window control)");
    refused["surface"] = surface_name_of(call.verb);
    return refused;
  }
  return run_show_frame(call, args, [&](std::chrono::steady_clock::time_point finish_by) {
    ShowCall show;
    show.verb = call.verb;
    show.timingClass = call.spec ? std::string(call.spec->timingClass) : "";
    show.args = &args;
    show.deadline = finish_by - kShowEtiquetteShare;
    show.captureWidth = width;
    show.capture = bool_arg(args, "capture");
    return work(show);
  });
}

void progress_step(const ShowCall& call, const std::string& label, std::uint64_t percent) {
  if (call.timingClass.empty()) return;
  kcore::progress_registry().set_progress_step(kcore::caller_name_or_unknown(), call.timingClass, label, percent);
}

void evidence_capture(json& reply, const ShowCall& call, const kw::WindowInfo& window,
                      const std::string& evidence_name) {
  progress_step(call, "waiting for the canvas to paint and capturing evidence", 85);
  reply["window"] = window.title;
  reply["hwnd"] = window.hwnd;
  const bool empty_title = kw::is_nothing_loaded_title(window.title);
  const CaptureRun run = capture_until_painted(call, window.hwnd, evidence_name, false,
                                               empty_title ? 1 : kEvidenceAttempts);
  if (!run.error.empty())
    reply["evidenceUnavailable"] = "window verified but the capture failed: " + run.error;
  else
    reply["evidence"] = evidence_of(window, run);
  if (!call.capture) return;
  std::variant<json, std::string> shot = shot_of(call, window, evidence_name);
  if (auto* s = std::get_if<json>(&shot))
    reply["shot"] = std::move(*s);
  else
    reply["shotUnavailable"] = std::get<std::string>(shot);
}

json surface_proof(json reply, const ShowCall& call, kw::WindowKind kind, std::string_view label,
                   const std::string& needle) {
  if (!reply.is_object() || reply.value("success", false) != true) return reply;
  progress_step(call, "verifying the " + std::string(label) + " window", 70);
  std::optional<kw::Hwnd> hwnd;
  if (const auto h = reply.find("hwnd"); h != reply.end() && h->is_number_unsigned()) hwnd = h->get<kw::Hwnd>();
  if (hwnd && !needle.empty()) {
    const bool named = kw::wait_for_title_naming(*hwnd, needle, kProofTitleAttempts, 500ms, call.deadline);
    reply["titleConfirmed"] = named;
    if (!named) reply["_titleHint"] = kTitleHint;
  }
  kw::SurfaceWait wait{.kind = kind, .hwnd = hwnd, .needle = hwnd ? "" : needle, .attempts = kProofWindowAttempts};
  if (const std::optional<kw::WindowInfo> window = kw::wait_for_surface_window(wait, call.deadline)) {
    evidence_capture(reply, call, *window, lowered_dashed(label));
    return reply;
  }
  const bool alive = reply.contains("windowAppeared") && reply["windowAppeared"] == false;
  reply["success"] = false;
  reply["error"] = call.verb + " reported success but its window never appeared";
  reply["errorCode"] = "surface_window_missing";
  const std::string l(label);
  if (alive) {
    reply["retryable"] = true;
    reply["statusVerb"] = "kicad_window_info";
    reply["_hint"] = "The bridge could not put the " + l +
                     " on screen within this call, so there is nothing truthful to screenshot. The editor process is "
                     "still alive (windowAppeared:false), so this may be a slow cold start or a large file: poll "
                     "kicad_window_info, or kicad_screenshot_all for a modal holding it, then re-call with the same "
                     "args.";
  } else {
    reply["_hint"] = "The bridge could not put the " + l +
                     " on screen, so there is nothing truthful to screenshot. Retry after kicad_launch; "
                     "kicad_screenshot_all shows what is actually up, and a modal dialog there is the usual reason.";
  }
  return reply;
}

json reused_reply(const kw::WindowInfo& window, std::string_view surface, std::string_view label,
                  const std::string& evidence_name, const std::string& library, const ShowCall& call) {
  const std::string l(label);
  json reply = {{"success", true},
                {"surface", surface},
                {"reused", true},
                {"hwnd", window.hwnd},
                {"window", window.title},
                {"mechanism", "existing"},
                {"output", l + " is already showing " + window.title + ": reused it (no relaunch, no library rescan)."},
                {"_hint", "Returned the existing editor instead of running the cold path. KiCad re-indexes every "
                          "library when the " + l + " opens, so reuse is the difference between about a second and "
                          "about a minute (wiki issue #35). Pass rescan:true when you do not trust the editor's "
                          "library index."}};
  const json resolution = kw::symbol_resolution_report(window.title, library, label);
  if (resolution.is_object())
    for (const auto& [key, value] : resolution.items()) reply[key] = value;
  evidence_capture(reply, call, window, evidence_name);
  return reply;
}

}  // namespace trelvo::show_family
