#include "kicad-core/base/safety_flags.h"

#include <nlohmann/json.hpp>

namespace kcore {

bool safety_flag(const nlohmann::json& args, std::string_view key, bool fallback) {
  if (!args.is_object()) return fallback;
  const auto it = args.find(key);
  if (it == args.end()) return fallback;
  return !it->is_boolean() || it->get<bool>();
}

}  // namespace kcore
