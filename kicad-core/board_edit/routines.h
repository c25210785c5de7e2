#pragma once
// The edit routines of the board verbs: each takes its typed request and a
// whole board text and answers the edited text with what the roads need, or
// a CoreError with `mutated` false. A request field that holds an error is
// reported where the routine meets it, after the board checks before it.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/board_edit/primitives.h"
#include "kicad-core/board_model/pcb.h"

namespace kcore {

struct BoardEdit;
struct MoveRequest;

// ---- footprint fields ----
// The attribute flags of a footprint: request key and KiCad's token.
struct FootprintAttributeFlag {
  const char* key;
  const char* token;
};
std::span<const FootprintAttributeFlag> footprint_attribute_flags();
// Reference, Value, Footprint, Datasheet and Description: KiCad keeps them on every footprint.
bool mandatory_footprint_field(std::string_view name);

// New attributes: the mounting type and flags named, the rest kept.
struct FootprintAttributesChange {
  std::optional<std::string> type;                   // "smd", "through_hole" or "unspecified"
  std::vector<std::pair<std::string, bool>> flags;  // by key of footprint_attribute_flags()
  // Keys outside the table (and type), in key order, with their value when it
  // is a boolean: the file's attribute list has no token for them and leaves
  // them out; the live in-place edit refuses them.
  std::vector<std::pair<std::string, std::optional<bool>>> others;
};

// What one footprint's edit asks for.
struct FootprintFieldChange {
  std::optional<std::string> value;
  std::optional<std::string> newReference;
  // Field name -> new text, or none to remove the field; sorted by name.
  std::optional<std::vector<std::pair<std::string, std::optional<std::string>>>> fields;
  bool attributesGiven = false;  // any attribute key was sent, even one that changes nothing
  std::optional<FootprintAttributesChange> attributes;
  std::optional<bool> locked;
};

struct FootprintFieldEdit {
  std::string ref;
  FootprintFieldChange change;
};

// Every edit changes something and removes no mandatory field.
struct FootprintFieldsRequest {
  std::vector<FootprintFieldEdit> edits;
};
Result<BoardEditResult> edit_footprint_fields(const BoardToEdit& board, const FootprintFieldsRequest& request);
nlohmann::json footprint_fields_json(SpanList fp_children);
nlohmann::json footprint_attributes_json(SpanList fp_children);
bool footprint_locked(SpanList fp_children);
bool has_bare_atom(SpanList children, std::string_view word);
Result<std::string> set_footprint_property(std::string_view fp_text, std::string_view name,
                                           std::string_view value);
// A new footprint in the board's own field form: before KiCad 8 the
// Reference, Value and shown fields are fp_text lists (KiCad 9 and 10 read a
// full property there as a hidden field). field_needs_upgrade when a field
// holds what fp_text cannot.
Result<std::string> footprint_in_board_form(std::string_view fp_text, std::optional<std::int64_t> board_version);
Result<std::string> set_footprint_attributes(std::string_view fp_text, const FootprintAttributesChange& change);
Result<std::string> set_footprint_locked(std::string_view fp_text, bool locked);

// ---- flips ----
struct FlipRequest {
  std::vector<std::string> refs;
  bool allowLocked = false;
  bool leftRight = true;      // false: top to bottom
  bool nativeAllowed = true;  // the live road may use KiCad's own flip
  // A direction the arguments named wrongly: answered once the footprints
  // are found and their locks judged.
  std::optional<CoreError> directionRefusal;
};
Result<std::string> mirror_footprint_text(std::string_view fp_text, bool left_right, int copper_layers);
Result<BoardEditResult> flip_footprints(const BoardToEdit& board, const FlipRequest& request);
// The flip on either road. A request the arguments could not make is still
// run to the routine, which answers its refusal on the road the edit took.
BoardEdit flip_edit(const Result<FlipRequest>& request);
// ---- moves ----
// The checked move on either road: on the editor's board one Undo step; on
// the closed file a dry run only, a real move there stopping with "live_only"
// (EditStop::Live) so the verb answers the editor's absence. A request the
// arguments could not make is refused where the check would have run.
BoardEdit move_edit(std::shared_ptr<const Result<MoveRequest>> request);

// "footprint_locked" unless every footprint is unlocked or allow_locked.
Status check_unlocked(const std::vector<const SpanNode*>& footprints, bool allow_locked);

// ---- footprint instances from library texts ----
std::pair<std::string, std::optional<std::uint64_t>> split_trailing_number(std::string_view ref);
std::uint64_t next_free_number(std::string_view prefix, const std::vector<std::string>& refs, std::uint64_t start);
Result<std::vector<std::string>> next_references(SpanList root_children,
                                                 std::string_view requested, std::size_t count);
// The error is a plain message (code "edit_failed").
Result<std::string> library_instance(std::string_view lib_text, std::string_view lib_id, double x, double y,
                                     double rotation, bool back, std::string_view reference,
                                     const std::optional<std::string>& value, int copper_layers);
Result<std::string> set_footprint_placement(std::string_view fp_text, double x, double y, double rotation);
// "(net "GND")" on a board by name, else "(net 3 "GND")".
std::string pad_net_text(const NetChoice& net);
// Pad number -> net name; each net is checked against the board when applied.
using PadNets = std::map<std::string, std::string>;
Result<std::string> assign_pad_nets(std::string_view fp_text, const Pcb& pcb, const PadNets& nets);
Result<std::string> replacement_footprint_text(std::string_view board, const SpanNode& old_fp,
                                               std::string_view lib_text, std::string_view lib_id,
                                               int copper_layers);

// ---- outline ----
struct OutlinePolygon {
  std::vector<std::pair<double, double>> points;  // mm
};
struct OutlineRectangle {
  double width = 0, height = 0;
  std::optional<std::pair<double, double>> center;  // else x, y; else the old outline's corner
  std::optional<double> x, y;
  double radius = 0;
};
using OutlineShape = std::variant<OutlinePolygon, OutlineRectangle>;
struct OutlineRequest {
  double lineWidth = 0.05;  // 0 < w < 5
  bool replace = false;
  bool append = false;
  std::string shapeName = "rectangle";  // as the caller named it
  OutlineShape shape = OutlineRectangle{};
  // A shape the arguments could not make: answered after the board's
  // existing outline is judged.
  std::optional<CoreError> shapeRefusal;
};
Result<BoardEditResult> outline_routine(const OutlineRequest& request, const BoardToEdit& board);
// One top-level board graphic as JSON (kind, layer, geometry, uuid).
nlohmann::json graphic_json(const SpanNode& node);
nlohmann::json board_graphics_json(SpanList root_children);
// "line" for gr_line and so on; none for a head that is no board graphic.
std::optional<std::string_view> graphic_kind(std::string_view head);

// ---- deletions ----
struct DeleteFootprintsRequest {
  std::vector<std::string> refs;
  bool allowLocked = false;
};
Result<BoardEditResult> delete_footprints_routine(const DeleteFootprintsRequest& request, const BoardToEdit& board);

// Graphics by uuid, or every graphic on the layer and/or of the kinds.
struct DeleteGraphicsRequest {
  std::vector<std::string> uuids;
  std::optional<std::string> layer;
  std::vector<std::string> kinds;  // line, rect, circle, arc, polygon, bezier, text, textbox, dimension
};
Result<BoardEditResult> delete_graphics_routine(const DeleteGraphicsRequest& request, const BoardToEdit& board);

// ---- tracks and vias ----
using BoardPoint = std::pair<double, double>;  // KiCad's frame, mm
struct TrackQuery {
  std::optional<BoardPoint> start, end;  // none: the item is unusable
  std::optional<std::string> layer;
};
// Free tracks by their ends and vias by their place; at least one of either.
struct RemoveItemsRequest {
  std::vector<TrackQuery> tracks;
  std::vector<std::optional<BoardPoint>> vias;
};
Result<BoardEditResult> remove_items_routine(const RemoveItemsRequest& request, const BoardToEdit& board);
struct TrackRecord {
  std::string uuid, net;
  double width = 0;
};
Result<std::vector<TrackRecord>> list_board_tracks(const BoardToEdit& board, const std::vector<std::string>& nets,
                                                   const std::optional<std::string>& layer);
Result<BoardEditResult> track_width_routine(const BoardToEdit& board, const std::vector<std::string>& nets,
                                            const std::optional<std::string>& layer, double width_mm);

// ---- layer count ----
// count: 2, 4, 6 or 8 copper layers ("invalid_args" otherwise).
Result<BoardEditResult> layer_count_routine(std::uint64_t count, const BoardToEdit& board);

// ---- footprints from libraries ----
struct LibraryFootprint {
  std::string text;  // the .kicad_mod
  std::string id;    // "Library:Footprint"
};

struct AddFootprintRequest {
  std::optional<LibraryFootprint> library;    // the source, unless duplicateOf names one on the board
  std::optional<std::string> duplicateOf;
  bool keepNets = false;                      // a copy keeps its pads' nets
  double x = 0, y = 0;
  std::optional<double> rotation;             // none: 0, or the copy's own rotation
  std::optional<bool> back;                   // none: the side was not given
  std::uint64_t count = 1;
  std::optional<std::pair<double, double>> pitch;
  std::uint64_t columns = 1;
  std::optional<std::string> reference;       // "R" for the next free number, or "R7"
  std::optional<std::string> value;
  std::optional<PadNets> nets;                // one footprint only
  // Pad nets the arguments could not make: answered where pads are wired.
  std::optional<CoreError> netsRefusal;
};
Result<BoardEditResult> add_footprint_routine(const AddFootprintRequest& request, const BoardToEdit& board);

struct MountingHoleRequest {
  double x = 0, y = 0, drill = 0;
  bool plated = false;
  double padDiameter = 0;        // plated holes
  bool padDiameterGiven = false;
  std::string reference = "H";
  std::optional<std::string> net;  // plated holes
  std::shared_ptr<const nlohmann::json> netValue;  // the net as given, for the record
  std::optional<LibraryFootprint> library;  // KiCad's stock hole, when it has one
};
Result<BoardEditResult> add_mounting_hole_routine(const MountingHoleRequest& request, const BoardToEdit& board);

struct SwapFootprintRequest {
  std::string ref;
  LibraryFootprint library;
  PadNets assigns;
  // Assignments the arguments could not make: answered once the part is
  // found and its new footprint built.
  std::optional<CoreError> assignsRefusal;
};
Result<BoardEditResult> swap_footprint_routine(const SwapFootprintRequest& request, const BoardToEdit& board);

}  // namespace kcore
