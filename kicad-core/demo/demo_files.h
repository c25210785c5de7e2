#pragma once
// Small helpers of the demonstration tour: its folder, the window titles it
// looks for, the 3D viewers now open, when KiCad started, a file's time.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kicad-platform/desktop/enumerate.h"

namespace kcore::demo {

// Documents/zelk-kicad-demo (Documents from the system, else USERPROFILE or
// HOME joined with "Documents", else the temporary folder), made when missing.
std::filesystem::path demo_project_dir();

// The schematic and board editor titles of the stem ("tarn-m7" when blank),
// then the featured symbol's and footprint's editor titles; the dash is U+2014.
std::vector<std::string> demo_window_titles(std::string_view stem);

// The listed windows whose title says "3d viewer", in list order.
std::vector<kplat::desktop::Hwnd> demo_viewer_windows();

// The earliest start, in Unix seconds, of a running KiCad program.
std::optional<std::uint64_t> earliest_kicad_start();

// Whole seconds since 1970 of the file's last write; none before 1970 or unreadable.
std::optional<std::int64_t> file_mtime_unix(const std::filesystem::path& path);
bool joined_path_exists(const std::filesystem::path& base, std::string_view name);

// The first `count` characters (UTF-8 code points) of the text.
std::string first_characters(std::string_view text, std::size_t count);

}  // namespace kcore::demo
