#pragma once
// What both sim verbs share: the schematic from the arguments, the
// installation that exports, and the export's failures as replies.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "kicad-core/base/util.h"

namespace trelvo::verbs_sim {

// The schematic (schPath, schematic or filePath), made absolute so that no
// argument of kicad-cli can read as an option; or the failure reply.
std::variant<std::filesystem::path, nlohmann::json> resolve_sch_path(const nlohmann::json& args);

struct ExportingKicad {
  std::filesystem::path cli;
  std::string version;  // what `kicad-cli version` printed
};
// The primary installation, or the "not_installed" reply.
std::variant<ExportingKicad, nlohmann::json> exporting_kicad();

// A failed export as its reply, with the advice its code needs.
nlohmann::json export_failure_reply(const kcore::CoreError& error);

}  // namespace trelvo::verbs_sim
