#pragma once
// A hold inside the run-verb core that lets the server tests watch the drive
// lock at work. Active only when the server was started with ZELK_TEST_HOOKS=1;
// otherwise the `_testHold` argument means nothing and is never read.

#include <optional>

#include <nlohmann/json_fwd.hpp>

namespace trelvo {

bool test_hooks_enabled();

// At start-up, with hooks on: ZELK_TEST_UUID_SEED=<n> makes fresh UUIDs a
// fixed sequence, so tests can compare replies and files with a recording.
void apply_start_up_test_hooks();

// With hooks on and an object `_testHold` in the arguments: moves the KiCad
// detection's clock `advanceClockSec` ahead (the autoroute job table's clock
// `advanceJobClockSec`), waits at the named rendezvous
// until `parties` calls have arrived (or `waitMs` passed), then sleeps
// `sleepMs`; answers {enteredMs, leftMs, met} on a process-wide monotonic
// clock. Nothing otherwise.
std::optional<nlohmann::json> run_test_hold(const nlohmann::json& args);

}  // namespace trelvo
