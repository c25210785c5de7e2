#include "kicad-core/base/safety_flags.h"

#include <nlohmann/json.hpp>

#include "kicad-core/base/util.h"

namespace kcore {

bool safety_flag(const nlohmann::json& args, std::string_view key, bool fallback) {
  const nlohmann::json* it = arg_ptr(args, key);
  if (it == nullptr) return fallback;
  return !it->is_boolean() || it->get<bool>();
}

}  // namespace kcore
