#pragma once
// The replies about the server's private Freerouting copy: the offer to
// install it when the autoroute finds none, and the install routine's answer.

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"

namespace kcore {
struct FreeroutingLocation;
struct FreeroutingInstalled;
}  // namespace kcore

namespace trelvo {

// "freerouting_not_installed" with the download facts and the offer to
// install, which the user must be asked about first.
nlohmann::json freerouting_not_installed_reply(const kcore::FreeroutingLocation& location);

// The install routine's outcome as the reply the agent reads: installed,
// already installed, or its failure with the advice for that failure.
nlohmann::json freerouting_install_reply(const kcore::Result<kcore::FreeroutingInstalled>& outcome);

// The DRC after an autoroute landed its copper, with the advice where none
// ran: the file road without a local kicad-cli, or a failed live check.
nlohmann::json autoroute_drc_reply(nlohmann::json drc, bool live);

}  // namespace trelvo
