#include "kicad-trelvo/road/verbs.h"

#include <exception>

#include <nlohmann/json.hpp>

#include "kicad-core/ipc/drive_turn.h"
#include "kicad-core/base/lookup_trace.h"
#include "kicad-core/base/util.h"
#include "kicad-trelvo/road/arg_match.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/catalog.h"
#include "kicad-trelvo/shared/desktop/neighbours_windows.h"
#include "kicad-trelvo/road/test_hooks.h"
#include "kicad-trelvo/replies.h"

namespace trelvo {
namespace {

using nlohmann::json;

constexpr std::string_view kModalHintOpen =
    "KiCad can show a modal dialog (save prompt, file warning, format error) that blocks the "
    "next command. The bridge closes benign ones itself (see _autoDialogs); for anything else "
    "kicad_window_info reports hasModalDialogs, and kicad_screenshot_all captures every window "
    "including the dialog so you can read it and decide: kicad_dismiss_dialogs, retry, or close.";
constexpr std::string_view kModalHintDialogUp =
    "hasModalDialogs is TRUE: something is blocking KiCad. kicad_screenshot_all captures every "
    "window including the dialog (or desktop_screenshot_window with the dialog's hwnd from "
    "modalDialogs). Read its text, then kicad_dismiss_dialogs, retry, or kicad_close {force:true}.";
constexpr std::string_view kModalHintNoDialog =
    "No modal dialog is up. If a later verb stalls, call this again: hasModalDialogs turns true "
    "while a dialog blocks KiCad.";
// KiCad runs but this desktop shows none of its windows: "no dialog is up"
// would be a guess.
constexpr std::string_view kModalHintUnseen =
    "hasModalDialogs cannot be read here: KiCad runs but this desktop lists none of its windows, so a dialog "
    "may be up unseen. If a later verb stalls or times out, a dialog is the likely cause.";


struct DriveState {
  std::atomic<std::uint64_t> busy{0};
  std::mutex last_mutex;
  std::optional<std::chrono::steady_clock::time_point> last_drive;
  std::atomic<bool> ticker{false};
};

DriveState& drive_state() {
  static DriveState* s = new DriveState;  // lives as long as the process
  return *s;
}

void mark_drive_now() {
  std::lock_guard lock(drive_state().last_mutex);
  drive_state().last_drive = std::chrono::steady_clock::now();
}

const std::string& all_verb_names() {
  static const std::string names = [] {
    std::string out;
    for (const VerbSpec* spec : verb_catalogue()) {
      if (!out.empty()) out += ", ";
      out += spec->name;
    }
    return out;
  }();
  return names;
}

// "A job is named": true or a text that is not blank, as the autoroute verb
// reads it; a blank one runs in the call, so it takes the lock.
bool names_job(const json& args) {
  const json* job = kcore::arg_ptr(args, "job");
  if (!job) return false;
  if (job->is_boolean()) return job->get<bool>();
  return job->is_string() && !kcore::trim_ws(job->get_ref<const std::string&>()).empty();
}

bool takes_drive_lock(const VerbSpec& spec, const json& args) {
  if (has_trait(spec, kLocksPerStep) || !drives_kicad(spec.mechanism)) return false;
  if (has_trait(spec, kPollsJob)) return !names_job(args);
  return true;
}

// An "ipc" verb drives KiCad only once it reaches an editor that serves its
// board: it takes the lock then, and on the file road never, so reads and
// edits of closed boards run side by side (each edit under its file's own
// lock). Window verbs drive KiCad from their start, and an autoroute run
// hands the lock to its job, so both take it before the call.
bool defers_drive_lock(const VerbSpec& spec) {
  return spec.mechanism == Mechanism::Ipc && !has_trait(spec, kPollsJob);
}

// Whether a call on this thread holds the drive lock now: a composite step
// inside it must not wait for it again.
thread_local bool t_holds_drive = false;

// A passive reader of a live editor drives nothing: it may read beside a
// holder that waits for an editor it started (kcore::ipc::DriveLock).
bool reads_beside_a_start(const VerbSpec& spec) {
  return spec.mechanism == Mechanism::Ipc && has_trait(spec, kPassiveReader);
}

// What every road out of run_verb undoes, in this order: the busy count, the
// timer, the drive lock.
struct CallGuard {
  VerbCall* call = nullptr;
  bool counted = false;
  bool reads_beside = false;  // may join a holder as a guest
  enum class Drive { None, Holds, Guest } drive = Drive::None;
  bool set_holds = false;  // this call marked the thread as holding the lock

  // Takes the lock unless this thread holds it already.
  bool take_drive() {
    if (drive != Drive::None || t_holds_drive) return false;
    kcore::ipc::DriveLock& lock = kicad_drive_lock();
    if (!reads_beside) lock.lock();
    drive = !reads_beside || lock.lock_or_join() ? Drive::Holds : Drive::Guest;
    t_holds_drive = set_holds = true;
    return true;
  }

  ~CallGuard() {
    if (set_holds) t_holds_drive = false;
    if (counted) {
      auto& busy = drive_state().busy;
      std::uint64_t cur = busy.load();
      while (cur > 0 && !busy.compare_exchange_weak(cur, cur - 1)) {
      }
      mark_drive_now();
    }
    if (call) road_discard_timer(*call);
    if (drive == Drive::Holds) kicad_drive_lock().unlock();
    if (drive == Drive::Guest) kicad_drive_lock().leave_as_guest();
  }
};

void add_shared_keys(VerbCall& call, json& reply) {
  add_modal_hint(*call.context.spec, reply);
  road_finish_timing(call, reply);
  if (reply.is_object()) reply["mechanism"] = reply_mechanism(reply, mechanism_name(call.context.spec->mechanism));
}

json not_implemented_reply(std::string_view verb) {
  return error_reply(
      "not_implemented",
      std::string(verb) + " is catalogued but not implemented in this phase",
      "Use the Python bridge for this verb until the phase that ports it lands.");
}

// A fault inside a verb must still answer the agent and leave the worker alive.
json unexpected_failure_reply(std::string_view verb, const char* what) {
  return error_reply("internal_error",
                            std::string(verb) + " failed unexpectedly: " + what,
                            "Report this with the reply; the server itself keeps running.");
}

// With the test hooks on, a call may ask which of its arguments the
// handler looked up: the tests' check that each row declares what its
// handler reads, and that the handler reads what it declares.
bool traces_args(const json& args) {
  if (!test_hooks_enabled() || !args.is_object()) return false;
  const auto it = args.find("_traceArgs");
  return it != args.end() && *it == true;
}

// {undeclared: names the handler looked up in its arguments that the row
// does not declare, unread: arguments it was handed that nothing looked up}.
json arg_trace_reply(const VerbSpec& spec, const json& handed, const kcore::LookupTrace& trace) {
  json undeclared = json::array(), unread = json::array();
  for (const std::string& key : trace.on_watched)
    if (!takes_arg(spec, key)) undeclared.push_back(key);
  if (handed.is_object())
    for (const auto& [key, value] : handed.items())
      if (!road_owned_arg(key) && !(key == "frame" && has_trait(spec, kTakesFrame)) &&  // the road reads that frame
          std::find(trace.anywhere.begin(), trace.anywhere.end(), key) == trace.anywhere.end())
        unread.push_back(key);
  return {{"undeclared", std::move(undeclared)}, {"unread", std::move(unread)}};
}

}  // namespace


kcore::ipc::DriveLock& kicad_drive_lock() { return kcore::ipc::process_drive_lock(); }
std::uint64_t kicad_busy_count() { return drive_state().busy.load(); }
std::optional<std::chrono::steady_clock::time_point> last_kicad_drive_at() {
  std::lock_guard lock(drive_state().last_mutex);
  return drive_state().last_drive;
}
std::atomic<bool>& ticker_running() { return drive_state().ticker; }

void add_modal_hint(const VerbSpec& spec, json& reply) {
  if (!reply.is_object()) return;
  if (has_trait(spec, kModalHint)) {
    const auto success = reply.find("success");
    const bool failed = success != reply.end() && success->is_boolean() && !success->get<bool>();
    const auto error = reply.find("error");
    const bool has_error = error != reply.end() && error->is_string() &&
                           !error->get_ref<const std::string&>().empty();
    if (!failed && !has_error) reply["_modalHint"] = kModalHintOpen;
    return;
  }
  if (has_trait(spec, kReportsModals)) {
    const auto data = reply.find("data");
    bool up = false;
    if (data != reply.end() && data->is_object()) {
      const auto flag = data->find("hasModalDialogs");
      up = flag != data->end() && flag->is_boolean() && flag->get<bool>();
    }
    const auto seen = reply.find("dialogsSeen");
    const bool unseen = seen != reply.end() && *seen == false;
    reply["_modalHint"] = up ? kModalHintDialogUp : unseen ? kModalHintUnseen : kModalHintNoDialog;
  }
}

std::string reply_mechanism(const json& reply, std::string_view catalogue) {
  if (reply.is_object()) {
    const auto source = reply.find("source");
    if (source != reply.end() && source->is_string()) {
      const auto& text = source->get_ref<const std::string&>();
      if (text == "file") return "file";
      if (text == "live" || text == "ipc") return "ipc";
    }
  }
  return std::string(catalogue);
}

bool is_schematic_file_arg(const json& args) {
  const auto path = first_string_arg(args, {"filePath", "schematicPath"});
  if (!path) return false;
  const std::string lower = kcore::ascii_lower(*path);
  constexpr std::string_view kExt = ".kicad_sch";
  return lower.size() >= kExt.size() && lower.compare(lower.size() - kExt.size(), kExt.size(), kExt) == 0;
}

json run_verb(CallContext& context, const json& given_args) {
  // 1. Catalogue.
  const VerbSpec* spec = context.spec;
  const std::string& verb = context.verb;
  if (!spec)
    return error_reply("unknown_verb", "Unknown command: " + verb,
                              "Valid commands: " + all_verb_names());

  // What the verb does not take is listed in its reply and never reaches it;
  // a flag that asked it to change nothing is honoured under the verb's own
  // spelling, or refused, since the verb would not honour it.
  std::optional<json> sorted;
  json ignored;
  if (std::optional<json> refused = sort_call_args(*spec, given_args, sorted, ignored)) {
    (*refused)["mechanism"] = mechanism_name(spec->mechanism);
    return std::move(*refused);
  }
  const json& taken = sorted ? *sorted : given_args;

  // Path texts are trimmed once, here, so the verb opens the text judged.
  // A flag that is no boolean, or a relative path, is refused before the
  // verb can read it as "go ahead" or against the server's working folder:
  // also under a name of an argument the verb does not use this time.
  const std::optional<json> trimmed = trimmed_path_args(*spec, taken);
  const json& args = trimmed ? *trimmed : taken;
  {
    const std::optional<json> trimmed_given = sorted ? trimmed_path_args(*spec, given_args) : std::nullopt;
    const json& judged = sorted ? (trimmed_given ? *trimmed_given : given_args) : args;
    if (std::optional<json> refused = refuse_unsafe_args(*spec, judged)) {
      (*refused)["mechanism"] = mechanism_name(spec->mechanism);
      return std::move(*refused);
    }
  }

  VerbCall call(context);

  CallGuard guard;
  // 2. Drive lock, before any other lock the call takes; for an "ipc" verb
  // when it reaches the editor (see defers_drive_lock).
  const bool drive_locked = takes_drive_lock(*spec, args);
  const bool deferred = drive_locked && defers_drive_lock(*spec);
  guard.reads_beside = reads_beside_a_start(*spec);
  if (drive_locked && !deferred) guard.take_drive();

  // 3-5. Caller, progress, timer.
  road_record_caller(call);
  road_begin_progress(call);
  road_start_timer(call);
  guard.call = &call;

  // 6. Activity for the taskbar indicator.
  if (drives_kicad(spec->mechanism) && !has_trait(*spec, kPassiveReader)) {
    drive_state().busy.fetch_add(1);
    guard.counted = true;
    mark_drive_now();
    if (!ticker_running().exchange(true)) road_start_taskbar_ticker(ticker_running());
  }

  // The test hold runs inside the lock: for a deferred one when the call
  // takes it, else once its handler is done.
  std::optional<json> hold;
  if (!deferred) hold = run_test_hold(args);
  std::optional<kcore::ipc::ScopedDriveTurn> turn;
  if (deferred)
    turn.emplace([&guard, &hold, &args] {
      if (guard.take_drive() && !hold) hold = run_test_hold(args);
    });

  // 7. Frame, read once: a row that takes `frame` gets standard-frame
  // arguments turned into KiCad's.
  read_frame_arg(context, args);
  context.kicad_frame_args.reset();
  if (has_trait(*spec, kTakesFrame)) {
    if (context.frame == FrameArg::Standard) {
      context.kicad_frame_args = std::make_shared<const json>(standard_args_to_kicad_frame(args));
      context.frame = FrameArg::Absent;  // the handler's arguments are in KiCad's frame now
    } else if (context.frame == FrameArg::Other) {
      return error_reply(
          "bad_args",
          "frame must be \"standard\" (y up, as kicad_routing_state {model:\"standard\"} "
          "reports) or \"kicad\" (y down), not \"" + context.frame_text + "\"",
          "Leave frame out for KiCad's own y-down coordinates.");
    }
  }
  const json& verb_args = context.kicad_frame_args ? *context.kicad_frame_args : args;

  json reply;
  try {
    // 8. The row's handler, found by one lookup when the call began.
    if (spec->run) {
      std::optional<kcore::LookupTrace> trace;
      if (traces_args(given_args)) trace.emplace(kcore::LookupTrace{&verb_args, {}, {}, &context});
      {
        std::optional<kcore::LookupTraceScope> tracing;
        if (trace) tracing.emplace(*trace);
        reply = spec->run(context, verb_args);
      }
      if (trace && reply.is_object()) reply["_argTrace"] = arg_trace_reply(*spec, verb_args, *trace);
      if (reply.is_object() && context.kicad_frame_args) {
        reply["inputFrame"] = "standard";
        reply["_frameNote"] = kFrameNote;
      }
    } else {
      reply = not_implemented_reply(verb);
    }
    turn.reset();
    if (deferred && !hold) hold = run_test_hold(args);
  } catch (const std::exception& e) {
    reply = unexpected_failure_reply(verb, e.what());
  }
  add_shared_keys(call, reply);
  if (!ignored.empty() && reply.is_object()) {
    // A verb that lists what it did not honour keeps its own entries.
    json& listed = reply["ignoredArgs"];
    if (!listed.is_object()) listed = json::object();
    for (auto& [key, value] : ignored.items())
      if (!listed.contains(key)) listed[key] = std::move(value);
  }
  if (hold && reply.is_object()) reply["_testHold"] = std::move(*hold);
  return reply;
}

json run_verb_for_caller(CallContext& context, const json& args) {
  road_before_call(context);
  json reply = run_verb(context, args);
  road_after_call(context, args, reply);
  return reply;
}

json run_composite_step(const std::string& verb, const json& args) {
  CallContext context = make_call_context(kcore::composite_step_caller(), verb, args);
  return run_verb_for_caller(context, args);
}

}  // namespace trelvo
