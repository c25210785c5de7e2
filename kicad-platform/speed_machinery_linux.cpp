// The Linux side of the speed machinery (speed_machinery.h).
#if defined(__linux__)

#include "kicad-platform/speed_machinery.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <malloc.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include "kicad-platform/speed_machinery_native.h"
#include "kicad-platform/thread_names.h"

// Older C library headers lack it; the kernel has had it since 5.14.
#if !defined(MADV_POPULATE_WRITE)
#define MADV_POPULATE_WRITE 23
#endif

namespace kplat {

namespace {
constexpr int kKeptTopPad = 64 << 20;
}  // namespace

void keep_heap_between_requests(std::chrono::milliseconds idle_before_trim, std::chrono::milliseconds longest_idle,
                                std::size_t arenas) {
  // Every block, however large, from arenas that never shrink by
  // themselves: the pages a request freed serve the next one as they are
  // (blocks mapped on their own would go back at once and come fresh again).
  // Arenas are bounded: glibc would give every new thread one, and each
  // keeps what its thread freed.
  if (machinery_on(Machinery::KeepHeap)) {
    ::mallopt(M_ARENA_MAX, static_cast<int>(std::clamp<std::size_t>(arenas, 1, 64)));
    ::mallopt(M_MMAP_MAX, 0);
    ::mallopt(M_TRIM_THRESHOLD, INT_MAX);
    // A worker's arena grows in heaps of 64 MB that glibc unmaps as soon as
    // they empty, whatever the threshold: a pad that large keeps them.
    ::mallopt(M_TOP_PAD, kKeptTopPad);
  }
  watch_heap_idle(idle_before_trim, longest_idle);
}

namespace {

// Below this the allocator's arenas hold a block and keep it by themselves.
constexpr std::size_t kLargeBlockFrom = std::size_t{32} << 20;
// About one per request worker: more would only hold memory no call uses.
constexpr std::size_t kKeptLargeBlocks = 8;
constexpr std::size_t kLargeBlockStep = std::size_t{2} << 20;

struct LargeBlocks {
  std::mutex mutex;
  std::atomic<std::size_t> live_count{0};                // lets a small free skip the lock
  std::vector<std::pair<void*, std::size_t>> live;       // in use: block, bytes mapped
  std::vector<std::pair<void*, std::size_t>> kept;       // freed, pages kept for the next request
};

LargeBlocks& large_blocks() {
  static LargeBlocks* blocks = new LargeBlocks;  // frees may come as the process ends
  return *blocks;
}

std::size_t mapped_bytes(std::size_t bytes) { return (bytes + kLargeBlockStep - 1) / kLargeBlockStep * kLargeBlockStep; }

// The mapped size of a block in use, taking it out of the list; 0 when the allocator made it.
std::size_t take_live(LargeBlocks& b, void* block) {
  if (b.live_count.load(std::memory_order_acquire) == 0) return 0;
  std::lock_guard lock(b.mutex);
  for (auto it = b.live.begin(); it != b.live.end(); ++it)
    if (it->first == block) {
      const std::size_t size = it->second;
      *it = b.live.back();
      b.live.pop_back();
      b.live_count.fetch_sub(1, std::memory_order_release);
      return size;
    }
  return 0;
}

void put_live(LargeBlocks& b, void* block, std::size_t size) {
  std::lock_guard lock(b.mutex);
  b.live.emplace_back(block, size);
  b.live_count.fetch_add(1, std::memory_order_release);
}

void release_kept_large_blocks() {
  LargeBlocks& b = large_blocks();
  std::vector<std::pair<void*, std::size_t>> kept;
  {
    std::lock_guard lock(b.mutex);
    kept.swap(b.kept);
  }
  for (const auto& [block, size] : kept) ::munmap(block, size);
}

}  // namespace

void* alloc_large_block(std::size_t bytes) {
  if (bytes < kLargeBlockFrom || !machinery_on(Machinery::KeepHeap)) return std::malloc(bytes);
  LargeBlocks& b = large_blocks();
  {
    std::lock_guard lock(b.mutex);
    // The smallest kept block that holds it: its pages are resident.
    auto best = b.kept.end();
    for (auto it = b.kept.begin(); it != b.kept.end(); ++it)
      if (it->second >= bytes && (best == b.kept.end() || it->second < best->second)) best = it;
    if (best != b.kept.end()) {
      const std::pair<void*, std::size_t> taken = *best;
      b.kept.erase(best);
      b.live.push_back(taken);
      b.live_count.fetch_add(1, std::memory_order_release);
      return taken.first;
    }
  }
  const std::size_t size = mapped_bytes(bytes);
  void* block = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (block == MAP_FAILED) return nullptr;
  put_live(b, block, size);
  return block;
}

void* realloc_large_block(void* block, std::size_t bytes) {
  if (!block) return alloc_large_block(bytes);
  LargeBlocks& b = large_blocks();
  const std::size_t size = take_live(b, block);
  if (size == 0) {  // the allocator's
    if (bytes < kLargeBlockFrom || !machinery_on(Machinery::KeepHeap)) return std::realloc(block, bytes);
    void* grown = alloc_large_block(bytes);
    if (!grown) return nullptr;
    std::memcpy(grown, block, std::min(bytes, ::malloc_usable_size(block)));
    std::free(block);
    return grown;
  }
  if (bytes <= size) {
    // The tail's pages go back now, as a shrink in the allocator would.
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto base = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t keep_to = (base + bytes + page - 1) / page * page;
    if (keep_to < base + size) ::madvise(reinterpret_cast<void*>(keep_to), base + size - keep_to, MADV_DONTNEED);
    put_live(b, block, size);
    return block;
  }
  const std::size_t grown_size = mapped_bytes(bytes);
  void* grown = ::mremap(block, size, grown_size, MREMAP_MAYMOVE);
  if (grown == MAP_FAILED) {
    put_live(b, block, size);
    return nullptr;
  }
  put_live(b, grown, grown_size);
  return grown;
}

void free_large_block(void* block) {
  if (!block) return;
  LargeBlocks& b = large_blocks();
  const std::size_t size = take_live(b, block);
  if (size == 0) return std::free(block);
  {
    std::lock_guard lock(b.mutex);
    if (b.kept.size() < kKeptLargeBlocks) {
      b.kept.emplace_back(block, size);
      return;
    }
  }
  ::munmap(block, size);
}

std::size_t kept_large_blocks() {
  LargeBlocks& b = large_blocks();
  std::lock_guard lock(b.mutex);
  return b.kept.size();
}

namespace {
// One give-back at a time: glibc's trim walks every arena, the thread
// give-back bends the trim threshold for the whole process, and the
// trimmer and an idle worker can reach them at the same instant.
std::mutex g_trim_mutex;
}  // namespace

void give_back_heap() {
  release_kept_large_blocks();
  if (!allocator_is_the_c_librarys()) return;
  std::lock_guard lock(g_trim_mutex);
  ::malloc_trim(0);
}

void claim_thread_heap() {
  // A thread takes its arena at its first allocation.
  void* volatile block = std::malloc(64);
  std::free(block);
}

void give_back_thread_heap() {
  if (!machinery_on(Machinery::KeepHeap)) return;  // glibc trims by itself then
  // The process-wide give-back returns the free blocks of every arena but
  // not the top of an arena other than the first; glibc shrinks that only
  // when a large block freed in it finds the top past the trim threshold:
  // lower the threshold for one such free from this thread's arena.
  constexpr int kKeepAtTop = 128 * 1024;
  constexpr std::size_t kLargeBlock = 256 * 1024;
  std::lock_guard lock(g_trim_mutex);
  ::malloc_trim(0);
  ::mallopt(M_TRIM_THRESHOLD, kKeepAtTop);
  ::mallopt(M_TOP_PAD, kKeepAtTop);
  void* volatile block = std::malloc(kLargeBlock);
  std::free(block);
  ::mallopt(M_TOP_PAD, kKeptTopPad);
  ::mallopt(M_TRIM_THRESHOLD, INT_MAX);
}

std::size_t resident_bytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "re");
  if (!f) return 0;
  long pages = 0, resident = 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  const long page = ::sysconf(_SC_PAGESIZE);
  return resident > 0 && page > 0 ? static_cast<std::size_t>(resident) * static_cast<std::size_t>(page) : 0;
}

namespace {

constexpr std::size_t kFaultStep = std::size_t{2} << 20;
constexpr std::size_t kMostFaulters = 3;
// Less room than this ahead of a thread and it waits for the fill's next
// step: chasing a fill that moves on a few pages at a time costs a call a
// few pages.
constexpr std::size_t kLeastFaultedAtOnce = kFaultStep / 4;

// Threads that fault in beside one fill. A fresh page on a virtual machine
// costs the host's fault as well as the guest's, and that scales with the
// threads taking them; the caller keeps a CPU, and so does the work that
// often runs beside a parse (the revision's hash).
std::size_t faulters_beside_a_fill() {
  static const std::size_t count = [] {
    std::size_t cpus = 1;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<std::size_t>(CPU_COUNT(&set));
    return std::clamp<std::size_t>(cpus > 2 ? cpus - 2 : 1, 1, kMostFaulters);
  }();
  return count;
}

// Faulting threads running beside every fill of the process. Fills side by
// side share the spare CPUs: each fill's own thread already keeps one busy,
// and a thread more than there are CPUs only takes time from a fill.
std::atomic<std::size_t> g_faulters_running{0};

// Up to `want` of the faulting threads still free, taken.
std::size_t take_faulters(std::size_t want) {
  const std::size_t most = faulters_beside_a_fill();
  std::size_t running = g_faulters_running.load(std::memory_order_relaxed);
  for (;;) {
    const std::size_t take = running >= most ? 0 : std::min(want, most - running);
    if (take == 0) return 0;
    if (g_faulters_running.compare_exchange_weak(running, running + take, std::memory_order_relaxed)) return take;
  }
}

// Faults in every `threads`-th step of the block from step `first` on, at
// most `lead` bytes ahead of the fill and never behind it. It sleeps on the
// count of the fill's steps, not on the fill: the caller moves the fill on
// every piece, and a wait on it would spin instead of sleeping.
void fault_steps(std::atomic<std::size_t>& fill, std::atomic<std::uint32_t>& steps, std::uintptr_t base,
                 std::size_t size, std::size_t lead, std::uintptr_t mask, std::size_t from, std::size_t first,
                 std::size_t threads) {
  const std::uintptr_t begin = (base + std::min(from, size) + mask) & ~mask;
  const std::uintptr_t end = (base + size) & ~mask;
  const std::uintptr_t steps_from = begin & ~(kFaultStep - 1);
  for (std::size_t k = first;; k += threads) {
    std::uintptr_t at = std::max(begin, steps_from + k * kFaultStep);
    const std::uintptr_t step_end = std::min(end, steps_from + (k + 1) * kFaultStep);
    if (at >= end) return;
    while (at < step_end) {
      const std::uint32_t seen = steps.load(std::memory_order_acquire);
      const std::size_t filled = fill.load(std::memory_order_relaxed);
      if (filled >= size) return;  // filled, or stopped
      at = std::max(at, (base + filled) & ~mask);
      if (at >= step_end) break;
      const std::uintptr_t limit = std::min(end, (base + filled + std::min(lead, size)) & ~mask);
      if (at >= limit || (limit < step_end && limit < end && limit - at < kLeastFaultedAtOnce)) {
        steps.wait(seen, std::memory_order_acquire);  // until the fill moves on a step
        continue;
      }
      const std::uintptr_t to = std::min(step_end, limit);
      if (::madvise(reinterpret_cast<void*>(at), to - at, MADV_POPULATE_WRITE) != 0) return;
      at = to;
    }
  }
}

bool page_resident(std::uintptr_t page_at) {
  unsigned char flag = 0;
  return ::mincore(reinterpret_cast<void*>(page_at), 1, &flag) == 0 && (flag & 1) != 0;
}

// Where the block's resident front ends: the heap keeps a block's pages
// from an earlier request, as far as that request filled it, and faulting
// in pages that are there already only walks them again on a CPU the
// caller's own threads could use. The front is found by halving, a page
// at a time: a block's earlier fill, too, went front to back.
std::size_t resident_front(std::uintptr_t base, std::size_t size, std::uintptr_t mask) {
  const std::uintptr_t begin = (base + mask) & ~mask;
  const std::uintptr_t end = (base + size) & ~mask;
  if (end <= begin || !page_resident(begin)) return 0;
  const std::size_t page = mask + 1;
  std::size_t lo = 0, hi = (end - begin) / page;  // page lo is resident; hi is past the end or not resident
  if (page_resident(end - page)) return size;
  --hi;
  while (hi - lo > 1) {
    const std::size_t mid = lo + (hi - lo) / 2;
    (page_resident(begin + mid * page) ? lo : hi) = mid;
  }
  return begin + hi * page - base;
}

}  // namespace

struct FaultAhead::Run {
  std::atomic<std::size_t> filled{0};  // past the end once the caller stops it
  std::atomic<std::uint32_t> steps{0};  // moves on, with a wake, each time the fill passes a step
  std::uintptr_t base = 0, mask = 0;
  std::size_t size = 0, lead = 0;
  std::size_t from = 0;        // the resident front: the threads fault in from there on
  bool started = false;        // threads are started once the fill reaches the front
  std::vector<std::thread> threads;
  std::size_t taken = 0;  // of the process's faulting threads, given back when the run ends
};

FaultAhead::FaultAhead() = default;

FaultAhead::FaultAhead(void* block, std::size_t size, std::size_t lead) { watch(block, size, lead); }

FaultAhead::~FaultAhead() { stop(); }

void FaultAhead::watch(void* block, std::size_t size, std::size_t lead) {
  stop();
  if (!machinery_on(Machinery::FaultAhead)) return;
  constexpr std::size_t kSmallest = std::size_t{8} << 20;
  const long page = ::sysconf(_SC_PAGESIZE);
  if (!block || size < kSmallest || page <= 0) return;
  const auto base = reinterpret_cast<std::uintptr_t>(block);
  const auto mask = static_cast<std::uintptr_t>(page) - 1;
  const std::size_t front = resident_front(base, size, mask);
  if (front >= size) return;
  run_ = std::make_unique<Run>();
  run_->base = base;
  run_->mask = mask;
  run_->size = size;
  run_->lead = std::min(lead, size);
  run_->from = front;
  filled_ = &run_->filled;
  // Threads start once the fill reaches the front, in a few tens of
  // microseconds, where a fill moves on a few kilobytes: a fill that ends
  // inside what the heap kept, as a read of the file read last time does,
  // never starts one, nor faults in pages it would give back unused.
  wake_at_ = front;
  if (wake_at_ == 0) start_threads();
}

void FaultAhead::start_threads() {
  Run* run = run_.get();
  run->started = true;
  // No more threads than the lead has steps to share among them.
  const std::size_t threads =
      take_faulters(std::clamp<std::size_t>(run->lead / kFaultStep, 1, faulters_beside_a_fill()));
  run->taken = threads;
  for (std::size_t first = 0; first < threads; ++first) {
    NamedThreadStart started = start_named_thread("kicad-fault-ahead", [run, first, threads] {
      fault_steps(run->filled, run->steps, run->base, run->size, run->lead, run->mask, run->from, first, threads);
    });
    if (started.error) break;  // the caller faults in the steps of any that did not start
    run->threads.push_back(std::move(started.thread));
  }
  // None to be had (other fills have the spare CPUs) or none started: the
  // fill faults in its own pages.
  if (run->threads.empty()) {
    release_run();
    filled_ = nullptr;
  }
}

void FaultAhead::wake(std::size_t offset) {
  wake_at_ = offset + kFaultStep;
  if (!run_->started) return start_threads();
  run_->steps.fetch_add(1, std::memory_order_release);
  run_->steps.notify_all();
}

void FaultAhead::stop() {
  filled_ = nullptr;
  if (!run_) return;
  // A fill past the end stops every thread, waiting or not.
  run_->filled.store(static_cast<std::size_t>(-1), std::memory_order_relaxed);
  run_->steps.fetch_add(1, std::memory_order_release);
  run_->steps.notify_all();
  for (std::thread& thread : run_->threads) thread.join();
  release_run();
}

void FaultAhead::release_run() {
  g_faulters_running.fetch_sub(run_->taken, std::memory_order_relaxed);
  run_.reset();
}

}  // namespace kplat

#endif
