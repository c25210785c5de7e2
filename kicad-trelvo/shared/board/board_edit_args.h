#pragma once
// The board family's arguments as typed requests: which board and road every
// edit takes, and what each edit routine is asked to do. A reader keeps an
// unusable field as its error, so the routine reports it where it always did.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/board_edit/edit_request.h"
#include "kicad-core/board_edit/fp_extras.h"
#include "kicad-core/board_edit/pour_edits.h"
#include "kicad-core/board_edit/routines.h"

namespace trelvo {

// filePath/socketPath/ipcTimeoutMs as the live road looks for the board.
kcore::LiveTarget live_target_arg(const nlohmann::json& args);

// The first of filePath, boardPath that is a text (it may be empty).
std::optional<std::string> board_file_arg(const nlohmann::json& args);

// "auto" (also when source is no text), "live" or "file"; none otherwise.
std::optional<kcore::EditSource> edit_source_arg(const nlohmann::json& args);

// The request every board edit shares, or the refusal of its source or of an
// expectedRevision that is no text.
std::variant<kcore::BoardEditRequest, nlohmann::json> board_edit_request(const nlohmann::json& args);

// `refs` (texts or {ref}, at most 256) or `ref`.
kcore::Result<std::vector<std::string>> refs_arg(const nlohmann::json& args);

// `refs` first, then `direction`: the first that is unusable is the refusal.
kcore::Result<kcore::FlipRequest> flip_request(const nlohmann::json& args);
// `edits` (or `refs`/`ref` with the change beside them), then each change in
// the order the edit applies it: the first that is unusable is the refusal.
kcore::Result<kcore::FootprintFieldsRequest> footprint_fields_request(const nlohmann::json& args);
kcore::Result<kcore::DeleteFootprintsRequest> delete_footprints_request(const nlohmann::json& args);
kcore::DeleteGraphicsRequest delete_graphics_request(const nlohmann::json& args);
// Points y up (the standard's frame) with `y_up`, else KiCad's.
kcore::RemoveItemsRequest remove_items_request(const nlohmann::json& args, bool y_up);
kcore::Result<std::uint64_t> layer_count_arg(const nlohmann::json& args);
kcore::Result<kcore::OutlineRequest> outline_request(const nlohmann::json& args);
kcore::Result<kcore::AddFootprintRequest> add_footprint_request(
    const nlohmann::json& args, std::optional<kcore::LibraryFootprint> library);
kcore::Result<kcore::MountingHoleRequest> mounting_hole_request(
    const nlohmann::json& args, std::optional<kcore::LibraryFootprint> library);
kcore::Result<kcore::SwapFootprintRequest> swap_footprint_request(const nlohmann::json& args,
                                                                  kcore::LibraryFootprint library);
// `pours`, or the arguments themselves when they carry id, net or name; then
// each pour in turn, its keys in the order the edit applies them.
kcore::Result<kcore::EditPoursRequest> edit_pours_request(const nlohmann::json& args);
// A uuid asks for an edit; without one the graphics are listed.
bool footprint_graphics_edit_asked(const nlohmann::json& args);
// `refs`, then the uuid, then the change's keys in the order the edit applies
// them; the first unusable one waits on the change for the edit to answer.
kcore::Result<kcore::FootprintGraphicsRequest> footprint_graphics_request(const nlohmann::json& args);
// ops, or one action other than "list", ask for an edit; else the models are listed.
bool footprint_models_edit_asked(const nlohmann::json& args);
// `refs`, then each op in turn, up to the first one refused.
kcore::Result<kcore::FootprintModelsRequest> footprint_models_request(const nlohmann::json& args);
kcore::Result<kcore::FootprintLibraryUpdateRequest> update_from_library_request(const nlohmann::json& args);

}  // namespace trelvo
