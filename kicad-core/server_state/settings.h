#pragma once
// The user's preferences file and the two process-wide flags derived from it.

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kcore {

// The four keys with defaults, in order: overlayBadges, activityIndicator,
// foregroundToastMinutes, backgroundGuard.
std::vector<std::pair<std::string, nlohmann::json>> settings_default_entries();
nlohmann::json default_settings();

// USERPROFILE when set and not empty, else HOME when set and not empty,
// else ".", joined with ".zelk"; created when missing.
std::filesystem::path settings_dir();
std::filesystem::path settings_file_path();

// The file's JSON object, or null when it is missing, unreadable, not JSON
// or JSON of another type.
nlohmann::json read_settings_file();
nlohmann::json effective_settings();

// "off", "on" or "unset" (nullptr = absent).
std::string_view setting_bool_state(const nlohmann::json* value);

// Stores the given default keys (adding backgroundGuardChosen with
// backgroundGuard); `restore_defaults` first drops them. Other keys stay.
// False when the file could not be written.
bool update_settings_file(const nlohmann::json& given, bool restore_defaults);
// The same store, answering why it failed: nothing when written.
std::optional<std::string> store_settings_file(const nlohmann::json& given, bool restore_defaults);

// The focus etiquette's two switches (kicad-platform/etiquette): the
// background guard, and whether owned windows' taskbar flashing is stopped.
std::atomic<bool>& background_guard_active();
std::atomic<bool>& suppress_taskbar_flash();

// Window control fills these in when it lands: the line writer and the
// clearing of the no-activate style from the server's own windows.
struct SettingsHooks {
  std::function<void(const std::string&)> eprint_line;
  std::function<std::size_t()> unblock_owned_windows;
};
void set_settings_hooks(SettingsHooks hooks);

void apply_runtime_settings();

}  // namespace kcore
