#include "kicad-trelvo/neighbours_windows.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <thread>

#include "kicad-platform/kicad_windows.h"
#include "kicad-platform/thread_names.h"

namespace trelvo {
namespace {

constexpr auto kSentinelPeriod = std::chrono::milliseconds(120);

struct Focus {
  std::mutex mutex;
  FocusState state;
};

Focus& focus() {
  static Focus* f = new Focus;  // never freed: the focus threads outlive main
  return *f;
}

// Nothing to sweep on a desktop without KiCad windows.
void focus_sweep() {}

void sentinel_loop() {
  {
    std::lock_guard lock(focus().mutex);
    focus().state.sentinelRunning = true;
  }
  for (;;) {
    std::this_thread::sleep_for(kSentinelPeriod);
    std::lock_guard lock(focus().mutex);
    focus_sweep();
  }
}

// No foreground-change events arrive here: the loop waits for ever.
void event_hook_loop() {
  std::unique_lock lock(focus().mutex);
  focus().state.hookRunning = true;
  std::condition_variable never;
  never.wait(lock, [] { return false; });
}

}  // namespace

std::unique_lock<std::mutex> lock_focus_state(FocusState** state) {
  std::unique_lock lock(focus().mutex);
  if (state) *state = &focus().state;
  return lock;
}

void start_focus_threads() {
  std::lock_guard lock(focus().mutex);
  if (focus().state.started) return;
  focus().state.started = true;
  auto sentinel = kplat::start_named_thread("kicad-focus-sentinel", sentinel_loop);
  if (sentinel.error)
    focus().state.errors.push_back("sentinel thread: " + sentinel.error.message());
  else
    sentinel.thread.detach();
  auto hook = kplat::start_named_thread("kicad-focus-event-hook", event_hook_loop);
  if (hook.error)
    focus().state.errors.push_back("hook thread: " + hook.error.message());
  else
    hook.thread.detach();
}

bool kicad_windows_open() { return !kplat::kicad_window_handles().empty(); }

void eprint_line(const std::string& text) {
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace trelvo
