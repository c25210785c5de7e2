#pragma once
// The demonstration tour's shared state that the remote panel's presses, the
// tour and its progress polls meet in: the demo state object, presses, mute,
// the stop flag and the queue of pending presses.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/demo/demo_panel.h"
#include "kicad-core/demo/tour_options.h"

namespace trelvo {

enum class RemoteAction { Play, Pause, Next, Back, Stop };

// "play", "pause", "next", "prev" or "exit".
std::string_view remote_action_word(RemoteAction action);

// Makes the caller that started the tour the current caller, when known.
void restore_demo_caller();
// Appends {button, at, via, beat, beatIndex, step} to `presses` (at most 200).
void record_demo_press(const std::string& button, const nlohmann::json* at,
                       const std::string& via);
// The acknowledgement shown for a press word (trimmed, any case), or none.
std::optional<std::string> remote_notice_text(std::string_view button);
// Shows the note as the tour's caption and records it under `captions`.
void demo_caption_note(const std::string& text);
// Stores the flag (muting stops the sound, unmuting replays the beat's clip)
// and records {muted, muteSource}.
void set_demo_muted(bool muted, const std::string& source);
bool demo_is_muted();
// The word trimmed and lower-cased: play, pause, next, back/prev, stop/exit.
std::optional<RemoteAction> parse_remote_button(std::string_view button);
void stop_narration();
void hide_demo_caption();

// Copies each member of the object into the demo state; anything else is ignored.
void merge_demo_state(const nlohmann::json& members);
// The whole state replaced (a tour's start record).
void replace_demo_state(const nlohmann::json& state);
// A copy of one member; null when absent.
nlohmann::json demo_state_value(std::string_view key);
// Appends to the array under the key (made when absent), keeping the newest
// `limit`; a member that is not an array is left alone.
void push_demo_state_list(const std::string& key, const nlohmann::json& item, std::size_t limit);
// The first item of the array under the key, taken out of it in one hold of
// the lock; null when there is none.
nlohmann::json take_first_of_demo_list(const std::string& key);
// `active` is true.
bool demo_active();
// The recorder the panel and captions write through.
kcore::demo::DemoRecorder demo_recorder();

// Stop clears the queue first; others are dropped when eight are pending.
void queue_remote_press(RemoteAction action);
// The oldest pending press, taken off the queue.
std::optional<RemoteAction> pop_remote_press();
// Puts a press the tour took but did not act on back at the front, so the
// next pop answers it; an exit already pending keeps the front.
void put_back_remote_press(RemoteAction action);
// The stop flag is set, or the oldest pending press is not play.
bool interrupt_pending();
// A tour's start: no pending presses, stop flag down.
void reset_remote_presses();
// The next press from the panel's or the control toast's own events when
// none is pending (the poll road beside the callback); `stops` shows the
// panel again when the host lost it.
std::optional<RemoteAction> poll_remote(const std::vector<std::string>& stops);
// The position in the host's notification events the toast poll asks from.
std::int64_t notification_cursor();
void set_notification_cursor(std::int64_t cursor);
// The compact JSON of the last handled press's `at`.
void set_remote_press_stamp(const std::string& stamp);

std::atomic<bool>& tour_stop_requested();

// The tour's options from the demo verb's arguments, or the failure reply to
// answer: a speed out of range, an unknown step, a project that is not there.
// Options of the wrong type fall back to their defaults.
std::variant<kcore::demo::TourOptions, nlohmann::json> parse_tour_options(const nlohmann::json& args);

// A copy of the demo state (tests and the tour read it).
nlohmann::json demo_state_snapshot();

}  // namespace trelvo
