// Catalogue records of the show family, in catalogue order.
#include "kicad-trelvo/families/families.h"

namespace trelvo {
namespace {

// Agents read these texts, so they are kept exactly as published.
constexpr VerbSpec kShowSlice[] = {
    {.name = "kicad_show_project",
     .risk = "read",
     .timeoutSeconds = 130,
     .mechanism = Mechanism::Window,
     .timingClass = "show_project"},
    {.name = "kicad_show_symbol",
     .risk = "read",
     .timeoutSeconds = 130,
     .mechanism = Mechanism::Window,
     .timingClass = "show_symbol"},
    {.name = "kicad_show_footprint",
     .risk = "read",
     .timeoutSeconds = 130,
     .mechanism = Mechanism::Window,
     .timingClass = "show_footprint"},
    {.name = "kicad_show_3d_chip",
     .risk = "read",
     .timeoutSeconds = 300,
     .mechanism = Mechanism::Window,
     .timingClass = "show_3d_chip"},
    {.name = "kicad_show_schematic",
     .risk = "read",
     .timeoutSeconds = 130,
     .mechanism = Mechanism::Window,
     .timingClass = "show_schematic"},
    {.name = "kicad_show_2d_board",
     .risk = "read",
     .timeoutSeconds = 130,
     .mechanism = Mechanism::Window,
     .timingClass = "show_2d_board"},
    {.name = "kicad_show_3d_board",
     .risk = "read",
     .timeoutSeconds = 300,
     .mechanism = Mechanism::Window,
     .timingClass = "show_3d_board"},
    {.name = "kicad_show_library",
     .risk = "read",
     .timeoutSeconds = 130,
     .mechanism = Mechanism::Window,
     .timingClass = "show_library"},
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
