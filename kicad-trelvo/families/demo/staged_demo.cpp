// The staged road of the tour: one beat (or all six) inside the request, the
// install offer when KiCad is missing, one retry of a failed beat, a picture
// of each opened window, the narration to speak and the call that goes on.
#include "kicad-trelvo/families/demo/handlers.h"

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/demo/window_layout.h"
#include "kicad-core/windows/window_list.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/shared/tour/neighbours_demo.h"
#include "kicad-trelvo/replies.h"
#include "kicad-trelvo/shared/windows/window_capture.h"
#include "kicad-trelvo/shared/windows/window_replies.h"

namespace trelvo::demo_family {
namespace staged_file {

using nlohmann::json;

constexpr std::uint32_t kStagedEstimateTotal = 125;

constexpr const char* kDemoBoardHint =
    "The demo board comes only from the configured host, each file equal to its SHA-256 pin (demoProjectHost and "
    "demoProjectPins in the settings, or resources/demo-project-pins.json); nothing was written. Set them, or tour "
    "a project of your own with kicad_demo {\"project\":\"<path>.kicad_pro\"}.";

json install_offer() {
  return {
      {"success", false},
      {"stage", "not_installed"},
      {"done", false},
      {"narrate",
       "You don't have KiCad yet. Want me to install it for you? It's the free, fully open-source EDA suite: no trial "
       "clock, no personal-use tier, no feature limits. Everything in this demo works forever, on any machine you own. "
       "It's a large download, so give it a few minutes."},
      {"screenshots", json::array()},
      {"error", "KiCad is not installed"},
      {"data",
       {{"offer", "I can install KiCad for you right now."},
        {"acceptWith", "kicad_demo {\"installKiCad\": true}"},
        {"installVerb", "kicad_upgrade"},
        {"steps", beat_names_json()}}},
      {"_hint",
       "ASK, then do it for them: never hand a first-time user a download page or an installer to click through. "
       "Speak `narrate`, and on yes call kicad_demo {\"installKiCad\": true}: it installs the official build silently "
       "(per-user, no UAC) and then runs the tour in the SAME call. Watching the AI install their EDA tool is itself "
       "the best demo beat, so narrate it rather than going quiet for several minutes. Unlike Fusion there is no trial "
       "or tier caveat to disclose: KiCad is free and unrestricted, which is worth saying."}};
}

json member_or_null(const json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? json() : *it;
}

// The beat's window pictured for the reply, or nothing.
std::optional<json> staged_screenshot(const json& result) {
  std::optional<Hwnd> hwnd;
  if (result.contains("hwnd") && result["hwnd"].is_number_integer()) hwnd = result["hwnd"].get<Hwnd>();
  if (!hwnd) hwnd = kcore::demo::find_window_by_title(result.value("window", std::string()));
  if (!hwnd) return std::nullopt;
  const json shot = capture_screenshots(*hwnd, "demo", false, 0);
  std::string path = shot.value("fullPath", std::string());
  if (path.empty()) path = shot.value("savedTo", std::string());
  if (path.empty()) return std::nullopt;
  return json{{"label", std::string(kcore::demo::beat_kind(result.value("step", std::string())))},
              {"path", path},
              {"title", kcore::windows::window_title(*hwnd)}};
}

}  // namespace staged_file

nlohmann::json beat_names_json() {
  using nlohmann::json;
  json names = json::array();
  for (const Beat& b : kcore::demo::all_beats()) names.push_back(std::string(b.name));
  return names;
}

nlohmann::json run_staged_demo(const nlohmann::json& args, kcore::KicadDetection detection) {
  using nlohmann::json;
  using namespace staged_file;
  const DemoDriver driver = demo_driver();
  const json* install_given = find_arg(args, "installKiCad");
  const bool install = install_given && *install_given == json(true);
  bool installed_now = false;

  // A desktop this build cannot drive is said before any offer to install.
  if (!driver.drivesWindows()) {
    json refused = not_supported_reply("The KiCad tour's staged steps (window control)");
    refused["_hint"] =
        "The tour drives KiCad's windows, which this build cannot do on this desktop. kicad_demo "
        "{\"layoutProbe\":true}, {\"progress\":true} and {\"control\":...} still answer.";
    return refused;
  }
  if (!detection.found) {
    if (!install) return install_offer();
    std::optional<json> upgrade = driver.runVerb("kicad_upgrade", json::object());
    const json upgrade_reply = upgrade ? *upgrade : json{{"success", false}, {"error", "kicad_upgrade unavailable"}};
    detection = driver.redetect();
    if (!detection.found)
      return {{"success", false},
              {"error", "KiCad install did not complete"},
              {"data", {{"upgrade", upgrade_reply}}},
              {"_hint",
               "The silent install ran but KiCad still isn't detected. Tell the user plainly, then check kicad_upgrade "
               "{\"diagnoseOnly\":true}: the usual causes are SmartScreen/AV blocking the downloaded installer or a "
               "pending reboot. Don't pretend the demo succeeded."}};
    installed_now = true;
  }

  // The step name and the options are judged once KiCad is there (or has
  // just been installed), so a machine without KiCad is offered it first.
  std::optional<std::string> step;
  if (const json* given = find_arg(args, "step"); given && given->is_string()) {
    std::string name = kcore::ascii_lower(kcore::trim_ws(given->get<std::string>()));
    if (!name.empty()) {
      bool known = false;
      for (const Beat& b : kcore::demo::all_beats()) known = known || b.name == name;
      if (!known)
        return {{"success", false},
                {"error", "unknown step '" + name + "'"},
                {"data", {{"validSteps", beat_names_json()}}}};
      step = std::move(name);
    }
  }
  std::variant<TourOptions, json> parsed = parse_tour_options(args);
  if (json* refused = std::get_if<json>(&parsed)) return std::move(*refused);
  const TourOptions options = std::get<TourOptions>(std::move(parsed));

  DemoProject project = driver.prepare(detection, options);
  // Without its files the demo board has nothing to show: say so at once
  // rather than waiting out six beats that cannot open.
  if (project.fetchErrorCode && !project.custom) {
    json refused = error_reply(*project.fetchErrorCode,
                               project.warnings.empty() ? "the demo board could not be fetched" : project.warnings.back(),
                               kDemoBoardHint);
    refused["data"] = {{"warnings", project.warnings}, {"projectDir", project.dir}, {"steps", beat_names_json()}};
    return refused;
  }

  std::vector<std::string> to_run;
  const json* all_given = find_arg(args, "all");
  const bool all = all_given && *all_given == json(true);
  if (all)
    for (const Beat& b : kcore::demo::all_beats()) to_run.emplace_back(b.name);
  else
    to_run.push_back(step.value_or("symbol"));

  // A fresh start restarts KiCad when it must see the new footprint, then warms it up.
  json warm;
  if (to_run.front() == "symbol") {
    (void)driver.restart(project);
    warm = driver.warm(project);
  }

  std::vector<json> results;
  std::vector<std::string> failed;
  for (const std::string& name : to_run) {
    json result = run_demo_beat(name, project);
    if (result.value("ok", json()) != json(true)) {
      demo_sleep(3000ms);
      result = run_demo_beat(name, project);
      result["retried"] = true;
    }
    if (result.value("ok", json()) != json(true)) failed.push_back(name);
    results.push_back(std::move(result));
  }

  json screenshots = json::array();
  for (const json& r : results)
    if (r.value("ok", json()) == json(true))
      if (auto shot = staged_screenshot(r)) screenshots.push_back(std::move(*shot));

  std::vector<std::string> lines;
  if (installed_now)
    lines.emplace_back(
        "I installed KiCad for you first: that is the bridge doing real work on your machine, not a video.");
  for (const json& r : results) {
    if (r.value("ok", json()) == json(true)) {
      lines.push_back(r.value("say", std::string()));
    } else {
      std::string name = r.value("title", std::string());
      if (name.empty()) name = r.value("step", std::string());
      if (name.empty()) name = "that beat";
      lines.push_back(name +
                      " didn't open on this machine, so I'll skip it rather than leave you staring at nothing; the "
                      "rest of the tour still works.");
    }
  }
  std::string narrate;
  for (const std::string& l : lines)
    if (!l.empty()) narrate += (narrate.empty() ? "" : " ") + l;

  const std::string stage = to_run.back();
  const std::vector<Beat>& beats = kcore::demo::all_beats();
  std::size_t position = 1;
  for (std::size_t i = 0; i < beats.size(); ++i)
    if (beats[i].name == stage) position = i + 1;
  const std::optional<std::string> next =
      position < beats.size() ? std::optional<std::string>(std::string(beats[position].name)) : std::nullopt;
  json remaining = json::array();
  for (std::size_t i = position; i < beats.size(); ++i) remaining.push_back(std::string(beats[i].name));

  json steps = json::array();
  std::size_t ok_count = 0;
  for (const json& r : results) {
    if (r.value("ok", json()) == json(true)) ++ok_count;
    steps.push_back({{"step", member_or_null(r, "step")},
                     {"title", member_or_null(r, "title")},
                     {"ok", member_or_null(r, "ok")},
                     {"pointOut", member_or_null(r, "pointOut")},
                     {"window", member_or_null(r, "window")},
                     {"retried", r.value("retried", false)},
                     {"say", member_or_null(r, "say")}});
  }
  std::string output = "Demo " + stage + ": " + std::to_string(ok_count) + "/" + std::to_string(results.size()) +
                       " opened";
  if (!failed.empty()) {
    output += "; skipped ";
    for (std::size_t i = 0; i < failed.size(); ++i) output += (i ? ", " : "") + failed[i];
  }
  const auto warm_member = [&](const char* key) { return warm.is_object() ? member_or_null(warm, key) : json(); };
  json data = {
      {"nextCall", next ? json("kicad_demo {\"step\": \"" + *next + "\"}") : json()},
      {"remainingSteps", remaining},
      {"failedSteps", failed},
      {"installedKiCadJustNow", installed_now},
      {"warmedUp", {{"warmed", warm_member("warmed")}, {"eeschema", warm_member("eeschema")}, {"pcbnew", warm_member("pcbnew")}}},
      {"projectDir", project.dir},
      {"progress",
       {{"beatIndex", position},
        {"beatCount", beats.size()},
        {"percent", position * 100 / beats.size()},
        {"estimatedSecTotal", kStagedEstimateTotal}}},
      {"installedParts", project.installed},
      {"models3d", {{"lqfp48", project.modelsPresent}, {"soic8", project.modelsPresent}}},
      {"warnings", project.warnings},
      {"cleanup", "kicad_close {\"force\":true}"}};
  std::string hint = installed_now ? "You just installed KiCad for them: say so, it lands well. " : "";
  hint +=
      "STAGED + RESUMABLE, same contract as fusion_demo: speak `narrate` (it's written for a newcomer, not an "
      "engineer), SHOW every entry in `screenshots` ({label,path}, already captured for you), then call `nextCall` in "
      "`data` and repeat until `done` is true. Mention `steps[].pointOut` while the image is up. The board is fetched "
      "from the wiki and its MCU installed into the user's real KiCad. Windows open in the BACKGROUND and all input is "
      "window-targeted, so the user can keep working throughout; say that, it's a genuine differentiator. If a beat "
      "was skipped, don't dwell: say what you tried and move on. Finish by offering next steps in THEIR words ('export "
      "the Gerbers', 'run DRC', 'make a part with my number etched on it'), never verb names. Tear down with "
      "kicad_close {\"force\":true}.";
  return {{"success", true},
          {"stage", stage},
          {"done", !next.has_value()},
          {"narrate", narrate},
          {"screenshots", screenshots},
          {"steps", steps},
          {"say", results.empty() ? json() : member_or_null(results.back(), "say")},
          {"output", output},
          {"data", data},
          {"_hint", hint}};
}

}  // namespace trelvo::demo_family
