// Catalogue records of the sim family, in catalogue order.
#include "kicad-trelvo/families/families.h"

#include <nlohmann/json.hpp>

#include "kicad-trelvo/families/sim/handlers.h"
#include "kicad-trelvo/verb_handler.h"

namespace trelvo {
namespace {

// The arguments each verb takes (the road hands its handler these alone).
constexpr ArgDecl kExportSpiceArgs[] = {
    takes::path("schPath", "schematic filePath", kRequired), takes::path("outputPath"), takes::text("format")};
constexpr ArgDecl kSimulateArgs[] = {
    takes::path("schPath", "schematic filePath", kRequired), takes::any("analysis"), takes::list("probes"),
    takes::object("sweep"), takes::object("temperatures"), takes::object("monteCarlo"), takes::number("points"),
    takes::number("timeoutSec"), takes::path("outputDir")};

// Agents read these texts, so they are kept exactly as published.
constexpr VerbSpec kSimSlice[] = {
    {.name = "kicad_export_spice",
     .summary = "Export a schematic's SPICE netlist with KiCad's own exporter (kicad-cli), headless, and say what it "
                "holds: its elements, the analyses the schematic carries, and the model files it includes.",
     .risk = "write",
     .input = "{\"schPath\": \"C:/.../x.kicad_sch\", \"outputPath\"?: \"C:/.../x.cir\" (default beside the sheet), "
              "\"format\"?: \"spice\" | \"spicemodel\"}",
     .example = "kicad_export_spice {\"schPath\":\"C:/Users/tovi/proj/filter.kicad_sch\"}",
     .hint = "path is the .cir; elements counts the parts that made it into the netlist. A part without a SPICE model "
             "becomes a stub with no nodes (J1 __J1) and is named in notSimulated: give it Sim fields "
             "(Simulation_SPICE sources, or the Sim.* fields in its properties) or exclude it from simulation. "
             "spicemodel writes a subcircuit instead of a top-level circuit. kicad_simulate runs it.",
     .related = {"kicad_simulate", "kicad_run_erc", "kicad_extract_netlist"},
     .pitfalls = {"Ground must be the net 0: KiCad's GND symbol makes it so.",
                  "Model files are referenced by .include with the path the part's Sim.Library field gives."},
     .timeoutSeconds = 120,
     .mechanism = Mechanism::Cli,
     .args = kExportSpiceArgs,
     .run = serve_object<verbs_sim::export_spice>},
    {.name = "kicad_simulate",
     .summary = "Simulate a schematic with SPICE, headless: KiCad's netlist of the sheet run by the ngspice library "
                "KiCad installs, with the analysis you give (transient, AC, DC sweep, operating point) or the one the "
                "schematic carries, optionally stepped over a part's value, a model parameter or the temperature; "
                "each probe comes back downsampled with its first, last, min and max values (AC as dB and phase), "
                "and as a CSV file.",
     .risk = "write",
     .input = "{\"schPath\" | \"schematic\": \"C:/.../x.kicad_sch\", \"analysis\"?: {\"type\": \"op\"} | {\"type\": "
              "\"dc\", \"source\", \"start\", \"stop\", \"step\"} | {\"type\": \"ac\", \"sweep\": \"dec|oct|lin\", "
              "\"points\", \"start\", \"stop\"} | {\"type\": \"tran\", \"step\", \"stop\", \"start\"?} | {\"type\": "
              "\"noise\", \"source\", \"output\", \"reference\"?, \"sweep\"?, \"points\"?, \"start\", \"stop\"} | "
              "{\"type\": \"raw\", \"text\": \".noise ...\"} | \".tran 10u 5m\" (or a list), \"probes\"?: "
              "[{\"net\": \"OUT\"}, {\"current\": \"V1\"}] | [\"V(/OUT)\"], \"sweep\"?: {\"parameter\": \"R4\" | "
              "\"Q1.BF\", \"start\", \"stop\", \"step\", \"scale\"?: \"lin|dec|oct\"}, \"temperatures\"?: "
              "{\"start\", \"stop\", \"step\"}, \"monteCarlo\"?: {\"runs\", \"distribution\"?: "
              "\"uniform|gaussian\", \"seed\"?, \"tolerances\": {\"resistor\"?, \"capacitor\"?, \"inductor\"?, "
              "\"dcSource\"?} (%)}, \"points\"?: 200 (2 to 5000), \"outputDir\"?: \"C:/...\", \"timeoutSec\"?: 120 "
              "(5 to 280)}",
     .example = "kicad_simulate {\"schPath\":\"C:/Users/tovi/proj/filter.kicad_sch\",\"analysis\":{\"type\":\"ac\","
                "\"sweep\":\"dec\",\"points\":20,\"start\":10,\"stop\":1000000},\"probes\":[{\"net\":\"OUT\"}]}",
     .hint = "signals[{signal, x, y, xUnit, yUnit, phase?}] is the standard's answer (#23): each probe's own points, "
             "at most points of them with the first, last and extreme points kept; AC as dB with unwrapped phase in "
             "degrees. engine names the ngspice and KiCad versions. probes are nets ({net: \"OUT\"}, or V(/OUT)) and "
             "source currents ({current: \"V1\"}); without probes every node and branch comes back (at most 24). "
             "With sweep (a part's value \"R4\" or a model parameter \"Q1.BF\"; lin steps by step, dec/oct take step "
             "points per decade/octave) or temperatures (\xC2\xB0" "C), ngspice runs once per value (alter/altermod, "
             ".temp; at most 50 runs) and each run's signals carry step (\"R4 = 300\", \"T = 85\"): group by signal + "
             "step. monteCarlo draws every resistor, capacitor, inductor and DC source whose kind has a tolerance "
             "again for each run (uniform, or gaussian with sigma tol/3), each run's step listing the values drawn "
             "(the same seed draws the same). A noise analysis answers onoise and inoise (V/rtHz) and totals "
             "{onoise, inoise} in V. The top-level sweep is time, frequency or the DC sweep of the first run. An AC "
             "probe has db and phaseDeg. csvPath holds the same points. Read log for ngspice's own messages when a "
             "run fails.",
     .related = {"kicad_export_spice", "kicad_build_schematic", "kicad_sch_set_property"},
     .pitfalls = {"Every part needs a SPICE model: R, C and L work from their values; sources come from the "
                  "Simulation_SPICE library; ICs need a model file (Sim.Library). A part without one is left out of "
                  "the run and named in notSimulated; a sheet with no modelled part refuses no_model.",
                  "Runs on Windows through KiCad's ngspice.dll.",
                  "A long transient with a tiny step returns many points: points downsamples the reply, not the run.",
                  "A swept part must be in the netlist, and a model parameter's .model must be in the netlist or a "
                  "file it includes: otherwise bad_args, never one run passed off as the sweep.",
                  "All runs together stay within this verb's 300 s: without timeoutSec each run gets its share (at "
                  "most 120 s); a timeoutSec that cannot fit every run is refused before anything runs.",
                  "points is used within 2 to 5000 and timeoutSec within 5 to 280 s per run; anything but a whole "
                  "number (-1, \"NaN\", 1e12) gives the default. Either way argumentsAdjusted names what was given "
                  "and what was used."},
     .timeoutSeconds = 300,
     .mechanism = Mechanism::Cli,
     .args = kSimulateArgs,
     .run = serve_object<verbs_sim::simulate>},
};

}  // namespace

std::span<const VerbSpec> sim_catalogue() { return kSimSlice; }

}  // namespace trelvo
