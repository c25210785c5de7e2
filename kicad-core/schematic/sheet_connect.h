#pragma once
// Wiring pins by address and numbering references: the L-shaped routes
// between pins, which way a stub's label or power symbol faces, the hop of a
// pin onto a bus, and the annotation of one sheet with numbers free across
// its project.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kicad-core/base/util.h"
#include "kicad-core/schematic/wiring.h"
#include "kicad-core/sexpr/lossless_tree.h"

namespace kcore {

struct SymbolPin;

// ---- routes and stubs ----

enum class FirstAxis { ByTravel, Horizontal, Vertical };
// The polyline through the waypoints: each leg straight when it can be,
// else turning once. The travel axis starts horizontal when
// `start_horizontal` and becomes the axis of each leg's last segment.
std::vector<SchPoint> l_route(const std::vector<SchPoint>& waypoints, bool start_horizontal, FirstAxis first);
// The angle of a label at a stub's end so its text reads away from the body.
double stub_label_angle(double dir_x, double dir_y);
// The angle that turns a power symbol so its body continues along the stub
// (unit 1, body style 1, its first pin); 0 when no quarter turn does.
double power_symbol_angle(const SexprNode& definition, std::string_view item_name, double dir_x, double dir_y);
// Whether some wire already ends on the pin: KiCad joins a wire to a pin at
// the wire's ends only.
bool pin_wired(const SexprNode& root, const SymbolPin& pin);
// Whether the two pins are on one net of the sheet's net model.
bool pins_share_net(const SexprNode& root, const SymbolPin& a, const SymbolPin& b);

// ---- bus fan-out ----

struct BusHop {
  SchPoint wireEnd;  // W: where the member wire stops and the entry starts
  SchPoint busPoint; // T: where the entry meets the bus
  double labelAngle = 0;
};
// The hop of a pin at `pin` onto a horizontal or vertical bus with the given
// lean along it. Errors: "bad_bus" (diagonal), "too_close" (within 2.54 mm),
// "entry_off_bus" (T beyond the segment); messages name `pin_text`.
Result<BusHop> bus_hop(const SegmentItem& bus, SchPoint pin, double lean, std::string_view pin_text);
bool bus_vertical(const SegmentItem& bus);
bool bus_horizontal(const SegmentItem& bus);

// ---- annotation ----

struct AnnotationPlanEntry {
  std::string uuid, from, to, libId;
  double x = 0, y = 0;
  std::uint32_t unit = 1;
  std::optional<std::string> path;  // the instance path, for a sheet used several times
};
struct AnnotationPlan {
  std::vector<AnnotationPlanEntry> entries;
  std::vector<std::string> sheetsScanned;  // forward slashes, the edited sheet first
};
// Numbers every "X?" symbol of the sheet held in `root` (the file at `path`)
// with the lowest number of its prefix unused across the project's sheets,
// in x-then-y order (or y-then-x), units of one multi-unit part sharing one
// number, and writes the plan into the tree. A sheet the project uses
// several times numbers each use on its own (one plan entry per symbol and
// use, the record of that use changed), as KiCad's annotator does: one
// number for both uses would merge two parts into one. Errors: "not_found"
// for a planned symbol without a uuid.
Result<AnnotationPlan> annotate_sheet(SexprNode& root, const std::filesystem::path& path, bool y_order);

}  // namespace kcore
