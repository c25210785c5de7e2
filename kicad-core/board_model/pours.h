#pragma once
// Copper pours read from a board text: the copper KiCad poured (per zone and
// layer, from the fills saved in the file), the settings of one pour read
// straight from its zone list, the net names a board mentions, and the
// canonical definition of a zone that zone plans compare.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/board_model/model.h"
#include "kicad-core/sexpr/span_tree.h"

namespace kplat {
class FileText;
}

namespace kcore {

struct SexprNode;

// Every copper pour per zone and layer: zones, unfilled, filledAreaByLayerMm2
// and revision. `kicad_frame` keeps KiCad's y down; `geometry` adds outlines
// and fills. Fails with the validation message when the text is no board.
// `spliced`: the outlines and fills come as JSON text for a reply
// (spliced_json), not as values to read.
Result<nlohmann::json> pour_state(std::string_view board_text, bool kicad_frame, bool geometry, bool spliced = false);
// The same for a file's bytes: a file read again as it stood takes its
// revision from the read before (standard_revision_of_read).
Result<nlohmann::json> pour_state(const kplat::FileText& board_text, bool kicad_frame, bool geometry,
                                  bool spliced = false);
// The same from a board model and its standard revision.
nlohmann::json pour_state_of(const BoardModel& model, const std::string& revision, bool kicad_frame, bool geometry,
                             bool spliced = false);

// One pour's settings as its zone list states them. Never fails.
nlohmann::json pour_zone_json(const SpanNode& zone);
std::string zone_net_name(const SpanNode& zone);
std::vector<std::string> zone_layer_names(const SpanNode& zone);
// "thermal", "solid", "none" or "reliefsOnThroughHole".
std::string zone_connection(const SpanNode& zone);
// The root's zone lists without a keepout child, in document order.
std::vector<const SpanNode*> board_pour_zones(SpanList root_children);

// Every quoted net name the board mentions, sorted, without duplicates.
std::vector<std::string> collect_net_names(const SpanNode& root);

// ---- zone definitions ----
// A zone's definition without its uuid and fills, in one order whatever
// order KiCad wrote it in, and without the settings that say the default.
nlohmann::json zone_definition_json(const SexprNode& zone);
// {id, definition, definitionSexpr} of every zone among the nodes, in order.
std::vector<nlohmann::json> zone_plan_entries(const std::vector<SexprNode>& nodes);

}  // namespace kcore
