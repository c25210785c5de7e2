#pragma once
// Seven faults the schematic review must find, each doctored into a fresh
// copy of a KiCad 9 demo: the table both the engine's own tests and the
// verb's tests run, so the two always see the same doctored sheets.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kcore {
struct SchematicSheet;
struct SchReviewModel;
}  // namespace kcore

namespace trelvo_test {

struct DoctoredFault {
  std::string why;
  std::string check;     // the finding the fault must give
  std::string erc_type;  // kicad-cli's ERC violation that names the same
  std::filesystem::path demo;  // the demo's folder and root sheet, under kDemos9
  // Edits the sheet and answers what the finding must name (a pin "U1.3",
  // a place [x, y], {"pins": [...]} on one net or {"names": [...]}); null
  // when the sheet has no place for the fault.
  std::function<nlohmann::json(kcore::SchematicSheet&, const kcore::SchReviewModel&)> doctor;
};

const std::vector<DoctoredFault>& doctored_faults();

// Copies the fault's demo folder into `dir` and doctors the copy's root
// sheet (written atomically, as the verbs write). Answers "" and sets
// `target`, or says why the fault could not be placed.
std::string doctor_copy(const DoctoredFault& fault, const std::filesystem::path& dir, nlohmann::json& target);

// {"Ref.Pin": net} of the engine's netlist input.
nlohmann::json pin_nets(const nlohmann::json& netlist);

// Whether a finding names the doctored target.
bool names_target(const nlohmann::json& finding, const nlohmann::json& target, const nlohmann::json& nets_of_pins);

}  // namespace trelvo_test
