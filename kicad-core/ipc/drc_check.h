#pragma once
// KiCad's DRC on a candidate board: the edit applied to a copy of the live
// board text, checked by kicad-cli in a private folder with the project's
// rules and library tables beside it, and the errors the edit would add.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"

namespace kcore::ipc {

// Zones are refilled when the board has a copper zone and the kicad-cli can
// (KiCad 10 and later); KiCad 9's checks the zones as last filled, and the
// summary then says zonesRefilled false and refillSkipped true.
// A text checked before with the same inputs (InputsDigest: the kicad-cli
// and the KiCad behind it, the board's text and path, its project's rules
// and library tables, KiCad's global tables and the footprint libraries the
// board names) answers from memory: an unchanged board's "before" check is
// run once. Both spellings of KIPRJMOD in the copied tables name the
// project's folder.
Result<nlohmann::json> drc_on_snapshot(const std::optional<std::filesystem::path>& kicad_cli,
                                       const std::string& board_path, const std::string& candidate_text);
// KiCad's DRC of a board before and after an edit: the two checks run side by
// side (two kicad-cli at once where the cores allow; a text already checked
// answers from memory), the same text once. A failure of the baseline is the
// answer before one of the candidate, as when they run one after the other.
struct DrcBeforeAfter {
  nlohmann::json baseline, candidate;
};
Result<DrcBeforeAfter> drc_before_after(const std::optional<std::filesystem::path>& kicad_cli,
                                        const std::string& board_path, const std::string& baseline_text,
                                        const std::string& candidate_text);
// How many checks kicad-cli has run in this process (memory answers not counted).
std::uint64_t drc_snapshot_runs();
Result<nlohmann::json> drc_delta(const nlohmann::json& baseline, const nlohmann::json& candidate);
// The summary with every violation's severity set to "error": drc_delta
// then weighs warnings too.
nlohmann::json mark_violations_error(nlohmann::json summary);
std::vector<std::string> capped_error_types(const nlohmann::json& summary);
nlohmann::json error_violations(const nlohmann::json& summary);
std::string violation_key(const nlohmann::json& violation);
std::size_t count_severity(const nlohmann::json& violations, std::string_view severity);
// Does a violation break the board's minimum text height or thickness.
bool names_text_size(const nlohmann::json& violations);
// The next violation `type` that is a string, from `pos` on; `pos` is left after it.
std::optional<std::string> first_type_text(const nlohmann::json& violations, std::size_t& pos);

// The check summary of one kicad-cli DRC report (without the copy details).
nlohmann::json drc_summary_of_report(const nlohmann::json& report);

// The note a candidate's summary carries when its run refilled zones (what
// KiCad's refill run leaves out). The verb layer words it once at start-up,
// for it names the verb that finds what such a run misses; before that a
// summary carries no note.
void set_drc_refill_note(std::string note);

}  // namespace kcore::ipc
