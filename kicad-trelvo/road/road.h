#pragma once
// The services that join the road of one verb call, in the order the road
// meets them. Each has a minimal body in road.cpp until its owner fills it:
// caller record, progress operation, verb timer, busy count with the taskbar
// ticker, the verbs the core serves itself, and the Morvane Standard's call
// and reply rewriters.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/server_state/doc_users.h"

namespace trelvo {

// Who sent a command: from the caller headers, then the verb's arguments.
using CallerInfo = kcore::CallerInfo;

// The caller of the verb running on this thread (each worker runs one verb at a
// time, so this is per request), or nothing outside a verb.
std::optional<CallerInfo> current_caller();
void set_current_caller(const CallerInfo& caller);
void clear_current_caller();

// One verb call on its way through the run-verb core.
struct VerbCall {
  std::string verb;        // the catalogued name
  std::string short_name;  // without "kicad_"
  std::string mechanism;   // the catalogue's mechanism text
  CallerInfo header_caller;
  CallerInfo caller;  // effective, after the arguments had their say
  std::string start_kind = "warm";
  // State the progress and timing services keep for this call.
  std::shared_ptr<void> progress;
  std::shared_ptr<void> timer;
  bool timer_finished = false;
};

// ---- run-verb core steps ----
// Wraps the whole call (the worker's document-user slot and the record of the
// documents used afterwards).
void road_before_call(const CallerInfo& header_caller, const nlohmann::json& args);
void road_after_call(const CallerInfo& header_caller, const std::string& verb,
                     const nlohmann::json& args, const nlohmann::json& reply);
// Step "caller": resolves the effective caller and makes it current.
void road_record_caller(VerbCall& call, const nlohmann::json& args);
// Step "progress": begins the progress operation when the verb has a class.
void road_begin_progress(VerbCall& call);
// Step "timer".
void road_start_timer(VerbCall& call);
// Starts the "kicad-taskbar" ticker; the ticker clears the running flag
// (verbs.h, ticker_running) when it ends.
void road_start_taskbar_ticker();
// After the verb answered: may add `progress` to the reply.
void road_finish_timing(VerbCall& call, nlohmann::json& reply);
// On every road out: a timer not finished records the call as failed.
void road_discard_timer(VerbCall& call);
// The verbs the core serves itself (describe, status, the core exports, ...);
// nothing when the name is not one of them or it is not built yet.
std::optional<nlohmann::json> road_core_verb(std::string_view verb, const nlohmann::json& args);

// ---- start-up services ----
// Applies the user's settings to the running server.
void apply_runtime_settings();
// Clears a taskbar badge an earlier server process left behind.
void taskbar_boot_task();
// Repairs the AppUserModelIDs of KiCad's Start Menu shortcuts; answers the
// report ({written, errors, output}).
nlohmann::json repair_taskbar_aumid(const std::string& kicad_version);

// ---- front steps ----
struct StandardRewrite;  // owned by the standard rewriter

struct StandardOutcome {
  enum class Kind { Pass, Answered, Rewritten };
  Kind kind = Kind::Pass;
  std::shared_ptr<nlohmann::json> reply;  // Answered
  std::string verb;                       // Rewritten: the native verb
  std::shared_ptr<nlohmann::json> args;   // Rewritten: its arguments
  std::shared_ptr<StandardRewrite> rewrite;
};

// The name as sent (prefix and gerbers fix applied), the resolved name, args.
StandardOutcome road_standard_call(const std::string& sent, const std::string& resolved,
                                   const nlohmann::json& args);
// Turns a rewritten call's reply back into the standard's shape, in place.
void road_standard_reply(const StandardRewrite& rewrite, nlohmann::json& reply);

}  // namespace trelvo
