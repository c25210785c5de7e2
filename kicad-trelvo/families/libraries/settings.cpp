// The server's own four user settings: read with their defaults, changed,
// stored and applied at once to the running server and to the taskbar
// decorations of the KiCad windows it drives.
#include "kicad-trelvo/families/libraries/handlers.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/server_state/settings.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/replies.h"
#include "kicad-trelvo/shared/desktop/taskbar.h"

namespace trelvo {
namespace libraries_family {

using nlohmann::json;

namespace {

constexpr std::string_view kSettableKeysText = "overlayBadges, activityIndicator, foregroundToastMinutes, backgroundGuard";
constexpr const char* kIndicatorWords[] = {"progress", "flash", "both", "none"};
constexpr double kMaxToastMinutes = 1440;

std::string settings_lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Yes/no keys: a text says yes only as 1, true, on or yes.
bool setting_yes(const json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string()) {
    const std::string word = settings_lower(kcore::trim_ws(value.get_ref<const std::string&>()));
    return word == "1" || word == "true" || word == "on" || word == "yes";
  }
  return !value.empty();
}

// A decimal number and nothing else: no hexadecimal, no inf or nan words.
std::optional<double> decimal_text(const std::string& text) {
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'))
      return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return v;
}

std::optional<json> toast_minutes(const json& value) {
  double minutes = 0;
  if (value.is_null() || (value.is_boolean() && !value.get<bool>())) return json(0);
  if (value.is_number()) {
    minutes = value.get<double>();
  } else if (value.is_string()) {
    const std::optional<double> read = decimal_text(kcore::trim_ws(value.get_ref<const std::string&>()));
    if (!read) return std::nullopt;
    minutes = *read;
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(minutes) || (minutes < 0 && minutes != 0.0)) return std::nullopt;
  if (minutes > kMaxToastMinutes) minutes = kMaxToastMinutes;
  return json(static_cast<std::int64_t>(std::round(minutes)));
}

std::optional<json> indicator_word(const json& value) {
  std::string text;
  if (value.is_boolean()) text = value.get<bool>() ? "True" : "False";
  else if (value.is_string()) text = value.get<std::string>();
  else text = value.dump();
  text = settings_lower(kcore::trim_ws(text));
  for (const char* word : kIndicatorWords)
    if (text == word) return json(text);
  return std::nullopt;
}

// {'key': value, ...} as a scripting language would print the dictionary.
std::string dictionary_text(const json& changed) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : changed.items()) {
    out += (first ? "'" : ", '") + key + "': ";
    first = false;
    if (value.is_null()) out += "None";
    else if (value.is_boolean()) out += value.get<bool>() ? "True" : "False";
    else if (value.is_string()) out += "'" + value.get<std::string>() + "'";
    else out += value.dump();
  }
  return out + "}";
}

// The running server and the windows it decorates follow the stored settings.
void apply_settings_now() {
  kcore::apply_runtime_settings();
  taskbar_after_settings_change(default_taskbar_host(), taskbar_state());
}

json settings_reply(const json& args) {
  json current = kcore::effective_settings();
  json changed = json::object();
  const json* restore = find_arg(args, "restoreDefaults");
  const bool restoring = kcore::setting_bool_state(restore) == "on";
  if (restoring) {
    for (const auto& [key, value] : kcore::settings_default_entries()) {
      if (!current.contains(key) || current[key] != value) changed[key] = value;
      current[key] = value;
    }
  }
  json given = json::object();
  for (const auto& [key, unused] : kcore::settings_default_entries()) {
    const json* it = find_arg(args, key);
    if (it == nullptr) continue;
    std::optional<json> value;
    if (key == "activityIndicator") {
      value = indicator_word(*it);
      if (!value)
        return error_reply("invalid_value", key + " must be one of progress, flash, both, none",
                           "Settable keys: " + std::string(kSettableKeysText) + ".");
    } else if (key == "foregroundToastMinutes") {
      value = toast_minutes(*it);
      if (!value)
        return error_reply("invalid_value", key + " must be a number of minutes, 0 or more (0 turns it off)",
                           "Settable keys: " + std::string(kSettableKeysText) + ".");
    } else {
      value = json(setting_yes(*it));
    }
    if (!current.contains(key) || current[key] != *value) changed[key] = *value;
    current[key] = *value;
    given[key] = *value;
  }
  if (changed.empty())
    return {{"success", true},
            {"settings", current},
            {"changed", json::object()},
            {"output", "no settings changed"},
            {"_hint", "Settable keys: " + std::string(kSettableKeysText) + "."}};
  if (std::optional<std::string> failed = kcore::store_settings_file(given, restoring))
    return error_reply("settings_not_saved", "could not persist settings: " + *failed,
                       "The settings file lives in the user's .zelk folder; check that it can be written, then retry.");
  return {{"success", true},
          {"settings", kcore::effective_settings()},
          {"changed", changed},
          {"output", "settings updated: " + dictionary_text(changed)}};
}

}  // namespace

json get_settings() {
  return {{"success", true},
          {"settings", kcore::effective_settings()},
          {"defaults", kcore::default_settings()},
          {"path", kcore::to_forward_slashes(kcore::settings_file_path())},
          {"_hint",
           "kicad_set_settings {\"overlayBadges\": false} to change; changes apply immediately (overlay badges are "
           "stamped/cleared on live windows)."}};
}

json set_settings(const json& args) {
  json reply = settings_reply(args);
  // Also after a refusal: the windows are brought in line with what is stored.
  apply_settings_now();
  return reply;
}

}  // namespace libraries_family
}  // namespace trelvo
