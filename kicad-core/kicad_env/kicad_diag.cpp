#include "kicad-core/kicad_env/kicad_diag.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <iterator>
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

std::optional<fs::path> existing_bridge_log() {
  const auto p = bridge_log_path();
  std::error_code ec;
  if (p && fs::is_regular_file(*p, ec)) return p;
  return std::nullopt;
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

json kicad_error_dialog_entries(const std::vector<KicadDialog>& dialogs, bool include_all) {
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
  return entries;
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

Result<LogTail> read_kicad_log_tail(const LogTailRequest& request) {
  LogTail out;
  out.logDir = kplat::kicad_logs_dir();
  out.bridgeLog = existing_bridge_log();
  const std::uint64_t max_bytes = request.maxBytes == 0 ? kDefaultLogTailBytes : request.maxBytes;

  std::optional<fs::path> file;
  if (request.path) {
    file = *request.path;
    // Only logs: a path elsewhere would let a caller read any file of the user.
    bool allowed = false;
    for (const fs::path& dir : allowed_log_dirs()) allowed = allowed || under(*file, dir);
    if (!allowed) {
      std::string dirs;
      for (const fs::path& d : allowed_log_dirs()) dirs += (dirs.empty() ? "" : ", ") + to_forward_slashes(d);
      // A predicate: the verb puts its own name before it.
      return core_error("path_not_allowed", "reads only KiCad's launch logs and the bridge logs (" +
                                                dirs + "), not " + to_forward_slashes(*file));
    }
  } else if (out.logDir) {
    const auto logs = kplat::list_kicad_log_files(*out.logDir);
    if (!logs.empty()) file = logs.front();
  }
  std::error_code ec;
  if (!file || !fs::is_regular_file(*file, ec)) return out;
  out.size = fs::file_size(*file, ec);
  out.start = request.sinceOffset > out.size ? 0 : request.sinceOffset;
  std::string bytes;
  if (std::optional<std::string> why = kplat::read_file(*file, bytes)) {
    CoreError e = core_error("log_unreadable", path_to_utf8(*file) + ": " + *why);
    if (out.logDir) e = with_detail(std::move(e), "logDir", to_forward_slashes(*out.logDir));
    return e;
  }
  out.file = file;
  std::string tail = bytes.size() > out.start ? bytes.substr(out.start) : std::string();
  if (tail.size() > max_bytes) {
    tail = tail.substr(tail.size() - max_bytes);
    out.truncated = true;
  }
  for (const std::string& line : split_lines(lossy_utf8(tail))) {
    if (trim_ws(line).empty()) continue;
    const std::string level = classify_log_line(line);
    if (request.errorsOnly && level != "error" && level != "warning" && level != "fatal") continue;
    ++out.levels[level];
    out.lines.push_back({level, line});
  }
  return out;
}

bool has_payload_marker(std::string_view text) {
  const std::string low = ascii_lower(text);
  return low.find("zelk_bridge") != std::string::npos || low.find("zelk bridge") != std::string::npos;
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
      if (!fs::is_regular_file(f, ec)) continue;
      const std::optional<std::string> text = kplat::read_file(f);
      if (text && has_payload_marker(*text)) out.push_back(to_forward_slashes(f));
    }
  return out;
}

}  // namespace kcore
