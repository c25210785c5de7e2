// Catalogue records of the checks_native family, in catalogue order.
#include "kicad-trelvo/families/families.h"

#include <nlohmann/json.hpp>

#include "kicad-trelvo/families/checks_native/handlers.h"
#include "kicad-trelvo/verb_handler.h"

namespace trelvo {
namespace {

// Agents read these texts, so they are kept exactly as published.
constexpr VerbSpec kChecksNativeSlice[] = {
    {.name = "kicad_net_lengths",
     .risk = "read",
     .timeoutSeconds = 60,
     .mechanism = Mechanism::Ipc},
    {.name = "kicad_check_orientation",
     .risk = "read",
     .timeoutSeconds = 60,
     .mechanism = Mechanism::Ipc},
    {.name = "kicad_find_space",
     .risk = "read",
     .timeoutSeconds = 60,
     .mechanism = Mechanism::Ipc},
    {.name = "kicad_height_check",
     .risk = "read",
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File},
    {.name = "kicad_placement_check",
     .risk = "read",
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File},
    {.name = "kicad_plan_route",
     .risk = "read",
     .timeoutSeconds = 120,
     .mechanism = Mechanism::Ipc},
    {.name = "kicad_review_board",
     .risk = "read",
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File},
    {.name = "kicad_thermal_vias",
     .risk = "write",
     .timeoutSeconds = 130,
     .mechanism = Mechanism::Ipc},
    {.name = "kicad_via_fence",
     .risk = "write",
     .timeoutSeconds = 180,
     .mechanism = Mechanism::Ipc},
    {.name = "kicad_silk_designators",
     .risk = "write",
     .timeoutSeconds = 300,
     .mechanism = Mechanism::File},
    {.name = "kicad_length_tune",
     .risk = "write",
     .timeoutSeconds = 180,
     .mechanism = Mechanism::Ipc},
    {.name = "kicad_silkscreen_prep",
     .risk = "write",
     .timeoutSeconds = 600,
     .mechanism = Mechanism::File},
    {.name = "kicad_component_classes",
     .risk = "write",
     .timeoutSeconds = 60,
     .mechanism = Mechanism::File,
     .frame = Frame::Standard,
     .run = serve_object<verbs_checks_native_classes::component_classes>},
    {.name = "kicad_auto_classes",
     .risk = "write",
     .timeoutSeconds = 60,
     .mechanism = Mechanism::File},
    {.name = "kicad_pin_pad_check",
     .risk = "read",
     .timeoutSeconds = 180,
     .mechanism = Mechanism::File},
};

}  // namespace

std::span<const VerbSpec> checks_native_catalogue() { return kChecksNativeSlice; }

}  // namespace trelvo
