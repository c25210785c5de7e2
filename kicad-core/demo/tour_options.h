#pragma once
// The options a guided tour runs with, once checked.

#include <optional>
#include <string>
#include <vector>

namespace kcore::demo {

struct TourOptions {
  std::string chipRef = "U5";  // the featured part's reference
  std::optional<std::vector<std::string>> steps;  // trimmed, lower-cased
  std::optional<std::string> project;             // a custom project to tour
  double speed = 1.0;                             // 0.25 to 4.0
  bool muted = false;
  bool record = false;
};

inline constexpr double kTourSpeedMin = 0.25;
inline constexpr double kTourSpeedMax = 4.0;

}  // namespace kcore::demo
