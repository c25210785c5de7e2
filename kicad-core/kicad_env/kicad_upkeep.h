#pragma once
// Facts the upkeep of a KiCad installation needs: which running KiCad would
// rewrite the settings in a given folder when it exits.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kicad-core/kicad_env/kicad_common.h"

namespace kcore {

// kicad_running_state narrowed to the KiCad processes that keep their
// settings under `config_root`. A KiCad of another user, or one started with
// another settings root (another HOME, XDG_CONFIG_HOME or KICAD_CONFIG_HOME,
// as a test's KiCad is), never writes these files, so it does not count. A
// process of this user whose environment cannot be read counts: it may be
// ours.
KicadRunningState kicad_running_over(const std::filesystem::path& config_root);
// The same narrowing of a list of KiCad processes found another way (the
// desktop's process list).
std::vector<std::uint32_t> kicad_pids_over(const std::vector<std::uint32_t>& pids,
                                           const std::filesystem::path& config_root);
// The one rule under both: where a KiCad process keeps its settings. Here
// (under `config_root`), Elsewhere (another user's process, or one whose
// environment names another root), Gone (ended since it was listed), or
// Unknown (its environment cannot be read: it may be ours).
enum class SettingsOwner { Here, Elsewhere, Gone, Unknown };
SettingsOwner kicad_settings_owner(std::uint32_t pid, const std::filesystem::path& config_root);
// The KiCads over this server's own settings (kicad_running_over its
// kicad_config_root; every KiCad when it has none): the one answer to "does
// a KiCad run that would overwrite, or not yet see, what this server wrote".
KicadRunningState kicad_running_here();

// The record of files the system put into folders that are not its own
// (KiCad's bin folder): each path with the SHA-256 of what was written, so
// a later clean-up removes a file only while it still holds those bytes and
// never a file of the same name that someone else put there. The record is
// a small JSON file in the server's state folder; writing it is best effort.
void record_written_file(const std::filesystem::path& path, std::string_view bytes);
// The digest recorded for that path, when there is one.
std::optional<std::string> recorded_file_digest(const std::filesystem::path& path);
// Drops the path from the record (after the file went).
void forget_written_file(const std::filesystem::path& path);

}  // namespace kcore
