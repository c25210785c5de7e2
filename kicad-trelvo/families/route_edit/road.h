#pragma once
// The road the route-edit verbs share: the revision gate, the live board,
// the verb's plan, KiCad's DRC on the candidate board, the dry run, the
// second revision check and the commit; with no editor serving the board, a
// dry run plans against the closed file (never written).

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/board_model/planned_copper.h"

namespace kcore::ipc {
struct IpcSession;
struct LiveKicadDirs;
}  // namespace kcore::ipc

namespace trelvo::route_edit_family {

// One verb's plan on one board: the candidate text for the DRC, the report,
// and (live) the commit, which answers the report with what the commit adds.
struct RouteEditPlanned {
  std::string candidateText;
  nlohmann::json report;
  // Commits on the board at the caller's revision, checked again at commit time.
  std::function<kcore::Result<nlohmann::json>(kcore::ipc::IpcSession& session,
                                              const std::optional<std::string>& expected, bool save)>
      commit;
};

struct RouteEditVerb {
  std::string noun;        // opens a DRC refusal: "<noun> adds DRC errors; ..."
  std::string dryRunHint;  // of a live dry run
  // Plans on the board's model and text; the path is the board file's.
  std::function<kcore::Result<RouteEditPlanned>(const kcore::Pcb& pcb, const std::string& text,
                                                const std::string& board_path)>
      plan;
  // How much of the board the plan reads: Geometry for a plan that reads arcs.
  kcore::PcbDetail detail = kcore::PcbDetail::Parts;
};

// The reply of a good live commit: the verb's report with the keys every
// route-edit commit answers (one Undo step, not saved yet) and its hint.
nlohmann::json committed_reply(const nlohmann::json& report, std::string_view hint);

// A plan that only adds copper: the candidate board with every group's items,
// and a commit that creates them all as one Undo step named `undo_label`,
// then reads the revision back and saves when asked.
RouteEditPlanned created_copper_planned(const std::string& text, std::vector<kcore::PlannedCopper> groups,
                                        std::string undo_label, nlohmann::json report, std::string hint);

nlohmann::json run_route_edit(const RouteEditVerb& verb, const nlohmann::json& args,
                              const kcore::ipc::LiveKicadDirs& dirs);

}  // namespace trelvo::route_edit_family
