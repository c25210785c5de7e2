#pragma once
// The edit routines of the board verbs: each takes the verb's environment
// (usually its arguments) and a whole board text and answers the edited text
// with what the roads need, or a CoreError with `mutated` false.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/board_edit/primitives.h"
#include "kicad-core/board_model/pcb.h"

namespace kcore {

// ---- footprint fields ----
struct FootprintFieldEdit {
  std::string ref;
  std::shared_ptr<const nlohmann::json> fields;
};
Result<std::vector<FootprintFieldEdit>> parse_batch_edits(const nlohmann::json& args);
Result<BoardEditResult> edit_footprint_fields(const std::string& text, const nlohmann::json& args);
nlohmann::json footprint_fields_json(SpanList fp_children);
nlohmann::json footprint_attributes_json(SpanList fp_children);
bool footprint_locked(SpanList fp_children);
bool has_bare_atom(SpanList children, std::string_view word);
Result<std::string> set_footprint_property(std::string_view fp_text, std::string_view name,
                                           std::string_view value);
Result<std::string> set_footprint_attributes(std::string_view fp_text, const nlohmann::json& attrs);
Result<std::string> set_footprint_locked(std::string_view fp_text, bool locked);

// ---- flips ----
Result<std::string> mirror_footprint_text(std::string_view fp_text, bool left_right, int copper_layers);
Result<BoardEditResult> flip_footprints(const std::string& text, const nlohmann::json& args);
Status check_unlocked(const std::vector<const SpanNode*>& footprints, const nlohmann::json& args);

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
Result<std::string> assign_pad_nets(std::string_view fp_text, const Pcb& pcb, const nlohmann::json& nets);
Result<std::string> replacement_footprint_text(std::string_view board, const SpanNode& old_fp,
                                               std::string_view lib_text, std::string_view lib_id,
                                               int copper_layers);

// ---- outline ----
Result<BoardEditResult> outline_routine(const nlohmann::json& args, const std::string& text);
// One top-level board graphic as JSON (kind, layer, geometry, uuid).
nlohmann::json graphic_json(const SpanNode& node);
nlohmann::json board_graphics_json(SpanList root_children);
// "line" for gr_line and so on; none for a head that is no board graphic.
std::optional<std::string_view> graphic_kind(std::string_view head);

// ---- deletions ----
Result<BoardEditResult> delete_footprints_routine(const nlohmann::json& args, const std::string& text);
Result<BoardEditResult> delete_graphics_routine(const nlohmann::json& args, const std::string& text);

// ---- tracks and vias ----
Result<BoardEditResult> remove_items_routine(const nlohmann::json& args, const std::string& text);
struct TrackRecord {
  std::string uuid, net;
  double width = 0;
};
Result<std::vector<TrackRecord>> list_board_tracks(const std::string& text, const std::vector<std::string>& nets,
                                                   const std::optional<std::string>& layer);
Result<BoardEditResult> track_width_routine(const std::string& text, const std::vector<std::string>& nets,
                                            const std::optional<std::string>& layer, double width_mm);

// ---- layer count ----
Result<BoardEditResult> layer_count_routine(const nlohmann::json& args, const std::string& text);

// ---- footprints from libraries ----
// env: {"args": the verb's arguments, "footprintText"?: .kicad_mod text, "libraryId"?: id}
Result<BoardEditResult> add_footprint_routine(const nlohmann::json& env, const std::string& text);
Result<BoardEditResult> add_mounting_hole_routine(const nlohmann::json& env, const std::string& text);
Result<BoardEditResult> swap_footprint_routine(const nlohmann::json& env, const std::string& text);

}  // namespace kcore
