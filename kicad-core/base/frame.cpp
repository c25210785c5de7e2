#include "kicad-core/base/frame.h"

#include <cmath>

#include <nlohmann/json.hpp>

namespace kcore {
namespace {

bool is_point_array(const nlohmann::json& value) {
  return value.is_array() && value.size() >= 2 && value[0].is_number() && value[1].is_number();
}

nlohmann::json* member(nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Built in place: a board read answers a million points, and an
// initializer list copies each number through a temporary.
nlohmann::json pair_json(double a, double b) {
  nlohmann::json pair(nlohmann::json::value_t::array);
  auto& items = pair.get_ref<nlohmann::json::array_t&>();
  items.reserve(2);
  items.emplace_back(a);
  items.emplace_back(b);
  return pair;
}

}  // namespace

nlohmann::json frame_point_json(double x, double y, bool standard) {
  return pair_json(round6(x), round6(standard ? y : -y));
}

nlohmann::json point_json(double x, double y, bool standard) {
  return {{"x", round6(x)}, {"y", round6(standard ? y : -y)}};
}

nlohmann::json frame_point_json4(double x, double y, bool negate) {
  return pair_json(round4(x), round4(negate ? -y : y));
}

void negate_y_point(nlohmann::json* value) {
  if (value == nullptr) return;
  if (is_point_array(*value)) {
    (*value)[1] = 0.0 - (*value)[1].get<double>();
    return;
  }
  nlohmann::json* y = member(*value, "y");
  if (y != nullptr && y->is_number()) *y = 0.0 - y->get<double>();
}

void negate_y_points(nlohmann::json* value) {
  if (value == nullptr || !value->is_array()) return;
  for (nlohmann::json& element : *value) negate_y_point(&element);
}

}  // namespace kcore
