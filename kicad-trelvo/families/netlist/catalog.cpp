// Catalogue records of the netlist family, in catalogue order.
#include "kicad-trelvo/families/families.h"

#include <nlohmann/json.hpp>

#include "kicad-trelvo/families/netlist/handlers.h"
#include "kicad-trelvo/verb_handler.h"

namespace trelvo {
namespace {

// Agents read these texts, so they are kept exactly as published.
constexpr VerbSpec kNetlistSlice[] = {
    {.name = "kicad_schematic_review",
     .risk = "read",
     .timeoutSeconds = 120,
     .mechanism = Mechanism::Cli},
    {.name = "kicad_cross_check",
     .risk = "read",
     .timeoutSeconds = 120,
     .mechanism = Mechanism::Cli},
    {.name = "kicad_extract_netlist",
     .risk = "read",
     .timeoutSeconds = 150,
     .mechanism = Mechanism::Cli},
    {.name = "kicad_netlist",
     .risk = "read",
     .timeoutSeconds = 150,
     .mechanism = Mechanism::Cli,
     .run = serve<verbs_netlist_compiled::netlist>},
    {.name = "kicad_trace_net",
     .risk = "read",
     .timeoutSeconds = 150,
     .mechanism = Mechanism::Cli},
    {.name = "kicad_find_connections",
     .risk = "read",
     .timeoutSeconds = 150,
     .mechanism = Mechanism::Cli},
    {.name = "kicad_analyze_connections",
     .risk = "read",
     .timeoutSeconds = 150,
     .mechanism = Mechanism::Cli},
};

}  // namespace

std::span<const VerbSpec> netlist_catalogue() { return kNetlistSlice; }

}  // namespace trelvo
