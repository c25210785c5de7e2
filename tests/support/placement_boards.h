#pragma once
// Boards for the checks engine's planner tests: demo copies, a scratch board
// built from KiCad's footprint libraries, the engine input of a board file,
// kicad-cli 10's DRC of it, and the roads that write a plan back (footprint
// moves through the closed-board write road, route calls as planned copper).

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace trelvo_test {

inline const std::filesystem::path kFootprintLibs = "/usr/share/kicad/footprints";

// The demo's folder copied into `dir` (so its project rules come along);
// the copy of the board.
std::filesystem::path copy_demo_board(const std::filesystem::path& board, const std::filesystem::path& dir);

// The board file as the engine takes it: its snapshot in the standard frame (y up).
nlohmann::json engine_board_of(const std::filesystem::path& board);

// The board's layer stack-up (the engine's `stack` companion).
nlohmann::json layer_stack_of(const std::filesystem::path& board);

// The board's silkscreen state (parts with their body boxes and designators).
nlohmann::json silk_state_of(const std::filesystem::path& board);

// Each footprint's courtyard box as a 3D-body row {ref, x0, y0, x1, y1, z0 0,
// z1 1, side} in the standard frame: with it as the bodies companion, part
// boxes cover the courtyards KiCad checks.
nlohmann::json courtyard_bodies(const std::filesystem::path& board);

// kicad-cli 10's DRC report of the board (every severity, zones refilled
// first when asked), parsed; a missing report fails the calling test.
nlohmann::json kicad_drc(const std::filesystem::path& board, bool refill_zones = false);
// The report's violations counted by type.
std::map<std::string, int> drc_counts(const nlohmann::json& report);
// New violations of the listed types: how many more the second report has.
std::map<std::string, int> drc_grown(const nlohmann::json& before, const nlohmann::json& after,
                                     const std::set<std::string>& types);
// The references of a DRC violation's items ("Footprint C12 ..." descriptions), sorted.
std::vector<std::string> drc_item_refs(const nlohmann::json& violation);

// One footprint of a scratch board: a library footprint, its reference and
// place (KiCad's frame), and a net for each pad number.
struct ScratchPart {
  std::string library;  // "Package_BGA"
  std::string name;     // "BGA-100_6.0x6.0mm_..."
  std::string ref;
  double x = 0, y = 0;
  std::function<std::string(const std::string& pad)> net;
};
// A KiCad 10 board of `layers` copper layers with a w x h outline at the
// origin, the parts, and a project file whose rules are `rules` (merged into
// board.design_settings.rules) and whose Default class has `clearance`.
void write_scratch_board(const std::filesystem::path& board, int layers, double w, double h,
                         const std::vector<ScratchPart>& parts, const nlohmann::json& rules, double clearance);

// Library packages for fanout plans at the places the fanout tests use: BGAs
// of 0.5, 0.8 and 1.0 mm pitch (U1-U3), a QFN with an exposed pad (U4) and an
// LQFP (U5), with ground balls and pins spread as in real pinouts.
std::vector<ScratchPart> fanout_packages();
// Fine-pitch rules for them: 0.1 mm clearance and tracks, 0.4 / 0.2 mm vias.
nlohmann::json fine_pitch_rules();

// Moves footprints of a closed board through the write road; `moves` are
// [{ref, x, y, rotation}] in the standard frame. The write road's reply.
nlohmann::json move_footprints_on_file(const std::filesystem::path& board, const nlohmann::json& moves);

// Adds a library footprint (KiCad's footprint library `library`:`name`) at a
// standard-frame point through the closed-board write road; its reply.
nlohmann::json add_footprint_on_file(const std::filesystem::path& board, const std::string& library,
                                     const std::string& name, double x, double y, const std::string& reference);
// The courtyard box of a library footprint at its own origin: [x0, y0, x1, y1]
// in the standard frame.
std::vector<double> library_courtyard(const std::string& library, const std::string& name);

// Sets each reference designator to a planned label through the write road:
// `names` are [{ref, x, y, size, rotation}] in the standard frame, (x, y) the
// start of the text's baseline (left-justified, mirrored on the back), or its
// centre when the name has "centred": true.
nlohmann::json place_designators_on_file(const std::filesystem::path& board, const nlohmann::json& names);

// Writes route calls (the argument shape of kicad_route_net, standard frame)
// as tracks and through vias; {pad} points start at that pad of `snapshot`.
void write_route_calls(const std::filesystem::path& board, const nlohmann::json& calls,
                       const nlohmann::json& snapshot);

// Per net, the length of a minimum spanning tree over its pad centres,
// summed over the nets that `want` accepts (every net when empty).
double ratsnest_total(const nlohmann::json& snapshot, const std::function<bool(const std::string&)>& want = {});

}  // namespace trelvo_test
