// Verbs of the std_more family on KiCad itself: its running instances and
// licence, its preferences, the rules by kind and its extensions.
#include "kicad-trelvo/families/std_more/handlers.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "kicad-platform/json_read.h"
#include "kicad-core/base/util.h"
#include "kicad-core/board_edit/live_road.h"
#include "kicad-core/board_edit/routines.h"
#include "kicad-core/board_model/library_census.h"
#include "kicad-core/board_model/snapshot.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/kicad_env/preferences.h"
#include "kicad-core/project/design_rules.h"
#include "kicad-core/sexpr/span_tree.h"
#include "kicad-core/windows/document_model.h"
#include "kicad-core/windows/kicad_presence.h"
#include "kicad-platform/files.h"
#include "kicad-platform/process.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/shared/board/board_source.h"
#include "kicad-trelvo/families/std_more/std_more.h"
#include "kicad-trelvo/replies.h"
#include "kicad-trelvo/road/verbs.h"
#include "kicad-trelvo/shared/standard_shapes/std_shapes.h"

namespace trelvo {
namespace std_more_family {

using nlohmann::json;
namespace fs = std::filesystem;

// ---- KiCad instances and readiness ----

constexpr std::string_view kFreeLicence = "free: KiCad is GPL-3.0-or-later and needs no licence, seat or sign-in";

// A KiCad of this server's: a listed window, or one over its settings (one
// of another home or another user on the machine is not this server's).
bool any_kicad_running() { return kcore::windows::kicad_over_settings_running().value_or(false); }

json instances() {
  const kcore::KicadDetection detection = kcore::cached_kicad_install();
  std::string version;
  if (!detection.installs.empty())
    version = detection.installs.front().cliVersion.empty() ? detection.installs.front().version
                                                            : detection.installs.front().cliVersion;
  const kplat::ProcessScan scan = kplat::find_processes({"kicad", "pcbnew", "eeschema", "kicad.exe", "pcbnew.exe",
                                                         "eeschema.exe"});
  json records = json::array();
  if (scan.ok)
    for (const kplat::ProcessInfo& p : scan.processes) {
      // The image is the argument that named the program (it may sit behind a wrapper).
      std::string image = p.cmdline.empty() ? p.name : p.cmdline.front();
      for (const std::string& a : p.cmdline)
        if (kcore::file_name_string(fs::path(a)) == p.name) {
          image = a;
          break;
        }
      records.push_back({{"pid", static_cast<std::uint32_t>(p.pid)},
                         {"key", p.name},
                         {"edition", "KiCad " + version},
                         {"licensed", true},
                         {"agentAlive", nullptr},
                         {"path", forward_slashes(image)}});
    }
  return {{"success", true}, {"count", records.size()}, {"instances", records}};
}

json ensure_licensed() {
  if (!kcore::cached_kicad_install().found)
    return error_reply("not_installed", "KiCad is not installed", "kicad_upgrade installs it with the official installer.");
  json steps = json::array({"installed"});
  if (any_kicad_running()) {
    steps.push_back("already running");
  } else {
    json launched = run_composite_step("kicad_launch", json::object());
    if (!step_succeeded(launched)) return launched;
    steps.push_back("launched");
  }
  return {{"success", true},       {"alreadyLicensed", true}, {"licenceState", kFreeLicence},
          {"seatStuck", false},    {"needsHuman", nullptr},   {"page", nullptr},
          {"steps", steps},        {"summary", "KiCad is ready; it needs no licence."}};
}

json signin_status() {
  const bool installed = kcore::cached_kicad_install().found;
  return {{"success", true},
          {"licenceState", installed ? kFreeLicence : "not installed"},
          {"licensed", installed},
          {"running", any_kicad_running()},
          {"workspace", nullptr},
          {"workspaceConnected", false},
          {"workspaceMenu", "none: KiCad has no account or cloud workspace"}};
}

json setup_trial() {
  json reply = {{"success", true}, {"licenceState", kFreeLicence}, {"needsHuman", nullptr}};
  if (!kcore::cached_kicad_install().found) {
    reply["stage"] = "install";
    reply["nextAction"] = "kicad_upgrade";
    reply["summary"] = "KiCad is not installed; kicad_upgrade installs it with the official installer.";
  } else if (!any_kicad_running()) {
    reply["stage"] = "launch";
    reply["nextAction"] = "kicad_launch";
    reply["summary"] = "KiCad is installed and not running; kicad_launch starts it.";
  } else {
    reply["stage"] = "done";
    reply["nextAction"] = "none";
    reply["summary"] = "KiCad is installed and running. It has no trial or sign-in.";
  }
  return reply;
}

// ---- KiCad's preferences ----

json preferences(const json& args) {
  const kcore::KicadDetection detection = kcore::cached_kicad_install();
  std::optional<fs::path> folder;
  if (!detection.installs.empty()) {
    const kcore::KicadInstall& first = detection.installs.front();
    folder = kcore::kicad_config_dir(first.cliVersion.empty() ? first.version : first.cliVersion);
  }
  std::error_code ec;
  if (!folder || !fs::is_directory(*folder, ec))
    return error_reply("not_installed", "KiCad's settings folder was not found",
                       "kicad_readiness says whether KiCad is installed; it writes its settings the first time it runs.");
  const std::string shown = forward_slashes(folder->string());
  const json* changes = kcore::arg_ptr(args, "set");
  if (!changes || !changes->is_object()) {
    const std::optional<std::string> key = opt_string_arg(args, "key");
    kcore::Result<json> value = key ? kcore::read_kicad_setting(*folder, *key) : kcore::read_all_kicad_settings(*folder);
    if (!value) return error_reply("key_not_found", value.error().message, "Call with no key to see every file and setting.");
    json current = key ? json{{*key, std::move(*value)}} : std::move(*value);
    return {{"success", true}, {"current", std::move(current)}, {"folder", shown}};
  }
  if (any_kicad_running()) {
    json refusal = error_reply("tool_running", "KiCad rewrites its settings when it exits, so set is refused while it runs",
                               "kicad_close, then call again.");
    refusal["reason"] = "tool_running";
    return refusal;
  }
  json applied = kcore::set_kicad_settings(*folder, *changes);
  json current = json::object();
  for (const auto& [key, value] : changes->items())
    if (kcore::Result<json> now = kcore::read_kicad_setting(*folder, key)) current[key] = std::move(*now);
  return {{"success", true}, {"applied", std::move(applied)}, {"current", std::move(current)}, {"mutated", true},
          {"folder", shown}};
}

// ---- rules by kind ----

json rules_by_kind_verb(const json& args) {
  const std::optional<std::string> given = first_string_arg(args, {"projectPath", "filePath", "boardPath"});
  if (!given)
    return error_reply("missing_arg", "projectPath or filePath is required",
                       "The project, or its board: the .kicad_pro and .kicad_dru sit beside it.");
  const std::string project_file = with_extension(*given, "kicad_pro");
  std::string text;
  if (std::optional<std::string> why = kplat::read_file(fs::path(project_file), text))
    return error_reply("project_not_found", "cannot read " + forward_slashes(project_file) + ": " + *why,
                       "Pass the board or project path; its .kicad_pro must exist.");
  json project = kplat::outside_json_or_discarded(text);
  if (project.is_discarded()) project = nullptr;
  const std::optional<std::string> custom = read_whole_text(with_extension(*given, "kicad_dru"));
  json reply = kcore::rules_by_kind(project, custom);
  const std::uint64_t limit = whole_limit_arg(args, "limit").value_or(2000);
  if (json* kinds = &reply["rulesByKind"]; kinds->is_object())
    for (auto& [kind, list] : kinds->items())
      if (list.is_array() && list.size() > limit) list.erase(list.begin() + static_cast<std::ptrdiff_t>(limit), list.end());
  reply["success"] = true;
  reply["board"] = forward_slashes(with_extension(*given, "kicad_pcb"));
  reply["customRules"] = custom.has_value();
  return reply;
}

// ---- extensions ----

json extensions(const json& args) {
  const std::string action = string_arg(args, "action").value_or("list");
  if (action == "list") {
    json step_args = json::object();
    if (const json* check = find_arg(args, "checkUpdates")) step_args["checkUpdates"] = *check;
    json listed = run_composite_step("kicad_pcm_list", step_args);
    if (!step_succeeded(listed)) return listed;
    json records = json::array();
    const json packages = listed.value("packages", json::array());
    if (packages.is_array())
      for (const json& pkg : packages) {
        auto get = [&](const char* key) { return pkg.is_object() ? pkg.value(key, json()) : json(); };
        records.push_back({{"id", get("identifier")},
                           {"name", get("name")},
                           {"version", get("version")},
                           {"kind", get("type")},
                           {"updateAvailable", get("updateAvailable")},
                           {"latestVersion", get("latestVersion")}});
      }
    return {{"success", true}, {"count", records.size()}, {"extensions", records}};
  }
  if (action == "install") {
    const std::optional<std::string> source = string_arg(args, "source");
    if (!source)
      return error_reply("missing_arg", "source is required to install", "A repository.json URL with id, or a local package .zip.");
    const std::optional<std::string> id = string_arg(args, "id");
    json step_args;
    if (kcore::ascii_lower(*source).ends_with(".zip") && source->find("://") == std::string::npos)
      step_args = {{"zipPath", *source}};
    else
      step_args = {{"repositoryUrl", *source}, {"identifier", id ? json(*id) : json()}};
    if (const json* version = find_arg(args, "version")) step_args["version"] = *version;
    json reply = run_composite_step("kicad_pcm_install", step_args);
    if (!step_succeeded(reply)) return reply;
    json installed_id = reply.value("identifier", json());
    if (installed_id.is_null() && id) installed_id = *id;
    reply["installed"] = {{"id", installed_id}, {"version", reply.value("version", json())}};
    return reply;
  }
  if (action == "remove") {
    const std::optional<std::string> id = string_arg(args, "id");
    if (!id) return error_reply("missing_arg", "id is required to remove", "kicad_extensions {action:\"list\"} names them.");
    json reply = run_composite_step("kicad_pcm_uninstall", {{"identifier", *id}});
    if (step_succeeded(reply)) reply["removed"] = *id;
    return reply;
  }
  return error_reply("bad_args", "no action " + action, "action is list, install or remove.");
}

}  // namespace std_more_family
}  // namespace trelvo
