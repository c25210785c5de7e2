#pragma once
// What KiCad said about itself: its error dialogs on screen and the captured
// log output of the instances the bridge launched; and the files the retired
// in-KiCad plugin may have left behind.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kcore {

struct DialogChild {
  std::string className;
  std::string text;
};

struct KicadDialog {
  std::uint64_t hwnd = 0;
  std::string title;
  std::optional<std::vector<DialogChild>> children;  // none when they cannot be listed
};

// The reply of kicad_errors for the dialogs given, in their order.
nlohmann::json kicad_errors_reply(const std::vector<KicadDialog>& dialogs, bool include_all);

// A number argument, or a text holding an unsigned decimal; none when absent
// or unusable.
std::optional<std::uint64_t> u64_or_numeric_string_arg(const nlohmann::json& args, const char* key);

// "error", "warning", "trace", "info", "debug" or "fatal" for one log line.
std::string classify_log_line(const std::string& line);

// The folders kicad_log_tail may read: the launch logs and the bridge logs.
std::vector<std::filesystem::path> allowed_log_dirs();

// The whole reply of kicad_log_tail.
nlohmann::json kicad_log_tail_reply(const nlohmann::json& args);

// Leftover payload files of the retired Python bridge, with forward slashes.
std::vector<std::string> plugin_leftover_payload();

}  // namespace kcore
