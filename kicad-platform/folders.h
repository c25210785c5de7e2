#pragma once
// Where the user's folders are. The Windows variables are honoured when set;
// otherwise each maps to its Linux counterpart (HOME, the XDG folders, /usr,
// /var/lib), so tests can point every one of them at a temporary folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kplat {

using OptPath = std::optional<std::filesystem::path>;

// The variable as a path when it is set and not empty.
OptPath env_path(const char* name);

// USERPROFILE; else HOMEDRIVE and HOMEPATH joined; else HOME.
OptPath user_profile_dir();
// The profile plus "Documents".
OptPath documents_dir();
// LOCALAPPDATA; else the profile's AppData/Local when USERPROFILE (or
// HOMEDRIVE+HOMEPATH) is set; else XDG_DATA_HOME or ~/.local/share.
OptPath local_app_data_dir();
// APPDATA; else the profile's AppData/Roaming when USERPROFILE (or
// HOMEDRIVE+HOMEPATH) is set; else XDG_CONFIG_HOME or ~/.config.
OptPath roaming_app_data_dir();
// ProgramFiles, else /usr.
std::filesystem::path program_files_dir();
// ProgramData, else /var/lib.
std::filesystem::path program_data_dir();
// HOME when set (even when empty); else USERPROFILE; else none.
OptPath home_dir();
// LOCALAPPDATA, else the home folder's .local/share; then "Zelk Bridge/kicad-logs".
OptPath kicad_logs_dir();
// USERPROFILE, else HOME, else the temporary folder; then ".zelk". Holds the
// verb-times log, the timings, the document users and the settings.
std::filesystem::path zelk_state_dir();
// ZELK_CACHE_DIR when set to an absolute folder, else the state folder's "cache":
// what the server keeps only to spare work, safe to delete at any time.
std::filesystem::path zelk_cache_dir();

// The regular *.log files of a folder (extension exactly "log"), newest
// first; ties by path, descending. A missing folder gives an empty list.
std::vector<std::filesystem::path> list_kicad_log_files(const std::filesystem::path& dir);

// Total size of the files below a folder. Symbolic links are not followed, so
// a link back into the tree is never counted twice. Never fails.
std::uint64_t dir_size_bytes(const std::filesystem::path& dir);

// A fresh private folder or file in the temporary folder, named prefix plus a
// unique part. The empty path when it cannot be made; `error` then says why.
std::filesystem::path make_temp_dir(std::string_view prefix = "zelk-", std::string* error = nullptr);
// The file is created empty with mode 0600 and closed.
std::filesystem::path make_temp_file(std::string_view prefix = "zelk-",
                                     std::string_view suffix = "", std::string* error = nullptr);

}  // namespace kplat
