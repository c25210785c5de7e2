// The road's services: call context and caller record, progress operation, verb timer, the
// taskbar ticker and the settings at start-up.
#include "kicad-trelvo/road/road.h"

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/base/lookup_trace.h"
#include "kicad-core/base/util.h"
#include "kicad-core/server_state/doc_users.h"
#include "kicad-core/server_state/progress.h"
#include "kicad-core/server_state/settings.h"
#include "kicad-platform/etiquette/focus_state.h"
#include "kicad-platform/thread_names.h"
#include "kicad-trelvo/catalog.h"
#include "kicad-trelvo/shared/desktop/neighbours_windows.h"
#include "kicad-trelvo/shared/desktop/taskbar.h"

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

CallerInfo caller_from_args(CallerInfo defaults, const nlohmann::json& args) {
  const auto given = [](const nlohmann::json* value) {
    return value && value->is_string() && !kcore::trim_ws(value->get_ref<const std::string&>()).empty();
  };
  if (const nlohmann::json* caller = kcore::arg_ptr(args, "caller"); caller && caller->is_object()) {
    if (const nlohmann::json* thread = kcore::arg_ptr(*caller, "aiThread"); given(thread))
      defaults.thread = thread->get<std::string>();
    if (const nlohmann::json* container = kcore::arg_ptr(*caller, "containerName"); given(container))
      defaults.container = container->get<std::string>();
  }
  if (defaults.reason.empty()) {
    if (const nlohmann::json* reason = kcore::arg_ptr(args, "reason"); reason && reason->is_string())
      defaults.reason = reason->get<std::string>();
  }
  return defaults;
}

CallContext make_call_context(const CallerInfo& header_caller, std::string verb,
                              const nlohmann::json& args) {
  CallContext context;
  context.header_caller = header_caller;
  context.caller = caller_from_args(header_caller, args);
  context.spec = find_verb(verb);
  context.verb = std::move(verb);
  if (context.spec && has_trait(*context.spec, kRevisionFromLive))
    context.revision_policy = RevisionPolicy::LiveAsRead;
  return context;
}

void read_frame_arg(CallContext& context, const nlohmann::json& args) {
  context.frame = FrameArg::Absent;
  context.frame_text.clear();
  const nlohmann::json* frame = kcore::arg_ptr(args, "frame");
  if (!frame || !frame->is_string()) return;
  const std::string& text = frame->get_ref<const std::string&>();
  if (text == "standard" || text == "yup") context.frame = FrameArg::Standard;
  else if (text == "kicad") context.frame = FrameArg::Kicad;
  else {
    context.frame = FrameArg::Other;
    context.frame_text = text;
  }
}

bool frame_is_y_up(const CallContext& context) {
  // The road read `frame` for the verb: this is the verb's reading of it.
  kcore::note_lookup_for(&context, "frame");
  if (context.frame == FrameArg::Standard) return true;
  if (context.frame == FrameArg::Kicad) return false;
  return context.spec && context.spec->frame == Frame::Standard;
}

void road_before_call(const CallContext& context) {
  CallFrame frame;
  frame.previous_caller = kcore::current_caller();
  frame.slot = std::make_unique<kcore::DocUserSlotScope>(context.header_caller, context.caller);
  t_call_frames.push_back(std::move(frame));
}

void record_call_documents(const CallContext& context, const nlohmann::json& args,
                           const nlohmann::json& reply, kcore::DocUsersRegistry& registry) {
  const VerbSpec* spec = context.spec;
  if (!spec || has_trait(*spec, kClosesDocument)) return;
  if (!drives_kicad(spec->mechanism) && !has_trait(*spec, kOpensDocument)) return;
  const nlohmann::json* success = kcore::arg_ptr(reply, "success");
  if (!success || !success->is_boolean() || !success->get<bool>()) return;
  std::vector<std::string> named;
  for (const char* name : {"filePath", "path", "project", "boardPath", "schematicPath", "pcbPath", "file"})
    if (const nlohmann::json* value = kcore::arg_ptr(args, name); value && value->is_string())
      named.push_back(value->get<std::string>());
  kcore::record_document_use(named, context.caller, context.header_caller, registry);
}

void road_after_call(const CallContext& context, const nlohmann::json& args,
                     const nlohmann::json& reply) {
  record_call_documents(context, args, reply);
  if (t_call_frames.empty()) return;
  CallFrame frame = std::move(t_call_frames.back());
  t_call_frames.pop_back();
  frame.slot.reset();
  if (frame.previous_caller) kcore::set_current_caller(*frame.previous_caller);
  else kcore::set_current_caller({});
}

void road_record_caller(const VerbCall& call) { kcore::set_current_caller(call.context.caller); }

void road_begin_progress(VerbCall& call) {
  call.start_kind = "warm";
  const VerbSpec* spec = call.context.spec;
  if (!spec || spec->timingClass.empty()) return;
  std::string phase(spec->timingClass);
  call.start_kind = kicad_windows_open() ? "warm" : "cold";
  if (phase == "cold_start" && call.start_kind == "warm") phase = "warm_start";
  kcore::progress_registry().begin_operation(phase, call.start_kind,
                                             kcore::strip_kicad_prefix(call.context.verb) + " starting",
                                             kcore::caller_name_or_unknown());
  call.progress = std::make_shared<std::string>(std::move(phase));
}

void road_start_timer(VerbCall& call) {
  std::optional<std::string> phase;
  if (call.progress) phase = *std::static_pointer_cast<std::string>(call.progress);
  call.timer = std::make_shared<kcore::VerbTimer>(call.context.verb, kcore::caller_name_or_unknown(),
                                                  phase, call.start_kind);
}

void road_start_taskbar_ticker(std::atomic<bool>& running) {
  kplat::NamedThreadStart started = kplat::start_named_thread("kicad-taskbar", [&running] {
    run_taskbar_ticker(default_taskbar_host(), taskbar_state(), running);
  });
  // Without a thread nobody would clear the flag, and no ticker would ever start again.
  if (started.error) running.store(false);
  else started.thread.detach();
}

void road_finish_timing(VerbCall& call, nlohmann::json& reply) {
  if (auto timer = std::static_pointer_cast<kcore::VerbTimer>(call.timer))
    kcore::finish_verb_timing(*timer, reply);
  call.timer_finished = true;
}

// Dropping an unrecorded timer records the call as failed ("handler raised").
void road_discard_timer(VerbCall& call) { call.timer.reset(); }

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

}  // namespace trelvo
