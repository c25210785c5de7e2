#pragma once
// Replies built with spliced JSON text (spliced_json in util.h) for callers
// inside the server, which read the reply as values.

#include <nlohmann/json_fwd.hpp>

namespace kcore {

// Turns every spliced text in `value` back into the value it writes.
void unsplice_json(nlohmann::json& value);

}  // namespace kcore
