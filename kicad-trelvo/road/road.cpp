// The road's services: caller record, progress operation, verb timer, the
// taskbar ticker and the settings at start-up.
#include "kicad-trelvo/road/road.h"

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/server_state/doc_users.h"
#include "kicad-core/server_state/progress.h"
#include "kicad-core/server_state/settings.h"
#include "kicad-platform/etiquette/focus_state.h"
#include "kicad-platform/thread_names.h"
#include "kicad-trelvo/catalog.h"
#include "kicad-trelvo/neighbours_windows.h"
#include "kicad-trelvo/shortcut_repair.h"
#include "kicad-trelvo/std_shapes.h"
#include "kicad-trelvo/taskbar.h"
#include "kicad-trelvo/road/verbs.h"
#include "kicad-trelvo/verbs_core.h"

namespace trelvo {
namespace {

// What one verb call on this thread changed and puts back when it ends: a
// composite step inside a verb must not leave its identity or slot behind.
struct CallFrame {
  std::optional<CallerInfo> previous_caller;
  std::unique_ptr<kcore::DocUserSlotScope> slot;
};
thread_local std::vector<CallFrame> t_call_frames;

}  // namespace

std::optional<CallerInfo> current_caller() { return kcore::current_caller(); }
void set_current_caller(const CallerInfo& caller) { kcore::set_current_caller(caller); }
void clear_current_caller() { kcore::set_current_caller({}); }

void road_before_call(const CallerInfo& header_caller, const nlohmann::json& args) {
  CallFrame frame;
  frame.previous_caller = kcore::current_caller();
  frame.slot = std::make_unique<kcore::DocUserSlotScope>(
      header_caller, kcore::caller_from_args(header_caller, args));
  t_call_frames.push_back(std::move(frame));
}

void road_after_call(const CallerInfo& header_caller, const std::string& verb,
                     const nlohmann::json& args, const nlohmann::json& reply) {
  if (const VerbSpec* spec = find_verb(verb))
    kcore::record_document_use(verb, args, kcore::caller_from_args(header_caller, args),
                               header_caller, reply, mechanism_name(spec->mechanism));
  if (t_call_frames.empty()) return;
  CallFrame frame = std::move(t_call_frames.back());
  t_call_frames.pop_back();
  frame.slot.reset();
  if (frame.previous_caller) kcore::set_current_caller(*frame.previous_caller);
  else kcore::set_current_caller({});
}

void road_record_caller(VerbCall& call, const nlohmann::json& args) {
  call.caller = kcore::caller_from_args(call.header_caller, args);
  kcore::set_current_caller(call.caller);
}

void road_begin_progress(VerbCall& call) {
  call.start_kind = "warm";
  std::optional<std::string> phase = kcore::verb_timing_class(call.verb);
  if (!phase) return;
  call.start_kind = kicad_windows_open() ? "warm" : "cold";
  if (*phase == "cold_start" && call.start_kind == "warm") phase = "warm_start";
  kcore::progress_registry().begin_operation(*phase, call.start_kind, call.short_name + " starting",
                                             kcore::caller_name_or_unknown());
  call.progress = std::make_shared<std::string>(*phase);
}

void road_start_timer(VerbCall& call) {
  std::optional<std::string> phase;
  if (call.progress) phase = *std::static_pointer_cast<std::string>(call.progress);
  call.timer = std::make_shared<kcore::VerbTimer>(call.verb, kcore::caller_name_or_unknown(), phase,
                                                  call.start_kind);
}

void road_start_taskbar_ticker() {
  kplat::NamedThreadStart started = kplat::start_named_thread("kicad-taskbar", [] {
    run_taskbar_ticker(default_taskbar_host(), taskbar_state(), ticker_running());
  });
  // Without a thread nobody would clear the flag, and no ticker would ever start again.
  if (started.error) ticker_running().store(false);
  else started.thread.detach();
}

void road_finish_timing(VerbCall& call, nlohmann::json& reply) {
  if (auto timer = std::static_pointer_cast<kcore::VerbTimer>(call.timer))
    kcore::finish_verb_timing(*timer, reply);
  call.timer_finished = true;
}

// Dropping an unrecorded timer records the call as failed ("handler raised").
void road_discard_timer(VerbCall& call) { call.timer.reset(); }

std::optional<nlohmann::json> road_core_verb(std::string_view verb, const nlohmann::json& args) {
  return dispatch_core(verb, args);
}

void apply_runtime_settings() {
  // The guard going off lets go of the windows the etiquette holds.
  kcore::set_settings_hooks(
      {eprint_line, [] { return kplat::etiquette::focus_etiquette().unblock_owned_windows(); }});
  kcore::apply_runtime_settings();
}

void taskbar_boot_task() {
  std::this_thread::sleep_for(std::chrono::seconds(4));
  taskbar_boot_clear(default_taskbar_host(), taskbar_state());
}

nlohmann::json repair_taskbar_aumid(const std::string& kicad_version) {
  return repair_taskbar_aumid(std::string_view(kicad_version));
}

StandardOutcome road_standard_call(const std::string& sent, const std::string& resolved,
                                   const nlohmann::json& args) {
  StandardCallOutcome normalized = normalize_standard_call(sent, resolved, args);
  StandardOutcome outcome;
  switch (normalized.kind) {
    case StandardCallOutcome::Kind::Pass:
      break;
    case StandardCallOutcome::Kind::Reply:
      outcome.kind = StandardOutcome::Kind::Answered;
      outcome.reply = std::move(normalized.reply);
      break;
    case StandardCallOutcome::Kind::Rewrite:
      outcome.kind = StandardOutcome::Kind::Rewritten;
      outcome.verb = normalized.rewrite->verb;
      outcome.args = normalized.rewrite->args;
      outcome.rewrite = std::move(normalized.rewrite);
      break;
  }
  return outcome;
}

void road_standard_reply(const StandardRewrite& rewrite, nlohmann::json& reply) {
  rewrite_standard_reply(rewrite, reply);
}

}  // namespace trelvo
