#include "kicad-trelvo/shared/board/route_args.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/sexpr/numbers.h"

namespace trelvo {
namespace route_args_file {

using nlohmann::json;

// A coordinate as a point reads it: a number, or a text holding a finite
// decimal number with white space around it.
std::optional<double> json_coordinate(const json& v) {
  if (v.is_number()) return v.get<double>();
  if (!v.is_string()) return std::nullopt;
  std::optional<double> d = kcore::parse_number_text(kcore::trim_ws(v.get_ref<const std::string&>()));
  if (!d || !std::isfinite(*d)) return std::nullopt;
  return d;
}

}  // namespace route_args_file

kcore::RoutePoint route_point_arg(const nlohmann::json& v) {
  using route_args_file::json_coordinate;
  using nlohmann::json;
  kcore::RoutePoint p;
  p.written = kcore::python_repr(v);
  if (v.is_string()) {
    p.pad = v.get<std::string>();
  } else if (v.is_array()) {
    if (v.size() >= 2) p.x = json_coordinate(v[0]), p.y = json_coordinate(v[1]);
  } else if (v.is_object()) {
    const json* pad = kcore::arg_ptr(v, "pad");
    if (pad && kcore::json_truthy(*pad)) {
      p.pad = pad->is_string() ? pad->get<std::string>() : pad->dump();
    } else {
      const json* x = kcore::arg_ptr(v, "x");
      const json* y = kcore::arg_ptr(v, "y");
      if (x && y) p.x = json_coordinate(*x), p.y = json_coordinate(*y);
    }
    if (const json* layer = kcore::arg_ptr(v, "layer"); layer && layer->is_string()) p.layer = layer->get<std::string>();
  }
  return p;
}

std::optional<kcore::CoreError> strict_point_fault(const nlohmann::json& v) {
  using nlohmann::json;
  auto coordinate = [](const json* c) -> std::optional<kcore::CoreError> {
    kcore::Result<double> n = kcore::mm_number(c ? *c : json(), "coordinate", false);
    if (!n) return n.error();
    return std::nullopt;
  };
  if (v.is_array()) {
    if (v.size() != 2) return kcore::core_error("invalid_geometry", "Coordinates require exactly [x, y]");
    if (auto fault = coordinate(&v[0])) return fault;
    return coordinate(&v[1]);
  }
  if (!v.is_object()) return std::nullopt;
  if (const json* pad = kcore::arg_ptr(v, "pad"); pad && kcore::json_truthy(*pad)) return std::nullopt;
  if (auto fault = coordinate(kcore::arg_ptr(v, "x"))) return fault;
  return coordinate(kcore::arg_ptr(v, "y"));
}

}  // namespace trelvo
