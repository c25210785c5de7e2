#pragma once
// Planned copper (straight tracks and through vias of one or more nets) put
// on the live board natively as one Undo step, after KiCad's DRC has checked
// the board with the copper added; and the live road of kicad_route_net.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/board_edit/edit_request.h"
#include "kicad-core/board_model/planned_copper.h"
#include "kicad-core/ipc/client.h"
#include "kicad-core/ipc/connection.h"
#include "kicad-core/ipc/live_edit.h"
#include "kicad-core/ipc/live_nets.h"
#include "kicad-core/ipc/revision_gate.h"
#include "kicad-core/routing/route_paths.h"

namespace kcore::ipc {

// KiCad's BoardLayer value of a layer name ("F.Cu", "BL_F_Cu" or "3", blanks
// around it ignored), or "unknown_layer".
Result<std::int32_t> board_layer_by_name(std::string_view name);

// Native Track items (plan order), then Via items (plan order): every via a
// through via F.Cu to B.Cu.
Result<std::vector<AnyMessage>> copper_items_to_kiapi(const PlannedCopper& plan, const LiveNet& net);

// One plan committed with the label, DRC-checked first unless switched off;
// a dry run answers the plan (dryRun true). `snapshot` is the board the plan
// was made on; `subject` opens a DRC refusal ("{subject} adds DRC errors;
// ..."). The record's keys are the reply's, without its words.
Result<nlohmann::json> commit_live_copper(const LiveKicadDirs& dirs, IpcSession& session,
                                          const LiveEditSwitches& switches, const LiveBoard& snapshot,
                                          const PlannedCopper& plan, const std::string& undo_label,
                                          const std::string& subject = "Candidate route");

// kicad_route_net on a live board; a refused request answers after the
// board is read and its revision checked.
Result<nlohmann::json> route_net_live(const LiveTarget& target, const LiveKicadDirs& dirs,
                                      const LiveEditSwitches& switches, const Result<RouteRequest>& request);

// The DRC gate of a live copper edit: what the edit changes in KiCad's DRC
// (the gate's verdict: no new error, the candidate's counts, the warnings it
// adds), not the board's own findings; or {skipped: true, why:
// "validate:false"}; "drc_rejected" when it adds errors.
Result<nlohmann::json> validate_live_route_edit(const LiveKicadDirs& dirs, const std::string& board_path,
                                                const std::string& live_text, const std::string& candidate_text,
                                                bool validate, const std::string& subject);

// Every group's copper in one commit (one Undo step) on the board at the
// `expected` revision, sent in CreateItems calls of at most `batch_items`
// items each: the created ids. `removed_first` are deleted in the same
// commit before the creates; `created_noun` names the items in the failure
// when KiCad creates fewer than asked.
Result<std::vector<std::string>> commit_created_copper(IpcSession& session, const std::optional<std::string>& expected,
                                                       const std::vector<const PlannedCopper*>& groups,
                                                       const std::string& undo_label,
                                                       std::size_t batch_items = SIZE_MAX,
                                                       const std::vector<std::string>& removed_first = {},
                                                       std::string_view created_noun = "requested copper item");

// After a good commit: `revision`, `saved` or `postCommitError` on the reply.
void after_route_edit_commit(IpcSession& session, bool save, nlohmann::json& reply);

}  // namespace kcore::ipc
