#pragma once
// The board's nets as the editor numbers them (GetNets): new copper and new
// pours name their net by this code.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kicad-core/ipc/client.h"

namespace kcore::ipc {

struct LiveNet {
  std::int64_t code = 0;
  std::string name;
};

// GetNets for the board.
IpcResult<std::vector<LiveNet>> get_nets(IpcClient& client, const std::string& document);

// The net of exactly that name, or null.
const LiveNet* find_live_net(const std::vector<LiveNet>& nets, std::string_view name);

}  // namespace kcore::ipc
