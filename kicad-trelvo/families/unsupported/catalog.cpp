// Catalogue records of the unsupported family, in catalogue order.
#include "kicad-trelvo/catalog.h"

namespace trelvo {
namespace {

// Agents read these texts, so they are kept exactly as published.
constexpr VerbSpec kUnsupportedSlice[] = {
    {.name = "kicad_physical_properties",
     .risk = "read",
     .timeoutSeconds = 5,
     .mechanism = Mechanism::Local},
    {.name = "kicad_import_step",
     .risk = "read",
     .timeoutSeconds = 5,
     .mechanism = Mechanism::Local},
    {.name = "kicad_license",
     .risk = "read",
     .timeoutSeconds = 5,
     .mechanism = Mechanism::Local},
    {.name = "kicad_signin",
     .risk = "read",
     .timeoutSeconds = 5,
     .mechanism = Mechanism::Local},
    {.name = "kicad_connect_workspace",
     .risk = "read",
     .timeoutSeconds = 5,
     .mechanism = Mechanism::Local},
    {.name = "kicad_agent_start",
     .risk = "read",
     .timeoutSeconds = 5,
     .mechanism = Mechanism::Local},
    {.name = "kicad_agent_stop",
     .risk = "read",
     .timeoutSeconds = 5,
     .mechanism = Mechanism::Local},
    {.name = "kicad_agent_status",
     .risk = "read",
     .timeoutSeconds = 5,
     .mechanism = Mechanism::Local},
    {.name = "kicad_agent_recover",
     .risk = "read",
     .timeoutSeconds = 5,
     .mechanism = Mechanism::Local},
    {.name = "kicad_selftest_script_error",
     .risk = "read",
     .timeoutSeconds = 5,
     .mechanism = Mechanism::Local},
    {.name = "kicad_extension_ping",
     .risk = "read",
     .timeoutSeconds = 5,
     .mechanism = Mechanism::Local},
    {.name = "kicad_install_extension",
     .risk = "read",
     .timeoutSeconds = 5,
     .mechanism = Mechanism::Local},
    {.name = "kicad_install_receipt",
     .risk = "read",
     .timeoutSeconds = 5,
     .mechanism = Mechanism::Local},
};

}  // namespace

std::span<const VerbSpec> unsupported_catalogue() { return kUnsupportedSlice; }

}  // namespace trelvo
