// Catalogue records of the maint family, in catalogue order.
#include "kicad-trelvo/families/families.h"

#include <nlohmann/json.hpp>

#include "kicad-trelvo/families/maint/handlers.h"
#include "kicad-trelvo/verb_handler.h"

namespace trelvo {
namespace {

// Agents read these texts, so they are kept exactly as published.
constexpr VerbSpec kMaintSlice[] = {
    {.name = "kicad_3d_viewer_settings",
     .risk = "write",
     .timeoutSeconds = 30,
     .mechanism = Mechanism::File},
    {.name = "kicad_taskbar_repair",
     .risk = "write",
     .timeoutSeconds = 30,
     .mechanism = Mechanism::File},
    {.name = "kicad_prewarm",
     .risk = "write",
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File},
    {.name = "kicad_model_check",
     .risk = "read",
     .timeoutSeconds = 60,
     .mechanism = Mechanism::File},
    {.name = "kicad_pcm_list",
     .risk = "read",
     .timeoutSeconds = 60,
     .mechanism = Mechanism::File,
     .run = serve_object<maint_family::pcm_list>},
    {.name = "kicad_pcm_install",
     .risk = "write",
     .timeoutSeconds = 900,
     .mechanism = Mechanism::File,
     .run = serve_object<maint_family::pcm_install>},
    {.name = "kicad_pcm_uninstall",
     .risk = "write",
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File,
     .run = serve_object<maint_family::pcm_uninstall>},
    {.name = "kicad_pcm_add_repository",
     .risk = "config",
     .timeoutSeconds = 60,
     .mechanism = Mechanism::File},
    {.name = "kicad_pcm_remove_repository",
     .risk = "config",
     .timeoutSeconds = 30,
     .mechanism = Mechanism::File},
    {.name = "kicad_tool_update",
     .risk = "exec",
     .timeoutSeconds = 900,
     .mechanism = Mechanism::Cli},
    {.name = "kicad_check_for_updates",
     .risk = "read",
     .timeoutSeconds = 45,
     .mechanism = Mechanism::File},
    {.name = "kicad_upgrade",
     .risk = "exec",
     .timeoutSeconds = 900,
     .mechanism = Mechanism::Cli,
     .timingClass = "upgrade"},
};

}  // namespace

std::span<const VerbSpec> maint_catalogue() { return kMaintSlice; }

}  // namespace trelvo
