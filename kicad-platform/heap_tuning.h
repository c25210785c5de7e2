#pragma once
// The heap of a server that parses 70 MB boards in six workers at once.
// Large boards parse into large blocks; with the heap on transparent huge
// pages, their first touch takes a fraction of the page faults. glibc reads
// its malloc tunables only at start-up, so the process re-executes itself
// once with the tunable added; the environment its children see is put back
// as it was. Fresh pages cost the kernel's zeroing on first touch, more than
// a large board's parse here: the memory one request frees is kept for the
// next, and given back to the system once the server has been idle a while.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>

namespace kplat {

// Call first thing in main. Returns normally when nothing needs doing, when
// huge pages are off on this machine, or when the re-exec fails.
void prefer_huge_page_heap(char** argv);

// At most `arenas` malloc arenas for all threads; call before threads start.
void limit_heap_arenas(int arenas);

// Call first thing in main, before threads start. Every block, however
// large, comes from one arena that never shrinks by itself, so the pages a
// request freed serve the next request as they are (blocks mapped on their
// own would go back at once and come fresh again). Once no HeapRequest has
// lived for `idle_before_trim`, what the heap holds free beyond `slack`
// above the idle level goes back to the system. The idle time grows with the
// longest request since the last give-back, up to `longest_idle`: a client
// reads a reply in time that grows with the board, as the request did, and a
// give-back before it could ask again would have its next call on a large
// board fault all its memory in afresh.
void keep_heap_between_requests(std::chrono::milliseconds idle_before_trim, std::size_t slack,
                                std::chrono::milliseconds longest_idle);

// A request in progress, for the trim above: while any lives, or less than
// the idle time has passed since the last one ended, nothing is given back.
class HeapRequest {
 public:
  HeapRequest();
  ~HeapRequest();
  HeapRequest(const HeapRequest&) = delete;
  HeapRequest& operator=(const HeapRequest&) = delete;

 private:
  std::chrono::steady_clock::time_point started_;
};

// A large block that the caller is about to fill front to back, faulted in
// on threads of its own, at most `lead` bytes ahead of where the caller
// stands (`filled_to`). The kernel zeroes each fresh page on its first touch,
// and on a virtual machine whose host has taken the page back that costs more
// than the fill itself; beside the fill, shared among the spare CPUs, it
// costs the caller little. Nothing is written to the block, so
// the caller's own writes are never disturbed. Blocks under a few megabytes,
// and kernels without the call, get nothing. It stops and waits for its
// threads when dropped or handed another block, before the block goes.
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
  std::unique_ptr<Run> run_;
  std::atomic<std::size_t>* filled_ = nullptr;  // in `run_`, read on the caller's hot path
  std::size_t wake_at_ = 0;                     // the fill that wakes the thread next
};

// How far ahead of its fill a block sized for the worst case is faulted in:
// most of such a block stays unused, and pages faulted in are resident.
inline constexpr std::size_t kWorstCaseBlockLead = std::size_t{32} << 20;

// Resident memory of this process in bytes; 0 when unknown.
std::size_t resident_bytes();

// When resident memory lies more than `slack` bytes above its idle level,
// returns the heap's free pages to the system, all but `slack` bytes, which
// stay resident where the next request's large blocks will land. Cheap when
// it does not (one read of the process's statistics). Any thread may call
// it; `idle` says no other request runs, so what stays resident afterwards
// is the idle level.
void give_back_heap(std::size_t slack, bool idle);

}  // namespace kplat
