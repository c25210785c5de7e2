#include "kicad-core/part_rules/sort_orders.h"

#include <cmath>

#include <nlohmann/json.hpp>

namespace kcore {

namespace {

double p90_key(const nlohmann::json& stats) {
  if (!stats.is_object()) return 0;
  const auto it = stats.find("p90");
  return it != stats.end() && it->is_number() ? it->get<double>() : 0;
}

double area_key(const double (&r)[4]) {
  const double area = (r[2] - r[0]) * (r[3] - r[1]);
  return std::isnan(area) ? 0 : area;
}

}  // namespace

bool verb_time_order(const std::pair<std::string, nlohmann::json>& a, const std::pair<std::string, nlohmann::json>& b) {
  return p90_key(a.second) > p90_key(b.second);
}

bool text_number_order(const std::pair<std::string, std::uint64_t>& a, const std::pair<std::string, std::uint64_t>& b) {
  // std::string compares its chars as unsigned bytes (char_traits<char>).
  const int c = a.first.compare(b.first);
  return c < 0 || (c == 0 && a.second < b.second);
}

bool body_area_order(const double (&a)[4], const double (&b)[4]) { return area_key(a) > area_key(b); }

}  // namespace kcore
