#pragma once
// The services that join the road of one verb call, in the order the road
// meets them: the call context with its caller record, the progress
// operation, the verb timer and the taskbar ticker; and the start-up services.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/server_state/doc_users.h"

namespace trelvo {

// Who sent a command: from the caller headers, then the verb's arguments.
using CallerInfo = kcore::CallerInfo;

struct VerbSpec;

// How a live edit treats a caller that sent no expectedRevision.
enum class RevisionPolicy : std::uint8_t {
  Required,    // refused: the caller says which board it read
  LiveAsRead,  // the editor's board as read now, which the verb checks its items against
};

// `frame` as the arguments the handler gets name it, read once by the road.
enum class FrameArg : std::uint8_t {
  Absent,    // none, or no text
  Standard,  // "standard" or "yup": y up
  Kicad,     // "kicad": y down
  Other,     // another text (CallContext::frame_text); the verb words the refusal
};

// One verb call, made once where the request enters (the front, or a
// composite verb's step) and passed down the road to the handler. Server
// decisions travel here, never inside the agent's arguments.
struct CallContext {
  CallerInfo header_caller;  // from the caller headers, or a composite step's own
  CallerInfo caller;         // effective: the header's, after the arguments had their say
  std::string verb;          // the name that runs: alias resolved, standard rewrite applied
  const VerbSpec* spec = nullptr;  // its catalogue row; null for a name not catalogued
  // The arguments turned into KiCad's frame, for a verb that takes `frame`
  // and was called in the standard's; null otherwise.
  std::shared_ptr<const nlohmann::json> kicad_frame_args;
  // The standard's name of a create verb: what exists already is refused,
  // not replaced.
  bool refuse_existing = false;
  RevisionPolicy revision_policy = RevisionPolicy::Required;  // from the verb's row
  // The `frame` of the arguments the handler gets: after the road turned
  // standard-frame arguments into KiCad's, none.
  FrameArg frame = FrameArg::Absent;
  std::string frame_text;  // with FrameArg::Other
};

// Reads `frame` of the arguments into the context (the road does, once).
void read_frame_arg(CallContext& context, const nlohmann::json& args);

// Whether the call's points are y up: its `frame`, else (none, or a text
// the verb takes for none) the row's default.
bool frame_is_y_up(const CallContext& context);

// The header caller overridden by the arguments' `caller` object (aiThread,
// containerName: non-blank texts) and, when the header gave none, `reason`.
CallerInfo caller_from_args(CallerInfo defaults, const nlohmann::json& args);

// Looks up the verb's row and works out the effective caller, once per call.
CallContext make_call_context(const CallerInfo& header_caller, std::string verb,
                              const nlohmann::json& args);

// The run-verb core's own state for one call.
struct VerbCall {
  explicit VerbCall(const CallContext& call_context) : context(call_context) {}
  const CallContext& context;
  std::string start_kind = "warm";
  // State the progress and timing services keep for this call.
  std::shared_ptr<void> progress;
  std::shared_ptr<void> timer;
  bool timer_finished = false;
};

// ---- run-verb core steps ----
// Wraps the whole call (the worker's document-user slot and the record of the
// documents used afterwards).
void road_before_call(const CallContext& context);
void road_after_call(const CallContext& context, const nlohmann::json& args,
                     const nlohmann::json& reply);
// After a verb: records the caller as a user of the design documents the
// arguments name, when the verb reached KiCad (or opened a document) and
// succeeded.
void record_call_documents(const CallContext& context, const nlohmann::json& args,
                           const nlohmann::json& reply,
                           kcore::DocUsersRegistry& registry = kcore::doc_users_registry());
// Step "caller": makes the effective caller current.
void road_record_caller(const VerbCall& call);
// Step "progress": begins the progress operation when the verb has a timing class.
void road_begin_progress(VerbCall& call);
// Step "timer".
void road_start_timer(VerbCall& call);
// Starts the "kicad-taskbar" ticker; the ticker clears `running` when it ends.
void road_start_taskbar_ticker(std::atomic<bool>& running);
// After the verb answered: may add `progress` to the reply.
void road_finish_timing(VerbCall& call, nlohmann::json& reply);
// On every road out: a timer not finished records the call as failed.
void road_discard_timer(VerbCall& call);

// ---- start-up services ----
// Applies the user's settings to the running server.
void apply_runtime_settings();
// Clears a taskbar badge an earlier server process left behind.
void taskbar_boot_task();

}  // namespace trelvo
