#include "kicad-trelvo/shared/tour/neighbours_demo.h"

#include <chrono>
#include <deque>
#include <mutex>

#include <nlohmann/json.hpp>

#include <charconv>
#include <filesystem>

#include "kicad-core/base/util.h"
#include "kicad-core/demo/demo_beats.h"
#include "kicad-core/host/direct_api.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/replies.h"
#include "kicad-core/demo/narration.h"
#include "kicad-trelvo/road/road.h"

namespace trelvo {
namespace {

constexpr std::size_t kMaxPresses = 200;
constexpr std::size_t kMaxPendingPresses = 8;

struct Demo {
  std::mutex mutex;
  nlohmann::json state = nlohmann::json::object();
  std::string press_stamp;
};

// The pending presses have a lock of their own: the tour thread pops while
// request workers push, and neither holds the state's lock meanwhile.
struct PressQueue {
  std::mutex mutex;
  std::deque<RemoteAction> pending;
  std::int64_t notification_cursor = 0;
};

PressQueue& press_queue() {
  static PressQueue* q = new PressQueue;
  return *q;
}

std::string normal_press_word(std::string_view button) { return kcore::ascii_lower(kcore::trim_ws(button)); }

Demo& demo() {
  static Demo* d = new Demo;
  return *d;
}

std::atomic<bool> g_tour_stop{false};

}  // namespace

std::string_view remote_action_word(RemoteAction action) {
  switch (action) {
    case RemoteAction::Play: return "play";
    case RemoteAction::Pause: return "pause";
    case RemoteAction::Next: return "next";
    case RemoteAction::Back: return "prev";
    case RemoteAction::Stop: return "exit";
  }
  return "play";
}

void restore_demo_caller() {
  std::lock_guard lock(demo().mutex);
  const auto it = demo().state.find("callerFwd");
  if (it == demo().state.end() || !it->is_object()) return;
  const auto thread = it->find("thread");
  if (thread == it->end() || !thread->is_string() || thread->get<std::string>().empty()) return;
  auto text = [&](const char* key) {
    const auto v = it->find(key);
    return v != it->end() && v->is_string() ? v->get<std::string>() : std::string();
  };
  kcore::set_current_caller({thread->get<std::string>(), text("container").empty() ? text("containerName") : text("container"), text("reason")});
}

void record_demo_press(const std::string& button, const nlohmann::json* at,
                       const std::string& via) {
  std::lock_guard lock(demo().mutex);
  nlohmann::json& state = demo().state;
  nlohmann::json press = {{"button", button},
                          {"at", at ? *at : nlohmann::json()},
                          {"via", via},
                          {"beat", state.value("beatIndex", nlohmann::json())},
                          {"beatIndex", state.value("beatIndex", nlohmann::json())},
                          {"step", state.value("step", nlohmann::json())}};
  nlohmann::json& presses = state["presses"];
  if (!presses.is_array()) presses = nlohmann::json::array();
  presses.push_back(std::move(press));
  while (presses.size() > kMaxPresses) presses.erase(presses.begin());
}

std::optional<std::string> remote_notice_text(std::string_view word) {
  const std::string button = normal_press_word(word);
  if (button == "mute") return "Remote: muted";
  if (button == "unmute") return "Remote: narration back on";
  if (button == "pause") return "Remote: pausing";
  if (button == "play") return "Remote: playing";
  if (button == "next") return "Remote: next";
  if (button == "back" || button == "prev") return "Remote: back";
  if (button == "stop" || button == "exit") return "Remote: stopping the tour";
  return std::nullopt;
}

void demo_caption_note(const std::string& text) { kcore::demo::demo_caption_note(demo_recorder(), text); }

void set_demo_muted(bool muted, const std::string& source) {
  kcore::demo::set_narration_muted(muted);
  merge_demo_state({{"muted", muted}, {"muteSource", source}});
}

bool demo_is_muted() { return kcore::demo::narration_muted(); }

std::optional<RemoteAction> parse_remote_button(std::string_view word) {
  const std::string button = normal_press_word(word);
  if (button == "play") return RemoteAction::Play;
  if (button == "pause") return RemoteAction::Pause;
  if (button == "next") return RemoteAction::Next;
  if (button == "back" || button == "prev") return RemoteAction::Back;
  if (button == "stop" || button == "exit") return RemoteAction::Stop;
  return std::nullopt;
}

void stop_narration() { kcore::demo::stop_narration(); }

void hide_demo_caption() { kcore::demo::hide_demo_caption(); }

void merge_demo_state(const nlohmann::json& members) {
  if (!members.is_object()) return;
  std::lock_guard lock(demo().mutex);
  for (const auto& [key, value] : members.items()) demo().state[key] = value;
}

void replace_demo_state(const nlohmann::json& state) {
  std::lock_guard lock(demo().mutex);
  demo().state = state.is_object() ? state : nlohmann::json::object();
}

nlohmann::json demo_state_value(std::string_view key) {
  std::lock_guard lock(demo().mutex);
  const auto it = demo().state.find(std::string(key));
  return it == demo().state.end() ? nlohmann::json() : *it;
}

void push_demo_state_list(const std::string& key, const nlohmann::json& item, std::size_t limit) {
  std::lock_guard lock(demo().mutex);
  nlohmann::json& list = demo().state[key];
  if (list.is_null()) list = nlohmann::json::array();
  if (!list.is_array()) return;
  list.push_back(item);
  if (list.size() > limit) list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - limit));
}

nlohmann::json take_first_of_demo_list(const std::string& key) {
  std::lock_guard lock(demo().mutex);
  const auto it = demo().state.find(key);
  if (it == demo().state.end() || !it->is_array() || it->empty()) return nullptr;
  nlohmann::json first = std::move(it->front());
  it->erase(it->begin());
  return first;
}

bool demo_active() {
  std::lock_guard lock(demo().mutex);
  const auto it = demo().state.find("active");
  return it != demo().state.end() && it->is_boolean() && it->get<bool>();
}

kcore::demo::DemoRecorder demo_recorder() {
  kcore::demo::DemoRecorder recorder;
  recorder.merge = [](const nlohmann::json& members) { merge_demo_state(members); };
  recorder.push = [](const std::string& key, const nlohmann::json& item) {
    push_demo_state_list(key, item, kMaxPresses);
  };
  recorder.value = [](const std::string& key) { return demo_state_value(key); };
  recorder.muted = [] { return demo_is_muted(); };
  recorder.stopped = [] { return tour_stop_requested().load(); };
  return recorder;
}

void queue_remote_press(RemoteAction action) {
  std::lock_guard lock(press_queue().mutex);
  std::deque<RemoteAction>& pending = press_queue().pending;
  if (action == RemoteAction::Stop) {
    pending.clear();
    pending.push_back(action);
    return;
  }
  if (pending.size() >= kMaxPendingPresses) return;
  pending.push_back(action);
}

std::optional<RemoteAction> pop_remote_press() {
  std::lock_guard lock(press_queue().mutex);
  std::deque<RemoteAction>& pending = press_queue().pending;
  if (pending.empty()) return std::nullopt;
  const RemoteAction front = pending.front();
  pending.pop_front();
  return front;
}

void put_back_remote_press(RemoteAction action) {
  std::lock_guard lock(press_queue().mutex);
  std::deque<RemoteAction>& pending = press_queue().pending;
  // An exit that came meanwhile stays first: it never waits behind others.
  if (!pending.empty() && pending.front() == RemoteAction::Stop && action != RemoteAction::Stop) return;
  pending.push_front(action);
  while (pending.size() > kMaxPendingPresses) pending.pop_back();
}

bool interrupt_pending() {
  if (tour_stop_requested().load()) return true;
  std::lock_guard lock(press_queue().mutex);
  return !press_queue().pending.empty() && press_queue().pending.front() != RemoteAction::Play;
}

void reset_remote_presses() {
  {
    std::lock_guard lock(press_queue().mutex);
    press_queue().pending.clear();
  }
  tour_stop_requested().store(false);
}

std::int64_t notification_cursor() {
  std::lock_guard lock(press_queue().mutex);
  return press_queue().notification_cursor;
}

void set_notification_cursor(std::int64_t cursor) {
  std::lock_guard lock(press_queue().mutex);
  press_queue().notification_cursor = cursor;
}

std::optional<RemoteAction> poll_remote(const std::vector<std::string>& stops) {
  if (auto pending = pop_remote_press()) return pending;
  if (kcore::demo::demo_panel_availability() == 1) {
    const auto answer = kcore::zq_demo_panel({{"action", "poll"}, {"id", "kicad-demo"}});
    if (!answer) return std::nullopt;
    const std::optional<std::string> state = kcore::zq_reply_str(*answer, "state");
    if (state == "gone") {
      kcore::demo::mark_demo_panel_not_shown();
      const nlohmann::json beat = demo_state_value("beatIndex");
      const std::uint32_t stage = beat.is_number_integer() && beat.get<std::int64_t>() >= 0
                                      ? static_cast<std::uint32_t>(beat.get<std::int64_t>())
                                      : 0;
      kcore::demo::show_demo_panel(demo_recorder(), stage, std::nullopt, stops);
    } else {
      if (const std::optional<bool> muted = kcore::zq_reply_bool(*answer, "muted"); muted && *muted != demo_is_muted())
        set_demo_muted(*muted, "panel-poll");
      if (const nlohmann::json* events = kcore::zq_reply_field(*answer, "events"); events && events->is_array()) {
        for (const nlohmann::json& event : *events) {
          if (!event.is_object()) continue;
          const auto at = event.find("at");
          const nlohmann::json* at_value = at == event.end() ? nullptr : &*at;
          if (kcore::demo::note_demo_event_key(at_value ? at_value->dump() : std::string())) continue;
          const auto button = event.find("button");
          const std::string word =
              button != event.end() && button->is_string() ? kcore::ascii_lower(button->get<std::string>()) : "";
          record_demo_press(word, at_value, "poll");
          if (word == "mute" || word == "unmute") set_demo_muted(word == "mute", "panel-poll");
          else if (const auto action = parse_remote_button(word)) queue_remote_press(*action);
        }
      }
      if (auto pending = pop_remote_press()) return pending;
      if (state == "paused") {
        const nlohmann::json paused = demo_state_value("paused");
        if (paused.is_boolean() && paused.get<bool>()) return std::nullopt;
        return RemoteAction::Pause;
      }
    }
  }
  if (kcore::demo::demo_panel_availability() == 1) return std::nullopt;

  const auto answer = kcore::zq_call("notify_events", {{"sinceSeq", notification_cursor()}}, std::chrono::seconds(6));
  if (!answer) return std::nullopt;
  if (const std::optional<std::int64_t> next = kcore::json_as_i64(kcore::zq_reply_field(*answer, "nextSeq"))) {
    const std::int64_t value = *next;
    std::lock_guard lock(press_queue().mutex);
    // A host that restarted its numbering is asked from the start next time.
    press_queue().notification_cursor = value >= press_queue().notification_cursor ? value : 0;
  }
  const nlohmann::json* events = kcore::zq_reply_field(*answer, "events");
  if (!events || !events->is_array()) return std::nullopt;
  for (auto it = events->rbegin(); it != events->rend(); ++it) {
    if (!it->is_object() || it->value("id", nlohmann::json()) != "kicad-demo-ctl") continue;
    const auto action = it->find("action");
    if (action == it->end() || !action->is_string()) continue;
    if (const auto parsed = parse_remote_button(action->get<std::string>())) return parsed;
  }
  return std::nullopt;
}

void set_remote_press_stamp(const std::string& stamp) {
  std::lock_guard lock(demo().mutex);
  demo().press_stamp = stamp;
}

std::atomic<bool>& tour_stop_requested() { return g_tour_stop; }

std::variant<kcore::demo::TourOptions, nlohmann::json> parse_tour_options(const nlohmann::json& args) {
  kcore::demo::TourOptions options;
  const auto member = [&](const char* key) -> const nlohmann::json* { return find_arg(args, key); };
  const nlohmann::json* narrate = member("narrate");
  options.muted = bool_arg(args, "muted") || (narrate && narrate->is_boolean() && !narrate->get<bool>());

  if (const nlohmann::json* speed = member("speed"); speed && speed->is_number()) options.speed = speed->get<double>();
  if (!(options.speed >= kcore::demo::kTourSpeedMin && options.speed <= kcore::demo::kTourSpeedMax)) {
    char text[32];
    const auto written = std::to_chars(text, text + sizeof text, options.speed);
    return error_reply("bad_arg", "speed " + std::string(text, written.ptr) + " is out of range",
                       "speed is a multiplier on the motion and narration pacing, 0.25 to 4.0 (1.0 = as recorded).");
  }

  std::vector<std::string> steps;
  if (const nlohmann::json* given = member("steps")) {
    auto take = [&](std::string_view piece) {
      std::string word = kcore::ascii_lower(kcore::trim_ws(piece));
      if (!word.empty()) steps.push_back(std::move(word));
    };
    if (given->is_string()) {
      const std::string& text = given->get_ref<const std::string&>();
      std::size_t from = 0;
      for (std::size_t comma; (comma = text.find(',', from)) != std::string::npos; from = comma + 1)
        take(std::string_view(text).substr(from, comma - from));
      take(std::string_view(text).substr(from));
    } else if (given->is_array()) {
      for (const nlohmann::json& item : *given)
        if (item.is_string()) take(item.get_ref<const std::string&>());
    }
  }
  if (!steps.empty()) {
    const auto chosen = kcore::demo::select_beats(steps);
    if (const std::string* error = std::get_if<std::string>(&chosen)) {
      nlohmann::json valid = nlohmann::json::array();
      for (const kcore::demo::Beat& b : kcore::demo::all_beats()) valid.push_back(std::string(b.name));
      return nlohmann::json{{"success", false}, {"errorCode", "bad_arg"}, {"error", *error}, {"data", {{"validSteps", valid}}}};
    }
    options.steps = std::move(steps);
  }

  if (std::optional<std::string> project = string_arg(args, "project")) {
    std::error_code ec;
    if (!std::filesystem::exists(*project, ec))
      return error_reply("project_not_found", "Project not found: " + *project,
                         "Absolute path to a .kicad_pro (its .kicad_sch and .kicad_pcb siblings are toured); omit "
                         "project for the TARN M7 from the wiki.");
    options.project = std::move(project);
  }
  options.record = bool_arg(args, "record");
  if (std::optional<std::string> chip = string_arg(args, "chipRef")) options.chipRef = *chip;
  return options;
}

nlohmann::json demo_state_snapshot() {
  std::lock_guard lock(demo().mutex);
  return demo().state;
}

}  // namespace trelvo
