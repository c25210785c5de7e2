#pragma once
// Read-only access to the Windows registry as KiCad discovery needs it. Off
// Windows the registry is an in-memory map that tests fill.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kplat {

enum class RegistryRoot { LocalMachine, CurrentUser };

// The subkey names of a key in index order; none when the key cannot be opened.
std::optional<std::vector<std::string>> registry_subkeys(RegistryRoot root, std::string_view key);

// A text value of a key; none when the key or value is missing or not text.
std::optional<std::string> registry_text(RegistryRoot root, std::string_view key,
                                         std::string_view value);

// The stand-in's map: key paths compare ignoring ASCII case, like Windows;
// subkeys enumerate in the order they were first added.
void stand_in_registry_set(RegistryRoot root, std::string_view key, std::string_view value,
                           std::string_view text);
void stand_in_registry_clear();

}  // namespace kplat
