#pragma once
// The install of a design rules pack, apart from its verb so tests can run it
// against a stand-in rules site.

#include <filesystem>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/project/rule_packs.h"

namespace trelvo::libraries_family {

// Installs a rules file as "{board stem}.kicad_dru" beside the board. The
// text must read as KiCad reads it (no problem at all); an existing file is
// first copied to "{name}.bak-YYYYMMDD-HHMMSS" and the new text replaces it
// atomically. On success {installedPath, rules, backupPath?, source}; on
// failure a failure reply {success false, errorCode, error, _hint?, ...}.
// Nothing is written on any failure.
nlohmann::json install_design_rules(const std::filesystem::path& board, const kcore::InstallRulesRequest& request,
                                    const kcore::RulePackSite& site);

}  // namespace trelvo::libraries_family
