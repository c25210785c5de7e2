#pragma once
// The board model (y up) as a projection of the one board reading (Pcb, in
// KiCad's frame). Never fails: what it cannot use it skips, from legacy
// `module` boards to KiCad 10.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/board_model/model.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/sexpr/token_tree.h"

namespace kcore {

struct BoardHeader {
  std::vector<std::string> copper_layers;  // front, inner by number, back
  std::map<std::int64_t, std::string> net_table;
  bool nets_by_name = false;  // KiCad 10 writes item nets by name alone
};

BoardHeader read_board_header(TokenTree root);
// The projection of a board read with PcbDetail::Geometry or Model.
BoardModel read_board_model(const Pcb& pcb);
// The same from a board read for nothing else: its pour fills are given
// back as they are projected.
BoardModel read_board_model(Pcb&& pcb);
// The tree read with PcbDetail::Model, projected.
BoardModel parse_board_model(TokenTree root);

// ---- token readers the board reading uses ----
std::optional<double> number_arg(TokenTree list, std::size_t i);
std::vector<std::string> board_item_layers(TokenTree item);
bool is_copper_layer_name(const BoardHeader& header, std::string_view name);
std::vector<std::string> copper_layers_of(const BoardHeader& header,
                                          const std::vector<std::string>& names);
std::string item_net_name(const BoardHeader& header, TokenTree item);
double stroke_width(TokenTree item);
bool is_filled(TokenTree item);
// Angle of (x, y) around (cx, cy) in degrees, in [0, 360).
double angle_deg_of(double x, double y, double cx, double cy);

struct ArcFit {
  double cx = 0, cy = 0, radius = 0, angle1 = 0, angle2 = 0;
};
// The increasing-angle arc through start, mid and end (y up); none when the
// three points are collinear.
std::optional<ArcFit> arc_from_three_points(Pt s, Pt m, Pt e);

// ---- the polygon half ----
struct Placement {
  double x = 0, y = 0, rotation = 0;  // y up; rotation in degrees
};
// A point as the model holds it (y up).
Pt standard_point(const PcbPoint& p);
// The path's points (y up), arcs flattened from their written start, two
// degrees a step (pours, copper drawings, custom pads).
std::vector<Pt> path_points(const PcbPath& path);
// An Edge.Cuts polygon's points (y up), arc corners flattened as KiCad
// flattens the board outline.
std::vector<Pt> outline_path_points(const PcbPath& path);
// gr_* / fp_* items on copper or Edge.Cuts.
void project_drawing(const BoardHeader& header, const PcbDrawing& item, const Placement& place,
                     const std::optional<std::string>& ref, BoardModel& model,
                     std::vector<OutlineEdge>& edge_pool);
void project_zone(const BoardHeader& header, const PcbZone& zone, const std::optional<std::string>& ref,
                  BoardModel& model);
// Chains the Edge.Cuts pool into closed loops, largest first, each running
// counter-clockwise (y up) from its lowest-left corner; counts the rest.
void assemble_outline(std::vector<OutlineEdge> pool, BoardModel& model);

// ---- part arrays (standard: y up as held; else KiCad's y down) ----
// `snapshot_keys`: each record with the snapshot's id and graphic keys.
nlohmann::json model_tracks_json(const std::vector<BoardTrack>& tracks, bool standard, bool snapshot_keys = false);
nlohmann::json model_arcs_json(const std::vector<BoardArc>& arcs, bool standard, bool snapshot_keys = false);
nlohmann::json model_vias_json(const std::vector<BoardVia>& vias, bool standard);
nlohmann::json model_pads_json(const std::vector<BoardPad>& pads, std::size_t copper_count,
                               bool standard);
nlohmann::json model_components_json(const std::vector<BoardFootprint>& footprints, bool standard);
nlohmann::json model_polygons_json(const std::vector<BoardZone>& zones, bool standard,
                                   bool with_fill);

// The same arrays as JSON text, byte for byte what json_text writes for the
// arrays above, with their first `limit` records only: a large reply splices
// them (spliced_json) with no tree to build and free.
std::string model_tracks_text(const std::vector<BoardTrack>& tracks, bool standard, bool snapshot_keys,
                              std::size_t limit);
std::string model_arcs_text(const std::vector<BoardArc>& arcs, bool standard, bool snapshot_keys, std::size_t limit);
std::string model_vias_text(const std::vector<BoardVia>& vias, bool standard, std::size_t limit);
std::string model_pads_text(const std::vector<BoardPad>& pads, std::size_t copper_count, bool standard,
                            std::size_t limit);
std::string model_components_text(const std::vector<BoardFootprint>& footprints, bool standard, std::size_t limit);
std::string model_polygons_text(const std::vector<BoardZone>& zones, bool standard, bool with_fill,
                                std::size_t limit);
// A point list as the part arrays write it: [[x,y],...] rounded to 6 places;
// into bytes for a text spliced into a reply as it stands (spliced_json).
void append_points_text(std::string& out, const std::vector<Pt>& pts, bool standard);
void append_points_text(std::vector<std::uint8_t>& out, const std::vector<Pt>& pts, bool standard);

}  // namespace kcore
