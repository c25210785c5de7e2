#pragma once
// The DRC gate of a planned edit of a closed board: KiCad's DRC of the board
// as read and of the complete new text, and the verdict on what the edit
// adds. Only new error-severity violations refuse; new warnings are named.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"

namespace kcore::ipc {

// What the guarded write changes, which its refusal names: the closed file,
// new copper on the live board, items of the live board, or a live
// silkscreen batch.
enum class DrcGateWrite : std::uint8_t { closed_file, live_copper, live_items, live_silk };

// What refuses an edit: a new error (new warnings are named, never refuse),
// or any new finding, warnings too (every violation weighed as an error).
enum class DrcJudgement : std::uint8_t { new_errors, new_findings };

struct DrcGateRequest {
  std::optional<std::filesystem::path> kicad_cli;
  std::string board_path;  // where the project's rules and tables are found
  std::string baseline;    // the board text as read
  std::string candidate;   // the whole text that would be written
  // A live refusal's opening words ("The serpentine"), or a live silk
  // batch's whole message. A closed file's refusal has one wording for every
  // caller, whatever it adds.
  std::string subject;
  DrcGateWrite write = DrcGateWrite::closed_file;
  DrcJudgement judgement = DrcJudgement::new_errors;
};

// A candidate that adds no error: the verdict fields below, and KiCad's own
// DRC report of the candidate (the live roads answer with the report).
struct DrcGatePass {
  std::shared_ptr<const nlohmann::json> verdict;
  std::shared_ptr<const nlohmann::json> report;
};

// {newErrors 0, errors, warnings, unconnected, byType, newWarnings (the
// first 20), newWarningCount, zonesRefilled[, refillSkipped, refillNote]} for a candidate that adds no
// error; "drc_rejected" ("the vias add {n} DRC error(s); nothing was
// written", the same words whatever the caller adds, with violations,
// newWarnings and mutated false) when it does; otherwise the DRC runs' own
// failures ("drc_unavailable", "drc_failed", "drc_timeout",
// "drc_rules_copy_failed", "drc_incomplete"). The two checks run side by
// side; a failed baseline is the answer before a failed candidate. Nothing
// is written. A live write's refusal is "{subject} adds DRC errors; ..."
// (a live silk batch's: its subject) with violations and mutated false, and
// its capped lists keep the DRC's own message.
Result<DrcGatePass> drc_gate_record(const DrcGateRequest& request);
// The verdict fields of drc_gate_record.
Result<nlohmann::json> drc_gate(const DrcGateRequest& request);

// The candidate's warning-severity violations the baseline lacks, matched as
// a multiset the way drc_delta matches errors.
nlohmann::json new_warning_violations(const nlohmann::json& baseline, const nlohmann::json& candidate);

// Violations counted per type ("None" for a missing one).
nlohmann::json violation_counts_by_type(const nlohmann::json& violations);

}  // namespace kcore::ipc
