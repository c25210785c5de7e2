#pragma once
// What a STEP export makes of a board's 3D models. A STEP file cannot hold a
// VRML model: with --subst-models kicad-cli takes a STEP or IGES model of the
// same name beside it instead, and leaves the body out when there is none
// (KiCad 10 then exits 2 with "Cannot use VRML models when exporting to
// non-mesh formats", the file written all the same). kicad-cli names the
// models it cannot find, but neither those it substitutes nor those it drops,
// so the board's own model list tells which is which.

#include <filesystem>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kcore {

struct CliRun;

// Whether a STEP export that did not exit 0 wrote its file and complained
// only that VRML models cannot go into it: KiCad's own export calls that done.
bool step_failed_only_on_vrml(const CliRun& run, bool step_written);

// {"substituted": [{ref, model, with}], "skipped": [{ref, model, reason}]}
// for the footprints of the board text, given kicad-cli's output of the
// export (its "File not found:" lines). Hidden models are not exported and
// not listed.
nlohmann::json step_model_report(const std::filesystem::path& board, std::string_view board_text,
                                 const CliRun& run);

}  // namespace kcore
