#include "kicad-trelvo/families/unsupported/answers.h"

#include <string>

#include <nlohmann/json.hpp>

#include "kicad-core/base/util.h"
#include "kicad-trelvo/road/families.h"
#include "kicad-trelvo/replies.h"

namespace trelvo {
namespace {

constexpr std::string_view kNoFreeBodiesWhy =
    "KiCad places 3D models only as a footprint's own model: a board has no free 3D geometry "
    "of its own, so an enclosure, bracket or mating part cannot be placed with it as a STEP.";
constexpr std::string_view kNoFreeBodiesInstead =
    "kicad_add_body (the STEP as a footprint's model, e.g. on a pad-less mechanical footprint "
    "placed at the part's origin), or kicad_export_step and the fit check in an MCAD tool";
constexpr std::string_view kNoAgentWhy =
    "KiCad has no resident script agent to manage: the bridge reaches KiCad through kicad-cli, "
    "its built-in IPC API and KiCad's own Python per call, so there is nothing to start, stop, "
    "check or recover.";
constexpr std::string_view kNoAgentInstead =
    "kicad_readiness (is KiCad usable), kicad_eval (run KiCad's Python)";
constexpr std::string_view kNoExtensionWhy =
    "KiCad needs no extension installed inside it: its IPC API is built in, so there is nothing "
    "to install, ping or keep a receipt for.";
constexpr std::string_view kNoExtensionInstead =
    "kicad_readiness (ipcApi says whether the PCB editor's API is on)";

constexpr UnsupportedVerb kUnsupported[] = {
    {"kicad_import_step", kNoFreeBodiesWhy, kNoFreeBodiesInstead},
    {"kicad_physical_properties",
     "KiCad has no materials or masses on a part, so it has no volume, mass or centre of mass "
     "to report.",
     "kicad_bodies (a part's 3D bodies and sizes)"},
    {"kicad_license", "KiCad is GPL-3.0-or-later and has no licence page to drive.",
     "kicad_license_status"},
    {"kicad_signin", "KiCad has no account to sign in to.", "kicad_license_status"},
    {"kicad_connect_workspace", "KiCad has no cloud workspace to connect to.",
     "kicad_install_library (KiCad's libraries are local files and PCM packages)"},
    {"kicad_agent_start", kNoAgentWhy, kNoAgentInstead},
    {"kicad_agent_stop", kNoAgentWhy, kNoAgentInstead},
    {"kicad_agent_status", kNoAgentWhy, kNoAgentInstead},
    {"kicad_agent_recover", kNoAgentWhy, kNoAgentInstead},
    {"kicad_selftest_script_error",
     "KiCad runs no resident script engine to test: a failing kicad_eval snippet already comes "
     "back as eval_failed with its traceback.",
     "kicad_eval"},
    {"kicad_extension_ping", kNoExtensionWhy, kNoExtensionInstead},
    {"kicad_install_extension", kNoExtensionWhy, kNoExtensionInstead},
    {"kicad_install_receipt", kNoExtensionWhy, kNoExtensionInstead},
};

}  // namespace

std::span<const UnsupportedVerb> unsupported_table() { return kUnsupported; }

std::optional<nlohmann::json> dispatch_unsupported(std::string_view verb,
                                                   const nlohmann::json& /*args*/) {
  for (const UnsupportedVerb& row : kUnsupported) {
    if (row.verb != verb) continue;
    nlohmann::json reply = error_reply(
        "not_supported", row.why, "Instead: " + std::string(row.instead) + ".");
    reply["instead"] = row.instead;
    return reply;
  }
  return std::nullopt;
}

}  // namespace trelvo
