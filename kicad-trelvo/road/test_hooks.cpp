#include "kicad-trelvo/road/test_hooks.h"

#include "kicad-core/sexpr/numbers.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "kicad-core/base/lookup_trace.h"
#include "kicad-core/base/util.h"
#include "kicad-core/freerouting/autoroute_jobs.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-trelvo/args.h"
#include "zelk-eda-checks/helpers.h"

namespace trelvo {
namespace {

constexpr std::uint64_t kMaxHoldMs = 60'000;

struct Rendezvous {
  std::mutex mutex;
  std::condition_variable cv;
  std::map<std::string, std::uint64_t> arrived;
};

Rendezvous& rendezvous() {
  static Rendezvous* r = new Rendezvous;
  return *r;
}

std::uint64_t now_ms() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace

bool test_hooks_enabled() {
  static const bool enabled = [] {
    const char* v = std::getenv("ZELK_TEST_HOOKS");
    return v && std::strcmp(v, "1") == 0;
  }();
  return enabled;
}

namespace test_hooks_file {
// The checks engine's lookups join a traced call's record as the verb's own do.
void note_engine_lookup(const nlohmann::json& row, std::string_view key) { kcore::note_lookup(row, key); }
}  // namespace test_hooks_file

void apply_start_up_test_hooks() {
  if (!test_hooks_enabled()) return;
  edachecks::set_lookup_observer(&test_hooks_file::note_engine_lookup);
  const char* seed = std::getenv("ZELK_TEST_UUID_SEED");
  if (!seed || !*seed) return;
  kcore::use_uuid_sequence_for_tests(std::strtoull(seed, nullptr, 10));
}

std::optional<nlohmann::json> run_test_hold(const nlohmann::json& args) {
  if (!test_hooks_enabled()) return std::nullopt;
  const nlohmann::json* hold = kcore::arg_ptr(args, "_testHold");
  if (!hold || !hold->is_object()) return std::nullopt;

  const std::uint64_t entered = now_ms();
  if (const std::uint64_t advance = u64_arg_or(*hold, "advanceClockSec", 0); advance > 0)
    kcore::advance_detection_clock_for_tests(std::chrono::seconds(std::min<std::uint64_t>(advance, 86'400)));
  if (const std::uint64_t advance = u64_arg_or(*hold, "advanceJobClockSec", 0); advance > 0)
    kcore::advance_job_clock_for_tests(std::chrono::seconds(std::min<std::uint64_t>(advance, 86'400)));
  bool met = true;
  if (auto name = string_arg(*hold, "rendezvous")) {
    const std::uint64_t parties = u64_arg_or(*hold, "parties", 2);
    const std::uint64_t wait_ms = std::min(u64_arg_or(*hold, "waitMs", 20'000), kMaxHoldMs);
    Rendezvous& r = rendezvous();
    std::unique_lock lock(r.mutex);
    ++r.arrived[*name];
    r.cv.notify_all();
    met = r.cv.wait_for(lock, std::chrono::milliseconds(wait_ms),
                        [&] { return r.arrived[*name] >= parties; });
  }
  const std::uint64_t sleep_ms = std::min(u64_arg_or(*hold, "sleepMs", 0), kMaxHoldMs);
  if (sleep_ms) std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));
  return nlohmann::json{{"enteredMs", entered}, {"leftMs", now_ms()}, {"met", met}};
}

}  // namespace trelvo
