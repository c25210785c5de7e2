#pragma once
// The tour's remote panel as the host application draws it: what it shows,
// the address its button presses come back to with the tour's own secret,
// the control toast where the host has no panel, and the tour's captions.
// Every host call carries a JSON object built here, never an agent's
// arguments.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kcore::demo {

// What the callback address is made from. The server's own bound address is
// known once it listens.
struct CallbackSources {
  std::optional<std::string> envHost;  // ZELK_KICAD_TRELVO_HOST
  std::optional<std::string> bindHost; // ZELK_BIND_HOST
  std::optional<std::string> envPort;  // ZELK_KICAD_TRELVO_PORT
  std::optional<std::string> boundAddress;
  std::vector<std::string> args;  // the command line, the program first
};

// "http://<host>:<port>/demo/event?key=<token>"; none without a usable port.
// The host is the first non-blank of the host variables and the bound
// address that is a loopback name, else 127.0.0.1: presses are served on
// loopback only. The port: the variable, else --port of the command line; a
// server on port 0 (the system's choice) hands out no address, and the tour
// then takes the panel's presses from its poll.
std::optional<std::string> demo_callback_url(const CallbackSources& sources, std::string_view token);
// The sources of this process (the variables, the address the server listens on).
CallbackSources process_callback_sources();
// Called once the server listens. `access_token` is the bearer token every
// request must carry (empty on loopback, where none is asked): the panel's
// presses come through the same gate, so the host is handed it with the
// callback address. Kept in memory only.
void set_demo_server_address(std::string address, std::vector<std::string> args, std::string access_token = {});

// A fresh random secret for the tour's callback address; the previous one
// stops working. Empty when the system has no random source.
std::string mint_demo_callback_token();
// The secret now in force, empty before any tour.
std::string demo_callback_token();
// True when the given key is the secret now in force (constant time).
bool demo_callback_key_matches(std::string_view given);

// The press with this event key was handled before; notes it as seen.
bool note_demo_event_key(const std::string& key);

// The panel's bookkeeping back to a tour's start: not shown, to be tried,
// no keys seen, a new secret.
void reset_demo_panel_for_tour();
// 0 none, 1 up, 2 not tried yet in this tour.
std::uint8_t demo_panel_availability();
// The host says the panel is gone: the next show sends everything again.
void mark_demo_panel_not_shown();

// Where a show, a caption or a press record goes: the tour's shared state.
struct DemoRecorder {
  std::function<void(const nlohmann::json& members)> merge;
  std::function<void(const std::string& key, const nlohmann::json& item)> push;
  std::function<nlohmann::json(const std::string& key)> value;  // null when absent
  std::function<bool()> muted;
  std::function<bool()> stopped;
};

// Shows or updates the panel at this stage.
void show_demo_panel(const DemoRecorder& recorder, std::uint32_t stage, const std::optional<std::string>& state,
                     const std::vector<std::string>& stops);
void hide_demo_panel();
void show_control_toast(std::string_view text, bool paused);

// Captions: a press's acknowledgement, a window's announcement, the beat's
// spoken line (not once the tour is stopping), and clearing it.
void demo_caption_note(const DemoRecorder& recorder, std::string_view text);
void demo_window_caption(const DemoRecorder& recorder, std::string_view text, std::uint64_t duration_ms);
void narration_caption(const DemoRecorder& recorder, std::string_view text, std::uint64_t duration_ms);
void hide_demo_caption();

// The wait before a second panel show when the host was away (tests shorten it).
void set_demo_panel_retry_wait(std::chrono::milliseconds wait);

}  // namespace kcore::demo
