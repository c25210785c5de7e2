// Catalogue records of the app family, in catalogue order.
#include "kicad-trelvo/families/families.h"

#include <nlohmann/json.hpp>

#include "kicad-trelvo/families/app/handlers.h"
#include "kicad-trelvo/verb_handler.h"

namespace trelvo {
namespace {

// The arguments each verb takes (the road hands its handler these alone).
constexpr ArgDecl kRunScriptArgs[] = {
    takes::path("script", "path", kRequired), takes::list("args"), takes::number("timeoutSec")};
constexpr ArgDecl kEvalArgs[] = {
    takes::text("code", {}, kRequired), takes::path("filePath", "boardPath"), takes::number("timeoutSec")};

// Agents read these texts, so they are kept exactly as published.
constexpr VerbSpec kAppSlice[] = {
    {.name = "kicad_license_status",
     .summary = "Which licence KiCad is under and whether anything must be claimed: nothing, it is free software.",
     .risk = "read",
     .input = "{}",
     .example = "kicad_license_status {}",
     .hint = "Answers from the cached KiCad detection: installed, version, and GPL-3.0-or-later with no seat, sign-in or trial.",
     .related = {"kicad_readiness", "kicad_upgrade"},
     .timeoutSeconds = 10,
     .mechanism = Mechanism::Local,
     .args = kNoArgs,
     .run = serve<app_family::license_status>},
    {.name = "kicad_run_script",
     .summary = "Run a Python script file in KiCad's own Python (pcbnew importable), headless, with arguments and a time limit.",
     .risk = "write",
     .input = "{\"script\": \"C:/.../x.py\", \"args\"?: [\"...\"], \"timeoutSec\"?: 120}",
     .example = "kicad_run_script {\"script\":\"C:/p/count.py\",\"args\":[\"C:/p/b.kicad_pcb\"]}",
     .hint = "The script runs in its own folder with tokens removed from its environment; stdout and stderr keep their last 20,000 characters. timeoutSec is capped at 290.",
     .related = {"kicad_eval"},
     .pitfalls = {"Relative paths in the script resolve against the script's own folder: what it writes by a relative name lands beside it.", "A script past timeoutSec is stopped and answers timeout."},
     .timeoutSeconds = 300,
     .mechanism = Mechanism::Cli,
     .args = kRunScriptArgs,
     .run = serve<app_family::run_script>},
    {.name = "kicad_eval",
     .summary = "Run a Python snippet in KiCad's own Python against an optional board and return the value it leaves in result.",
     .risk = "write",
     .input = "{\"code\": \"result = len(board.GetFootprints())\", \"filePath\"?: \"C:/.../x.kicad_pcb\", \"timeoutSec\"?: 60}",
     .example = "kicad_eval {\"code\":\"result = len(board.GetFootprints())\",\"filePath\":\"C:/p/b.kicad_pcb\"}",
     .hint = "board is pcbnew.LoadBoard(filePath), or None without filePath; result comes back as JSON (a value JSON cannot hold comes back as its Python text). With filePath the snippet runs in the board's folder, without it in a fresh private folder removed afterwards; tokens are removed from its environment.",
     .related = {"kicad_run_script", "kicad_board_summary"},
     .pitfalls = {"The board is loaded from disk: save a board that is open in KiCad first, and nothing is saved unless the snippet saves it."},
     .timeoutSeconds = 300,
     .mechanism = Mechanism::Cli,
     .args = kEvalArgs,
     .run = serve<app_family::eval>},
};

}  // namespace

std::span<const VerbSpec> app_catalogue() { return kAppSlice; }

}  // namespace trelvo
