#pragma once
// The misc family's ostrel export pack, which tests reach without a KiCad of
// their own, and a helper the family's files share.

#include <filesystem>
#include <optional>

#include <nlohmann/json_fwd.hpp>

namespace trelvo {

// kicad_export_ostrel with the given kicad-cli ("not_installed" without one).
nlohmann::json ostrel_pack_reply(const nlohmann::json& args,
                                 const std::optional<std::filesystem::path>& kicad_cli);

namespace misc_family {
// A path with forward slashes, or null.
nlohmann::json path_or_null(const std::optional<std::filesystem::path>& path);
}  // namespace misc_family

}  // namespace trelvo
