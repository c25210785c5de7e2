// Catalogue records of the demo family, in catalogue order.
#include "kicad-trelvo/families/families.h"

namespace trelvo {
namespace {

// Agents read these texts, so they are kept exactly as published.
constexpr VerbSpec kDemoSlice[] = {
    {.name = "kicad_demo",
     .summary = "Six-beat KiCad showcase tour: staged, or a background job with structured progress (percent/ETA), an zq demo-panel remote, captions, narration, per-beat verification and a kicad_state final payload.",
     .risk = "input",
     .input = "{all?, background?, progress?, control?:\"play\"|\"pause\"|\"next\"|\"prev\"|\"exit\"|\"mute\"|\"unmute\", layoutProbe?, steps?:[beats]|\"a,b\", project?, chipRef?:\"U5\", speed?:1.0, muted?, narrate?, record?}",
     .example = "kicad_demo {\"all\":true,\"background\":true,\"muted\":true}",
     .hint = "all:true with background:true starts the tour as a background job: poll kicad_demo {\"progress\":true} every 2-3 s; control steers it (play, pause, next, prev, exit, mute, unmute). Without them the staged road runs.",
     .related = {"kicad_state", "kicad_progress", "kicad_show_project"},
     .pitfalls = {"The tour drives KiCad's windows on the user's desktop: tell the user before starting it.",
                   "One tour at a time: a second start answers that a demo job is already running."},
     .timeoutSeconds = 130,
     .mechanism = Mechanism::Window,
     .traits = kLocksPerStep,
     .timingClass = "demo"},
};

}  // namespace

std::span<const VerbSpec> demo_catalogue() { return kDemoSlice; }

}  // namespace trelvo
