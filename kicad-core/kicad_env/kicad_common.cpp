#include "kicad-core/kicad_env/kicad_common.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kicad-platform/json_read.h"
#include "kicad-core/base/path_lock.h"
#include "kicad-core/kicad_env/kicad_upkeep.h"
#include "kicad-platform/files.h"
#include "kicad-platform/folders.h"
#include "kicad-platform/process.h"
#include "kicad-platform/time_stamps.h"

namespace kcore {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The Windows profile only (no HOME fallback).
OptPath windows_profile() {
  if (OptPath p = kplat::env_path("USERPROFILE")) return p;
  const char* drive = std::getenv("HOMEDRIVE");
  const char* path = std::getenv("HOMEPATH");
  if (drive && path && (*drive || *path)) return fs::path(std::string(drive) + path);
  return std::nullopt;
}

std::optional<std::string> read_text(const fs::path& path, std::string* error = nullptr) {
  std::string text;
  if (std::optional<std::string> why = kplat::read_file(path, text)) {
    if (error) *error = std::move(*why);
    return std::nullopt;
  }
  return text;
}

// The one atomic replace; the error text on failure.
std::optional<std::string> replace_file(const fs::path& target, const std::string& text) {
  if (auto failed = kplat::replace_file_atomic(target, text)) return failed->reason;
  return std::nullopt;
}

// A backup is our own file: a link planted at its name is replaced, not followed.
std::optional<std::string> write_backup(const fs::path& backup, const std::string& text) {
  if (auto failed = kplat::replace_file_atomic(backup, text, {.follow_links = false})) return failed->reason;
  return std::nullopt;
}

std::string pretty(const json& doc) { return doc.dump(2) + "\n"; }

json parsed_or_null(const OptPath& file) {
  if (!file) return nullptr;
  auto text = read_text(*file);
  if (!text) return nullptr;
  json doc = kplat::outside_json_or_discarded(*text);
  return doc.is_discarded() ? json(nullptr) : doc;
}

const json* vars_object(const json& common) {
  const json* env = arg_ptr(common, "environment");
  if (!env || !env->is_object()) return nullptr;
  const json* vars = arg_ptr(*env, "vars");
  return vars && vars->is_object() ? vars : nullptr;
}

std::string slashes(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

void merge_patch(json& doc, const json& patch) {
  if (!doc.is_object() || !patch.is_object()) {
    doc = patch;
    return;
  }
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    if (it.key() == "meta") continue;
    merge_patch(doc[it.key()], it.value());
  }
}

json seed_common() {
  return {{"meta", {{"filename", "kicad_common"}, {"version", 3}}},
          {"graphics", {{"canvas_type", 1}}},
          {"api", {{"enable_server", true}}},
          {"do_not_show_again",
           {{"zone_fill_warning", true},
            {"env_var_overwrite_warning", true},
            {"scaled_3d_models_warning", true},
            {"data_collection_prompt", true},
            {"update_check_prompt", true},
            {"migrate_wrl_prompt", true}}}};
}

json seed_kicad() {
  return {{"meta", {{"filename", "kicad"}, {"version", 0}}},
          {"system", {{"check_for_kicad_updates", false}, {"first_run_shown", true}}},
          {"pcm", {{"check_for_updates", false}}}};
}

json seed_eeschema() {
  return {{"meta", {{"filename", "eeschema"}, {"version", 0}}},
          {"system", {{"never_show_rescue_dialog", true}}},
          {"appearance",
           {{"show_illegal_symbol_lib_dialog", false},
            {"show_sexpr_file_convert_warning", false},
            {"show_sheet_filename_case_sensitivity_dialog", false}}}};
}

std::vector<std::uint32_t> folder_version_key(const std::string& name) {
  std::vector<std::uint32_t> key;
  std::size_t start = 0;
  while (true) {
    const std::size_t cut = name.find('.', start);
    const std::string part = name.substr(start, cut == std::string::npos ? cut : cut - start);
    if (part.empty() || part.size() > 10 ||
        !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return {0};
    const unsigned long long n = std::stoull(part);
    if (n > 0xffffffffULL) return {0};
    key.push_back(static_cast<std::uint32_t>(n));
    if (cut == std::string::npos) break;
    start = cut + 1;
  }
  return key;
}

}  // namespace

OptPath kicad_config_root() {
  if (OptPath app = kplat::env_path("APPDATA")) return *app / "kicad";
#ifdef _WIN32
  if (OptPath roaming = kplat::roaming_app_data_dir()) return *roaming / "kicad";
  return std::nullopt;
#else
  if (OptPath xdg = kplat::env_path("XDG_CONFIG_HOME")) return *xdg / "kicad";
  if (OptPath home = kplat::env_path("HOME")) return *home / ".config" / "kicad";
  return std::nullopt;
#endif
}

namespace {
// A version's settings folder under `root`. A version that names no number
// (kicad-cli's version probe failed) has none: appending nothing would give
// the root itself, and settings seeded there reach no KiCad.
OptPath version_folder(const OptPath& root, std::string_view version) {
  const std::string folder = major_minor_version(version);
  if (!root || folder.empty() || folder.front() < '0' || folder.front() > '9') return std::nullopt;
  return *root / folder;
}
}  // namespace

OptPath kicad_config_dir(std::string_view version) { return version_folder(kicad_config_root(), version); }

OptPath kicad_documents_root() {
  if (OptPath profile = windows_profile()) return *profile / "Documents" / "KiCad";
#ifdef _WIN32
  return std::nullopt;
#else
  if (OptPath xdg = kplat::env_path("XDG_DATA_HOME")) return *xdg / "kicad";
  if (OptPath home = kplat::env_path("HOME")) return *home / ".local" / "share" / "kicad";
  return std::nullopt;
#endif
}

OptPath kicad_documents_dir(std::string_view version) { return version_folder(kicad_documents_root(), version); }

std::optional<ThirdPartyFolder> kicad_third_party_default(std::string_view version) {
  if (OptPath own = kplat::env_path("KICAD_DOCUMENTS_HOME"))
    if (OptPath dir = version_folder(*own / "kicad", version))
      return ThirdPartyFolder{*dir / "3rdparty", "KICAD_DOCUMENTS_HOME (<it>/kicad/<ver>/3rdparty)"};
#ifdef _WIN32
  if (OptPath dir = kicad_documents_dir(version))
    return ThirdPartyFolder{*dir / "3rdparty", "platform user_dir (Documents/KiCad/<ver>/3rdparty)"};
  return std::nullopt;
#else
  OptPath data = kplat::env_path("XDG_DATA_HOME");
  if (!data)
    if (OptPath home = kplat::env_path("HOME")) data = *home / ".local" / "share";
  if (!data) return std::nullopt;
  OptPath dir = version_folder(*data / "kicad", version);
  if (!dir) return std::nullopt;
  return ThirdPartyFolder{*dir / "3rdparty", "platform user_dir (~/.local/share/kicad/<ver>/3rdparty)"};
#endif
}

std::map<std::string, std::string> read_kicad_path_vars(const OptPath& config_dir) {
  std::map<std::string, std::string> out;
  if (!config_dir) return out;
  const json common = parsed_or_null(*config_dir / "kicad_common.json");
  if (const json* vars = vars_object(common))
    for (auto it = vars->begin(); it != vars->end(); ++it)
      if (it.value().is_string()) out[it.key()] = it.value().get<std::string>();
  return out;
}

KicadPaths kicad_path_context(const std::optional<KicadInstall>& install) {
  KicadPaths paths;
  if (!install) return paths;
  paths.version = install->version;
  if (!install->baseDir.empty()) paths.installDir = install->baseDir;
  if (!paths.version.empty()) {
    paths.configDir = kicad_config_dir(paths.version);
    paths.documentsDir = kicad_documents_dir(paths.version);
    if (auto third = kicad_third_party_default(paths.version)) paths.thirdPartyDir = third->dir;
  }
  std::error_code ec;
  if (!install->kicadCli.empty() && fs::exists(install->kicadCli, ec)) paths.kicadCli = fs::path(install->kicadCli);
  paths.pathVars = read_kicad_path_vars(paths.configDir);
  return paths;
}

KicadPaths kicad_path_context(const fs::path& config_dir, const OptPath& kicad_cli) {
  KicadPaths paths;
  paths.version = config_dir.filename().string();
  paths.configDir = config_dir;
  paths.kicadCli = kicad_cli;
  paths.pathVars = read_kicad_path_vars(paths.configDir);
  return paths;
}

namespace {

bool folder_at(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Whether the data folder's template library tables are KiCad `major`'s.
bool templates_of_major(const fs::path& share, std::string_view major) {
  const std::string token = "${KICAD" + std::string(major) + "_";
  for (const char* table : {"fp-lib-table", "sym-lib-table"}) {
    std::string text;
    if (!kplat::read_file(share / "template" / table, text) && text.find(token) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

OptPath kicad_stock_data_dir(const std::optional<std::string>& install_dir, const OptPath& kicad_cli,
                             std::string_view major) {
  if (install_dir && !install_dir->empty()) {
    const fs::path own = fs::path(*install_dir) / "share" / "kicad";
    if (folder_at(own)) return own;
  }
  if (kicad_cli) {
    std::error_code ec;
    const fs::path real = fs::canonical(*kicad_cli, ec);
    if (!ec && real.has_parent_path() && real.parent_path().has_parent_path()) {
      const fs::path beside = real.parent_path().parent_path() / "share" / "kicad";
      if (folder_at(beside)) return beside;
    }
    // The shim runs KiCad 10 from a chroot (scripts/kicad10): its libraries
    // live there.
    if (!ec && real.filename() == "kicad10-shim" && major == "10") {
      const char* root = std::getenv("TRELVO_KICAD10_ROOT");
      const fs::path chroot = (root != nullptr && *root != '\0') ? fs::path(root)
                                                                   : fs::path("/var/cache/kicad-trelvo/kicad10-root");
      if (folder_at(chroot / "usr" / "share" / "kicad")) return chroot / "usr" / "share" / "kicad";
    }
  }
#ifndef _WIN32
  // Only for an installation that is there but keeps no data beside it (a
  // wrapper's folder); a folder named in settings that is missing stays so.
  if (!major.empty() && install_dir && folder_at(fs::path(*install_dir)))
    for (const char* system : {"/usr/share/kicad", "/usr/local/share/kicad"})
      if (folder_at(system) && templates_of_major(system, major)) return fs::path(system);
#endif
  return std::nullopt;
}

OptPath fp_lib_table_path(const KicadPaths& paths) {
  if (!paths.configDir) return std::nullopt;
  return *paths.configDir / "fp-lib-table";
}

OptPath sym_lib_table_path(const KicadPaths& paths) {
  if (!paths.configDir) return std::nullopt;
  return *paths.configDir / "sym-lib-table";
}

std::pair<OptPath, OptPath> kicad_install_dirs() {
  const KicadDetection detection = cached_kicad_install();
  if (detection.installs.empty()) return {};
  const KicadInstall& primary = detection.installs.front();
  OptPath cli;
  std::error_code ec;
  if (fs::exists(primary.kicadCli, ec)) cli = fs::path(primary.kicadCli);
  return {cli, kicad_config_dir(primary.version)};
}

KicadUserPaths kicad_user_paths(const std::optional<KicadInstall>& install) {
  KicadUserPaths paths;
  if (!install) return paths;
  paths.version = install->cliVersion.empty() ? install->version : install->cliVersion;
  paths.installDir = fs::path(install->baseDir);
  if (!major_minor_version(paths.version).empty()) {
    paths.configDir = kicad_config_dir(paths.version);
    paths.documentsDir = kicad_documents_dir(paths.version);
    paths.thirdParty = kicad_third_party_default(paths.version);
  }
  if (paths.configDir) {
    json common = parsed_or_null(*paths.configDir / "kicad_common.json");
    if (!common.is_null()) paths.kicadCommon = std::make_shared<const json>(std::move(common));
  }
  return paths;
}

std::optional<std::string> kicad_common_var(const KicadUserPaths& paths, std::string_view name) {
  if (!paths.kicadCommon) return std::nullopt;
  const json* vars = vars_object(*paths.kicadCommon);
  if (!vars) return std::nullopt;
  const json* v = arg_ptr(*vars, name);
  if (!v || !v->is_string() || v->get_ref<const std::string&>().empty()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::pair<std::string, std::string>> third_party_dir(const KicadUserPaths& paths) {
  const std::string major = major_version(paths.version);
  if (auto v = kicad_common_var(paths, "KICAD" + major + "_3RD_PARTY"))
    return std::pair{*v, std::string("kicad_common.json override")};
  if (auto v = kicad_common_var(paths, "KICAD_3RD_PARTY"))
    return std::pair{*v, std::string("kicad_common.json override")};
  if (paths.thirdParty) return std::pair{to_forward_slashes(paths.thirdParty->dir), paths.thirdParty->origin};
  if (paths.documentsDir)
    return std::pair{to_forward_slashes(*paths.documentsDir / "3rdparty"),
                     std::string("platform user_dir (Documents/KiCad/<ver>/3rdparty)")};
  return std::nullopt;
}

std::vector<std::string> model_search_dirs(const KicadUserPaths& paths,
                                           const std::optional<std::string>& leading) {
  std::vector<std::string> out;
  if (leading) out.push_back(*leading);
  const std::string major = major_version(paths.version);
  if (auto v = kicad_common_var(paths, "KICAD" + major + "_3DMODEL_DIR")) out.push_back(*v);
  else if (paths.installDir) out.push_back(path_to_utf8(*paths.installDir / "share" / "kicad" / "3dmodels"));
  if (auto third = third_party_dir(paths)) out.push_back(third->first);
  if (paths.kicadCommon) {
    const json* system = arg_ptr(*paths.kicadCommon, "system");
    const json* extra = system ? arg_ptr(*system, "extra_3d_search_dirs") : nullptr;
    if (extra && extra->is_array())
      for (const json& d : *extra)
        if (d.is_string() && !d.get_ref<const std::string&>().empty()) out.push_back(d.get<std::string>());
  }
  for (std::string& d : out) d = slashes(d);
  return out;
}

std::vector<std::pair<std::string, std::string>> stock_library_dirs(const KicadUserPaths& paths) {
  std::vector<std::pair<std::string, std::string>> out;
  const std::string k = "KICAD" + major_version(paths.version);
  if (paths.installDir) {
    const fs::path base = *paths.installDir / "share" / "kicad";
    out.emplace_back(k + "_3DMODEL_DIR", to_forward_slashes(base / "3dmodels"));
    out.emplace_back(k + "_FOOTPRINT_DIR", to_forward_slashes(base / "footprints"));
    out.emplace_back(k + "_SYMBOL_DIR", to_forward_slashes(base / "symbols"));
    out.emplace_back(k + "_TEMPLATE_DIR", to_forward_slashes(base / "template"));
  }
  if (paths.documentsDir)
    out.emplace_back("KICAD_USER_TEMPLATE_DIR", to_forward_slashes(*paths.documentsDir / "template"));
  if (auto third = third_party_dir(paths)) {
    out.emplace_back(k + "_3RD_PARTY", slashes(third->first));
    out.emplace_back("KICAD_3RD_PARTY", slashes(third->first));
  }
  if (paths.kicadCommon)
    if (const json* vars = vars_object(*paths.kicadCommon))
      for (auto it = vars->begin(); it != vars->end(); ++it)
        if (it.value().is_string()) out.emplace_back(it.key(), slashes(it.value().get<std::string>()));
  return out;
}

std::vector<fs::path> kicad_common_files(const fs::path& root) {
  struct Entry {
    std::vector<std::uint32_t> key;
    fs::path file;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return {};
  for (const fs::directory_entry& entry : it) {
    std::error_code e2;
    if (!entry.is_directory(e2)) continue;
    const fs::path file = entry.path() / "kicad_common.json";
    if (!fs::is_regular_file(file, e2)) continue;
    entries.push_back({folder_version_key(path_to_utf8(entry.path().filename())), file});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.key != b.key) return a.key > b.key;  // lexicographic: a longer key wins a prefix tie
    return a.file < b.file;
  });
  std::vector<fs::path> out;
  for (Entry& e : entries) out.push_back(std::move(e.file));
  return out;
}

SeedReport seed_kicad_settings(const fs::path& config_dir, SeedScope scope) {
  SeedReport report;
  std::error_code ec;
  fs::create_directories(config_dir, ec);
  if (ec) {
    report.errors.push_back(path_to_utf8(config_dir) + ": " + ec.message());
    return report;
  }
  const std::pair<const char*, json> files[] = {
      {"kicad_common.json", seed_common()}, {"kicad.json", seed_kicad()}, {"eeschema.json", seed_eeschema()}};
  for (const auto& [name, seed] : files) {
    const fs::path file = config_dir / name;
    const std::string label = name;
    const PathLock hold = lock_path(file);  // from the read to the write
    if (!fs::exists(file, ec)) {
      if (auto err = replace_file(file, pretty(seed))) report.errors.push_back(label + ": " + *err);
      else report.written.push_back(label);
      continue;
    }
    if (label != "kicad_common.json") {
      report.skipped.push_back(label);
      continue;
    }
    std::string error;
    auto text = read_text(file, &error);
    if (!text) {
      report.errors.push_back(label + ": " + error);
      continue;
    }
    std::variant<json, std::string> read = kplat::read_outside_json(*text);
    if (const std::string* why = std::get_if<std::string>(&read)) {
      // The parser's words say where the file is broken.
      report.errors.push_back(label + ": " + *why);
      continue;
    }
    json doc = std::move(std::get<json>(read));
    const json* dns = arg_ptr(doc, "do_not_show_again");
    if (!dns || !dns->is_object() ||
        (arg_ptr(*dns, "data_collection_prompt") && json_truthy(*arg_ptr(*dns, "data_collection_prompt"))) ||
        (arg_ptr(*dns, "update_check_prompt") && json_truthy(*arg_ptr(*dns, "update_check_prompt")))) {
      report.skipped.push_back(label);
      continue;
    }
    fs::path backup = file;
    backup += ".zelk-bak";
    // The first backup is kept: it holds the settings as the user had them.
    if (!fs::exists(backup, ec)) {
      if (auto err = write_backup(backup, *text)) {
        report.errors.push_back(label + ": " + *err);
        continue;
      }
    }
    merge_patch(doc, scope == SeedScope::Whole ? seed : json{{"do_not_show_again", seed["do_not_show_again"]}});
    if (auto err = replace_file(file, pretty(doc))) report.errors.push_back(label + ": " + *err);
    else report.merged.push_back(label);
  }
  return report;
}

json seed_report_json(const SeedReport& report) {
  return {{"merged", report.merged}, {"written", report.written}, {"skipped", report.skipped},
          {"errors", report.errors}};
}

Result<bool> mark_first_run_shown(const fs::path& config_dir) {
  const fs::path file = config_dir / "kicad.json";
  const PathLock hold = lock_path(file);  // from the read to the write
  auto text = read_text(file);
  if (!text) return false;
  std::variant<json, std::string> read = kplat::read_outside_json(*text);
  if (const std::string* why = std::get_if<std::string>(&read))
    return core_error("settings_unreadable", path_to_utf8(file) + ": " + *why);
  json doc = std::move(std::get<json>(read));
  const json* system = arg_ptr(doc, "system");
  const json* flag = system ? arg_ptr(*system, "first_run_shown") : nullptr;
  if (flag && flag->is_boolean() && flag->get<bool>()) return false;
  if (!doc.is_object()) doc = json::object();
  if (!doc["system"].is_object()) doc["system"] = json::object();
  doc["system"]["first_run_shown"] = true;
  if (auto err = replace_file(file, pretty(doc)))
    return core_error("settings_write_failed", path_to_utf8(file) + ": " + *err);
  return true;
}

KicadRunningState kicad_running_state() {
  // KiCad's programs that write their settings back on exit; kicad-cli runs
  // (other verbs' checks and exports) do not count.
  const kplat::ProcessScan scan = kplat::find_processes({"kicad", "pcbnew", "eeschema", "kicad.exe",
                                                         "pcbnew.exe", "eeschema.exe"});
  KicadRunningState state;
  if (!scan.ok) {
    state.mayBeRunning = true;
    state.error = scan.error;
    return state;
  }
  for (const kplat::ProcessInfo& p : scan.processes) state.pids.push_back(static_cast<std::uint32_t>(p.pid));
  state.running = !state.pids.empty();
  state.mayBeRunning = *state.running;
  return state;
}

namespace {
bool api_switch_of(const json& settings) {
  const json* api = arg_ptr(settings, "api");
  const json* flag = api && api->is_object() ? arg_ptr(*api, "enable_server") : nullptr;
  return flag && json_truthy(*flag);
}
}  // namespace

std::optional<bool> ipc_api_switch_in(const fs::path& config_dir) {
  const json doc = parsed_or_null(config_dir / "kicad_common.json");
  if (!doc.is_object()) return std::nullopt;
  return api_switch_of(doc);
}

Result<IpcApiSwitch> read_ipc_api_switch(const std::optional<std::string>& runs) {
  OptPath root = kicad_config_root();
  std::vector<fs::path> files = root ? kicad_common_files(*root) : std::vector<fs::path>{};
  if (root && runs && !runs->empty() &&
      (files.empty() ||
       folder_version_key(*runs) > folder_version_key(path_to_utf8(files.front().parent_path().filename())))) {
    IpcApiSwitch fresh;
    fresh.file = *root / *runs / "kicad_common.json";
    fresh.exists = false;
    fresh.settingsVersion = *runs;
    return fresh;
  }
  if (files.empty())
    return core_error("settings_not_found", "No kicad_common.json found; start KiCad once so it writes its settings");
  IpcApiSwitch out;
  out.file = files.front();
  std::string error;
  auto text = read_text(out.file, &error);
  if (!text) return core_error("settings_unreadable", path_to_utf8(out.file) + ": " + error);
  std::variant<json, std::string> read = kplat::read_outside_json(*text);
  if (const std::string* why = std::get_if<std::string>(&read))
    return core_error("settings_unreadable", path_to_utf8(out.file) + ": " + *why);
  json doc = std::move(std::get<json>(read));
  if (!doc.is_object())
    return core_error("settings_unreadable", path_to_utf8(out.file) + ": top level is not a JSON object");
  out.enabled = api_switch_of(doc);
  out.settingsVersion = path_to_utf8(out.file.parent_path().filename());
  out.settings = std::make_shared<const json>(std::move(doc));
  out.text = std::move(*text);
  return out;
}

Result<IpcApiWrite> write_ipc_api_switch(const IpcApiSwitch& given, bool enable) {
  IpcApiSwitch current = given;
  // The switch is set on the file as it stands under its lock, not as it was
  // read before: an edit that landed in between is kept.
  const PathLock hold = lock_path(given.file);
  if (given.exists) {
    Result<IpcApiSwitch> read = read_ipc_api_switch();
    if (read && read->file == given.file) current = std::move(*read);
  } else {
    // A KiCad that has not started yet: its settings are seeded as an
    // install seeds them, then switched like any other.
    const SeedReport seeded = seed_kicad_settings(given.file.parent_path());
    if (!seeded.errors.empty())
      return core_error("settings_write_failed",
                        "cannot write the settings of KiCad " + given.settingsVersion + ": " + seeded.errors.front());
    Result<IpcApiSwitch> read = read_ipc_api_switch();
    if (!read) return read.error();
    if (read->file != given.file)
      return core_error("settings_write_failed", "the seeded " + path_to_utf8(given.file) + " is not the newest");
    current = std::move(*read);
  }
  IpcApiWrite out;
  out.backup = current.file;
  out.backup += ".zelk-bak";
  if (auto err = write_backup(out.backup, current.text))
    return core_error("backup_failed", "cannot back up " + path_to_utf8(current.file) + ": " + *err);
  json doc = current.settings ? *current.settings : json::object();
  if (!doc["api"].is_object()) doc["api"] = json::object();
  doc["api"]["enable_server"] = enable;
  if (auto err = replace_file(current.file, pretty(doc))) {
    CoreError e = core_error("settings_write_failed", "cannot write " + path_to_utf8(current.file) + ": " + *err);
    return with_detail(std::move(e), "backup", to_forward_slashes(out.backup));
  }
  out.changedAt = kplat::utc_iso_timestamp();
  // Only a KiCad over these settings writes this file back when it exits.
  out.running = kicad_running_here();
  return out;
}

}  // namespace kcore
