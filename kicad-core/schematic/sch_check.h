#pragma once
// File-level connectivity facts about one sheet: dangling wire ends, the
// nearest thing to connect to, whether a point is on the wiring, and what
// sits at a point with its nets.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/schematic/review_model.h"
#include "kicad-core/schematic/sch_model.h"

namespace kcore {

struct DanglingEnd {
  double x = 0, y = 0;
  std::size_t segment = 0;
  double other_x = 0, other_y = 0;
};

struct ConnectionTarget {
  double x = 0, y = 0;
  std::string description;
};

struct CheckBox {
  double min_x = 0, min_y = 0, max_x = 0, max_y = 0;
};

std::vector<DanglingEnd> find_dangling_wire_ends(const SchReviewModel& review);
std::optional<ConnectionTarget> nearest_connection_target(const SchReviewModel& review, double x, double y,
                                                          double radius, std::string_view excluded_wire_uuid);
bool point_is_connected(const SchReviewModel& review, double x, double y, bool interior_allowed);
nlohmann::json check_connectivity(const SchReviewModel& review, const NetModel& nets, double x, double y,
                                  double tolerance);
std::optional<CheckBox> box_intersection_inset(const CheckBox& a, const CheckBox& b, double margin);
std::string pin_label_text(const ReviewPin& pin);
// Any sheet pin within 0.001 mm of the point on both axes.
bool point_taken(double x, double y, const std::vector<SheetPinRecord>& pins);

}  // namespace kcore
