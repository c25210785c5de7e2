#pragma once
// The misc family's verbs that tests reach without a KiCad of their own.

#include <filesystem>
#include <optional>

#include <nlohmann/json_fwd.hpp>

namespace trelvo {

// kicad_export_ostrel with the given kicad-cli ("not_installed" without one).
nlohmann::json ostrel_pack_reply(const nlohmann::json& args,
                                 const std::optional<std::filesystem::path>& kicad_cli);

}  // namespace trelvo
