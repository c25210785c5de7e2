#pragma once
// Small pure helpers shared by the engine's tools and writers: JSON field
// readers, plane geometry, net-name and designator rules, sort orders, and
// the number texts the answers use.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/geometry/net_names.h"
#include "kicad-core/geometry/plane.h"

namespace edachecks {

// ---- JSON field readers (lenient: wrong type reads as absent / 0) ----

// A JSON number as a double; 0 for anything else (absent, null, text, ...).
double as_f64_or_zero(const nlohmann::json& v);
// The member `key` of an object; nullptr when absent or `row` is no object.
const nlohmann::json* member(const nlohmann::json& row, std::string_view key);
// Told of every name `member` looks up, when set: the host's view of which
// arguments a tool reads. None by default.
using LookupObserver = void (*)(const nlohmann::json& row, std::string_view key);
void set_lookup_observer(LookupObserver observer);
// as_f64_or_zero of a member; 0 when absent.
double num_at(const nlohmann::json& row, std::string_view key);
// A member's text when it is a JSON string, else nothing.
std::optional<std::string> text_at(const nlohmann::json& row, std::string_view key);
// A member as an array (a shared empty array when absent or not an array).
const nlohmann::json& array_at(const nlohmann::json& row, std::string_view key);
bool is_true_at(const nlohmann::json& row, std::string_view key);
// A JSON number, or a string that is wholly a decimal number (sign, digits
// with an optional point, an optional exponent; no blanks); none otherwise.
// A decimal too large for a double reads as infinity; "inf" and "nan" are no
// decimals.
std::optional<double> number_or_decimal_text(const nlohmann::json* v);
// A copy of the member `key` whatever its type; null when absent or `row` is no object.
nlohmann::json member_or_null(const nlohmann::json& row, std::string_view key);

std::string str_field(const nlohmann::json& row, std::string_view key);
double number_or(const nlohmann::json& row, std::string_view key, double fallback);
std::string net_name(const nlohmann::json& row);

// The geometry toolkit's types: its functions (point_in_polygon,
// segment_distance, ...) are found by argument on these.
using Point = kcore::geo::Pt;
using Polygon = std::vector<Point>;
using Box = kcore::geo::Box;

Point xy_of(const nlohmann::json& obj);            // {x, y}
Point xy_pair(const nlohmann::json& v);            // [x, y]
// The point under `key` of a row, as {x, y} or as [x, y]; (0, 0) when absent.
Point xy_of_member(const nlohmann::json& row, std::string_view key);
Point xy_pair_member(const nlohmann::json& row, std::string_view key);
std::optional<Point> xy_pair_strict(const nlohmann::json& v);
std::vector<std::string> item_layers(const nlohmann::json& item,
                                     const std::vector<std::string>& copper_layers);
bool keep_cut_position(std::size_t i, std::size_t n, double gap);

// ---- Geometry ----

struct BlockerShape {
  bool is_capsule = false;
  Polygon polygon;       // polygon variant
  Point a, b;            // capsule variant
  double half_width = 0;
};

double distance_to_shape(Point p1, Point p2, const BlockerShape& shape);
Box shape_bbox(const BlockerShape& shape);
BlockerShape pad_copper_polygon(const nlohmann::json& pad);
double track_length(const nlohmann::json& track);
Point unit_vector(Point v);
Point frame_point(Point origin, Point u, Point v, double a, double b);

// ---- Net names (their kinds: kicad-core/geometry/net_names.h) ----

bool net_is(const nlohmann::json& row, std::string_view wanted);
const nlohmann::json* map_get_ignore_case(const nlohmann::json& map, std::string_view name);

// ---- Designators ----

struct DesignatorKey {
  std::string prefix;
  std::uint64_t number = 0;
  std::string rest;
};

std::string ascii_upper(std::string_view text);
std::string ascii_lower(std::string_view text);
// The text without blanks (spaces, tabs, line ends) at either end.
std::string trim_space(std::string_view text);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);
// Letters before the first digit, the digit run as a number, the rest; the
// letters as written (the engine's designator order)...
DesignatorKey split_designator(std::string_view designator);
// ... or folded to ASCII upper case (the natural order of reference lists).
DesignatorKey natural_designator_key(std::string_view designator);
std::string pad_pin_id(const nlohmann::json& pad);
std::vector<std::pair<std::string, std::string>> split_pin_id(const nlohmann::json& list);
const nlohmann::json* component_with_ref(const nlohmann::json& rows, std::string_view ref);

// ---- Sort orders ("less than" rules for std::stable_sort) ----

bool natural_key_less(const DesignatorKey& a, const DesignatorKey& b);
bool designator_text_less(std::string_view a, std::string_view b);
bool decoupling_part_less(std::string_view a, std::string_view b);
bool decoupling_candidate_less(const nlohmann::json& a, const nlohmann::json& b,
                               const std::vector<std::string>& later_names);
bool rule_priority_less(const nlohmann::json& a, const nlohmann::json& b);
bool track_length_greater(const nlohmann::json& a, const nlohmann::json& b);
bool clearance_pair_less(const nlohmann::json& a, const nlohmann::json& b);
bool height_less(const nlohmann::json& a, const nlohmann::json& b);
bool review_finding_less(const nlohmann::json& a, const nlohmann::json& b);
bool return_path_less(const nlohmann::json& a, const nlohmann::json& b);
bool placement_score_less(const nlohmann::json& a, const nlohmann::json& b);
// Ascending; NaN sorts after every number so a bad value never breaks the order.
bool plain_number_less(double a, double b);

// ---- Numbers as text ----

// Rounds to 0.001 with halves away from zero.
double round_to(double value, double step);
double round3(double value);
// Shortest text that reads back as the same double, never with an exponent.
std::string shortest_number(double value);
// printf("%.*f") with a fixed number of decimals.
std::string fixed_text(double value, int decimals);
// An unsigned count as decimal digits (pad numbers, quantities).
std::string decimal_text(std::uint64_t count);
// Rounds to `decimals` places with halves away from zero (1 gives 0.1, 2 gives 0.01).
double round_places(double value, int decimals);
// The number as JSON; null when it is not finite (an answer never carries NaN or infinity).
nlohmann::json finite_or_null(double value);

}  // namespace edachecks
