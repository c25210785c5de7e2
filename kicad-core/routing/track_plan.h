#pragma once
// The track modification planner: new widths, layers and end points for
// existing straight tracks named by id (and, when asked, new widths for
// arcs), checked against the board, with the candidate board text in which
// each changed track is rewritten in place (its id and lock kept). Nothing
// is written here.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/routing/route_points.h"
#include "kicad-core/sexpr/span_tree.h"

namespace kcore {

inline constexpr std::size_t kMaxTrackChanges = 1024;

// A straight track's editable state, mm in KiCad's frame.
struct TrackState {
  double startX = 0, startY = 0, endX = 0, endY = 0;
  double width = 0;
  std::string layer;
};

// One change as the caller asked it; an absent field keeps the track's.
// Which field of a change its reading refused.
enum class TrackAskField { Id, Width, Layer, Start, End };

struct TrackEditAsk {
  std::string id;                     // nonempty
  std::optional<double> width;        // mm, a positive board length rounded to 1 nm
  std::optional<std::string> layer;   // looked up among the board's copper layers
  std::optional<RoutePoint> start, end;  // resolved against the board's pads
  // The first field the reading refused (nothing after it was read): the plan
  // answers it in that field's turn, the id's before the track is looked up
  // and the others once it is found on the board.
  std::optional<std::pair<TrackAskField, CoreError>> fault;
};

// 1..kMaxTrackChanges changes, no id twice.
struct TrackEditRequest {
  std::vector<TrackEditAsk> asks;
  bool allowLocked = false;
  bool arcWidths = false;  // an arc's id takes a change of width alone
};

struct PlannedTrackChange {
  std::string id;
  std::string net;
  TrackState before, after;
  std::vector<std::string> changed;  // "width", "layer", "start", "end"
  bool arc = false;                  // an arc: only its width changes
};

struct TrackChangePlan {
  std::vector<PlannedTrackChange> changes;  // in the order asked
  std::string candidateText;                // the board with every change applied
};

// The plan, or the first refusal in request order ("unknown_track",
// "invalid_changes", "unknown_layer", "bad_point", "unknown_pad",
// "invalid_geometry", "zero_length", "no_change", "track_locked"); a refusal
// keeps no partial plan. An arc is refused ("unknown_track") unless the
// request takes arc widths, and then refused for any change but its width
// ("invalid_changes"); its state is the board's arc of that id, so a request
// that takes arc widths needs `pcb` read with its arcs (PcbDetail::Geometry).
// The candidate text is built in one pass.
Result<TrackChangePlan> plan_track_changes(const Pcb& pcb, std::string_view text, const TrackEditRequest& request);

// The byte span of the first top-level `head` item holding (uuid "<id>") or
// (tstamp "<id>").
std::optional<ByteSpan> find_item_span(std::string_view text, std::string_view head, std::string_view id);

nlohmann::json track_state_json(const TrackState& state);
nlohmann::json track_changes_json(const std::vector<PlannedTrackChange>& changes);

// The ids (plan order) whose track or arc on the re-read board does not
// carry the planned width, ends (within 0.00001 mm) and layer; an arc counts
// only on a board read with its arcs.
std::vector<std::string> unverified_track_changes(const Pcb& board, const std::vector<PlannedTrackChange>& changes);

}  // namespace kcore
