// Catalogue records of the demo family, in catalogue order.
#include "kicad-trelvo/families/families.h"

#include <nlohmann/json.hpp>

#include "kicad-trelvo/families/demo/handlers.h"
#include "kicad-trelvo/verb_handler.h"

namespace trelvo {
namespace {

// The arguments each verb takes (the road hands its handler these alone).
constexpr ArgDecl kDemoArgs[] = {
    takes::flag("all"), takes::flag("background"), takes::flag("progress"), takes::text("control"),
    takes::flag("layoutProbe"), takes::text("step"), takes::flag("installKiCad"), takes::any("steps"),
    takes::text("project"), takes::text("chipRef"), takes::number("speed"), takes::flag("muted"),
    takes::flag("narrate"), takes::flag("record")};

// Agents read these texts, so they are kept exactly as published.
constexpr VerbSpec kDemoSlice[] = {
    {.name = "kicad_demo",
     .summary = "Six-beat KiCad showcase tour: staged, or a background job with structured progress (percent/ETA), an zq demo-panel remote, captions, narration, per-beat verification and a kicad_state final payload.",
     .risk = "input",
     .input = "{all?, background?, progress?, control?:\"play\"|\"pause\"|\"next\"|\"prev\"|\"exit\"|\"mute\"|\"unmute\", layoutProbe?, step?:\"symbol\"|\"footprint\"|\"footprint3d\"|\"schematic\"|\"board\"|\"board3d\", installKiCad?, steps?:[beats]|\"a,b\", project?, chipRef?:\"U5\", speed?:1.0, muted?, narrate?, record?}",
     .example = "kicad_demo {\"layoutProbe\":true}",
     .hint = "layoutProbe:true reports the host's monitors and the work area the tour would use (drives nothing). all:true with background:true starts the tour as a background job: poll kicad_demo {\"progress\":true} every 2-3 s; control steers it (play, pause, next, prev, exit, mute, unmute). Otherwise the staged road runs one beat ({\"step\":...}, default symbol) and answers nextCall in data. The tour drives KiCad's windows: on a desktop this build cannot drive, those roads answer not_supported_on_platform.",
     .related = {"kicad_state", "kicad_progress", "kicad_show_project"},
     .pitfalls = {"The tour drives KiCad's windows on the user's desktop: tell the user before starting it.",
                   "One tour at a time: a second start answers that a demo job is already running.",
                   "The staged road holds the KiCad drive lock for the whole beat (tens of seconds); {\"all\":true} without background can outlast the call."},
     .timeoutSeconds = 130,
     .mechanism = Mechanism::Window,
     .args = kDemoArgs,
     .traits = kLocksPerStep,
     .timingClass = "demo",
     .run = serve<demo_verb>},
};

}  // namespace

std::span<const VerbSpec> demo_catalogue() { return kDemoSlice; }

}  // namespace trelvo
