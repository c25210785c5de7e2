#pragma once
// Writes KiCad's own AppUserModelID onto its standalone Start Menu shortcuts,
// which KiCad's installer leaves without one.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kplat {
class ShortcutStore;
}

namespace trelvo {

// "9.0.3" gives "9.0"; empty when the version has fewer than two parts.
std::string shortcut_version(std::string_view kicad_version);

// APPDATA then ProgramData (each when set), each with
// Microsoft/Windows/Start Menu/Programs/KiCad {version}.
std::vector<std::filesystem::path> start_menu_programs_dirs(const std::string& version);

// The report, or a failure reply ("not_installed", "platform_error", ...).
nlohmann::json repair_taskbar_aumid(std::string_view kicad_version, kplat::ShortcutStore& store);
nlohmann::json repair_taskbar_aumid(std::string_view kicad_version);

// The start-up run: the repair line on standard error when it wrote
// something or met errors.
void boot_taskbar_repair(std::string_view kicad_version);

}  // namespace trelvo
