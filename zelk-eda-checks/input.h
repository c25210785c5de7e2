#pragma once
// Readers that turn the engine input (board snapshot and companions) into the
// working data of the tools. They never fail: what is missing reads as empty.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "zelk-eda-checks/helpers.h"

namespace edachecks {

struct CopperLayerRole {
  std::string name;
  bool plane = false;
  std::string net;
};

struct BodyBox {
  std::string ref;
  std::optional<std::vector<Point>> corners;  // exactly four when present
  Box box;
  double z0 = 0, z1 = 0;
  bool top = true;
};

struct PartBox {
  bool bottom = false;
  Box box;
};

struct ViaSize {
  double size_mm = 0;
  double drill_mm = 0;
};

// The companion under `key`, with one level of a verb reply's `data` unwrapped.
std::optional<nlohmann::json> arg_payload(const nlohmann::json& input, std::string_view key);
// The same companion in place, without a copy (a whole library can be large);
// nullptr when absent or null.
const nlohmann::json* arg_payload_view(const nlohmann::json& input, std::string_view key);
// The companion under `key` when it is a failed verb reply (success false),
// which a tool hands back unchanged as its answer; none otherwise.
std::optional<nlohmann::json> failed_companion(const nlohmann::json& input, std::string_view key);
std::vector<nlohmann::json> rule_rows(const nlohmann::json& input);
// A rule row counts unless its `enabled` is the JSON value false.
bool rule_enabled(const nlohmann::json& row);
// The descriptor of the first enabled row whose `descriptor` starts with
// `prefix`, the rows stably ordered "All" scope first, then by priority.
std::optional<std::string> first_rule_descriptor(const std::vector<nlohmann::json>& rows, std::string_view prefix);
std::optional<ViaSize> via_size_from_rules(const std::vector<nlohmann::json>& rows);
std::optional<double> rules_clearance_mm(const std::vector<nlohmann::json>& rows);
// The smallest copper clearance any counting rule row sets, whatever its
// scope, rounded to 0.001 mm; none when no row sets one.
std::optional<double> min_rule_clearance(const std::vector<nlohmann::json>& rows);
std::optional<nlohmann::json> stack_of(const nlohmann::json& input);
std::vector<CopperLayerRole> copper_layer_roles(const nlohmann::json& stack);
// n of an inner copper layer's name "In{n}.Cu" (a leading + allowed); none for any other name.
std::optional<std::uint32_t> inner_layer_number(std::string_view layer);
std::vector<std::string> copper_by_layer(const nlohmann::json& board, const nlohmann::json& input);
std::vector<nlohmann::json> pours_of(const nlohmann::json& input);
// The list of a companion read in place: `key`'s payload (a verb reply's
// `data` unwrapped), then its `inner` member when it has one; the list must
// be an array. Null otherwise. Large companions (pours) are read without a copy.
const nlohmann::json* companion_list_view(const nlohmann::json& input, std::string_view key, std::string_view inner);
std::optional<std::vector<BodyBox>> body_boxes(const nlohmann::json& input);
std::optional<std::vector<nlohmann::json>> sheet_components(const nlohmann::json& input);
// sheet_components for a tool that needs them: none when they are missing,
// with `failure` set to the tool's answer: a failed verb reply passed as
// sheetParts unchanged, else bad_args with the message `missing`.
std::optional<std::vector<nlohmann::json>> required_sheet_components(const nlohmann::json& input, std::string_view missing,
                                                                     nlohmann::json& failure);
Polygon outline_polygon(const nlohmann::json& board);
std::optional<Box> outline_bbox(const nlohmann::json& board);
Box pad_box(const nlohmann::json& pad);
std::map<std::string, PartBox> part_shapes(const nlohmann::json& board,
                                           const std::map<std::string, Box>& extra);
std::vector<Box> pad_boxes_of(const nlohmann::json& pads, std::string_view ref);

// Whether two parts whose boxes come close are stacked: their pads stay clear
// by the margin and, wherever their bodies meet in plan (or come closer than
// twice the margin), one body stands clear above the other.
bool parts_stacked(const nlohmann::json& pads, const std::vector<BodyBox>& bodies, std::string_view ref_a,
                   std::string_view ref_b, double margin);
// The pads of one part as parts_stacked reads them, for callers that ask about
// many pairs: the pad boxes of the rows with that exact `ref`, and whether any is drilled.
struct StackPads {
  std::vector<Box> boxes;
  bool drilled = false;
};
StackPads stack_pads_of(const nlohmann::json& pads, std::string_view ref);
bool parts_stacked(const StackPads& a, const StackPads& b, const std::vector<BodyBox>& bodies,
                   std::string_view ref_a, std::string_view ref_b, double margin);

// ---- Services of the placement and routing planners used by the readers ----

// The value after "(name=" up to the next ")": its number, the letters that
// end it (the unit) and the whole value text; none when it does not read.
struct DescriptorValue {
  double number = 0;
  std::string unit;
  std::string text;
};
std::optional<DescriptorValue> descriptor_value(std::string_view descriptor, std::string_view name);
// In millimetres: a unit of "mil" (any case) is converted, any other kept.
std::optional<double> descriptor_value_mm(std::string_view descriptor, std::string_view name);
// (clearance mm, applies to everything) per counting rule row, in row order.
std::vector<std::pair<double, bool>> rule_clearance_values(const std::vector<nlohmann::json>& rows);
// (overlap, gap) of two bodies in plan.
std::pair<bool, double> shape_gap(const BodyBox& a, const BodyBox& b);

}  // namespace edachecks
