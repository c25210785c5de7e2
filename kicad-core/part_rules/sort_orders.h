#pragma once
// Goes-before tests that verbs hand to a stable sort of their records: true
// only when the first record must come first, so records equal under the
// order keep their input order. (In the library the checks engine links
// too, for its silk designator planner.)

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace kcore {

// Per-verb timing statistics: larger "p90" first; a p90 that is no JSON
// number (missing, null, text, …) counts 0.
bool verb_time_order(const std::pair<std::string, nlohmann::json>& a, const std::pair<std::string, nlohmann::json>& b);

// Text bytewise ascending, then the number ascending.
bool text_number_order(const std::pair<std::string, std::uint64_t>& a, const std::pair<std::string, std::uint64_t>& b);

// Larger area of [min x, min y, max x, max y] first. An area that is no
// number (an infinite side times 0) counts as 0, so the order stays total.
bool body_area_order(const double (&a)[4], const double (&b)[4]);

}  // namespace kcore
