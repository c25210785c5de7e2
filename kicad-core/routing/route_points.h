#pragma once
// Route points and nets as a router names them: a pad by its "REF.PAD" name
// or a point in board millimetres, and a net by its exact name, each found on
// a parsed board, with the near misses offered when nothing matches.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kicad-core/base/util.h"
#include "kicad-core/board_model/pcb.h"

namespace kcore {

inline constexpr std::size_t kMaxPadCandidates = 20;
inline constexpr std::size_t kMaxNetCandidates = 20;

// A route point as the caller wrote it: read, not yet looked up.
struct RoutePoint {
  std::optional<std::string> pad;    // a pad name such as "U1.7"
  std::optional<double> x, y;        // without a pad: the point, when both coordinates read as numbers
  std::optional<std::string> layer;  // the point's own copper layer, when it names one
  std::string written;               // the value as a script literal, for "could not read a point from ..."
};

struct ResolvedPoint {
  double x = 0, y = 0;
  const PlacedPad* pad = nullptr;  // into the pad list the point was resolved against
};

// The pad named by `text`, compared without case after trimming, with '-'
// and ' ' read as '.' (r1-2 and "R1 2" both find R1.2). Else "unknown_pad"
// with `candidates`: the reference's pads, or every pad when the board has
// no such reference, at most kMaxPadCandidates.
Result<const PlacedPad*> lookup_board_pad(const std::vector<PlacedPad>& pads, std::string_view text);

// A pad's position or the point itself; "bad_point" when the point has
// neither, and the lookup's "unknown_pad".
Result<ResolvedPoint> resolve_route_point(const RoutePoint& point, const std::vector<PlacedPad>& pads);
// The same for a point the caller names: the failure's message starts with
// the label ("pStart: no pad 'U9.1' on this board"); the pad is not kept.
Result<ResolvedPoint> resolve_labelled_point(const RoutePoint& point, const std::vector<PlacedPad>& pads,
                                             std::string_view label);

// Both coordinates exactly equal.
bool same_point(double ax, double ay, double bx, double by);

// The one net named exactly `name`; else "unknown_net" ("No unique net named
// '<name>'") with `candidates`: the nets whose name contains the text,
// case ignored, at most kMaxNetCandidates.
Result<NetChoice> resolve_route_net(const Pcb& pcb, std::string_view name);
// A net from a code, a name or both, the missing one taken from the board's
// net table.
NetChoice make_net_ref(const Pcb& pcb, std::optional<std::int64_t> code, std::optional<std::string> name);

// Whether a pad's copper reaches `layer` (layers_have_copper_on).
bool pad_has_copper_on(const PlacedPad& pad, std::string_view layer);

}  // namespace kcore
