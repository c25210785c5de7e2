#include "kicad-core/kicad_env/kicad_diag.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <map>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/base/util.h"
#include "kicad-platform/folders.h"
#include "kicad-platform/files.h"

namespace kcore {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::uint64_t kDefaultMaxBytes = 200000;

bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

bool has_whole_word(const std::string& text, std::string_view word) {
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    const bool before = at == 0 || !word_char(text[at - 1]);
    const bool after = at + word.size() >= text.size() || !word_char(text[at + word.size()]);
    if (before && after) return true;
  }
  return false;
}

std::optional<fs::path> bridge_log_path() {
  const kplat::OptPath home = kplat::home_dir();
  if (!home || home->empty()) return std::nullopt;
  return *home / ".zelk" / "bridge-logs" / "kicad.log";
}

json bridge_log_json() {
  const auto p = bridge_log_path();
  std::error_code ec;
  if (p && fs::is_regular_file(*p, ec)) return to_forward_slashes(*p);
  return nullptr;
}

bool under(const fs::path& file, const fs::path& dir) {
  std::error_code ec;
  const fs::path f = fs::weakly_canonical(file, ec);
  if (ec) return false;
  const fs::path d = fs::weakly_canonical(dir, ec);
  if (ec) return false;
  auto fi = f.begin();
  for (auto di = d.begin(); di != d.end(); ++di, ++fi) {
    if (di->empty()) continue;  // a trailing separator
    if (fi == f.end() || *fi != *di) return false;
  }
  return fi != f.end();
}

}  // namespace

json kicad_errors_reply(const std::vector<KicadDialog>& dialogs, bool include_all) {
  static constexpr std::string_view kWords[] = {"error", "warning", "problem", "failed", "cannot"};
  json entries = json::array();
  for (const KicadDialog& d : dialogs) {
    std::vector<std::string> texts;
    if (d.children)
      for (const DialogChild& c : *d.children) {
        if (c.className == "Button") continue;
        std::string t = trim_ws(c.text);
        if (!t.empty()) texts.push_back(std::move(t));
      }
    const std::string title = trim_ws(d.title);
    if (title.empty()) continue;
    const std::string lower = ascii_lower(title);
    bool error = false;
    for (std::string_view w : kWords) error = error || has_whole_word(lower, w);
    if (!error && !include_all) continue;
    std::string message;
    for (const std::string& t : texts)
      if (t.size() >= message.size()) message = t;  // the last of equally long ones
    json all = json::array();
    for (std::size_t i = 0; i < texts.size() && i < 12; ++i) all.push_back(texts[i]);
    json entry = {{"hwnd", d.hwnd},
                  {"title", title},
                  {"message", message},
                  {"messageVia", message.empty() ? json(nullptr) : json("win32")},
                  {"allText", all},
                  {"level", error ? "error" : "info"}};
    if (message.empty()) {
      entry["messageUnavailable"] = "taskdialog_directui_and_uia_unavailable";
      entry["readTextWith"] = "desktop_ui_tree {\"hwnd\":" + std::to_string(d.hwnd) +
                              ",\"maxDepth\":8}: read it IMMEDIATELY; these dialogs are transient";
    }
    entries.push_back(std::move(entry));
  }
  return {{"success", true},
          {"count", entries.size()},
          {"dialogs", entries},
          {"windowSource", "native window walk"},
          {"_hint",
           "KiCad has NO log file and in GUI mode its errors go to DIALOGS, not stderr, so this is where a GUI "
           "failure reason lives. Read-only: nothing is clicked or raised. THREE channels, use all three: (1) this "
           "verb; (2) kicad_log_tail for what bypasses wxLog (crashes, asserts, stdio); (3) kicad_screenshot_all "
           "when the first two say nothing and the result is still wrong: the pixels have no preconditions and "
           "remain the floor under any automation loop. Dismiss with kicad_dismiss_dialogs (which DOES foreground, "
           "so caption first)."}};
}

std::optional<std::uint64_t> u64_or_numeric_string_arg(const json& args, const char* key) {
  const json* v = arg_ptr(args, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) return v->get<std::int64_t>() < 0 ? 0 : static_cast<std::uint64_t>(v->get<std::int64_t>());
  if (v->is_number_float()) {
    const double d = v->get<double>();
    if (std::isnan(d) || d <= 0) return 0;
    if (d >= 1.8e19) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(d);
  }
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  if (v->is_string()) {
    const std::string t = trim_ws(v->get<std::string>());
    if (t.empty() || t.size() > 20 || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    try {
      return std::stoull(t);
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::string classify_log_line(const std::string& line) {
  std::string head = line;
  head.erase(head.begin(), std::find_if(head.begin(), head.end(), [](unsigned char c) { return !std::isspace(c); }));
  head = ascii_lower(head);
  for (std::string_view level : {"error", "warning", "trace", "info", "debug", "fatal"})
    if (head.size() > level.size() && head.compare(0, level.size(), level) == 0 &&
        (head[level.size()] == ':' || head[level.size()] == ' '))
      return std::string(level);
  const std::string lower = ascii_lower(line);
  for (std::string_view w : {"error", "failed", "cannot", "unable to"})
    if (lower.find(w) != std::string::npos) return "error";
  if (lower.find("warning") != std::string::npos || lower.find("deprecat") != std::string::npos) return "warning";
  return "info";
}

std::vector<fs::path> allowed_log_dirs() {
  std::vector<fs::path> dirs;
  if (kplat::OptPath launch = kplat::kicad_logs_dir()) dirs.push_back(*launch);
  if (auto bridge = bridge_log_path()) dirs.push_back(bridge->parent_path());
  return dirs;
}

json kicad_log_tail_reply(const json& args) {
  const kplat::OptPath log_dir = kplat::kicad_logs_dir();
  const json log_dir_json = log_dir ? json(to_forward_slashes(*log_dir)) : json(nullptr);
  const std::uint64_t since_arg = u64_or_numeric_string_arg(args, "sinceOffset").value_or(0);
  std::uint64_t max_bytes = u64_or_numeric_string_arg(args, "maxBytes").value_or(kDefaultMaxBytes);
  if (max_bytes == 0) max_bytes = kDefaultMaxBytes;
  const json* errors_only_arg = arg_ptr(args, "errorsOnly");
  const bool errors_only = errors_only_arg && errors_only_arg->is_boolean() && errors_only_arg->get<bool>();

  std::optional<fs::path> file;
  if (auto p = string_arg(args, "path")) {
    file = fs::path(trim_ws(*p));
    // Only logs: a path elsewhere would let a caller read any file of the user.
    bool allowed = false;
    for (const fs::path& dir : allowed_log_dirs()) allowed = allowed || under(*file, dir);
    if (!allowed) {
      std::string dirs;
      for (const fs::path& d : allowed_log_dirs()) dirs += (dirs.empty() ? "" : ", ") + to_forward_slashes(d);
      json reply = error_reply("path_not_allowed",
                               "kicad_log_tail reads only KiCad's launch logs and the bridge logs (" + dirs +
                                   "), not " + to_forward_slashes(*file),
                               "Leave path out to read the newest launch log, or pass a log file from those folders.");
      return reply;
    }
  } else if (log_dir) {
    const auto logs = kplat::list_kicad_log_files(*log_dir);
    if (!logs.empty()) file = logs.front();
  }
  std::error_code ec;
  if (!file || !fs::is_regular_file(*file, ec)) {
    return {{"success", true},
            {"available", false},
            {"lines", json::array()},
            {"entries", json::array()},
            {"nextOffset", 0},
            {"next", 0},
            {"logDir", log_dir_json},
            {"bridgeLogPath", bridge_log_json()},
            {"_hint",
             "No KiCad log yet. Logs exist only for KiCad instances a bridge launched with stderr captured (Python "
             "bridge 0.9.266+; the native bridge has no launch verb yet, so it reads what the Python bridge wrote). "
             "A KiCad the user started themselves writes nothing, because its stderr belongs to whoever launched "
             "it."}};
  }
  const std::uint64_t size = fs::file_size(*file, ec);
  const std::uint64_t start = since_arg > size ? 0 : since_arg;
  std::string bytes;
  if (kplat::read_file(*file, bytes)) {
    json reply = error_reply("log_unreadable", path_to_utf8(*file) + ": cannot be read",
                             "The log exists but cannot be read; check permissions.");
    if (log_dir) reply["logDir"] = log_dir_json;
    return reply;
  }
  std::string tail = bytes.size() > start ? bytes.substr(start) : std::string();
  bool truncated = false;
  if (tail.size() > max_bytes) {
    tail = tail.substr(tail.size() - max_bytes);
    truncated = true;
  }
  json lines = json::array();
  std::map<std::string, int> levels;
  for (const std::string& line : split_lines(lossy_utf8(tail))) {
    if (trim_ws(line).empty()) continue;
    const std::string level = classify_log_line(line);
    if (errors_only && level != "error" && level != "warning" && level != "fatal") continue;
    ++levels[level];
    lines.push_back({{"level", level}, {"text", line}});
  }
  json reply = {{"success", true},
                {"available", true},
                {"logPath", to_forward_slashes(*file)},
                {"sinceOffset", start},
                {"nextOffset", size},
                {"next", size},
                {"truncated", truncated},
                {"lineCount", lines.size()},
                {"levels", levels},
                {"lines", lines},
                {"entries", lines},
                {"bridgeLogPath", bridge_log_json()},
                {"_hint",
                 "Carry nextOffset into the next call and you get ONLY what happened since: tail, act, tail again, "
                 "and the second read is your action's consequences. errorsOnly:true filters to error/warning."}};
  if (log_dir) reply["logDir"] = log_dir_json;
  return reply;
}

std::vector<std::string> plugin_leftover_payload() {
  std::vector<std::string> out;
  const OptPath root = kicad_documents_root();
  if (!root) return out;
  std::error_code ec;
  fs::directory_iterator it(*root, ec);
  if (ec) return out;
  std::vector<fs::path> entries;
  for (const fs::directory_entry& e : it) entries.push_back(e.path());
  std::sort(entries.begin(), entries.end());
  for (const fs::path& entry : entries)
    for (const char* name : {"zelk_bridge.py", "usercustomize.py"}) {
      const fs::path f = entry / "3rdparty" / "Python311" / "site-packages" / name;
      if (fs::is_regular_file(f, ec)) out.push_back(to_forward_slashes(f));
    }
  return out;
}

}  // namespace kcore
