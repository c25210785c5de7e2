// Minimal bodies of the road's services until their owners fill them.
#include "kicad-trelvo/road.h"

#include <nlohmann/json.hpp>

#include "kicad-trelvo/verbs.h"

namespace trelvo {
namespace {
thread_local std::optional<CallerInfo> t_current_caller;
}  // namespace

std::optional<CallerInfo> current_caller() { return t_current_caller; }
void set_current_caller(const CallerInfo& caller) { t_current_caller = caller; }
void clear_current_caller() { t_current_caller.reset(); }

void road_before_call(const CallerInfo&, const nlohmann::json&) {}

void road_after_call(const CallerInfo&, const std::string&, const nlohmann::json&,
                     const nlohmann::json&) {}

void road_record_caller(VerbCall& call, const nlohmann::json&) {
  call.caller = call.header_caller;
  set_current_caller(call.caller);
}

void road_begin_progress(VerbCall&) {}

void road_start_timer(VerbCall&) {}

// No taskbar on Linux: the ticker ends as soon as it starts.
void road_start_taskbar_ticker() { ticker_running().store(false); }

void road_finish_timing(VerbCall& call, nlohmann::json&) { call.timer_finished = true; }

void road_discard_timer(VerbCall& call) { call.timer.reset(); }

std::optional<nlohmann::json> road_core_verb(std::string_view, const nlohmann::json&) {
  return std::nullopt;
}

void apply_runtime_settings() {}

void taskbar_boot_task() {}

// No Start Menu on Linux: nothing to repair, nothing written.
nlohmann::json repair_taskbar_aumid(const std::string&) {
  return {{"written", 0}, {"errors", 0}, {"output", ""}};
}

StandardOutcome road_standard_call(const std::string&, const std::string&, const nlohmann::json&) {
  return {};
}

void road_standard_reply(const StandardRewrite&, nlohmann::json&) {}

}  // namespace trelvo
