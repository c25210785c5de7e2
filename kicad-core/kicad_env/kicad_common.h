#pragma once
// KiCad's own folders and path variables per version, and its settings
// files: pre-seeding, the first-run flag, the IPC API switch and whether a
// running KiCad would overwrite an edit.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/base/util.h"

namespace kcore {

using OptPath = std::optional<std::filesystem::path>;

// ---- folders ----

// APPDATA/kicad when APPDATA is set; on Windows otherwise the profile's
// AppData/Roaming/kicad; on Linux $XDG_CONFIG_HOME/kicad or ~/.config/kicad,
// where KiCad itself keeps them.
OptPath kicad_config_root();
// The root plus major.minor of the version; none for a version that names no
// number (an empty one: kicad-cli's version probe failed).
OptPath kicad_config_dir(std::string_view version);
// The profile's Documents/KiCad when USERPROFILE (or HOMEDRIVE+HOMEPATH) is
// set; on Linux otherwise $XDG_DATA_HOME/kicad or ~/.local/share/kicad.
OptPath kicad_documents_root();
OptPath kicad_documents_dir(std::string_view version);
// KiCad's own add-on folder of a version ("3rdparty"), where its Plugin and
// Content Manager installs packages and which it scans at every start, found
// as KiCad finds it: under $KICAD_DOCUMENTS_HOME when set; else on Windows in
// the documents folder; elsewhere in $XDG_DATA_HOME or ~/.local/share, which
// KiCad uses there whatever a Windows variable (USERPROFILE) says. Then
// kicad/<major.minor>/3rdparty. None for a version that names no number.
struct ThirdPartyFolder {
  std::filesystem::path dir;
  std::string origin;  // how it was found, as the add-on verbs report it
};
std::optional<ThirdPartyFolder> kicad_third_party_default(std::string_view version);

struct KicadPaths {
  std::string version;
  std::optional<std::string> installDir;
  OptPath configDir;
  OptPath documentsDir;
  // kicad_third_party_default of the version; unset: documentsDir/3rdparty.
  OptPath thirdPartyDir;
  OptPath kicadCli;
  std::map<std::string, std::string> pathVars;
};

KicadPaths kicad_path_context(const std::optional<KicadInstall>& install);
// The same for a KiCad known only by its settings folder (named for its
// version) and the kicad-cli that runs it: no install or documents folder.
KicadPaths kicad_path_context(const std::filesystem::path& config_dir, const OptPath& kicad_cli);
// The folder of that KiCad's own libraries and templates ("share/kicad"),
// which its KICADn_SYMBOL_DIR, _FOOTPRINT_DIR, _3DMODEL_DIR and _TEMPLATE_DIR
// name when neither the environment nor its settings set them: share/kicad
// beside its bin folder; else beside the real kicad-cli a link names; else,
// for KiCad 10 run through this project's chroot shim, the chroot's; else a
// system data folder (/usr/share/kicad, /usr/local/share/kicad) whose
// template library tables are of that major version. None when no such
// folder exists.
OptPath kicad_stock_data_dir(const std::optional<std::string>& install_dir, const OptPath& kicad_cli,
                             std::string_view major);
// environment.vars of kicad_common.json in the folder: the string members.
std::map<std::string, std::string> read_kicad_path_vars(const OptPath& config_dir);
OptPath fp_lib_table_path(const KicadPaths& paths);
OptPath sym_lib_table_path(const KicadPaths& paths);
// The primary installation's kicad-cli (when it exists) and settings folder.
std::pair<OptPath, OptPath> kicad_install_dirs();

struct KicadUserPaths {
  std::string version;
  OptPath installDir;
  OptPath configDir;
  OptPath documentsDir;
  std::optional<ThirdPartyFolder> thirdParty;  // kicad_third_party_default; unset: documentsDir's
  std::shared_ptr<const nlohmann::json> kicadCommon;  // null when absent or not JSON
};

KicadUserPaths kicad_user_paths(const std::optional<KicadInstall>& install);
std::optional<std::string> kicad_common_var(const KicadUserPaths& paths, std::string_view name);
// (folder, origin) of KiCad's add-on folder.
std::optional<std::pair<std::string, std::string>> third_party_dir(const KicadUserPaths& paths);
std::vector<std::string> model_search_dirs(const KicadUserPaths& paths,
                                           const std::optional<std::string>& leading);
std::vector<std::pair<std::string, std::string>> stock_library_dirs(const KicadUserPaths& paths);

// ---- settings files ----

// kicad_common.json one level below the root, newest version folder first.
std::vector<std::filesystem::path> kicad_common_files(const std::filesystem::path& root);

struct SeedReport {
  std::vector<std::string> merged;
  std::vector<std::string> written;
  std::vector<std::string> skipped;
  std::vector<std::string> errors;
};
// How far a seed reaches into settings KiCad already wrote.
enum class SeedScope {
  // The whole seed merged into kicad_common.json (the prewarm, upgrades).
  Whole,
  // Only KiCad's first-start prompts: a background start leaves the user's
  // other settings (the API switch, the canvas) as they are.
  FirstRunPrompts,
};
// Files KiCad has not written yet get the whole seed; an existing
// kicad_common.json whose first-start prompts are not yet silenced gets them
// (after a ".zelk-bak" backup), the rest as `scope` says.
SeedReport seed_kicad_settings(const std::filesystem::path& config_dir, SeedScope scope = SeedScope::Whole);
nlohmann::json seed_report_json(const SeedReport& report);

// Sets system.first_run_shown in kicad.json; whether it changed, or the error.
Result<bool> mark_first_run_shown(const std::filesystem::path& config_dir);

struct KicadRunningState {
  std::optional<bool> running;  // none when the process list cannot be read
  bool mayBeRunning = true;
  std::vector<std::uint32_t> pids;
  std::optional<std::string> error;
};
KicadRunningState kicad_running_state();

// The IPC API server switch in the newest version's kicad_common.json.
struct IpcApiSwitch {
  std::filesystem::path file;
  // False for the settings of a KiCad that has written none yet: the switch
  // reads off, and setting it seeds the file first.
  bool exists = true;
  std::string settingsVersion;  // the name of the file's version folder
  bool enabled = false;
  std::shared_ptr<const nlohmann::json> settings;  // the whole file as read
  std::string text;                                // its bytes, for the backup
};
// `runs` is the major.minor version of the KiCad the server runs: when it is
// newer than every version that wrote a kicad_common.json, its own file (not
// written yet) is the one, since an older version's switch would not reach
// it. Fails with "settings_not_found" (no such file and no KiCad) or
// "settings_unreadable".
Result<IpcApiSwitch> read_ipc_api_switch(const std::optional<std::string>& runs = std::nullopt);
// The switch in one version's settings folder, as KiCad started on it reads
// it; none when its kicad_common.json is missing or not a JSON object (KiCad
// then starts on what a first run writes).
std::optional<bool> ipc_api_switch_in(const std::filesystem::path& config_dir);

struct IpcApiWrite {
  std::filesystem::path backup;
  std::string changedAt;  // UTC ISO time
  KicadRunningState running;
};
// Sets the switch after a ".zelk-bak" backup of the file, replacing it
// atomically. Fails with "backup_failed" (the file untouched) or
// "settings_write_failed" (when the replace failed: the original intact, detail backup).
Result<IpcApiWrite> write_ipc_api_switch(const IpcApiSwitch& current, bool enable);

}  // namespace kcore
