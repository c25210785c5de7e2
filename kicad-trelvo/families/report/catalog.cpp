// Catalogue records of the report family, in catalogue order.
#include "kicad-trelvo/families/families.h"

#include <nlohmann/json.hpp>

#include "kicad-trelvo/families/report/handlers.h"
#include "kicad-trelvo/verb_handler.h"

namespace trelvo {
namespace {

// The arguments each verb takes (the road hands its handler these alone).
constexpr ArgDecl kBoardReportArgs[] = {
    takes::path("filePath", "pcbPath"), takes::path("projectPath"), takes::path("out"), takes::any("fab"),
    takes::number("z0"), takes::number("diff"), takes::flag("picture")};

// Agents read these texts, so they are kept exactly as published.
constexpr VerbSpec kReportSlice[] = {
    {.name = "kicad_board_report",
     .summary = "Write one shareable HTML page per board: up to eleven checks (DRC, ERC, fab limits, impedance, copper balance, return paths and more), each a titled section with a verdict, plus a picture of the top side.",
     .risk = "write",
     .input = "{filePath|pcbPath (.kicad_pcb) | projectPath, out?:\"<board> report.html\", fab?:\"jlcpcb\", z0?:50, diff?:90, picture?:true}",
     .example = "kicad_board_report {\"filePath\":\"C:/p/b.kicad_pcb\",\"picture\":false}",
     .hint = "Open the report in a browser (desktop_open_path) or send it. Each section names the verb that gives its full detail; fix what needs work and run this again.",
     .related = {"kicad_run_drc", "kicad_fab_check", "kicad_render_board"},
     .pitfalls = {"A step that fails becomes an information section: read sections for ok null.",
                   "The page is self-contained (the picture is embedded), so it can be large; picture:false leaves it out.",
                   "fab is generic, jlcpcb or a capability record: limits are never fetched, so another name gives a not-run section.",
                   "A page already at out is kept beside it as <out>.zelk-bak."},
     .timeoutSeconds = 900,
     .mechanism = Mechanism::File,
     .args = kBoardReportArgs,
     .run = serve<verbs_report::board_report>},
};

}  // namespace

std::span<const VerbSpec> report_catalogue() { return kReportSlice; }

}  // namespace trelvo
