#pragma once
// The demonstration tour's state that the remote panel's button presses reach:
// presses, mute, the stop flag and the queue the tour runner reads. The tour
// itself is not built yet, so nothing consumes the queue.

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace trelvo {

enum class RemoteAction { Play, Pause, Next, Back, Stop };

// "play", "pause", "next", "prev" or "exit".
std::string_view remote_action_word(RemoteAction action);

// Makes the caller that started the tour the current caller, when known.
void restore_demo_caller();
// Appends {button, at, via, beat, beatIndex, step} to `presses` (at most 200).
void record_demo_press(const std::string& button, const nlohmann::json* at,
                       const std::string& via);
std::optional<std::string> remote_notice_text(std::string_view button);
// Shows the note as the tour's caption and records it under `captions`.
void demo_caption_note(const std::string& text);
void set_demo_muted(bool muted, const std::string& source);
bool demo_is_muted();
std::optional<RemoteAction> parse_remote_button(std::string_view button);
void stop_narration();
void hide_demo_caption();
// Copies each member of the object into the demo state.
void merge_demo_state(const nlohmann::json& members);
// Stop clears the queue first; others are dropped when eight are pending.
void queue_remote_press(RemoteAction action);
// The compact JSON of the last handled press's `at`.
void set_remote_press_stamp(const std::string& stamp);

std::atomic<bool>& tour_stop_requested();

// A copy of the demo state (tests and the tour read it).
nlohmann::json demo_state_snapshot();

}  // namespace trelvo
