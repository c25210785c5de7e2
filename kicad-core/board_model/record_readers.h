#pragma once
// Small readers of the JSON records the board checks, placement planners
// and their verbs pass around: points, text and body boxes, net names asked
// for by the caller, and pads picked by their number. Each is a plain
// function that never fails on a record of the wrong shape.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/geometry/plane.h"

namespace kcore {

// An array's first two items, else an object's "x" and "y"; anything missing
// or not a number is 0.
geo::Pt json_point_or_zero(const nlohmann::json& value);

// The box a text of `size` takes around its centre: n characters (Unicode
// scalar values, at least 1) of 0.9 × size plus 0.15 × size, by 1.15 × size.
geo::Box text_box_estimate(geo::Pt centre, std::string_view text, double size);

struct RefPadBox {
  std::string ref, layer;
  geo::Box box;
};
// "bodyBox" [a, b, c, d] (corners in any order) when it has exactly four
// items; else the union of the boxes of the pads whose ref equals the
// component's "ref"; none when no pad has it.
std::optional<geo::Box> component_body_box(const nlohmann::json& component, const std::vector<RefPadBox>& pads);

// The first entry equal to `name` ignoring ASCII case, as the list spells it.
std::optional<std::string> lookup_alias_ci(const std::vector<std::string>& names, std::string_view name);

// A net asked for: the item's text, else its "name" text.
std::optional<std::string> net_request_name(const nlohmann::json& item);

struct NetExclusion {
  std::optional<std::int64_t> code;
  std::string name;
};
// True when no entry names the item: by equal non-zero net numbers, or by
// the exact net name.
bool not_excluded(const std::vector<NetExclusion>& exclusions, std::optional<std::int64_t> code,
                  const std::optional<std::string>& name);

struct NumberedPad {
  std::string number;
  geo::Pt at;
};
struct PadPosition {
  geo::Pt at;
  std::string layer;
};
// The first pad whose whole number equals `number` ignoring ASCII case.
std::optional<PadPosition> pad_position_by_number(const std::vector<NumberedPad>& pads, std::string_view number,
                                                  std::string_view layer);

// The next item from `cursor` whose first two elements are JSON numbers, as
// a point; the cursor moves past it (and past the items skipped).
std::optional<geo::Pt> next_number_pair(const nlohmann::json& items, std::size_t& cursor);

}  // namespace kcore
