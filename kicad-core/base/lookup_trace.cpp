#include "kicad-core/base/lookup_trace.h"

#include <algorithm>

namespace kcore {

constinit thread_local LookupTrace* t_lookup_trace = nullptr;

void note_traced_lookup(LookupTrace& trace, const nlohmann::json& object, std::string_view key) {
  const auto note = [&](std::vector<std::string>& names) {
    if (std::find(names.begin(), names.end(), key) == names.end()) names.emplace_back(key);
  };
  note(trace.anywhere);
  if (&object == trace.watched) note(trace.on_watched);
}

}  // namespace kcore
