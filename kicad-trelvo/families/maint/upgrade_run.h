#pragma once
// The bodies of kicad_upgrade and kicad_check_for_updates, apart from the
// server's lock and cached detection so tests can run them on stand-ins.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/kicad_env/kicad_upgrade.h"

namespace trelvo::maint_family {

// A reply for every outcome, nothing thrown.
nlohmann::json upgrade_kicad(const std::vector<kcore::KicadInstall>& installs, const nlohmann::json& args,
                             const kcore::UpgradeEnv& env);

// The update check's reply for the installed version (none: not installed).
nlohmann::json check_kicad_updates(const std::optional<std::string>& current, const kcore::UpgradeSites& sites);

}  // namespace trelvo::maint_family
