#include "kicad-platform/heap_tuning.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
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

namespace {

// A small file of /proc read whole into `buffer` without taking heap memory
// (a give-back reads these between its trim and its warming of the holes,
// where a block taken would split the very hole the next request needs).
// The bytes read, or none.
std::optional<std::size_t> read_small_file(const char* path, char* buffer, std::size_t size) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, buffer + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return got;
}

}  // namespace

std::size_t resident_bytes() {
  char text[128];
  const std::optional<std::size_t> got = read_small_file("/proc/self/statm", text, sizeof text - 1);
  if (!got) return 0;
  text[*got] = '\0';
  long pages = 0, resident = 0;
  if (std::sscanf(text, "%ld %ld", &pages, &resident) != 2) resident = 0;
  const long page = ::sysconf(_SC_PAGESIZE);
  return resident > 0 && page > 0 ? static_cast<std::size_t>(resident) * static_cast<std::size_t>(page) : 0;
}

// Older C library headers lack it; the kernel has had it since 6.1 and
// refuses it (EINVAL) before that.
#if defined(__linux__) && !defined(MADV_COLLAPSE)
#define MADV_COLLAPSE 25
#endif
#if defined(__linux__) && !defined(MADV_POPULATE_WRITE)
#define MADV_POPULATE_WRITE 23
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

// The heap's mapping, [start, end), from the process's own map, read a
// piece at a time without taking heap memory.
std::optional<std::pair<std::uintptr_t, std::uintptr_t>> heap_mapping() {
  const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[8192];
  std::size_t held = 0;  // bytes of a line not yet ended
  std::optional<std::pair<std::uintptr_t, std::uintptr_t>> found;
  while (!found) {
    const ssize_t n = ::read(fd, buffer + held, sizeof buffer - held - 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    held += static_cast<std::size_t>(n);
    std::size_t line = 0;
    for (std::size_t i = 0; i < held && !found; ++i) {
      if (buffer[i] != '\n') continue;
      buffer[i] = '\0';
      const std::string_view text(buffer + line, i - line);
      std::uintptr_t start = 0, end = 0;
      if (text.ends_with("[heap]") && std::sscanf(buffer + line, "%" SCNxPTR "-%" SCNxPTR, &start, &end) == 2 &&
          end > start)
        found = std::pair{start, end};
      line = i + 1;
    }
    if (line == 0 && held == sizeof buffer - 1) held = 0;  // a line longer than the buffer: not the heap's
    std::memmove(buffer, buffer + line, held - line);
    held -= line;
  }
  ::close(fd);
  return found;
}

// Blocks mapped on their own, outside the heap: what a give-back works with
// must not split the holes kept for the next request's blocks, nor stand in
// the heap's top that the trim cuts back.
template <class T>
struct MappedAllocator {
  using value_type = T;
  MappedAllocator() = default;
  template <class U>
  MappedAllocator(const MappedAllocator<U>&) {}
  T* allocate(std::size_t n) {
    void* p = ::mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) { ::munmap(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const MappedAllocator<U>&) const { return true; }
};

template <class T>
using MappedVector = std::vector<T, MappedAllocator<T>>;

// What a give-back works with: the heap's pages resident before its trim,
// and room for what it reads afterwards.
struct HeapPages {
  std::uintptr_t start = 0;
  MappedVector<unsigned char> before;  // one flag a page from `start`
  MappedVector<unsigned char> now;     // as many, read again after the trim
  std::size_t after_trim = 0;          // pages in the heap the trim left
  MappedVector<std::pair<std::size_t, std::size_t>> split;  // room for every huge page unit
};

HeapPages heap_pages_before_trim(long page) {
  HeapPages pages;
  const auto heap = heap_mapping();
  if (!heap || page <= 0) return pages;
  pages.start = heap->first;
  const std::size_t count = (heap->second - heap->first) / static_cast<std::size_t>(page);
  pages.before.resize(count);
  if (count != 0 && ::mincore(reinterpret_cast<void*>(heap->first), count * static_cast<std::size_t>(page),
                              pages.before.data()) != 0)
    pages.before.clear();
  for (unsigned char& r : pages.before) r &= 1;
  pages.now.resize(pages.before.size());
  pages.split.reserve(pages.before.size() / 256 + 2);
  return pages;
}

// How many of the pages read before the trim the heap still holds: the
// trim may have cut its top back.
void note_heap_after_trim(HeapPages& pages, long page) {
  const auto heap = heap_mapping();
  if (!heap || heap->first != pages.start) return;
  pages.after_trim = std::min(pages.now.size(), (heap->second - heap->first) / static_cast<std::size_t>(page));
}

// Reads the pages resident now into `pages.now`, over the heap the trim
// left. The pages read.
std::size_t read_resident_now(HeapPages& pages, long page) {
  const std::size_t count = pages.after_trim;
  if (count == 0 || ::mincore(reinterpret_cast<void*>(pages.start), count * static_cast<std::size_t>(page),
                              pages.now.data()) != 0)
    return 0;
  for (std::size_t i = 0; i < count; ++i) pages.now[i] &= 1;
  return count;
}

// Faults back in the pages the trim just gave back (resident before it,
// and not now), lowest first, until resident memory has grown by `budget`
// bytes. Asking the kernel to fault a page in writes nothing, so a block a
// request takes meanwhile is safe. The bytes added; none when the kernel
// cannot (before Linux 5.14), for the caller's fallback.
std::optional<std::size_t> refault_given_back(HeapPages& pages, long page, std::size_t budget) {
#if defined(__linux__)
  const std::size_t base = resident_bytes();
  const std::size_t count = read_resident_now(pages, page);
  if (count == 0 || base == 0) return std::nullopt;
  const std::size_t step = static_cast<std::size_t>(page);
  auto given_back = [&](std::size_t i) { return pages.before[i] && !pages.now[i]; };
  std::size_t added = 0;
  for (std::size_t i = 0; i < count && added < budget;) {
    if (!given_back(i)) {
      ++i;
      continue;
    }
    // A run of given-back pages, no longer than the budget left; a huge
    // page the kernel fills whole may add more than the run, so the budget
    // counts what became resident.
    std::size_t j = i;
    while (j < count && given_back(j) && (j - i) * step < budget - added) ++j;
    if (::madvise(reinterpret_cast<void*>(pages.start + i * step), (j - i) * step, MADV_POPULATE_WRITE) != 0)
      return added == 0 ? std::nullopt : std::optional<std::size_t>(added);
    const std::size_t level = resident_bytes();
    added = level > base ? level - base : 0;
    i = j;
  }
  return added;
#else
  (void)pages, (void)page, (void)budget;
  return std::nullopt;
#endif
}

// The trim gives back free pages one by one, so a huge page that also held
// live blocks is split, and the next request faults its freed part back in
// four kilobytes at a time: on a virtual machine each fault is a trip to the
// host, and those trips cost more than the zeroing. Those part-resident
// units are the ones the next request's small blocks reuse first; the
// kernel collapses them whole again, the fullest first, within `budget`
// bytes of pages added. The bytes added.
std::size_t refill_split_huge_pages(HeapPages& pages, long page, std::size_t budget) {
#if defined(__linux__) && defined(MADV_COLLAPSE)
  constexpr std::uintptr_t kUnit = 2u << 20;
  const std::size_t count = read_resident_now(pages, page);
  const std::size_t step = static_cast<std::size_t>(page), per_unit = kUnit / step;
  const std::uintptr_t first = (pages.start + kUnit - 1) & ~(kUnit - 1);
  const std::uintptr_t last = (pages.start + count * step) & ~(kUnit - 1);
  if (count == 0 || last <= first) return 0;
  const std::size_t skip = (first - pages.start) / step;  // pages before the first whole unit
  pages.split.clear();  // (pages missing, unit)
  for (std::size_t u = 0; u < (last - first) / kUnit && pages.split.size() < pages.split.capacity(); ++u) {
    std::size_t here = 0;
    for (std::size_t k = 0; k < per_unit; ++k) here += pages.now[skip + u * per_unit + k];
    if (here != 0 && here != per_unit) pages.split.emplace_back(per_unit - here, u);
  }
  std::sort(pages.split.begin(), pages.split.end());
  std::size_t added = 0;
  for (const auto& [missing, unit] : pages.split) {
    const std::size_t cost = missing * step;
    if (added + cost > budget) break;
    if (::madvise(reinterpret_cast<void*>(first + unit * kUnit), kUnit, MADV_COLLAPSE) == 0) added += cost;
  }
  return added;
#else
  (void)pages, (void)page, (void)budget;
  return 0;
#endif
}

}  // namespace

void give_back_heap(std::size_t slack, bool idle) {
  // What stays resident with no request running, as last measured.
  static std::atomic<std::size_t> idle_level{0};
  const std::size_t now = resident_bytes();
  if (now == 0 || now <= idle_level.load() + slack) return;
  // The pages the last requests touched, read before the trim gives them
  // back. Nothing the give-back uses is taken from the heap: a block taken
  // after the trim would split the hole it lands in (a small one freed
  // again stays cached there), and the next request's large block would no
  // longer fit there.
  const long page = ::sysconf(_SC_PAGESIZE);
  HeapPages pages = slack != 0 && page > 0 ? heap_pages_before_trim(page) : HeapPages();
  ::malloc_trim(0);
  // A give-back while other requests run leaves their memory resident: only
  // an idle one tells the level to come back to.
  if (idle) idle_level.store(resident_bytes());
  if (slack == 0) return;
  note_heap_after_trim(pages, page);
  // Up to half the slack makes split huge pages whole; the rest warms holes.
  slack -= std::min(slack, refill_split_huge_pages(pages, page, slack / 2));
  // `slack` bytes of free heap stay resident for the next request: pages
  // given back for more than a moment go back to the host too on a virtual
  // machine, and faulting them in again costs more than a large board's
  // parse. They are faulted in here, off any request's time, and which
  // pages matters. The next request most likely takes its blocks where the
  // last ones took theirs: the holes low in the heap first (each block in
  // the hole that fits it best, and the text of a board read first lands in
  // the hole that the last read's text left), the top last. So the slack
  // goes to the pages the trim gave back, lowest first; pages freed but
  // never touched (the unused end of a block sized for the worst case) are
  // left out.
  if (std::optional<std::size_t> added = refault_given_back(pages, page, slack)) {
    slack -= std::min(slack, *added);
    if (slack < kHoleStep) return;
    // What is left goes to one block: in the top of the heap, which the
    // trim cut back, unless a hole fits it.
    if (char* block = static_cast<char*>(std::malloc(slack))) {
      fault_in(block, slack);
      std::free(block);
    }
    return;
  }
  // Without the kernel's help, blocks taken as a request takes them:
  // each in the hole that fits it best, or, once a block too large for every
  // hole has grown the heap, in that top.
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
  std::chrono::milliseconds longest_delay{0};
  std::chrono::steady_clock::duration longest_request{0};  // since the last give-back
  std::size_t slack = 0;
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
    const std::size_t slack = idle.slack;
    lock.unlock();
    give_back_heap(slack, true);
    lock.lock();
  }
}

}  // namespace

void keep_heap_between_requests(std::chrono::milliseconds idle_before_trim, std::size_t slack,
                                std::chrono::milliseconds longest_idle) {
  ::mallopt(M_ARENA_MAX, 1);
  ::mallopt(M_MMAP_MAX, 0);
  ::mallopt(M_TRIM_THRESHOLD, INT_MAX);
  HeapIdle& idle = heap_idle();
  std::lock_guard lock(idle.mutex);
  idle.delay = idle_before_trim;
  idle.longest_delay = std::max(longest_idle, idle_before_trim);
  idle.slack = slack;
  idle.configured = true;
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

namespace {

constexpr std::size_t kFaultStep = std::size_t{2} << 20;  // one huge page a call where the heap has them
constexpr std::size_t kMostFaulters = 3;

// Threads that fault in beside one fill. A fresh page on a virtual machine
// costs the host's fault as well as the guest's, and that scales with the
// threads taking them; the caller keeps a CPU, and so does the work that
// often runs beside a parse (the revision's hash).
std::size_t faulters_beside_a_fill() {
  static const std::size_t count = [] {
    std::size_t cpus = 1;
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<std::size_t>(CPU_COUNT(&set));
#endif
    return std::clamp<std::size_t>(cpus > 2 ? cpus - 2 : 1, 1, kMostFaulters);
  }();
  return count;
}

// Faults in every `threads`-th step of the block from step `first` on, at
// most `lead` bytes ahead of the fill and never behind it. It sleeps on the
// count of the fill's steps, not on the fill: the caller moves the fill on
// every piece, and a wait on it would spin instead of sleeping.
void fault_steps(std::atomic<std::size_t>& fill, std::atomic<std::uint32_t>& steps, std::uintptr_t base,
                 std::size_t size, std::size_t lead, std::uintptr_t mask, std::size_t first, std::size_t threads) {
#if defined(__linux__)
  const std::uintptr_t begin = (base + mask) & ~mask;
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
      if (at >= limit) {
        steps.wait(seen, std::memory_order_acquire);  // until the fill moves on a step
        continue;
      }
      const std::uintptr_t to = std::min(step_end, limit);
      if (::madvise(reinterpret_cast<void*>(at), to - at, MADV_POPULATE_WRITE) != 0) return;
      at = to;
    }
  }
#else
  (void)fill, (void)steps, (void)base, (void)size, (void)lead, (void)mask, (void)first, (void)threads;
#endif
}

}  // namespace

struct FaultAhead::Run {
  std::atomic<std::size_t> filled{0};  // past the end once the caller stops it
  std::atomic<std::uint32_t> steps{0};  // moves on, with a wake, each time the fill passes a step
  std::vector<std::thread> threads;
};

FaultAhead::FaultAhead() = default;

FaultAhead::FaultAhead(void* block, std::size_t size, std::size_t lead) { watch(block, size, lead); }

FaultAhead::~FaultAhead() { stop(); }

void FaultAhead::watch(void* block, std::size_t size, std::size_t lead) {
  stop();
#if defined(__linux__)
  constexpr std::size_t kSmallest = std::size_t{8} << 20;
  const long page = ::sysconf(_SC_PAGESIZE);
  if (!block || size < kSmallest || page <= 0) return;
  run_ = std::make_unique<Run>();
  Run* run = run_.get();
  const auto base = reinterpret_cast<std::uintptr_t>(block);
  const auto mask = static_cast<std::uintptr_t>(page) - 1;
  // No more threads than the lead has steps to share among them.
  const std::size_t threads = std::clamp<std::size_t>(std::min(lead, size) / kFaultStep, 1, faulters_beside_a_fill());
  for (std::size_t first = 0; first < threads; ++first) {
    NamedThreadStart started = start_named_thread("kicad-fault-ahead", [run, base, size, lead, mask, first, threads] {
      fault_steps(run->filled, run->steps, base, size, lead, mask, first, threads);
    });
    if (started.error) break;  // the caller faults in the steps of any that did not start
    run_->threads.push_back(std::move(started.thread));
  }
  if (run_->threads.empty()) {
    run_.reset();
    return;
  }
  filled_ = &run_->filled;
  wake_at_ = 0;
#else
  (void)block, (void)size, (void)lead;
#endif
}

void FaultAhead::wake(std::size_t offset) {
  wake_at_ = offset + kFaultStep;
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
  run_.reset();
}

}  // namespace kplat
