#include "kicad-trelvo/args.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "kicad-core/base/frame.h"
#include "kicad-core/board_model/fpedit.h"
#include "kicad-core/board_model/queries.h"
#include "kicad-core/sexpr/numbers.h"

namespace trelvo {
namespace args_file {

nlohmann::json* json_member(nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A whole number from 0 (a JSON integer), else none.
std::optional<std::uint64_t> whole_arg(const nlohmann::json& args, std::string_view key) {
  const nlohmann::json* v = kcore::arg_ptr(args, key);
  if (v && v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v && v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::string> text_arg(const nlohmann::json& args, std::string_view key) {
  const nlohmann::json* v = kcore::arg_ptr(args, key);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

}  // namespace args_file

kcore::Result<std::optional<double>> opt_mm_arg(const nlohmann::json& args, std::string_view key) {
  const nlohmann::json* v = kcore::arg_ptr(args, key);
  if (v == nullptr || v->is_null()) return std::optional<double>();
  kcore::Result<double> r = kcore::mm_number(*v, key, false);
  if (!r) return r.error();
  return std::optional<double>(*r);
}

kcore::Result<double> mm_arg(const nlohmann::json& args, std::string_view key) {
  kcore::Result<std::optional<double>> r = opt_mm_arg(args, key);
  if (!r) return r.error();
  if (!r->has_value())
    return kcore::with_detail(kcore::core_error("missing_arg", std::string(key) + " is required (mm)"), "mutated",
                              false);
  return **r;
}

kcore::Result<std::pair<double, double>> point_arg(const nlohmann::json& args, std::string_view context,
                                                   std::string_view key) {
  if (auto p = kcore::point_from_json(kcore::arg_ptr(args, key))) return *p;
  return kcore::core_error("invalid_args", std::string(context) + ": " + std::string(key) + " [x, y] is required");
}

kcore::BoardQueryArgs standard_query_args(const nlohmann::json& args) {
  kcore::BoardQueryArgs out;
  out.net = args_file::text_arg(args, "net");
  out.designator = args_file::text_arg(args, "designator");
  if (!out.designator) out.designator = args_file::text_arg(args, "ref");
  out.limit = args_file::whole_arg(args, "limit");
  return out;
}

nlohmann::json standard_args_to_kicad_frame(const nlohmann::json& args) {
  nlohmann::json out = args;
  if (out.is_object()) out.erase("frame");
  kcore::negate_y_points(args_file::json_member(out, "points"));
  if (nlohmann::json* paths = args_file::json_member(out, "paths"); paths != nullptr && paths->is_array())
    for (nlohmann::json& path : *paths) kcore::negate_y_points(&path);
  kcore::negate_y_points(args_file::json_member(out, "polygon"));
  for (const char* key : {"at", "start", "end"}) kcore::negate_y_point(args_file::json_member(out, key));
  kcore::negate_y_point(&out);
  for (const char* key : {"refs", "zones", "create", "update"}) {
    nlohmann::json* list = args_file::json_member(out, key);
    if (list == nullptr || !list->is_array()) continue;
    for (nlohmann::json& element : *list) {
      kcore::negate_y_point(&element);
      kcore::negate_y_points(args_file::json_member(element, "polygon"));
      kcore::negate_y_points(args_file::json_member(element, "points"));
    }
  }
  return out;
}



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
