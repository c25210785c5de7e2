#pragma once
// The failure replies every verb shares: the error reply, a CoreError as a
// reply, and the ways to work without a local KiCad.

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"

namespace trelvo {

using kcore::core_error_reply;
using kcore::error_reply;
using kcore::kicad_alternatives;

// {"success": false, "errorCode", "error"} and the error's detail keys, with
// no `_hint` unless the detail holds one.
nlohmann::json bare_error_reply(const kcore::CoreError& error);

}  // namespace trelvo
