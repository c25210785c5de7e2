#pragma once
// Reading and replacing the small JSON files the server keeps in the user's
// ".zelk" folder (timings, document users, settings).

#include <filesystem>
#include <optional>
#include <string>

namespace kcore {

// The whole file, or none when it cannot be read.
std::optional<std::string> read_state_file(const std::filesystem::path& path);

// Replaces the file through a uniquely named temporary sibling and a rename,
// creating the folder when missing. False when any step failed (the old file
// then stays as it was).
bool write_state_file(const std::filesystem::path& path, const std::string& text);

// An environment variable's value, or none when unset.
std::optional<std::string> env_value(const char* name);

}  // namespace kcore
