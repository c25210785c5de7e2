#pragma once
// Pieces the routing and via planners share: arcs as chords, and the board's other-net copper as shapes with the layers they block.

#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "zelk-eda-checks/helpers.h"

namespace edachecks::planners {

struct ArcChord {
  Point a, b;
  // How far the arc bulges beyond its chord: a blocker made of the chord
  // grows by this so that the chords never cut the copper short.
  double sagitta = 0;
};

// The arc (center, radius, startAngle, endAngle) cut into ceil(sweep / 10)
// chords, at least one, the sweep from startAngle up to endAngle (equal
// angles give a full circle); sweeps beyond one turn draw one turn; none when
// the numbers are not finite.
std::vector<ArcChord> arc_chords(const nlohmann::json& arc);

// A track row as a capsule from start to end with half its width; a via row
// as a circle at its position with half its size.
BlockerShape track_capsule(const nlohmann::json& track);
BlockerShape via_circle(const nlohmann::json& via);

// The first pad row whose "REF.PAD" equals `name` ignoring ASCII case.
const nlohmann::json* find_pad_ignore_case(const nlohmann::json& board, std::string_view name);
// Whether the board's `nets` list holds `name` ignoring ASCII case.
bool board_has_net(const nlohmann::json& board, std::string_view name);
// The input's board, read in place; nullptr with the tool's failure answer
// (a missing board, or a failed verb reply passed as the board) in `failure`.
const nlohmann::json* board_or_failure(const nlohmann::json& input, nlohmann::json& failure);
// The board's `revision`, or null.
nlohmann::json revision_of(const nlohmann::json& board);

}  // namespace edachecks::planners
