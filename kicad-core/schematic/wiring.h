#pragma once
// Wiring items of one sheet: wires, buses, bus entries, junctions, no-connect
// flags and labels; reading, drawing, moving, removing, and the junction rule.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kicad-core/sexpr/lossless_tree.h"
#include "kicad-core/base/util.h"

namespace kcore {

struct SchPoint {
  double x = 0, y = 0;
};

// Per axis, strictly less than 0.001 mm apart.
bool same_point(SchPoint a, SchPoint b);

struct SegmentItem {
  std::string uuid;
  SchPoint start, end;
};

struct PointItem {
  std::string uuid;
  SchPoint position;
};

struct LabelRecord {
  std::string kind;  // the head: label, global_label, hierarchical_label
  std::string text;
  double x = 0, y = 0, angle = 0;
  std::string uuid;
  std::optional<std::string> shape;
};

enum class LabelKind { Local, Global, Hierarchical };
std::string_view label_kind_head(LabelKind kind);
std::optional<LabelKind> parse_label_kind(std::string_view text);

struct ConnectionGeometry {
  std::vector<SegmentItem> wires;
  std::vector<SchPoint> pins;
};

// ---- reading ----
std::optional<SegmentItem> read_wire(const SexprNode& item);
std::vector<SegmentItem> collect_items_by_kind(const SexprNode& root, std::string_view kind);
std::vector<SegmentItem> collect_wires(const SexprNode& root);
std::vector<PointItem> collect_point_items(const SexprNode& root, std::string_view kind);
std::optional<std::string> find_junction_at(const SexprNode& root, double x, double y);
ConnectionGeometry collect_connection_geometry(const SexprNode& root);
std::vector<LabelRecord> collect_labels(const SexprNode& root);
std::vector<std::size_t> label_indices(const SexprNode& root, const std::optional<std::string>& uuid,
                                       const std::optional<std::string>& text, const std::optional<SchPoint>& at);
// Root child indices of items of the given kinds whose (at x y) is one of the points.
std::vector<std::size_t> item_indices_at_points(const SexprNode& root, const std::vector<std::string>& kinds,
                                                const std::vector<SchPoint>& points);
std::vector<std::size_t> wire_indices(const SexprNode& root);
// Wires (optionally only the one with that uuid) whose interior holds the point.
std::vector<SegmentItem> wires_through_point(const SexprNode& root, SchPoint p,
                                             const std::optional<std::string>& uuid = std::nullopt);
std::string pin_address_text(std::string_view reference, std::string_view pin);

// ---- geometry ----
bool point_on_segment(SchPoint p, SchPoint a, SchPoint b);
bool point_inside_segment(SchPoint p, SchPoint a, SchPoint b);
bool point_within_corners(SchPoint p, SchPoint c1, SchPoint c2);
bool points_contain(const std::vector<SchPoint>& points, SchPoint p);

// ---- writing ----
struct AddedJunction {
  std::string uuid;
  SchPoint at;  // rounded
};
SexprNode xy_node(double x, double y);
Result<std::vector<std::string>> add_segments(SexprNode& root, std::string_view kind,
                                              const std::vector<SchPoint>& points);
struct AddedWires {
  std::vector<std::string> uuids;
  std::vector<AddedJunction> junctions;
};
Result<AddedWires> add_wires(SexprNode& root, const std::vector<SchPoint>& points);
Result<std::string> add_bus_entry(SexprNode& root, double x, double y, double dx, double dy);
std::string add_junction(SexprNode& root, double x, double y);
std::vector<AddedJunction> add_needed_junctions(SexprNode& root, const std::vector<SchPoint>& points);
bool needs_junction(const ConnectionGeometry& geometry, double x, double y);
// Failure texts are plain messages (code "bad_arg"); the verb picks its own.
Result<std::string> add_label(SexprNode& root, std::string_view text, LabelKind kind, double x, double y,
                              double angle, const std::optional<std::string>& shape = std::nullopt);
void set_wire_end(SexprNode& wire, int which, double x, double y);
void translate_item(SexprNode& item, double dx, double dy);
Status remove_item_by_uuid(SexprNode& root, std::string_view kind, std::string_view uuid);
std::vector<std::string> remove_point_items_at(SexprNode& root, std::string_view kind, double x, double y);

}  // namespace kcore
