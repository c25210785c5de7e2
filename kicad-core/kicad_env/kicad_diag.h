#pragma once
// What KiCad said about itself: its error dialogs on screen and the captured
// log output of the instances the bridge launched; and the files the retired
// in-KiCad plugin may have left behind.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"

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

// The records of the dialogs given that name an error (every titled one with
// include_all), in their order.
nlohmann::json kicad_error_dialog_entries(const std::vector<KicadDialog>& dialogs, bool include_all);

// "error", "warning", "trace", "info", "debug" or "fatal" for one log line.
std::string classify_log_line(const std::string& line);

// The folders kicad_log_tail may read: the launch logs and the bridge logs.
std::vector<std::filesystem::path> allowed_log_dirs();

inline constexpr std::uint64_t kDefaultLogTailBytes = 200000;

struct LogTailRequest {
  std::optional<std::filesystem::path> path;  // none: the newest launch log
  std::uint64_t sinceOffset = 0;
  std::uint64_t maxBytes = kDefaultLogTailBytes;  // 0 counts as the default
  bool errorsOnly = false;                        // errors, warnings and fatal lines only
};

struct LogLine {
  std::string level;
  std::string text;
};

struct LogTail {
  std::optional<std::filesystem::path> logDir;     // the launch logs' folder
  std::optional<std::filesystem::path> bridgeLog;  // the bridge log, when it exists
  std::optional<std::filesystem::path> file;       // none: no log to read yet
  std::uint64_t start = 0;                         // where the read began
  std::uint64_t size = 0;                          // the file's size: the next offset
  bool truncated = false;
  std::vector<LogLine> lines;
  std::map<std::string, int> levels;
};

// The new lines of a log. Only logs: a path outside the log folders fails
// with "path_not_allowed" (its message a predicate: the verb names itself before it); a log that cannot be read with "log_unreadable"
// (detail logDir when there is one).
Result<LogTail> read_kicad_log_tail(const LogTailRequest& request);

// Leftover payload files of the retired Python bridge, with forward slashes.
// Whether a retired plugin file carries the system's marker line: a line
// naming the bridge's module (zelk_bridge) or the bridge itself ("Zelk
// Bridge"), as the payload and the loader it installed both did.
bool has_payload_marker(std::string_view text);
// The retired plugin's files still in KiCad's Python folders: only those that
// carry its marker, so a user's own usercustomize.py is never named.
std::vector<std::string> plugin_leftover_payload();

}  // namespace kcore
