#include "kicad-core/server_state/settings.h"

#include <cstdio>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kicad-platform/json_read.h"
#include "kicad-core/server_state/state_files.h"
#include "kicad-core/base/file_write.h"
#include "kicad-core/base/path_lock.h"
#include "kicad-core/base/util.h"
#include "kicad-platform/files.h"
#include "kicad-platform/etiquette/focus_state.h"

namespace kcore {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kDefaultKeys[] = {"overlayBadges", "activityIndicator",
                                        "foregroundToastMinutes", "backgroundGuard"};

std::mutex g_hooks_mutex;
SettingsHooks& hooks_locked() {
  static SettingsHooks* hooks = new SettingsHooks();
  return *hooks;
}

SettingsHooks current_hooks() {
  std::lock_guard lock(g_hooks_mutex);
  return hooks_locked();
}

std::optional<std::string> nonempty_env(const char* name) {
  std::optional<std::string> v = env_value(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

}  // namespace

std::vector<std::pair<std::string, json>> settings_default_entries() {
  return {{"overlayBadges", true},
          {"activityIndicator", "progress"},
          {"foregroundToastMinutes", 10},
          {"backgroundGuard", false}};
}

json default_settings() {
  json out = json::object();
  for (auto& [key, value] : settings_default_entries()) out[key] = value;
  return out;
}

fs::path settings_dir() {
  // TODO(platform): switch to the shared user-folder helpers once they land.
  fs::path base = ".";
  if (auto v = nonempty_env("USERPROFILE")) base = *v;
  else if (auto h = nonempty_env("HOME")) base = *h;
  fs::path dir = base / ".zelk";
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

fs::path settings_file_path() { return settings_dir() / "kicad-trelvo-settings.json"; }

json read_settings_file() {
  const std::optional<std::string> text = read_state_file(settings_file_path());
  if (!text) return nullptr;
  json doc = kplat::outside_json_or_discarded(*text);
  if (doc.is_discarded() || !doc.is_object()) return nullptr;
  return doc;
}

json effective_settings() {
  json out = default_settings();
  const json file = read_settings_file();
  if (!file.is_object()) return out;
  const auto chosen_it = file.find("backgroundGuardChosen");
  const bool chosen = chosen_it != file.end() && chosen_it->is_boolean() && chosen_it->get<bool>();
  for (auto it = file.begin(); it != file.end(); ++it) {
    if (it.key() == "backgroundGuardChosen") continue;
    // A guard stored without the marker was not the user's choice.
    if (it.key() == "backgroundGuard" && !chosen) continue;
    out[it.key()] = it.value();
  }
  return out;
}

std::string_view setting_bool_state(const json* value) {
  if (!value) return "unset";
  if (value->is_null()) return "off";
  if (value->is_boolean()) return value->get<bool>() ? "on" : "off";
  if (value->is_number()) return value->get<double>() != 0.0 ? "on" : "off";
  if (value->is_string()) return value->get_ref<const std::string&>().empty() ? "off" : "on";
  return value->empty() ? "off" : "on";  // array or object
}

bool update_settings_file(const json& given, bool restore_defaults) {
  return !store_settings_file(given, restore_defaults);
}

std::optional<std::string> store_settings_file(const json& given, bool restore_defaults) {
  const PathLock hold = lock_path(settings_file_path());  // from the read to the write
  json file = read_settings_file();
  if (!file.is_object()) file = json::object();
  if (restore_defaults) {
    for (const char* key : kDefaultKeys) file.erase(key);
    file.erase("backgroundGuardChosen");
  }
  if (given.is_object()) {
    for (const char* key : kDefaultKeys) {
      auto it = given.find(key);
      if (it == given.end()) continue;
      file[key] = *it;
      if (std::string_view(key) == "backgroundGuard") file["backgroundGuardChosen"] = true;
    }
  }
  const fs::path path = settings_file_path();
  if (std::optional<kplat::ReplaceFailure> failed =
          kplat::replace_file_atomic(path, json_text(file, 2), {.create_folder = true}))
    return replace_failure_text(path, *failed);
  return std::nullopt;
}

// The focus etiquette's own switches, so the settings and its threads share one flag each.
std::atomic<bool>& background_guard_active() { return kplat::etiquette::background_guard_enabled(); }

std::atomic<bool>& suppress_taskbar_flash() { return kplat::etiquette::stop_flashing_enabled(); }

void set_settings_hooks(SettingsHooks hooks) {
  std::lock_guard lock(g_hooks_mutex);
  hooks_locked() = std::move(hooks);
}

void apply_runtime_settings() {
  const json settings = effective_settings();
  const auto guard_it = settings.find("backgroundGuard");
  const bool guard = guard_it != settings.end() && guard_it->is_boolean() && guard_it->get<bool>();
  const bool previous = background_guard_active().exchange(guard);
  if (previous != guard) {
    const SettingsHooks hooks = current_hooks();
    const std::string line = std::string("[focus] background guard switched ") +
                             (guard ? "ON" : "OFF: KiCad windows are never pushed");
    if (hooks.eprint_line) hooks.eprint_line(line);
    else std::fprintf(stderr, "%s\n", line.c_str());
    if (!guard && hooks.unblock_owned_windows) (void)hooks.unblock_owned_windows();
  }
  const json again = effective_settings();
  const auto ind_it = again.find("activityIndicator");
  const std::string indicator =
      ind_it != again.end() && ind_it->is_string() ? ind_it->get<std::string>() : "progress";
  suppress_taskbar_flash().store(!(indicator == "flash" || indicator == "both"));
}

}  // namespace kcore
