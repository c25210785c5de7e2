#pragma once
// The tour's narration: one pre-rendered MP3 clip per beat, played through the
// platform's sound-command call, with the time it should end and the mute
// flag. Nothing here fails towards its caller: a missing clip or a sound
// device that refuses leaves the tour silent.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kcore::demo {

// Seconds of sound in an MP3 file's bytes, from its first frame header at a
// constant bitrate, plus 0.3 s; 8.3 s when no frame header is found.
double estimate_mp3_seconds(std::string_view bytes);

// ZELK_KICAD_DEMO_AUDIO when it names a folder, else the first
// resources/demo-audio beside the executable or up to five folders above it
// that holds manifest.json or prepare.mp3.
std::optional<std::filesystem::path> narration_clip_folder();
// <folder>/<key>.mp3 when it is a file.
std::optional<std::filesystem::path> find_narration_clip(std::string_view key);

// Requests the clip: remembered always, played unless muted.
void play_narration(std::string_view key);
void stop_narration();
// A clip is open and its expected end has not passed.
bool narration_playing();
// Unix seconds of the latest request; 0 before any.
double narration_request_time();

// Stores the flag; muting stops the sound, unmuting replays the remembered
// clip from its start. Answers whether the flag changed.
bool set_narration_muted(bool muted);
bool narration_muted();

// Back to the process-start state (a tour's start; tests).
void reset_narration();

// Seconds since 1970 with a fraction; 0 before 1970.
double now_unix_seconds();

}  // namespace kcore::demo
