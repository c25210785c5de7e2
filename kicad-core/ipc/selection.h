#pragma once
// Setting and reading the PCB editor's selection. A selection is no edit:
// nothing is committed and the revision stays.

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/ipc/connection.h"
#include "kicad-core/ipc/items.h"
#include "kicad-core/base/util.h"

namespace kcore::ipc {

struct SelectItemsRequest {
  LiveTarget target;
  std::vector<std::string> ids;   // KIIDs
  std::vector<std::string> refs;  // footprints by reference, case ignored
  std::string mode = "replace";   // "replace", "add" or "remove"
};
struct SelectItemsResult {
  std::string mode;
  std::vector<std::string> requested;  // the ids and the refs' footprints
  std::vector<LiveItem> selected;      // the editor's selection afterwards
  std::vector<std::string> notApplied;
};
Result<SelectItemsResult> select_items_live(const SelectItemsRequest& request, const LiveKicadDirs& dirs);

// count, byType, references, nets and items of a selection.
nlohmann::json selection_summary(const std::vector<LiveItem>& items);
// The editor's selection; `board_path`, when given, gets the connection's board path.
Result<std::vector<LiveItem>> get_selection_live(const LiveTarget& target, const LiveKicadDirs& dirs,
                                                 std::string* board_path = nullptr);

struct SelectNetRequest {
  LiveTarget target;
  std::string net;  // as KiCad writes it; empty fails with "missing_arg"
  bool add = false; // keep the selection there is
};
struct SelectNetResult {
  std::vector<std::string> ids;
  std::map<std::string, int> byKind;  // tracks, vias, pads, zones
};
Result<SelectNetResult> select_net_live(const SelectNetRequest& request, const LiveKicadDirs& dirs);

}  // namespace kcore::ipc
