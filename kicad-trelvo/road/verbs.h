#pragma once
// The run-verb core: every verb call, from the front or from a composite
// verb's step, passes through here to its family and back with the shared
// reply keys.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "kicad-trelvo/catalog.h"
#include "kicad-trelvo/road/road.h"

namespace kcore::ipc {
class DriveLock;
}  // namespace kcore::ipc

namespace trelvo {

// The front's entry: the caller wrapper around run_verb.
nlohmann::json run_verb_for_caller(CallContext& context, const nlohmann::json& args);

// A composite verb's step: thread "kicad-trelvo", no container, the step reason.
nlohmann::json run_composite_step(const std::string& verb, const nlohmann::json& args);

// Runs the context's verb with the agent's arguments; fills the context's
// converted frame on the way.
nlohmann::json run_verb(CallContext& context, const nlohmann::json& args);

void add_modal_hint(const VerbSpec& spec, nlohmann::json& reply);

// "file" for a reply whose source is "file", "ipc" for "live" or "ipc", else
// the catalogue's mechanism text.
std::string reply_mechanism(const nlohmann::json& reply, std::string_view catalogue);

// True when filePath (else schematicPath) ends in .kicad_sch, case ignored.
bool is_schematic_file_arg(const nlohmann::json& args);

// ---- process-wide state of KiCad driving ----
// Only one verb drives KiCad at a time: a "window" verb holds this lock for
// its whole call, an "ipc" verb from the moment it reaches an editor that
// serves its board to its end (on the file road it never takes it).
// A passive reader of an "ipc" verb may read beside a holder that waits for
// an editor it started (kcore::ipc::DriveLock).
kcore::ipc::DriveLock& kicad_drive_lock();
std::uint64_t kicad_busy_count();
std::optional<std::chrono::steady_clock::time_point> last_kicad_drive_at();
std::atomic<bool>& ticker_running();

inline constexpr std::string_view kFrameNote =
    "Your coordinates were taken in the standard's y-up frame; positions in this reply are "
    "KiCad's own (y down). kicad_routing_state {model:\"standard\"} reads the result back in "
    "the standard's frame.";

}  // namespace trelvo
