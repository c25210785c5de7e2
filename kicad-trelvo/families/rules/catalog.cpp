// Catalogue records of the rules family, in catalogue order.
#include "kicad-trelvo/families/families.h"

#include <nlohmann/json.hpp>

#include "kicad-trelvo/families/rules/handlers.h"
#include "kicad-trelvo/verb_handler.h"

namespace trelvo {
namespace {

// The arguments each verb takes (the road hands its handler these alone).
constexpr ArgDecl kNetclassesArgs[] = {
    takes::path("projectPath", "filePath boardPath", kFirstText | kRequired), takes::any("set"),
    takes::object("assign"), takes::object("unassign"), takes::any("remove"), takes::flag("dryRun"),
    takes::flag("allowOpen")};
constexpr ArgDecl kBoardRulesArgs[] = {
    takes::path("projectPath", "filePath boardPath", kFirstText | kRequired), takes::object("rules"),
    takes::list("trackWidths"), takes::list("viaSizes"), takes::list("diffPairs"), takes::flag("dryRun"),
    takes::flag("allowOpen")};
constexpr ArgDecl kCustomRulesArgs[] = {
    takes::path("rulesPath"), takes::path("projectPath", "filePath boardPath", kFirstText), takes::any("add"),
    takes::flag("replace", {}, kSafety), takes::any("remove"), takes::flag("dryRun"), takes::text("validate")};

// Agents read these texts, so they are kept exactly as published.
constexpr VerbSpec kRulesSlice[] = {
    {.name = "kicad_netclasses",
     .summary = "Read and edit the project's net classes (the .kicad_pro beside the board): each class's clearance, track, via and differential-pair values, its patterns with the board nets they match, explicit assignments, and the nets that land in each class as KiCad resolves them. Create or update classes, assign and withdraw patterns, remove a class; several edits in one call land as one write with a backup.",
     .risk = "write",
     .input = "{\"filePath\": \"C:/p/board.kicad_pcb\" | \"projectPath\": \"C:/p/board.kicad_pro\", \"set\"?: {\"name\", \"clearance\"?, \"trackWidth\"?, \"viaDiameter\"?, \"viaDrill\"?, \"diffPairWidth\"?, \"diffPairGap\"?, \"priority\"?, ...} or a list of them, \"assign\"?: {\"netclass\", \"patterns\": [\"USB_*\", \"GND\"]}, \"unassign\"?: {\"patterns\", \"netclass\"?}, \"remove\"?: \"ClassName\", \"dryRun\"?: false, \"allowOpen\"?: false}",
     .example = "kicad_netclasses {\"filePath\":\"C:/p/board.kicad_pcb\",\"set\":{\"name\":\"USB\",\"diffPairWidth\":0.2,\"diffPairGap\":0.15},\"assign\":{\"netclass\":\"USB\",\"patterns\":[\"USB_D*\"]},\"dryRun\":true}",
     .hint = "Values in mm. Without set / assign / unassign / remove it only reads. Edits apply in that order, so a class made by set can be assigned in the same call. A net's class: its explicit assignment, else the matching pattern whose class has the lowest priority number, else Default; a pattern is a wildcard (* and ?) or a regular expression, as KiCad reads it. KiCad enforces on a net each value from the best class claiming it that sets the value, else from Default: a class's mergedNets lists its nets whose values are not all its own, with the classes merged and the values enforced. Refused (project_open) while KiCad holds the project unless allowOpen:true; reopen the project in KiCad after a write.",
     .related = {"kicad_board_rules", "kicad_custom_rules", "kicad_diff_pairs", "kicad_rules_by_kind", "kicad_run_drc"},
     .pitfalls = {"KiCad keeps the project settings in memory and writes its own copy when it saves: an edit made while the project is open is lost on KiCad's next save (hence project_open).", "remove drops the class's patterns too; explicit assignments in netclass_assignments stay.", "KiCad's DRC checks a class's clearance, not its track width: the width is the router's default for the class."},
     .timeoutSeconds = 30,
     .mechanism = Mechanism::File,
     .args = kNetclassesArgs,
     .run = serve_object<verbs_rules::netclasses>},
    {.name = "kicad_board_rules",
     .summary = "Read and edit the board-wide constraints of Board Setup (16 minimums: clearance, track width, connection, via, annular ring, holes, copper to edge, microvias, silkscreen, text, grooves, solder mask) and the predefined track widths, via sizes and differential-pair sizes, in the project file beside the board. Constraints are set one by one; a list given replaces the whole list.",
     .risk = "write",
     .input = "{\"filePath\": \"C:/p/board.kicad_pcb\" | \"projectPath\", \"rules\"?: {\"minClearance\": 0.15, \"minTrackWidth\": 0.127, ...}, \"trackWidths\"?: [0.15, 0.25], \"viaSizes\"?: [{\"diameter\": 0.6, \"drill\": 0.3}], \"diffPairs\"?: [{\"width\": 0.2, \"gap\": 0.15, \"viaGap\"?}], \"dryRun\"?: false, \"allowOpen\"?: false}",
     .example = "kicad_board_rules {\"filePath\":\"C:/p/board.kicad_pcb\",\"rules\":{\"minClearance\":0.15,\"minTrackWidth\":0.127},\"dryRun\":true}",
     .hint = "Values in mm. Without rules / trackWidths / viaSizes / diffPairs it only reads: the 16 constraints (null when not stored) and the three lists without KiCad's leading zero row, which a write puts back. Refused (project_open) while KiCad holds the project unless allowOpen:true; kicad_run_drc afterwards shows what the new limits flag.",
     .related = {"kicad_netclasses", "kicad_custom_rules", "kicad_rules_by_kind", "kicad_run_drc"},
     .pitfalls = {"A project KiCad never saved a board into has no design settings: edits are refused (project_without_design_settings) until the board is opened and saved in KiCad once.", "Constraint names are the camelCase names or KiCad's stored keys (minClearance or min_clearance); any other is unknown_rule, with the known names.", "Net classes and custom rules can be stricter than these minimums: kicad_rules_by_kind lists them all in KiCad's order."},
     .timeoutSeconds = 30,
     .mechanism = Mechanism::File,
     .args = kBoardRulesArgs,
     .run = serve_object<verbs_rules::board_rules>},
    {.name = "kicad_custom_rules",
     .summary = "List, add, replace, remove and validate the named custom design rules of a project's .kicad_dru file: clearances between net classes, widths, via and hole sizes, annular rings, edge and hole-to-hole clearances, disallows and assertions. Every edit is checked so that the whole file still reads as KiCad reads it, then written once with a backup; a file KiCad would refuse is reported problem by problem.",
     .risk = "write",
     .input = "{\"projectPath\"|\"filePath\"|\"boardPath\": \"C:/p/board.kicad_pcb\" | \"rulesPath\": \"C:/p/board.kicad_dru\", \"add\"?: {\"text\": \"(rule ...)\"} | {\"name\", \"layer\"?, \"condition\"?, \"netclassPair\"?: [\"A\", \"B\"], \"severity\"?, \"constraints\": [{\"type\", \"min\"?, \"opt\"?, \"max\"?, \"args\"?}]} or a list of them, \"replace\"?: false, \"remove\"?: \"name\" | [\"names\"], \"dryRun\"?: false} or {\"validate\": \"<.kicad_dru text>\"}",
     .example = "kicad_custom_rules {\"filePath\":\"C:/p/b.kicad_pcb\",\"add\":{\"name\":\"HV\",\"netclassPair\":[\"HV\",\"Default\"],\"constraints\":[{\"type\":\"clearance\",\"min\":1}]},\"dryRun\":true}",
     .hint = "Without add or remove it lists the rules (read only); validate checks a text without touching any file. A number bound is in mm (0.5 is written 0.5mm); a string bound needs its unit (\"8mil\"). Remove runs before add, so one call can swap a rule. KiCad reads the .kicad_dru when DRC runs: run kicad_run_drc to apply it.",
     .related = {"kicad_netclasses", "kicad_board_rules", "kicad_rules_by_kind", "kicad_run_drc"},
     .pitfalls = {"KiCad ignores a whole .kicad_dru it cannot read, valid rules included, and DRC still exits 0: check problems, and that a rule fires.",
                   "A rule KiCad 10 would not read is refused (invalid_rule): a property it does not have (A.Net_Name; its names take '_' for each space, as A.Hole_Size_X), a condition whose only number has no unit (A.Locked == 1: write A.Locked), a chain such as a == b == c, disallow or zone_connection words it does not know, two (layer ...) clauses or two constraints of one type in a rule.",
                   "Adding a rule whose name exists is refused (rule_exists) unless replace:true.",
                   "Net class and rule names with a quote, a backslash or a control character are refused (invalid_value): KiCad's expressions cannot hold them.",
                   "A Board Setup dialog that was open writes its own copy back on OK."},
     .timeoutSeconds = 30,
     .mechanism = Mechanism::File,
     .args = kCustomRulesArgs,
     .run = serve_object<verbs_rules::custom_rules>},
};

}  // namespace

std::span<const VerbSpec> rules_catalogue() { return kRulesSlice; }

}  // namespace trelvo
