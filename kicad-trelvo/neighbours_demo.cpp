#include "kicad-trelvo/neighbours_demo.h"

#include <deque>
#include <mutex>

#include <nlohmann/json.hpp>

#include "kicad-trelvo/road/road.h"

namespace trelvo {
namespace {

constexpr std::size_t kMaxPresses = 200;
constexpr std::size_t kMaxPendingPresses = 8;

struct Demo {
  std::mutex mutex;
  nlohmann::json state = nlohmann::json::object();
  bool muted = false;
  std::deque<RemoteAction> pending;
  std::string press_stamp;
};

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
  kcore::set_current_caller({thread->get<std::string>(), text("containerName"), text("reason")});
}

void record_demo_press(const std::string& button, const nlohmann::json* at,
                       const std::string& via) {
  std::lock_guard lock(demo().mutex);
  nlohmann::json& state = demo().state;
  nlohmann::json press = {{"button", button},
                          {"at", at ? *at : nlohmann::json()},
                          {"via", via},
                          {"beat", state.value("beat", nlohmann::json())},
                          {"beatIndex", state.value("beatIndex", nlohmann::json())},
                          {"step", state.value("step", nlohmann::json())}};
  nlohmann::json& presses = state["presses"];
  if (!presses.is_array()) presses = nlohmann::json::array();
  presses.push_back(std::move(press));
  while (presses.size() > kMaxPresses) presses.erase(presses.begin());
}

std::optional<std::string> remote_notice_text(std::string_view button) {
  if (button == "mute") return "Remote: muted";
  if (button == "unmute") return "Remote: narration back on";
  if (button == "pause") return "Remote: pausing";
  if (button == "play") return "Remote: playing";
  if (button == "next") return "Remote: next";
  if (button == "back" || button == "prev") return "Remote: back";
  if (button == "stop" || button == "exit") return "Remote: stopping the tour";
  return std::nullopt;
}

// No host application on Linux: the caption is only recorded.
void demo_caption_note(const std::string& text) {
  std::lock_guard lock(demo().mutex);
  nlohmann::json& captions = demo().state["captions"];
  if (!captions.is_array()) captions = nlohmann::json::array();
  captions.push_back({{"id", "kicad-demo-note"}, {"text", text}});
}

void set_demo_muted(bool muted, const std::string& source) {
  std::lock_guard lock(demo().mutex);
  // No narration plays here, so there is nothing to stop or replay.
  demo().muted = muted;
  demo().state["muted"] = muted;
  demo().state["muteSource"] = source;
}

bool demo_is_muted() {
  std::lock_guard lock(demo().mutex);
  return demo().muted;
}

std::optional<RemoteAction> parse_remote_button(std::string_view button) {
  if (button == "play") return RemoteAction::Play;
  if (button == "pause") return RemoteAction::Pause;
  if (button == "next") return RemoteAction::Next;
  if (button == "back" || button == "prev") return RemoteAction::Back;
  if (button == "stop" || button == "exit") return RemoteAction::Stop;
  return std::nullopt;
}

void stop_narration() {}

void hide_demo_caption() {}

void merge_demo_state(const nlohmann::json& members) {
  if (!members.is_object()) return;
  std::lock_guard lock(demo().mutex);
  for (const auto& [key, value] : members.items()) demo().state[key] = value;
}

void queue_remote_press(RemoteAction action) {
  std::lock_guard lock(demo().mutex);
  if (action == RemoteAction::Stop) {
    demo().pending.clear();
    demo().pending.push_back(action);
    return;
  }
  if (demo().pending.size() >= kMaxPendingPresses) return;
  demo().pending.push_back(action);
}

void set_remote_press_stamp(const std::string& stamp) {
  std::lock_guard lock(demo().mutex);
  demo().press_stamp = stamp;
}

std::atomic<bool>& tour_stop_requested() { return g_tour_stop; }

nlohmann::json demo_state_snapshot() {
  std::lock_guard lock(demo().mutex);
  return demo().state;
}

}  // namespace trelvo
