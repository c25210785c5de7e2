// Catalogue records of the unsupported family, in catalogue order.
#include "kicad-trelvo/families/families.h"

#include <nlohmann/json.hpp>

#include "kicad-trelvo/families/unsupported/answers.h"

namespace trelvo {
namespace {

// Agents read these texts, so they are kept exactly as published.
constexpr VerbSpec kUnsupportedSlice[] = {
    {.name = "kicad_physical_properties",
     .risk = "read",
     .timeoutSeconds = 5,
     .mechanism = Mechanism::Local,
     .run = unsupported<unsupported_answers::kNoMasses>},
    {.name = "kicad_import_step",
     .risk = "read",
     .timeoutSeconds = 5,
     .mechanism = Mechanism::Local,
     .run = unsupported<unsupported_answers::kNoFreeBodies>},
    {.name = "kicad_license",
     .risk = "read",
     .timeoutSeconds = 5,
     .mechanism = Mechanism::Local,
     .run = unsupported<unsupported_answers::kNoLicencePage>},
    {.name = "kicad_signin",
     .risk = "read",
     .timeoutSeconds = 5,
     .mechanism = Mechanism::Local,
     .run = unsupported<unsupported_answers::kNoAccount>},
    {.name = "kicad_connect_workspace",
     .risk = "read",
     .timeoutSeconds = 5,
     .mechanism = Mechanism::Local,
     .run = unsupported<unsupported_answers::kNoWorkspace>},
    {.name = "kicad_agent_start",
     .risk = "read",
     .timeoutSeconds = 5,
     .mechanism = Mechanism::Local,
     .traits = kSharedHandler,
     .run = unsupported<unsupported_answers::kNoAgent>},
    {.name = "kicad_agent_stop",
     .risk = "read",
     .timeoutSeconds = 5,
     .mechanism = Mechanism::Local,
     .traits = kSharedHandler,
     .run = unsupported<unsupported_answers::kNoAgent>},
    {.name = "kicad_agent_status",
     .risk = "read",
     .timeoutSeconds = 5,
     .mechanism = Mechanism::Local,
     .traits = kSharedHandler,
     .run = unsupported<unsupported_answers::kNoAgent>},
    {.name = "kicad_agent_recover",
     .risk = "read",
     .timeoutSeconds = 5,
     .mechanism = Mechanism::Local,
     .traits = kSharedHandler,
     .run = unsupported<unsupported_answers::kNoAgent>},
    {.name = "kicad_selftest_script_error",
     .risk = "read",
     .timeoutSeconds = 5,
     .mechanism = Mechanism::Local,
     .run = unsupported<unsupported_answers::kNoScriptEngine>},
    {.name = "kicad_extension_ping",
     .risk = "read",
     .timeoutSeconds = 5,
     .mechanism = Mechanism::Local,
     .traits = kSharedHandler,
     .run = unsupported<unsupported_answers::kNoExtension>},
    {.name = "kicad_install_extension",
     .risk = "read",
     .timeoutSeconds = 5,
     .mechanism = Mechanism::Local,
     .traits = kSharedHandler,
     .run = unsupported<unsupported_answers::kNoExtension>},
    {.name = "kicad_install_receipt",
     .risk = "read",
     .timeoutSeconds = 5,
     .mechanism = Mechanism::Local,
     .traits = kSharedHandler,
     .run = unsupported<unsupported_answers::kNoExtension>},
};

}  // namespace

std::span<const VerbSpec> unsupported_catalogue() { return kUnsupportedSlice; }

}  // namespace trelvo
