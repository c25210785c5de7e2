// Catalogue records of the misc family, in catalogue order.
#include "kicad-trelvo/catalog.h"

namespace trelvo {
namespace {

// Agents read these texts, so they are kept exactly as published.
constexpr VerbSpec kMiscSlice[] = {
    {.name = "kicad_ipc_api",
     .risk = "config",
     .timeoutSeconds = 15,
     .mechanism = Mechanism::File},
    {.name = "kicad_export_ostrel",
     .risk = "write",
     .timeoutSeconds = 700,
     .mechanism = Mechanism::Cli},
    {.name = "kicad_errors",
     .risk = "read",
     .timeoutSeconds = 15,
     .mechanism = Mechanism::File},
    {.name = "kicad_log_tail",
     .risk = "read",
     .timeoutSeconds = 15,
     .mechanism = Mechanism::File},
    {.name = "kicad_trelvo_status",
     .risk = "read",
     .timeoutSeconds = 10,
     .mechanism = Mechanism::Local},
    {.name = "kicad_trelvo_call",
     .risk = "read",
     .timeoutSeconds = 10,
     .mechanism = Mechanism::Local},
    {.name = "kicad_install_plugin",
     .risk = "read",
     .timeoutSeconds = 10,
     .mechanism = Mechanism::Local},
    {.name = "kicad_plugin_diagnose",
     .risk = "read",
     .timeoutSeconds = 10,
     .mechanism = Mechanism::File},
};

}  // namespace

std::span<const VerbSpec> misc_catalogue() { return kMiscSlice; }

}  // namespace trelvo
