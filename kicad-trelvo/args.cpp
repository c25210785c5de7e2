#include "kicad-trelvo/args.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace trelvo {

std::optional<std::uint64_t> u64_or_numeric_string_arg(const nlohmann::json& args, const char* key) {
  const nlohmann::json* v = kcore::arg_ptr(args, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) return v->get<std::int64_t>() < 0 ? 0 : static_cast<std::uint64_t>(v->get<std::int64_t>());
  if (v->is_number_float()) {
    const double d = v->get<double>();
    if (std::isnan(d) || d <= 0) return 0;
    if (d >= 1.8e19) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(d);
  }
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  if (v->is_string()) {
    const std::string t = kcore::trim_ws(v->get<std::string>());
    if (t.empty() || t.size() > 20 || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    try {
      return std::stoull(t);
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::uint64_t script_timeout_arg(const nlohmann::json& args, std::uint64_t fallback) {
  std::uint64_t t = u64_arg_or(args, "timeoutSec", fallback);
  if (t == 0) t = 1;
  if (t > 290) t = 290;
  return t;
}

}  // namespace trelvo
