// The owned-window ledger (which KiCad windows, processes and projects are
// the server's own, across restarts) and the etiquette's status report.
#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kicad-platform/desktop/enumerate.h"
#include "kicad-platform/desktop/processes.h"
#include "kicad-platform/desktop/tour_input.h"
#include "kicad-platform/etiquette/focus_state.h"
#include "kicad-platform/files.h"
#include "kicad-platform/folders.h"
#include "kicad-platform/json_read.h"

namespace kplat::etiquette {

namespace ledger_detail {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr double kIdleReportCap = 1'000'000;

// The whole file; none with the reason when it exists but cannot be read;
// an empty optional text and no reason when it does not exist.
struct LedgerRead {
  bool missing = false;
  std::optional<std::string> text;
  std::string problem;
};

LedgerRead read_ledger_text(const fs::path& path) {
  LedgerRead out;
  std::error_code ec;
  if (!fs::exists(path, ec) && !ec) {
    out.missing = true;
    return out;
  }
  out.text = read_text_file(path);
  if (!out.text) out.problem = "cannot read " + path.generic_string();
  return out;
}

std::optional<std::uint64_t> unsigned_of(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

const json& array_at(const json& doc, const char* key) {
  static const json empty = json::array();
  auto it = doc.find(key);
  return it != doc.end() && it->is_array() ? *it : empty;
}

double seconds_between(SteadyTime later, SteadyTime earlier) {
  return later > earlier ? desktop::seconds_since(later, earlier) : 0.0;
}

json since_or_null(const std::optional<SteadyTime>& t, SteadyTime now) {
  return t ? json(seconds_between(now, *t)) : json(nullptr);
}

}  // namespace ledger_detail

using namespace ledger_detail;

std::optional<std::string> read_text_file(const fs::path& path) { return kplat::read_file(path); }

fs::path owned_ledger_path() {
  const fs::path base = user_profile_dir().value_or(fs::path("."));
  const fs::path folder = base / ".zelk";
  std::error_code ignored;
  fs::create_directories(folder, ignored);
  return folder / "kicad-trelvo-owned.json";
}

void FocusEtiquette::set_file_replacer(FileReplacer replacer) {
  std::lock_guard lock(sink_mutex_);
  replacer_ = std::move(replacer);
}

std::optional<std::string> FocusEtiquette::replace_file(const fs::path& path, std::string_view text) {
  FileReplacer replacer;
  {
    std::lock_guard lock(sink_mutex_);
    replacer = replacer_;
  }
  if (!replacer) return std::string("no atomic file writer is installed");
  return replacer(path, text);
}

// Runs with ledger_write_mutex_ held, never with the state lock.
void FocusEtiquette::merge_ledger_file() {
  const fs::path path = owned_ledger_path();
  const LedgerRead read = read_ledger_text(path);
  if (read.missing) {
    auto s = lock_focus_state();
    s->ledger_loaded = true;
    s->ledger_problem.clear();
    return;
  }
  if (!read.text) {
    // Not yet loaded: a save must not replace a file it could not read.
    auto s = lock_focus_state();
    s->ledger_problem = read.problem;
    return;
  }
  const json doc = kplat::outside_json_or_discarded(*read.text);
  if (doc.is_discarded() || !doc.is_object()) {
    auto s = lock_focus_state();
    s->ledger_loaded = true;  // nothing to keep: the next save replaces it
    s->ledger_problem = "the ledger at " + path.generic_string() + " is not a valid ledger; it is replaced at the next save";
    return;
  }
  std::vector<Hwnd> windows;
  std::vector<std::uint32_t> pids;
  desktop::OsDesktop& os = desktop::os_desktop();
  for (const json& w : array_at(doc, "windows")) {
    if (!w.is_object() || !w.contains("hwnd")) continue;
    const std::optional<std::uint64_t> hwnd = unsigned_of(w["hwnd"]);
    if (!hwnd || *hwnd == 0) continue;
    const auto pid = static_cast<std::uint32_t>(w.contains("pid") ? unsigned_of(w["pid"]).value_or(0) : 0);
    if (pid == 0 || !os.is_window(*hwnd) || desktop::window_pid(*hwnd) != pid || !is_kicad_pid(pid)) continue;
    windows.push_back(*hwnd);
    pids.push_back(pid);
  }
  for (const json& p : array_at(doc, "pids")) {
    const std::optional<std::uint64_t> pid = unsigned_of(p);
    if (pid && *pid != 0 && is_kicad_pid(static_cast<std::uint32_t>(*pid))) pids.push_back(static_cast<std::uint32_t>(*pid));
  }
  std::vector<std::string> projects;
  std::vector<std::string> folders;
  for (const json& p : array_at(doc, "projects")) {
    if (p.is_string()) projects.push_back(p.get<std::string>());
  }
  for (const json& f : array_at(doc, "folders")) {
    if (f.is_string()) folders.push_back(f.get<std::string>());
  }
  auto s = lock_focus_state();
  s->owned_windows.insert(windows.begin(), windows.end());
  s->owned_pids.insert(pids.begin(), pids.end());
  s->projects.insert(projects.begin(), projects.end());
  s->project_folders.insert(folders.begin(), folders.end());
  s->ledger_loaded = true;
  s->ledger_problem.clear();
}

void FocusEtiquette::load_owned_ledger() {
  std::lock_guard write(ledger_write_mutex_);
  {
    auto s = lock_focus_state();
    if (s->ledger_loaded) return;
  }
  merge_ledger_file();
}

void FocusEtiquette::save_owned_ledger() {
  // One save at a time, each copying the state after the one before it
  // finished: the newest state is also the last one written.
  std::lock_guard write(ledger_write_mutex_);
  bool loaded = false;
  {
    auto s = lock_focus_state();
    loaded = s->ledger_loaded;
  }
  if (!loaded) {
    merge_ledger_file();  // an early save keeps what an earlier server recorded
    auto s = lock_focus_state();
    if (!s->ledger_loaded) {
      s->last_error = "ledger write: " + s->ledger_problem + "; the ledger was left as it was";
      return;
    }
  }
  std::vector<std::uint32_t> pids;
  std::vector<Hwnd> windows;
  std::set<std::string> projects;
  std::set<std::string> folders;
  {
    auto s = lock_focus_state();
    pids.assign(s->owned_pids.begin(), s->owned_pids.end());
    windows.assign(s->owned_windows.begin(), s->owned_windows.end());
    projects = s->projects;
    folders = s->project_folders;
  }
  std::erase_if(pids, [](std::uint32_t pid) { return !is_kicad_pid(pid); });
  std::sort(pids.begin(), pids.end());
  json window_list = json::array();
  desktop::OsDesktop& os = desktop::os_desktop();
  for (Hwnd h : windows) {
    if (os.is_window(h)) window_list.push_back({{"hwnd", h}, {"pid", desktop::window_pid(h)}});
  }
  json doc = {{"pids", pids}, {"projects", projects}, {"windows", std::move(window_list)}};
  if (!folders.empty()) doc["folders"] = folders;
  if (std::optional<std::string> err = replace_file(owned_ledger_path(), doc.dump())) {
    note_error("ledger write: " + *err);
    return;
  }
  auto s = lock_focus_state();
  s->ledger_problem.clear();
}

json FocusEtiquette::focus_status_report() {
  // The OS and the file system are asked before the lock is taken.
  const std::string ledger = owned_ledger_path().string();
  std::string ledger_slashes = ledger;
  std::replace(ledger_slashes.begin(), ledger_slashes.end(), '\\', '/');
  const std::uint32_t lock_timeout = foreground_lock_timeout_ms();
  const desktop::Outcome<double> idle = desktop::user_idle_seconds();
  const double idle_seconds = idle ? std::min(*idle, kIdleReportCap) : kIdleReportCap;

  auto s = lock_focus_state();
  const SteadyTime now = desktop::desktop_clock().steady_now();
  json guards = json::array();
  std::optional<SteadyTime> latest;
  for (const VerbGuard& g : s->guards) {
    guards.push_back({{"verb", g.verb}, {"secondsLeft", desktop::seconds_since(g.until, now)}});
    if (!latest || g.until > *latest) latest = g.until;
  }
  std::vector<std::uint32_t> pids(s->owned_pids.begin(), s->owned_pids.end());
  std::sort(pids.begin(), pids.end());
  return {
      {"sweepStarted", s->sentinel_started},
      {"hookStarted", s->hook_started},
      {"sentinelStarted", s->sentinel_started},
      {"verbInflight", s->busy},
      {"guardCount", s->guards.size()},
      {"parkedCount", 0},
      {"baselineCount", s->baseline_windows.size()},
      {"bridgeWindows", s->owned_windows.size()},
      {"parkAttempts", 0},
      {"parkLastError", s->last_error},
      {"sweepTicks", s->busy_sweeps},
      {"ownedPids", pids},
      {"parkFights", json::object()},
      {"parkGaveUp", 0},
      {"guardianDemotes", json::object()},
      {"guardianDemoteLimit", 1},
      {"backgroundedOnce", s->parked.size()},
      {"rule", "each window is backgrounded EXACTLY once, then never touched again"},
      {"parkFightLog", json::array()},
      {"parkFightLimit", 0},
      {"guards", std::move(guards)},
      {"guardSecondsLeft", desktop::seconds_since(latest, now)},
      {"spawnWatchSecondsLeft", desktop::seconds_since(s->spawn_watch_until, now)},
      {"sanctionedSecondsLeft", desktop::seconds_since(s->sanctioned_until, now)},
      {"sanctionedHwnd", s->sanctioned_window},
      {"baselineForeground", s->baseline_foreground ? json(*s->baseline_foreground) : json(nullptr)},
      {"hookArmed", {{"foreground", s->foreground_hook_armed}, {"show", s->show_hook_armed}}},
      {"bounceHolds", s->bounce_holds.size()},
      {"bounceHoldSetsNoActivate", false},
      {"noActivateHeld", s->no_activate_held.size()},
      {"bounces", s->bounces},
      {"heals", s->heals},
      {"sessionEntriesScrubbed", s->scrubbed},
      {"secondsSinceHeal", since_or_null(s->last_heal, now)},
      {"secondsSinceSanitize", since_or_null(s->last_scrub, now)},
      {"ownedProjects", s->projects},
      {"ledgerPath", ledger_slashes},
      {"ledgerProblem", s->ledger_problem},
      {"foregroundLockTimeoutMs", lock_timeout},
      {"userIdleSeconds", idle_seconds},
      {"lastClickSecondsAgo", since_or_null(s->last_click, now)},
      {"lastAltSecondsAgo", since_or_null(s->last_alt, now)},
      {"pollMs", 120},
  };
}

}  // namespace kplat::etiquette
