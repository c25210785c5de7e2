#include "kicad-platform/speed_machinery.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "kicad-platform/speed_machinery_native.h"
#include "kicad-platform/thread_names.h"

namespace kplat {

namespace {

constexpr std::string_view kMachineryNames[] = {"heap", "fault_ahead", "road_threads", "numbers", "early_export", "mapped_reads"};

unsigned machinery_off_mask() {
  const char* text = std::getenv("TRELVO_MACHINERY_OFF");
  unsigned off = 0;
  std::string_view rest = text ? text : "";
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string_view name = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (name == "all") off = ~0u;
    for (unsigned i = 0; i < std::size(kMachineryNames); ++i)
      if (name == kMachineryNames[i]) off |= 1u << i;
  }
  return off;
}

}  // namespace

bool allocator_is_the_c_librarys() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
  return false;
#else
  return true;
#endif
#else
  return true;
#endif
}

bool machinery_on(Machinery piece) {
  // The heap piece steers glibc's allocator; a sanitizer brings its own, and
  // glibc's calls then meet an allocator that never started.
  if (piece == Machinery::KeepHeap && !allocator_is_the_c_librarys()) return false;
  static const unsigned off = machinery_off_mask();
  return (off & (1u << static_cast<unsigned>(piece))) == 0;
}

namespace {

// The requests running and when the last one ended, watched by the trimmer.
struct HeapIdle {
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  std::uint64_t ended = 0;  // requests ended so far: a new end restarts the wait
  bool trimmer_started = false;
  bool configured = false;
  std::chrono::milliseconds delay{0};
  std::chrono::milliseconds longest_delay{0};
  std::chrono::steady_clock::duration longest_request{0};  // since the last give-back
};

// How long a quiet server waits before its give-back: the set time, or
// three times the longest request since the last one, within the cap.
std::chrono::steady_clock::duration idle_wait(const HeapIdle& idle) {
  using Span = std::chrono::steady_clock::duration;
  constexpr int kWaitPerRequestTime = 3;
  const Span wait = std::min<Span>(idle.longest_request * kWaitPerRequestTime, idle.longest_delay);
  return std::max<Span>(idle.delay, wait);
}

HeapIdle& heap_idle() {
  static HeapIdle* idle = new HeapIdle;  // lives as long as the detached trimmer
  return *idle;
}

void trim_when_idle() {
  HeapIdle& idle = heap_idle();
  std::unique_lock lock(idle.mutex);
  std::uint64_t trimmed_after = 0;  // the request count at the last give-back
  for (;;) {
    idle.changed.wait(lock, [&] { return idle.running == 0 && idle.ended != trimmed_after; });
    const std::uint64_t seen = idle.ended;
    // Wait out the idle time; a request that starts or ends meanwhile starts it again.
    if (idle.changed.wait_for(lock, idle_wait(idle), [&] { return idle.running != 0 || idle.ended != seen; }))
      continue;
    trimmed_after = seen;
    idle.longest_request = {};
    lock.unlock();
    give_back_heap();
    lock.lock();
  }
}

}  // namespace

void watch_heap_idle(std::chrono::milliseconds idle_before_trim, std::chrono::milliseconds longest_idle) {
  HeapIdle& idle = heap_idle();
  std::lock_guard lock(idle.mutex);
  idle.delay = idle_before_trim;
  idle.longest_delay = std::max(longest_idle, idle_before_trim);
  idle.configured = true;
}

std::chrono::milliseconds heap_idle_wait() {
  HeapIdle& idle = heap_idle();
  std::lock_guard lock(idle.mutex);
  return std::chrono::ceil<std::chrono::milliseconds>(idle_wait(idle));
}

HeapRequest::HeapRequest() : started_(std::chrono::steady_clock::now()) {
  HeapIdle& idle = heap_idle();
  std::lock_guard lock(idle.mutex);
  ++idle.running;
  idle.changed.notify_all();
}

HeapRequest::~HeapRequest() {
  HeapIdle& idle = heap_idle();
  std::lock_guard lock(idle.mutex);
  --idle.running;
  ++idle.ended;
  idle.longest_request = std::max(idle.longest_request, std::chrono::steady_clock::now() - started_);
  if (idle.configured && !idle.trimmer_started) {
    NamedThreadStart started = start_named_thread("kicad-heap-trim", trim_when_idle);
    if (!started.error) {
      started.thread.detach();
      idle.trimmer_started = true;
    }
  }
  idle.changed.notify_all();
}


#if !defined(__linux__)

void keep_heap_between_requests(std::chrono::milliseconds idle_before_trim, std::chrono::milliseconds longest_idle,
                                std::size_t) {
  watch_heap_idle(idle_before_trim, longest_idle);
}

void give_back_heap() {}

void* alloc_large_block(std::size_t bytes) { return std::malloc(bytes); }
void* realloc_large_block(void* block, std::size_t bytes) { return std::realloc(block, bytes); }
void free_large_block(void* block) { std::free(block); }
std::size_t kept_large_blocks() { return 0; }
void claim_thread_heap() {}
void give_back_thread_heap() {}

std::size_t resident_bytes() { return 0; }

struct FaultAhead::Run {};
FaultAhead::FaultAhead() = default;
FaultAhead::FaultAhead(void*, std::size_t, std::size_t) {}
FaultAhead::~FaultAhead() = default;
void FaultAhead::watch(void*, std::size_t, std::size_t) {}
void FaultAhead::stop() {}
void FaultAhead::wake(std::size_t) {}

#endif

}  // namespace kplat
