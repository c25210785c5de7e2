// Catalogue records of the show family, in catalogue order.
#include "kicad-trelvo/catalog.h"

namespace trelvo {
namespace {

// Agents read these texts, so they are kept exactly as published.
constexpr VerbSpec kShowSlice[] = {
    {.name = "kicad_show_project",
     .risk = "read",
     .timeoutSeconds = 130,
     .mechanism = Mechanism::Window},
    {.name = "kicad_show_symbol",
     .risk = "read",
     .timeoutSeconds = 130,
     .mechanism = Mechanism::Window},
    {.name = "kicad_show_footprint",
     .risk = "read",
     .timeoutSeconds = 130,
     .mechanism = Mechanism::Window},
    {.name = "kicad_show_3d_chip",
     .risk = "read",
     .timeoutSeconds = 300,
     .mechanism = Mechanism::Window},
    {.name = "kicad_show_schematic",
     .risk = "read",
     .timeoutSeconds = 130,
     .mechanism = Mechanism::Window},
    {.name = "kicad_show_2d_board",
     .risk = "read",
     .timeoutSeconds = 130,
     .mechanism = Mechanism::Window},
    {.name = "kicad_show_3d_board",
     .risk = "read",
     .timeoutSeconds = 300,
     .mechanism = Mechanism::Window},
    {.name = "kicad_show_library",
     .risk = "read",
     .timeoutSeconds = 130,
     .mechanism = Mechanism::Window},
    {.name = "kicad_progress",
     .risk = "read",
     .timeoutSeconds = 10,
     .mechanism = Mechanism::Local},
    {.name = "kicad_verb_times",
     .risk = "read",
     .timeoutSeconds = 10,
     .mechanism = Mechanism::Local},
};

}  // namespace

std::span<const VerbSpec> show_catalogue() { return kShowSlice; }

}  // namespace trelvo
