#include "kicad-core/kicad_env/cli.h"

#include <algorithm>
#include <atomic>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kicad-platform/json_read.h"
#include "kicad-core/base/file_write.h"
#include "kicad-core/base/path_lock.h"
#include "kicad-core/base/util.h"
#include "kicad-platform/files.h"
#include "kicad-platform/folders.h"
#include "kicad-platform/install_folders.h"
#include "kicad-platform/process.h"
#include "kicad-platform/registry.h"
#include "kicad-platform/speed_machinery.h"

namespace kcore {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t cut = text.find(sep, start);
    parts.emplace_back(text.substr(start, cut == std::string_view::npos ? cut : cut - start));
    if (cut == std::string_view::npos) break;
    start = cut + 1;
  }
  return parts;
}

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// A registry or environment text as a folder path.
fs::path text_path(std::string_view text) { return fs::path(std::string(text)); }

struct Found {
  std::vector<KicadInstall> registry;
  std::vector<KicadInstall> later;
  CliVersionMemo* memo = nullptr;
};

bool same_file(const std::string& a, const std::string& b);

// A later source's find that an earlier one already named is dropped at the
// end anyway; not probing it saves a kicad-cli start.
bool already_found(const Found& found, const fs::path& cli) {
  const std::string bin = ascii_lower(to_forward_slashes(cli.parent_path()));
  const std::string tool = to_forward_slashes(cli);
  for (const auto* list : {&found.registry, &found.later})
    for (const KicadInstall& k : *list)
      if (ascii_lower(k.binDir) == bin || same_file(k.kicadCli, tool)) return true;
  return false;
}

void probe_into(std::vector<KicadInstall>& out, const fs::path& cli, std::string_view hint,
                std::string_view source, bool per_user, CliVersionMemo* memo) {
  if (auto install = probe_kicad_cli_version(cli, hint, source, per_user, memo))
    out.push_back(std::move(*install));
}

void probe_later(Found& found, const fs::path& cli, std::string_view hint, std::string_view source,
                 bool per_user) {
  if (!already_found(found, cli)) probe_into(found.later, cli, hint, source, per_user, found.memo);
}

void add_registry_finds(Found& found) {
  const std::pair<kplat::RegistryRoot, const char*> roots[] = {
      {kplat::RegistryRoot::LocalMachine, "HKLM"}, {kplat::RegistryRoot::CurrentUser, "HKCU"}};
  for (const auto& [root, short_name] : roots) {
    auto subkeys = kplat::registry_subkeys(root, "SOFTWARE\\KiCad");
    if (!subkeys) continue;
    for (const std::string& sub : *subkeys) {
      auto install = kplat::registry_text(root, "SOFTWARE\\KiCad\\" + sub, "InstallationPath");
      if (!install) continue;
      probe_into(found.registry, text_path(*install) / "bin" / std::string(kicad_cli_file_name()), sub,
                 std::string("registry ") + short_name, root == kplat::RegistryRoot::CurrentUser,
                 found.memo);
    }
  }
}

void add_uninstall_finds(Found& found) {
  struct Source {
    kplat::RegistryRoot root;
    const char* key;
  };
  const Source sources[] = {
      {kplat::RegistryRoot::LocalMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall"},
      {kplat::RegistryRoot::LocalMachine,
       "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall"},
      {kplat::RegistryRoot::CurrentUser, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall"}};
  for (const Source& s : sources) {
    auto subkeys = kplat::registry_subkeys(s.root, s.key);
    if (!subkeys) continue;
    for (const std::string& sub : *subkeys) {
      const std::string key = std::string(s.key) + "\\" + sub;
      const std::string name = kplat::registry_text(s.root, key, "DisplayName").value_or("");
      if (ascii_lower(name).rfind("kicad", 0) != 0) continue;
      auto location = kplat::registry_text(s.root, key, "InstallLocation");
      if (!location) continue;
      std::string loc = *location;
      while (!loc.empty() && loc.front() == '"') loc.erase(loc.begin());
      while (!loc.empty() && loc.back() == '"') loc.pop_back();
      const std::string display = kplat::registry_text(s.root, key, "DisplayVersion").value_or("");
      probe_later(found, text_path(loc) / "bin" / std::string(kicad_cli_file_name()),
                 major_minor_version(display), "uninstall key",
                 s.root == kplat::RegistryRoot::CurrentUser);
    }
  }
}

void add_folder_finds(Found& found) {
  std::vector<std::pair<fs::path, bool>> folders;
  auto add = [&](const fs::path& folder, bool per_user) {
    const std::string lowered = ascii_lower(path_to_utf8(folder));
    for (const auto& [f, _] : folders)
      if (ascii_lower(path_to_utf8(f)) == lowered) return;
    folders.emplace_back(folder, per_user);
  };
  for (const char* var : {"ProgramFiles", "ProgramFiles(x86)"})
    if (kplat::OptPath p = kplat::env_path(var)) add(*p / "KiCad", false);
  if (kplat::OptPath local = kplat::local_app_data_dir()) add(*local / "Programs" / "KiCad", true);
  for (const fs::path& drive : kplat::fixed_drive_roots()) {
    add(drive / "Program Files" / "KiCad", false);
    add(drive / "Program Files (x86)" / "KiCad", false);
    add(drive / "KiCad", false);
  }
  for (const auto& [folder, per_user] : folders)
    for (const auto& [name, cli] : scan_for_kicad_bin(folder))
      probe_later(found, cli, name, "folder", per_user);
#ifndef _WIN32
  // The usual install prefixes, kicad-cli straight in their bin folder.
  // ProgramFiles, when set, stands for all of them, so a test can hide them.
  std::vector<fs::path> prefixes = {kplat::program_files_dir()};
  if (!kplat::env_path("ProgramFiles")) {
    prefixes.emplace_back("/usr/local");
    prefixes.emplace_back("/opt/kicad");
  }
  for (const fs::path& prefix : prefixes) {
    const fs::path cli = prefix / "bin" / std::string(kicad_cli_file_name());
    if (is_file(cli)) probe_later(found, cli, "", "folder", false);
  }
#endif
}

bool same_file(const std::string& a, const std::string& b) {
  std::error_code ec;
  return fs::equivalent(text_path(a), text_path(b), ec) && !ec;
}

std::string lossy_or_empty(const std::string& bytes) { return lossy_utf8(bytes); }

// What kicad-cli reads from its environment: nothing else of ours reaches it,
// so a credential under any name (DATABASE_URL, SESSION_COOKIE) stays here.
const std::vector<std::string>& kicad_cli_inherited_names() {
  static const std::vector<std::string> kNames = {
      "PATH", "HOME", "LANG", "LANGUAGE", "LC_*", "TZ", "TMPDIR",
      // Its graphics toolkit starts even without a window.
      "DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_*",
      // KiCad's own (KICAD9_3DMODEL_DIR, KICAD_CONFIG_HOME, ...) and the
      // KiCad 10 shim's root and home folders.
      "KICAD*", "TRELVO_KICAD10_*",
      // Windows: the system, the profile's folders, the program folders.
      "SystemRoot", "windir", "SystemDrive", "ComSpec", "PATHEXT", "TEMP", "TMP", "USERPROFILE",
      "APPDATA", "LOCALAPPDATA", "ProgramFiles", "ProgramFiles(x86)", "ProgramData"};
  return kNames;
}

}  // namespace

json kicad_install_json(const KicadInstall& install) {
  return {{"version", install.version},       {"baseDir", install.baseDir},
          {"binDir", install.binDir},         {"kicadCli", install.kicadCli},
          {"cliVersion", install.cliVersion}, {"source", install.source},
          {"perUser", install.perUser}};
}

json kicad_installs_json(const std::vector<KicadInstall>& installs) {
  json out = json::array();
  for (const KicadInstall& install : installs) out.push_back(kicad_install_json(install));
  return out;
}

std::string_view kicad_cli_file_name() {
#ifdef _WIN32
  return "kicad-cli.exe";
#else
  return "kicad-cli";
#endif
}

std::array<std::uint32_t, 3> version_triple(std::string_view version) {
  std::array<std::uint32_t, 3> out{0, 0, 0};
  const std::vector<std::string> parts = split(version, '.');
  for (std::size_t i = 0; i < 3 && i < parts.size(); ++i) {
    const std::string part = trim_ws(parts[i]);
    if (part.empty() || part.size() > 10) continue;
    if (!std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const unsigned long long n = std::stoull(part);
    if (n <= 0xffffffffULL) out[i] = static_cast<std::uint32_t>(n);
  }
  return out;
}

std::vector<std::uint32_t> version_numbers(std::string_view version) {
  std::vector<std::uint32_t> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = version.find_first_of(".-_", start);
    const std::string_view part = version.substr(start, end == std::string_view::npos ? end : end - start);
    std::uint64_t n = 0;
    bool fits = true;
    for (const char c : part) {
      if (c < '0' || c > '9') break;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
      if (n > 0xffffffffULL) {
        fits = false;
        break;
      }
    }
    out.push_back(fits ? static_cast<std::uint32_t>(n) : 0);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

bool version_at_least(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  return !std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

bool version_newer(std::string_view a, std::string_view b) {
  const std::vector<std::uint32_t> na = version_numbers(a), nb = version_numbers(b);
  return std::lexicographical_compare(nb.begin(), nb.end(), na.begin(), na.end());
}

std::string major_minor_version(std::string_view version) {
  const std::vector<std::string> parts = split(version, '.');
  if (parts.size() < 2) return parts.front();
  return parts[0] + "." + parts[1];
}

std::string major_version(std::string_view version) { return split(version, '.').front(); }

bool cli_supports_refill_zones(std::string_view cli_version) {
  return version_triple(cli_version)[0] >= 10;
}

namespace {
std::string run_version_probe(const fs::path& cli) {
  const CliRun run = run_kicad_cli(cli, {"version"}, kProbeTimeLimit);
  return run.exitCode == 0 ? trim_ws(run.stdout_text) : std::string();
}
}  // namespace

std::optional<CliVersionMemo::Stamp> CliVersionMemo::stamp_of(const fs::path& cli) {
  std::error_code ec;
  Stamp stamp;
  // Through links: a link pointed elsewhere resolves to another path.
  stamp.resolved = path_to_utf8(fs::canonical(cli, ec));
  if (ec) return std::nullopt;
  stamp.size = fs::file_size(cli, ec);
  if (ec) return std::nullopt;
  stamp.modified = fs::last_write_time(cli, ec);
  if (ec) return std::nullopt;
  return stamp;
}

CliVersionMemo::CliVersionMemo(fs::path store) : store_(std::move(store)) {}

namespace {
constexpr std::string_view kVersionStoreKind = "kicad-cli versions";
// Enough for every kicad-cli a machine holds; the oldest go first.
constexpr std::size_t kVersionStoreKept = 32;

json read_version_store(const fs::path& store) {
  const std::optional<std::string> text = kplat::read_file(store);
  if (!text) return json::array();
  json parsed = kplat::outside_json_or_discarded(*text);
  const json* kind = parsed.is_object() ? arg_ptr(parsed, "kind") : nullptr;
  const json* entries = parsed.is_object() ? arg_ptr(parsed, "entries") : nullptr;
  if (!kind || *kind != kVersionStoreKind || !entries || !entries->is_array()) return json::array();
  json kept = json::array();
  for (const json& e : *entries) {
    const bool sound = e.is_object() && e.size() == 5 && e.contains("path") && e["path"].is_string() &&
                       e.contains("resolved") && e["resolved"].is_string() && e.contains("size") &&
                       e["size"].is_number_unsigned() && e.contains("modified") &&
                       e["modified"].is_number_integer() && e.contains("version") && e["version"].is_string() &&
                       !e["version"].get_ref<const std::string&>().empty();
    if (sound) kept.push_back(e);
  }
  return kept;
}
}  // namespace

std::optional<std::string> CliVersionMemo::stored_version(const std::string& key, const Stamp& stamp) const {
  if (store_.empty()) return std::nullopt;
  for (const json& e : read_version_store(store_))
    if (e["path"] == key && e["resolved"] == stamp.resolved && e["size"].get<std::uintmax_t>() == stamp.size &&
        e["modified"].get<std::int64_t>() == static_cast<std::int64_t>(stamp.modified.time_since_epoch().count()))
      return e["version"].get<std::string>();
  return std::nullopt;
}

void CliVersionMemo::store_version(const std::string& key, const Stamp& stamp, const std::string& version) const {
  if (store_.empty()) return;
  // Read, changed and written under the store's lock: two memos of this
  // process never drop each other's entry.
  const PathLock held = lock_path(store_);
  // Another server may have added its tools since: they stay, unless the
  // tool is gone (a removed install, a stand-in's temporary folder).
  json entries = json::array();
  std::error_code gone;
  for (json& e : read_version_store(store_))
    if (e["path"] != key && fs::exists(text_path(e["path"].get<std::string>()), gone))
      entries.push_back(std::move(e));
  entries.push_back({{"path", key},
                     {"resolved", stamp.resolved},
                     {"size", stamp.size},
                     {"modified", static_cast<std::int64_t>(stamp.modified.time_since_epoch().count())},
                     {"version", version}});
  while (entries.size() > kVersionStoreKept) entries.erase(entries.begin());
  std::error_code ec;
  fs::create_directories(store_.parent_path(), ec);
  // A store that cannot be written only costs the next server a probe.
  (void)write_file_atomic(store_, json{{"kind", kVersionStoreKind}, {"entries", std::move(entries)}}.dump(1));
}

std::string CliVersionMemo::version_of(const fs::path& cli) {
  const std::string key = path_to_utf8(cli);
  // Taken before the run: a file replaced meanwhile differs next time.
  const std::optional<Stamp> stamp = stamp_of(cli);
  if (stamp) {
    std::lock_guard lock(mutex_);
    if (std::optional<std::string> known = remembered_version(key, *stamp)) return *known;
  }
  std::string version = run_version_probe(cli);
  std::lock_guard lock(mutex_);
  if (stamp && !version.empty()) {
    entries_[key] = Entry{*stamp, version};
    store_version(key, *stamp, version);
  } else {
    entries_.erase(key);
  }
  return version;
}

std::string CliVersionMemo::known_version(const fs::path& cli) {
  const std::string key = path_to_utf8(cli);
  const std::optional<Stamp> stamp = stamp_of(cli);
  if (!stamp) return {};
  std::lock_guard lock(mutex_);
  return remembered_version(key, *stamp).value_or(std::string());
}

std::optional<std::string> CliVersionMemo::remembered_version(const std::string& key, const Stamp& stamp) {
  const auto it = entries_.find(key);
  if (it != entries_.end() && it->second.stamp == stamp) return it->second.version;
  if (!store_trusted_) return std::nullopt;
  std::optional<std::string> stored = stored_version(key, stamp);
  if (stored) entries_[key] = Entry{stamp, *stored};
  return stored;
}

void CliVersionMemo::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
  store_trusted_ = false;
}

fs::path cli_version_store_file() { return kplat::zelk_cache_dir() / "kicad-cli-versions.json"; }

std::optional<KicadInstall> probe_kicad_cli_version(const fs::path& cli, std::string_view version_hint,
                                                    std::string_view source, bool per_user,
                                                    CliVersionMemo* memo) {
  if (!is_file(cli)) return std::nullopt;
  if (!cli.has_parent_path()) return std::nullopt;
  KicadInstall install;
  install.cliVersion = memo ? memo->version_of(cli) : run_version_probe(cli);
  const fs::path bin = cli.parent_path();
  const fs::path base = bin.has_parent_path() ? bin.parent_path() : bin;
  install.version = version_hint.empty() ? major_minor_version(install.cliVersion) : std::string(version_hint);
  install.baseDir = to_forward_slashes(base);
  install.binDir = to_forward_slashes(bin);
  install.kicadCli = to_forward_slashes(cli);
  install.source = std::string(source);
  install.perUser = per_user;
  return install;
}

namespace {
std::vector<fs::path> kicad_clis_on_path(std::string_view path_value) {
  std::vector<fs::path> out;
#ifdef _WIN32
  constexpr char kSep = ';';
#else
  constexpr char kSep = ':';
#endif
  for (const std::string& dir : split(path_value, kSep)) {
    if (dir.empty()) continue;
    const fs::path cli = text_path(dir) / std::string(kicad_cli_file_name());
    if (is_file(cli)) out.push_back(cli);
  }
  return out;
}
}  // namespace

std::vector<KicadInstall> find_kicad_cli_on_path(std::string_view path_value) {
  std::vector<KicadInstall> out;
  for (const fs::path& cli : kicad_clis_on_path(path_value))
    probe_into(out, cli, "", "PATH", false, nullptr);
  return out;
}

std::vector<std::pair<std::string, fs::path>> scan_for_kicad_bin(const fs::path& folder) {
  std::vector<std::pair<std::string, fs::path>> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  kplat::KicadBinScan scan(std::move(it), std::string(kicad_cli_file_name()));
  while (auto found = scan.next()) out.push_back(std::move(*found));
  std::sort(out.begin(), out.end());  // the listing's order is the system's; detection's is fixed
  return out;
}

KicadDetection finish_detection(const std::vector<KicadInstall>& registry,
                                const std::vector<KicadInstall>& later) {
  std::vector<KicadInstall> kept = registry;
  for (const KicadInstall& candidate : later) {
    const std::string bin = ascii_lower(candidate.binDir);
    bool seen = false;
    for (const KicadInstall& k : kept)
      // The same tool reached through two folder names (/bin and /usr/bin on
      // a merged-/usr system) is one installation too.
      seen = seen || ascii_lower(k.binDir) == bin || same_file(k.kicadCli, candidate.kicadCli);
    if (!seen) kept.push_back(candidate);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const KicadInstall& a, const KicadInstall& b) {
    return version_triple(a.cliVersion) > version_triple(b.cliVersion);
  });
  KicadDetection detection;
  detection.found = !kept.empty();
  if (detection.found) detection.version = kept.front().cliVersion;
  detection.installs = std::move(kept);
  return detection;
}

KicadDetection find_kicad_installs(CliVersionMemo* memo) {
  Found found;
  found.memo = memo;
  add_registry_finds(found);
  add_uninstall_finds(found);
  add_folder_finds(found);
  if (const char* path = std::getenv("PATH"))
    for (const fs::path& cli : kicad_clis_on_path(path)) probe_later(found, cli, "", "PATH", false);
  return finish_detection(found.registry, found.later);
}

DetectionCache::DetectionCache(Detector detector, Now now)
    : detector_(std::move(detector)), now_(std::move(now)) {}

bool DetectionCache::fresh_locked(Clock::time_point now) const {
  if (!slot_) return false;
  return std::chrono::duration_cast<std::chrono::seconds>(now - stored_at_).count() <= 59;
}

KicadDetection DetectionCache::cached() { return read(true); }
KicadDetection DetectionCache::latest() { return read(false); }

std::optional<KicadDetection> DetectionCache::fresh() {
  std::lock_guard lock(slot_mutex_);
  if (fresh_locked(now_())) return slot_;
  return std::nullopt;
}

std::optional<std::uint64_t> DetectionCache::fresh_generation() {
  std::lock_guard lock(slot_mutex_);
  if (fresh_locked(now_())) return generation_;
  return std::nullopt;
}

KicadDetection DetectionCache::read(bool wait_for_others) {
  {
    std::lock_guard lock(slot_mutex_);
    if (fresh_locked(now_())) return *slot_;
  }
  std::unique_lock refreshing(refresh_mutex_, std::defer_lock);
  if (!wait_for_others && !refreshing.try_lock()) {
    std::lock_guard lock(slot_mutex_);
    if (slot_) return *slot_;
  }
  if (!refreshing.owns_lock()) refreshing.lock();
  {
    // Another reader may have detected while this one waited.
    std::lock_guard lock(slot_mutex_);
    if (fresh_locked(now_())) return *slot_;
  }
  return detect_locked();
}

KicadDetection DetectionCache::refresh() {
  std::lock_guard refreshing(refresh_mutex_);
  return detect_locked();
}

KicadDetection DetectionCache::detect_locked() {
  KicadDetection fresh = detector_();
  std::lock_guard lock(slot_mutex_);
  slot_ = fresh;
  ++generation_;
  stored_at_ = now_();
  return fresh;
}

namespace {
std::atomic<std::int64_t>& detection_clock_offset_s() {
  static std::atomic<std::int64_t> offset{0};
  return offset;
}

CliVersionMemo& process_memo() {
  static CliVersionMemo* memo = new CliVersionMemo(cli_version_store_file());
  return *memo;
}

DetectionCache& process_cache() {
  static DetectionCache* cache = new DetectionCache([] { return find_kicad_installs(&process_memo()); }, [] {
    return DetectionCache::Clock::now() + std::chrono::seconds(detection_clock_offset_s().load());
  });
  return *cache;
}
}  // namespace

KicadDetection cached_kicad_install() { return process_cache().cached(); }
KicadDetection refresh_kicad_install_cache() {
  process_memo().clear();
  return process_cache().refresh();
}
std::string cached_cli_version(const fs::path& cli) { return process_memo().version_of(cli); }
std::string known_cli_version(const fs::path& cli) { return process_memo().known_version(cli); }
KicadDetection latest_kicad_install() { return process_cache().latest(); }
std::optional<KicadDetection> fresh_kicad_install() { return process_cache().fresh(); }
std::optional<std::uint64_t> fresh_kicad_install_generation() { return process_cache().fresh_generation(); }

void advance_detection_clock_for_tests(std::chrono::seconds by) {
  detection_clock_offset_s().fetch_add(by.count());
}

std::optional<std::string> HeldOutput::look() {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(file_, ec);
  if (ec || size == 0) return std::nullopt;
  const bool held = size == last_size_;
  last_size_ = size;
  if (!held) return std::nullopt;
  std::string text;
  if (kplat::read_file(file_, text) || text.size() != size) return std::nullopt;
  return text;
}

CliRun run_kicad_cli(const fs::path& cli, const std::vector<std::string>& args,
                     std::chrono::nanoseconds time_limit) {
  return run_kicad_cli_watched(cli, args, time_limit, {});
}

CliRun run_kicad_cli_watched(const fs::path& cli, const std::vector<std::string>& args,
                             std::chrono::nanoseconds time_limit, const std::function<void()>& watch) {
  kplat::ChildSpec spec;
  spec.watch = watch;
  spec.program = cli;
  spec.args = args;
  spec.inherit_only = kicad_cli_inherited_names();
  // KiCad keeps its instance lock in TMPDIR, and a kicad-cli killed while
  // taking it leaves the lock unreadable: every later run on the machine then
  // logs a lock warning instead of its own error. A folder of its own per run
  // keeps other runs' locks away; KiCad's temporary files go there too.
  const fs::path own_tmp = kplat::make_temp_dir("zelk-kicad-cli-");
  if (!own_tmp.empty()) {
    spec.env.emplace_back("TMPDIR", path_to_utf8(own_tmp));
    // Once kicad-cli is gone for good, which may be after the run answers.
    spec.on_reaped = [own_tmp] {
      std::error_code ec;
      fs::remove_all(own_tmp, ec);
    };
  }
  // kicad-cli has written, saved and unlocked all it touches when it exits;
  // the system then takes tens of milliseconds to take it down, which no
  // caller needs to wait for.
  spec.answer_at_exit = kplat::machinery_on(kplat::Machinery::EarlyExport);
  // Zero means "no limit" to the platform runner; here it means "already due".
  spec.time_limit = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(time_limit),
                             std::chrono::milliseconds(1));
  const kplat::ChildRun child = kplat::run_child(spec);
  CliRun run;
  run.started = child.started;
  run.elapsedMs = child.started ? child.elapsed_ms : 0;
  if (!child.started) {
    run.exitCode = -1;
    run.stderr_text = lossy_or_empty(child.stderr_text);
    return run;
  }
  if (child.timed_out) {
    run.exitCode = -2;
    run.timedOut = true;
    run.stderr_text = "kicad-cli timed out";
    return run;
  }
  run.exitCode = child.exit_code;
  run.stdout_text = lossy_utf8(child.stdout_text);
  run.stderr_text = lossy_utf8(child.stderr_text);
  if (child.exit_code == -1 && child.term_signal == 0 && child.stderr_text.rfind("wait failed: ", 0) == 0)
    run.stdout_text.clear();
  // A crash leaves no report and often no word on stderr: the signal is the
  // only account of what happened, so it leads whatever was written.
  if (child.term_signal != 0 && !child.cancelled) {
    run.exitSignal = child.term_signal;
    const std::string said = trim_ws(run.stderr_text);
    run.stderr_text = kplat::crash_text("kicad-cli", child.term_signal) + (said.empty() ? "" : ": " + said);
  }
  return run;
}

std::optional<fs::path> kicad_cli_in_dir(std::string_view explicit_path, std::string_view folder) {
  if (!explicit_path.empty() && is_file(text_path(explicit_path))) return text_path(explicit_path);
  if (folder.empty()) return std::nullopt;
  for (const char* name : {"kicad-cli.exe", "kicad-cli"}) {
    const fs::path candidate = text_path(folder) / name;
    if (is_file(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace kcore
