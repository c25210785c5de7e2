#include "kicad-platform/heap_tuning.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include "kicad-platform/thread_names.h"

namespace kplat {

namespace {

constexpr const char* kMarker = "TRELVO_HEAP_TUNED";  // holds the caller's own GLIBC_TUNABLES
constexpr const char* kTunable = "glibc.malloc.hugetlb=1";

bool huge_pages_usable() {
  std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string line;
  if (!std::getline(in, line)) return false;
  return line.find("[never]") == std::string::npos;
}

}  // namespace

void prefer_huge_page_heap(char** argv) {
  if (const char* original = std::getenv(kMarker)) {
    // Second start: glibc has read the tunable; children get the old value.
    const std::string before = original;
    if (before.empty()) ::unsetenv("GLIBC_TUNABLES");
    else ::setenv("GLIBC_TUNABLES", before.substr(1).c_str(), 1);
    ::unsetenv(kMarker);
    return;
  }
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  const std::string current = tunables ? tunables : "";
  if (current.find("glibc.malloc.hugetlb") != std::string::npos || !huge_pages_usable()) return;
  // "=" + value marks a set variable, so an empty one is told from none.
  ::setenv(kMarker, tunables ? ("=" + current).c_str() : "", 1);
  ::setenv("GLIBC_TUNABLES", (current.empty() ? std::string(kTunable) : current + ":" + kTunable).c_str(), 1);
  ::execv("/proc/self/exe", argv);
  // exec failed: run on as we are, with the environment as it was.
  if (tunables) ::setenv("GLIBC_TUNABLES", current.c_str(), 1);
  else ::unsetenv("GLIBC_TUNABLES");
  ::unsetenv(kMarker);
}

void limit_heap_arenas(int arenas) { ::mallopt(M_ARENA_MAX, arenas); }

std::size_t resident_bytes() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  const long page = ::sysconf(_SC_PAGESIZE);
  return resident > 0 && page > 0 ? static_cast<std::size_t>(resident) * static_cast<std::size_t>(page) : 0;
}

// Older C library headers lack it; the kernel has had it since 6.1 and
// refuses it (EINVAL) before that.
#if defined(__linux__) && !defined(MADV_COLLAPSE)
#define MADV_COLLAPSE 25
#endif

namespace {

constexpr std::size_t kHoleStep = 1u << 20;

// A block of `size` that fits in the heap as it stands, or none when the
// heap would have to grow for it (that block is freed again at once, and
// the heap's free top is then that much larger).
char* block_within_heap(std::size_t size) {
  char* const end = static_cast<char*>(::sbrk(0));
  char* const block = static_cast<char*>(std::malloc(size));
  if (block && block + size > end) {
    std::free(block);
    return nullptr;
  }
  return block;
}

// One write a page makes the block resident.
void fault_in(char* block, std::size_t size) {
  for (std::size_t at = 0; at < size; at += 4096) static_cast<volatile char*>(block)[at] = 0;
}

// The heap's mapping, [start, end), from the process's own map.
std::optional<std::pair<std::uintptr_t, std::uintptr_t>> heap_mapping() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (!line.ends_with("[heap]")) continue;
    std::uintptr_t start = 0, end = 0;
    if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR, &start, &end) == 2 && end > start)
      return std::pair{start, end};
  }
  return std::nullopt;
}

// The trim gives back free pages one by one, so a huge page that also held
// live blocks is split, and the next request faults its freed part back in
// four kilobytes at a time: on a virtual machine each fault is a trip to the
// host, and those trips cost more than the zeroing. Those part-resident
// units are the ones the next request's small blocks reuse first; the
// kernel collapses them whole again, the fullest first, within `budget`
// bytes of pages added. The bytes added.
std::size_t refill_split_huge_pages(std::size_t budget) {
#if defined(__linux__) && defined(MADV_COLLAPSE)
  constexpr std::uintptr_t kUnit = 2u << 20;
  const auto heap = heap_mapping();
  const long page = ::sysconf(_SC_PAGESIZE);
  if (!heap || page <= 0) return 0;
  const std::uintptr_t first = (heap->first + kUnit - 1) & ~(kUnit - 1), last = heap->second & ~(kUnit - 1);
  if (last <= first) return 0;
  const std::size_t per_unit = kUnit / static_cast<std::size_t>(page);
  std::vector<unsigned char> resident((last - first) / static_cast<std::size_t>(page));
  if (::mincore(reinterpret_cast<void*>(first), last - first, resident.data()) != 0) return 0;
  std::vector<std::pair<std::size_t, std::size_t>> split;  // (pages missing, unit)
  for (std::size_t u = 0; u < resident.size() / per_unit; ++u) {
    std::size_t here = 0;
    for (std::size_t k = 0; k < per_unit; ++k) here += resident[u * per_unit + k] & 1;
    if (here != 0 && here != per_unit) split.emplace_back(per_unit - here, u);
  }
  std::sort(split.begin(), split.end());
  std::size_t added = 0;
  for (const auto& [missing, unit] : split) {
    const std::size_t cost = missing * static_cast<std::size_t>(page);
    if (added + cost > budget) break;
    if (::madvise(reinterpret_cast<void*>(first + unit * kUnit), kUnit, MADV_COLLAPSE) == 0) added += cost;
  }
  return added;
#else
  (void)budget;
  return 0;
#endif
}

}  // namespace

void give_back_heap(std::size_t slack, bool idle) {
  // What stays resident with no request running, as last measured.
  static std::atomic<std::size_t> idle_level{0};
  const std::size_t now = resident_bytes();
  if (now == 0 || now <= idle_level.load() + slack) return;
  ::malloc_trim(0);
  // A give-back while other requests run leaves their memory resident: only
  // an idle one tells the level to come back to.
  if (idle) idle_level.store(resident_bytes());
  if (slack == 0) return;
  // Up to half the slack makes split huge pages whole; the rest warms holes.
  slack -= std::min(slack, refill_split_huge_pages(slack / 2));
  // `slack` bytes of free heap stay resident for the next request: pages
  // given back for more than a moment go back to the host too on a virtual
  // machine, and faulting them in again costs more than a large board's
  // parse. Which pages matters: the next request's large blocks land in the
  // holes the last one left, each in the best-fitting one, and reach the top
  // of the heap last (malloc_trim would keep only the top). So the pages are
  // faulted in here, off any request's time, through blocks of falling sizes
  // taken as a request takes them: each in the hole that fits it best, or,
  // once a block too large for every hole has grown the heap, in that top.
  std::vector<char*> claimed;
  std::size_t warm = 0;
  for (std::size_t size = slack; size >= kHoleStep && warm < slack;) {
    const std::size_t want = std::min(size, slack - warm);
    char* const block = block_within_heap(want);
    if (!block) {
      size /= 2;
      continue;
    }
    fault_in(block, want);
    claimed.push_back(block);
    warm += want;
  }
  for (char* block : claimed) std::free(block);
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
  std::size_t slack = 0;
};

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
    if (idle.changed.wait_for(lock, idle.delay, [&] { return idle.running != 0 || idle.ended != seen; }))
      continue;
    trimmed_after = seen;
    const std::size_t slack = idle.slack;
    lock.unlock();
    give_back_heap(slack, true);
    lock.lock();
  }
}

}  // namespace

void keep_heap_between_requests(std::chrono::milliseconds idle_before_trim, std::size_t slack) {
  ::mallopt(M_ARENA_MAX, 1);
  ::mallopt(M_MMAP_MAX, 0);
  ::mallopt(M_TRIM_THRESHOLD, INT_MAX);
  HeapIdle& idle = heap_idle();
  std::lock_guard lock(idle.mutex);
  idle.delay = idle_before_trim;
  idle.slack = slack;
  idle.configured = true;
}

HeapRequest::HeapRequest() {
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
  if (idle.configured && !idle.trimmer_started) {
    NamedThreadStart started = start_named_thread("kicad-heap-trim", trim_when_idle);
    if (!started.error) {
      started.thread.detach();
      idle.trimmer_started = true;
    }
  }
  idle.changed.notify_all();
}

}  // namespace kplat
