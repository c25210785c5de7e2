#pragma once
// The arithmetic of a 0-100 placement score: what each kind of finding
// costs and its cap, the ratsnest's share of the board diagonal as points,
// the score from the points taken off, and its grade. Which parts count as a
// finding (courtyards or part boxes, which nets are supplies) is the caller's.

#include <cstddef>
#include <string_view>

namespace kcore::geo {

struct ScoreWeight {
  int perItem = 0;
  int cap = 0;
};
inline constexpr ScoreWeight kCourtyardOverlapWeight{10, 40};
inline constexpr ScoreWeight kOutsideBoardWeight{10, 30};
inline constexpr ScoreWeight kConnectorOffEdgeWeight{5, 15};
inline constexpr ScoreWeight kDecouplingFarWeight{3, 15};
inline constexpr int kRatsnestCap = 20;

// count findings at perItem each, no more than the cap.
int deduction_points(std::size_t count, ScoreWeight w);

// The mean ratsnest edge as a share of the board diagonal: 0 points at 10 %,
// the cap at 40 % and beyond, in tenths of a point.
double ratsnest_points(double share);

// 100 less the points, whole, never below 0.
double score_after(double points);

// "A" 90..100, "B" 80..89, "C" 70..79, "D" 50..69, "F" below.
std::string_view placement_grade(double score);

}  // namespace kcore::geo
