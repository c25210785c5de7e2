#pragma once
// The server's speed pieces that bend the platform, each behind a switch so
// a benchmark can run the same build with one of them off:
//   TRELVO_MACHINERY_OFF=heap,fault_ahead,road_threads,numbers,early_export,mapped_reads
// ("all" turns every one off); read once, at the first question. Each stays
// because an A/B run of bench/edit_vs_kicad.py shows it buys its keep.
// The Linux side is speed_machinery_linux.cpp; elsewhere every piece is off
// and the heap is the C library's as it comes.
//   heap:        an arena per request worker (and one for the rest) whose
//                freed pages serve that worker's next request as they are,
//                given back to the system once it is idle. It
//                stays on 4 kB pages: on transparent huge pages each fault
//                after a give-back zeroes (and often compacts) 2 MB, and the
//                first call after an idle spell took up to 45% longer, for
//                5-15% less CPU once warm (an agent's calls mostly come
//                after an idle spell). To try it anyway, start with
//                GLIBC_TUNABLES=glibc.malloc.hugetlb=1;
//   fault_ahead: threads that fault a large block in ahead of its fill;
//   road_threads, numbers: see the write road and the reply writer;
//   early_export: kicad_simulate starts on kicad-cli's netlist once the
//                file is complete, before kicad-cli has ended; kicad_bom's
//                netlist and the ERC and DRC reports are read then too; and
//                a kicad-cli run answers once kicad-cli has made its exit,
//                not once the system has taken it down;
//   mapped_reads: a board read only to answer is mapped, not copied
//                (kplat::read_file_text), so the first call after an idle
//                spell needs no fresh pages for the file's bytes.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>

namespace kplat {

enum class Machinery {
  KeepHeap,
  FaultAhead,
  RoadThreads,
  Numbers,
  EarlyExport,
  MappedReads,
};

bool machinery_on(Machinery piece);

// False in a sanitizer build, whose allocator stands in for the C library's:
// the heap piece is off there, whatever TRELVO_MACHINERY_OFF says.
bool allocator_is_the_c_librarys();

// Call first thing in main, before threads start. Once no HeapRequest has
// lived for `idle_before_trim`, the heap's free pages go back to the system.
// The wait grows with the longest request since the last give-back, up to
// `longest_idle`: a client reads a reply in time that grows with the board.
// `arenas`: how many arenas the heap may have, the first thread's included;
// the threads that claim one first (claim_thread_heap) each get their own,
// every later thread shares one of them.
void keep_heap_between_requests(std::chrono::milliseconds idle_before_trim, std::chrono::milliseconds longest_idle,
                                std::size_t arenas = 1);

// Gives this thread its arena now, while arenas remain: a worker claims
// its own before the server's other threads start.
void claim_thread_heap();

// The process-wide give-back, and the free top of this thread's arena,
// which that cannot return for an arena other than the first.
void give_back_thread_heap();

// How long the server waits, idle, before its give-back, as of now.
std::chrono::milliseconds heap_idle_wait();

// A request in progress: while any lives, or less than the idle time has
// passed since the last one ended, nothing is given back.
class HeapRequest {
 public:
  HeapRequest();
  ~HeapRequest();
  HeapRequest(const HeapRequest&) = delete;
  HeapRequest& operator=(const HeapRequest&) = delete;

 private:
  std::chrono::steady_clock::time_point started_;
};

// Returns the heap's free pages to the system now.
void give_back_heap();

// Blocks for large arrays filled once per request (a board's parse
// nodes). Past the 64 MB a worker's arena can hold, the allocator maps each
// such block afresh and the kernel zeroes its pages again on every request;
// these are kept, resident, from one request to the next until the idle
// give-back. Smaller sizes are the allocator's own. A shrink gives the
// tail's pages back at once, as the allocator's would; a block freed is
// kept only while few are. `free_large_block` takes any block these made.
void* alloc_large_block(std::size_t bytes);
void* realloc_large_block(void* block, std::size_t bytes);
void free_large_block(void* block);
// Blocks kept for the next request, and their resident bytes at most.
std::size_t kept_large_blocks();

// Resident memory of this process in bytes; 0 when unknown.
std::size_t resident_bytes();

// A large block that the caller is about to fill front to back, faulted in
// on threads of its own, at most `lead` bytes ahead of where the caller
// stands (`filled_to`). The kernel zeroes each fresh page on its first
// touch; beside the fill, on spare CPUs, that costs the caller little.
// Nothing is written to the block. Blocks under a few megabytes, and
// kernels without the call, get nothing; where the block's front is
// resident already (pages the heap kept from the last request) the threads
// start only once the fill reaches that front's end, and fault in from
// there. Fills side by side share a few threads, and a fill
// that finds them all taken gets none. It stops and waits for its threads
// when dropped or handed another block, before the block goes.
class FaultAhead {
 public:
  FaultAhead();
  FaultAhead(void* block, std::size_t size, std::size_t lead);
  ~FaultAhead();
  FaultAhead(const FaultAhead&) = delete;
  FaultAhead& operator=(const FaultAhead&) = delete;

  // Stops the work on the block before, if any, and starts on this one.
  void watch(void* block, std::size_t size, std::size_t lead);
  // Stops and waits for the threads: call before the block moves or goes.
  void stop();

  // The caller has filled the block's first `offset` bytes. The thread is
  // woken only once the fill has moved on a step, not on every call.
  void filled_to(std::size_t offset) {
    if (!filled_) return;
    filled_->store(offset, std::memory_order_relaxed);
    if (offset >= wake_at_) wake(offset);
  }

 private:
  struct Run;
  void wake(std::size_t offset);
  void start_threads();
  void release_run();
  std::unique_ptr<Run> run_;
  std::atomic<std::size_t>* filled_ = nullptr;  // in `run_`, read on the caller's hot path
  std::size_t wake_at_ = 0;                     // the fill that wakes the thread next
};

// How far ahead of its fill a block sized for the worst case is faulted in:
// most of such a block stays unused, and pages faulted in are resident (a
// parse's node block gives back its unused tail, pages and all, when the
// tree is built). A faulting thread moves tens of times faster than a fill.
inline constexpr std::size_t kWorstCaseBlockLead = std::size_t{8} << 20;

}  // namespace kplat
