#pragma once
// The checks_native family's copper-adding verbs: planned, shown with dryRun,
// then written to the closed file through the DRC gate or committed to the
// open PCB editor as one Undo step.

#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/ipc/connection.h"
#include "kicad-core/ipc/revision_gate.h"
#include "kicad-trelvo/shared/board/board_source.h"

namespace trelvo {
struct CallContext;
}

namespace trelvo::verbs_checks_native_copper {

nlohmann::json thermal_vias(const CallContext& call, const nlohmann::json& args);
nlohmann::json via_fence(const CallContext& call, const nlohmann::json& args);
nlohmann::json length_tune(const CallContext& call, const nlohmann::json& args);

// What a gated write of a closed board gives back: the gate's answer (null
// when validate is false), the backup's path (null without one) and the
// revision of the text written.
struct GatedWrite {
  nlohmann::json drc;
  nlohmann::json backupPath;
  std::string revision;
};

// KiCad's DRC of the board as read and of the candidate (skipped when
// `validate` is exactly false), then the candidate written over the file
// with its backup (unless `backup` is exactly false). The finished failure
// reply otherwise: nothing is written then. Its refusal has the same words
// whatever the candidate adds (vias, a serpentine, labels).
std::variant<GatedWrite, nlohmann::json> write_through_drc_gate(const nlohmann::json& args,
                                                                const BoardSource& source,
                                                                const std::string& candidate);

// The board open in the PCB editor, read once, after the caller's expected
// revision (a 16-digit one translated; without one, `planned`, the revision
// the plan was made on) matched it. The finished failure reply otherwise.
struct GatedLiveBoard {
  kcore::ipc::LiveKicadDirs dirs;
  kcore::LiveTarget target;
  kcore::ipc::TranslatedRevision translated;
  kcore::ipc::IpcSession session;
  kcore::ipc::LiveBoard board;
};
std::variant<GatedLiveBoard, nlohmann::json> open_gated_live_board(const nlohmann::json& args,
                                                                   const std::string& planned);

}  // namespace trelvo::verbs_checks_native_copper
