#include "kicad-core/base/lookup_trace.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace kcore {

constinit thread_local LookupTrace* t_lookup_trace = nullptr;

void note_traced_lookup(LookupTrace& trace, const nlohmann::json& object, std::string_view key) {
  const auto note = [&](std::vector<std::string>& names) {
    if (std::find(names.begin(), names.end(), key) == names.end()) names.emplace_back(key);
  };
  note(trace.anywhere);
  if (&object == trace.watched) note(trace.on_watched);
}

void note_lookup_for(const void* work, std::string_view key) {
  LookupTrace* trace = t_lookup_trace;
  if (trace == nullptr) return;
  static const nlohmann::json kElsewhere;
  note_traced_lookup(*trace, work == trace->work && trace->watched ? *trace->watched : kElsewhere, key);
}

}  // namespace kcore
