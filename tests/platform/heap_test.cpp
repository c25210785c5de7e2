#include "kicad-platform/heap_tuning.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// Freed board trees sit below a block that is still in use, so the heap
// cannot shrink by itself: only the give-back returns their pages.
TEST(HeapGiveBack, ReturnsFreedPagesBelowALiveBlock) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's allocator holds freed blocks in its quarantine and
  // never goes through glibc's heap, so there is nothing for a trim to return.
  GTEST_SKIP() << "the sanitizer's allocator replaces glibc's heap";
#endif
  constexpr std::size_t kMB = 1u << 20;
  constexpr std::size_t kBlock = 4096;
  constexpr std::size_t kTotal = 256 * kMB;
  ASSERT_GT(kplat::resident_bytes(), 0u);

  std::vector<void*> blocks;
  blocks.reserve(kTotal / kBlock);
  for (std::size_t i = 0; i < kTotal / kBlock; ++i) {
    void* p = std::malloc(kBlock);
    ASSERT_NE(p, nullptr);
    std::memset(p, 0x5a, kBlock);
    blocks.push_back(p);
  }
  void* pinned = std::malloc(kBlock);
  std::memset(pinned, 1, kBlock);
  for (void* p : blocks) std::free(p);
  const std::size_t held = kplat::resident_bytes();

  kplat::give_back_heap(32 * kMB, true);
  const std::size_t after = kplat::resident_bytes();
  EXPECT_LT(after + 192 * kMB, held) << "held " << held / kMB << " MB, after " << after / kMB << " MB";

  // At the idle level again: nothing more to give back, and nothing breaks.
  kplat::give_back_heap(32 * kMB, true);
  EXPECT_LE(kplat::resident_bytes(), after + 8 * kMB);
  std::free(pinned);
}

// Back-to-back requests reuse the pages the last one freed, large blocks
// included; once none has run for the idle time, the pages go back.
TEST(HeapGiveBack, KeepsFreedMemoryBetweenRequestsAndGivesItBackWhenIdle) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator replaces glibc's heap";
#endif
  constexpr std::size_t kMB = 1u << 20;
  kplat::keep_heap_between_requests(std::chrono::milliseconds(300), 32 * kMB);
  const std::size_t idle = kplat::resident_bytes();
  ASSERT_GT(idle, 0u);
  auto request = [] {
    kplat::HeapRequest in_progress;
    std::vector<char*> blocks;
    for (std::size_t size : {96 * kMB, 64 * kMB, 96 * kMB}) {  // each above glibc's own mapping threshold
      char* p = static_cast<char*>(std::malloc(size));
      EXPECT_NE(p, nullptr);
      std::memset(p, 0x5a, size);
      blocks.push_back(p);
    }
    for (char* p : blocks) std::free(p);
  };
  request();
  const std::size_t kept = kplat::resident_bytes();
  EXPECT_GT(kept, idle + 200 * kMB) << "the freed blocks went back at once";
  request();
  EXPECT_LT(kplat::resident_bytes(), kept + 16 * kMB) << "the second request did not reuse the first one's pages";
  std::size_t now = kplat::resident_bytes();
  for (int i = 0; i < 100 && now > idle + 64 * kMB; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    now = kplat::resident_bytes();
  }
  EXPECT_LT(now, idle + 64 * kMB) << "idle for ten seconds and still " << now / kMB << " MB resident";
  // The give-back faults its slack back in after returning the rest: wait
  // until it is done (the level holds still).
  for (std::size_t last = 0, i = 0; i < 50 && now != last; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    last = now;
    now = kplat::resident_bytes();
  }
  // The slack stays for the next request, and each idle spell comes back to
  // the same level: the kept slack never adds up.
  EXPECT_GT(now, idle + 16 * kMB) << "the give-back kept no warm memory";
  const std::size_t first_idle = now;
  request();
  now = kplat::resident_bytes();
  for (int i = 0; i < 100 && now > first_idle + 16 * kMB; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    now = kplat::resident_bytes();
  }
  EXPECT_LT(now, first_idle + 16 * kMB) << "the second idle spell ended " << now / kMB << " MB resident";
}

// Ends a freshly started copy of this program with how much of the next
// request's memory was fresh, against what was resident before it (`kept`).
[[noreturn]] void exit_with_fresh_memory(std::size_t kept) {
  const std::size_t now = kplat::resident_bytes();
  const std::size_t fresh = (now > kept ? now - kept : 0) >> 20;
  std::fprintf(stderr, "fresh %zu MB\n", fresh);
  std::_Exit(fresh < 8 ? 0 : 1);
}

// The memory kept over an idle spell is where the next request's large
// blocks land: the holes a request left below a block still in use, not the
// top of the heap, which such blocks never reach (a give-back that kept the
// top had all 88 MB below faulted in fresh). Run in a freshly started copy
// of this program, whose heap holds no other test's holes.
[[noreturn]] void next_request_on_a_fresh_heap() {
  constexpr std::size_t kMB = 1u << 20;
  // Every block from the one heap, and no give-back of the trimmer's own.
  kplat::keep_heap_between_requests(std::chrono::hours(1), 0);
  std::vector<char*> blocks;
  for (std::size_t size : {64 * kMB, 48 * kMB}) {
    blocks.push_back(static_cast<char*>(std::malloc(size)));
    std::memset(blocks.back(), 0x5a, size);
  }
  void* pinned = std::malloc(4096);
  std::memset(pinned, 1, 4096);
  for (char* p : blocks) std::free(p);
  kplat::give_back_heap(96 * kMB, true);
  const std::size_t kept = kplat::resident_bytes();
  // The next request's blocks, of the sizes the last one freed.
  for (std::size_t size : {64 * kMB, 24 * kMB}) std::memset(std::malloc(size), 0x33, size);
  exit_with_fresh_memory(kept);
}

// The kept memory is the pages the last request touched, lowest first: the
// text it read first (whose hole the next text fills), then the part of a
// block sized for the worst case that it used. Warming the block that first
// fits the slack instead (the start of the large hole above the text) had
// the whole next text fault in fresh. Run in a freshly started copy of this
// program.
[[noreturn]] void next_request_after_a_partly_used_block() {
  constexpr std::size_t kMB = 1u << 20;
  kplat::keep_heap_between_requests(std::chrono::hours(1), 0);
  std::vector<void*> kept_blocks;
  auto request = [&kept_blocks](bool last_block) {
    std::vector<char*> blocks;
    blocks.push_back(static_cast<char*>(std::malloc(48 * kMB)));  // the text, read whole
    std::memset(blocks.back(), 0x5a, 48 * kMB);
    kept_blocks.push_back(std::malloc(256 << 10));  // a block that outlives the request, above the text
    blocks.push_back(static_cast<char*>(std::malloc(128 * kMB)));  // a tree's room, a little used
    std::memset(blocks.back(), 0x5a, 16 * kMB);
    if (last_block) {
      blocks.push_back(static_cast<char*>(std::malloc(48 * kMB)));  // the edited text
      std::memset(blocks.back(), 0x5a, 48 * kMB);
    }
    return blocks;
  };
  std::vector<char*> first = request(true);
  void* pinned = std::malloc(4096);  // keeps the heap from shrinking below it
  std::memset(pinned, 1, 4096);
  for (char* p : first) std::free(p);
  kplat::give_back_heap(72 * kMB, true);
  const std::size_t kept = kplat::resident_bytes();
  request(false);
  exit_with_fresh_memory(kept);
}

TEST(HeapGiveBack, KeptMemoryServesTheNextLargeBlocks) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator replaces glibc's heap";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(next_request_on_a_fresh_heap(), testing::ExitedWithCode(0), "fresh [0-7] MB");
  EXPECT_EXIT(next_request_after_a_partly_used_block(), testing::ExitedWithCode(0), "fresh [0-7] MB");
}

// After an idle give-back, the first large read has the pages the last
// request used faulted back in on the trimmer's thread while the request
// goes on, so that its blocks find them resident. A small read asks for
// nothing. Run in a freshly started copy of this program.
[[noreturn]] void large_read_after_a_give_back() {
  constexpr std::size_t kMB = 1u << 20;
  kplat::keep_heap_between_requests(std::chrono::milliseconds(200), 16 * kMB);
  { kplat::HeapRequest first; }  // starts the trimmer, whose start takes blocks, before the holes exist
  const std::size_t sizes[] = {64 * kMB, 96 * kMB};  // a board's text and its tree
  void* pinned = nullptr;
  std::size_t held = 0;
  {
    kplat::HeapRequest request;
    std::vector<char*> blocks;
    for (std::size_t size : sizes) {
      blocks.push_back(static_cast<char*>(std::malloc(size)));
      std::memset(blocks.back(), 0x5a, size);
    }
    pinned = std::malloc(4096);  // keeps the heap from shrinking below it
    std::memset(pinned, 1, 4096);
    for (char* p : blocks) std::free(p);
    held = kplat::resident_bytes();
  }
  auto settled = [](std::size_t level_below) {
    std::size_t now = kplat::resident_bytes();
    for (int i = 0; i < 100 && now > level_below; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      now = kplat::resident_bytes();
    }
    for (std::size_t last = 0, i = 0; i < 50 && now != last; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      last = now;
      now = kplat::resident_bytes();
    }
    return now;
  };
  const std::size_t idle = settled(held - 100 * kMB);
  if (idle + 100 * kMB > held) {
    std::fprintf(stderr, "no give-back: held %zu MB, idle %zu MB\n", held / kMB, idle / kMB);
    std::_Exit(2);
  }
  {
    kplat::HeapRequest request;
    kplat::warm_heap_for_read(4 * kMB);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (kplat::resident_bytes() > idle + 8 * kMB) {
      std::fprintf(stderr, "a small read warmed %zu MB\n", (kplat::resident_bytes() - idle) / kMB);
      std::_Exit(3);
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the trimmer's turn after that request
  const std::size_t before = settled(idle + 8 * kMB);
  kplat::HeapRequest request;
  kplat::warm_heap_for_read(sizes[0]);
  std::size_t now = kplat::resident_bytes();
  for (std::size_t last = 0, i = 0; i < 100 && (now < before + 120 * kMB || now != last); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    last = now;
    now = kplat::resident_bytes();
  }
  // The same blocks again: what they still fault in is fresh.
  for (std::size_t size : sizes) std::memset(std::malloc(size), 0x33, size);
  const std::size_t used = kplat::resident_bytes();
  const std::size_t fresh = (used > now ? used - now : 0) / kMB;
  std::fprintf(stderr, "warmed %zu MB, fresh %zu MB\n", (now - before) / kMB, fresh);
  std::_Exit(now >= before + 120 * kMB && fresh < 24 ? 0 : 1);
}

TEST(HeapGiveBack, ALargeReadAfterAnIdleSpellFindsItsPagesWarmed) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator replaces glibc's heap";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(large_read_after_a_give_back(), testing::ExitedWithCode(0), "warmed [0-9]+ MB, fresh [0-9]+ MB");
}

// The give-back returns freed pages one by one, which splits every huge
// page that also holds live blocks; the next request's small blocks, taken
// in those gaps, would fault back in four kilobytes at a time (a trip to the
// host each, on a virtual machine). The give-back makes such pages whole
// again. Run in a freshly started copy of this program.
[[noreturn]] void small_blocks_after_a_give_back() {
  constexpr std::size_t kBlock = 16u << 10, kMB = 1u << 20;
  kplat::keep_heap_between_requests(std::chrono::hours(1), 0);
  // 16 MB of blocks, every other one freed: each 2 MB holds live blocks
  // between freed ones.
  std::vector<char*> blocks;
  for (int i = 0; i < 1024; ++i) {
    blocks.push_back(static_cast<char*>(std::malloc(kBlock)));
    std::memset(blocks.back(), 1, kBlock);
  }
  for (std::size_t i = 0; i < blocks.size(); i += 2) std::free(blocks[i]);
  // Half of the slack may make pages whole: 8 MB, where the gaps take 6 MB.
  // The next blocks, one in each gap, would fault 3 pages each (1,536).
  kplat::give_back_heap(16 * kMB, true);
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  for (int i = 0; i < 512; ++i) std::memset(std::malloc(kBlock), 2, kBlock);
  ::getrusage(RUSAGE_SELF, &after);
  const long faults = after.ru_minflt - before.ru_minflt;
  std::fprintf(stderr, "faults %ld\n", faults);
  // What is left is the heap's two ends, which no whole huge page covers.
  std::_Exit(faults < 500 ? 0 : 1);
}

// Whether the kernel collapses a range into a huge page on request.
bool huge_page_collapse_works() {
  constexpr std::size_t kUnit = 2u << 20;
  void* area = ::mmap(nullptr, 2 * kUnit, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) return false;
  char* unit = reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(area) + kUnit - 1) & ~(kUnit - 1));
  unit[0] = 1;
  const bool works = ::madvise(unit, kUnit, 25 /* MADV_COLLAPSE */) == 0;
  ::munmap(area, 2 * kUnit);
  return works;
}

TEST(HeapGiveBack, SplitHugePagesAreWholeForTheNextRequestsSmallBlocks) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator replaces glibc's heap";
#endif
  if (!huge_page_collapse_works()) GTEST_SKIP() << "this kernel collapses no huge page on request";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(small_blocks_after_a_give_back(), testing::ExitedWithCode(0), "faults [0-9]{1,3}\n");
}


// Pages of `block` resident now, one flag a page.
std::vector<unsigned char> resident_pages(char* block, std::size_t size) {
  std::vector<unsigned char> flags(size / 4096);
  if (::mincore(block, size, flags.data()) != 0) flags.clear();
  for (unsigned char& f : flags) f &= 1;
  return flags;
}

// A parse fills a fresh block front to back; a thread beside it faults the
// pages in a little ahead, and never touches the bytes.
TEST(FaultAhead, FaultsInWithinItsLeadOfTheFillAndWritesNothing) {
  constexpr std::size_t kMB = 1u << 20, kSize = 64 * kMB, kLead = 8 * kMB;
  char* block = static_cast<char*>(::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(block, MAP_FAILED);
  ::madvise(block, kSize, MADV_NOHUGEPAGE);  // counted four kilobytes at a time
  if (::madvise(block, 4096, 23 /* MADV_POPULATE_WRITE */) != 0) {
    ::munmap(block, kSize);
    GTEST_SKIP() << "this kernel cannot fault pages in on request";
  }
  auto resident_in = [&](std::size_t from, std::size_t to) {
    const std::vector<unsigned char> flags = resident_pages(block, kSize);
    return static_cast<std::size_t>(std::count(flags.begin() + from / 4096, flags.begin() + to / 4096, 1)) * 4096;
  };

  {  // a small block is left to the caller
    kplat::FaultAhead small(block + 32 * kMB, 4 * kMB, kLead);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(resident_in(32 * kMB, 36 * kMB), 0u);
  }

  std::memset(block, 'a', kMB);
  {
    kplat::FaultAhead ahead(block, kSize, kLead);
    ahead.filled_to(kMB);
    for (int i = 0; i < 500 && resident_in(kMB, kMB + kLead) < kLead; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(resident_in(kMB, kMB + kLead), kLead);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(resident_in(kMB + kLead, kSize), 0u) << "faulted in past its lead";
    // The fill goes on beside it.
    for (std::size_t at = kMB; at < kSize; at += kMB) {
      std::memset(block + at, static_cast<char>('a' + at / kMB % 26), kMB);
      ahead.filled_to(at + kMB);
    }
  }
  std::size_t wrong = 0;
  for (std::size_t at = 0; at < kSize; ++at) wrong += block[at] != static_cast<char>('a' + at / kMB % 26);
  EXPECT_EQ(wrong, 0u);
  ::munmap(block, kSize);
}

}  // namespace
