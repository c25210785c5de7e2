#pragma once
// What the thermal-via and via-fence planners share: numbers that may come as
// text, the via size with where it came from, and the ready call that places
// the planned vias.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "zelk-eda-checks/helpers.h"

namespace edachecks::planners {

// The number under `key`: a JSON number, or a text that reads entirely as a
// decimal number (an exponent allowed); else `fallback`. A text too large for
// a double reads as infinity, so the caller's finiteness test refuses it.
double number_or_text(const nlohmann::json& args, std::string_view key, double fallback);

struct ViaChoice {
  double size = 0.6;
  double drill = 0.3;
  std::string from;
};
ViaChoice via_size_of(const nlohmann::json& input);

// {verb: "place_vias", args: {vias: [{net, x, y, size, drill}]}}.
nlohmann::json place_vias_apply(const std::vector<Point>& points, std::string_view net, double size, double drill);

// A failure when a via option is not usable: a size, drill or other option
// that is not finite, a drill not below the size. `names` pairs each option
// key with its value.
std::optional<nlohmann::json> refuse_non_finite(const std::vector<std::pair<std::string, double>>& options);
std::optional<nlohmann::json> refuse_bad_via(const ViaChoice& via);

// The most candidate spots one via plan may look at.
inline constexpr std::size_t kMaxViaCandidates = 5000;

}  // namespace edachecks::planners
