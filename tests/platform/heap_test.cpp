#include "kicad-platform/speed_machinery.h"
#include "kicad-platform/thread_names.h"
#include "kicad-platform/files.h"
#include "tests/support/files.h"
#include "tests/support/test_paths.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

// `total` bytes in blocks of `block`, each written so its pages are resident;
// fewer when the heap runs out.
std::vector<void*> touched_blocks(std::size_t total, std::size_t block) {
  std::vector<void*> blocks;
  blocks.reserve(total / block);
  for (std::size_t i = 0; i < total / block; ++i) {
    void* p = std::malloc(block);
    if (p == nullptr) break;
    std::memset(p, 0x5a, block);
    blocks.push_back(p);
  }
  return blocks;
}

// Freed board trees sit below a block that is still in use, so the heap
// cannot shrink by itself: only the give-back returns their pages.
TEST(HeapGiveBack, ReturnsFreedPagesBelowALiveBlock) {
  // A sanitizer's allocator holds freed blocks in its quarantine and never
  // goes through glibc's heap, so there is nothing for a trim to return.
  if (!kplat::allocator_is_the_c_librarys()) GTEST_SKIP() << "the sanitizer's allocator replaces glibc's heap";
  constexpr std::size_t kMB = 1u << 20;
  constexpr std::size_t kBlock = 4096;
  constexpr std::size_t kTotal = 256 * kMB;
  ASSERT_GT(kplat::resident_bytes(), 0u);

  const std::vector<void*> blocks = touched_blocks(kTotal, kBlock);
  ASSERT_EQ(blocks.size(), kTotal / kBlock);
  void* pinned = std::malloc(kBlock);
  std::memset(pinned, 1, kBlock);
  for (void* p : blocks) std::free(p);
  const std::size_t held = kplat::resident_bytes();

  kplat::give_back_heap();
  const std::size_t after = kplat::resident_bytes();
  EXPECT_LT(after + 224 * kMB, held) << "held " << held / kMB << " MB, after " << after / kMB << " MB";

  // At the idle level again: nothing more to give back, and nothing breaks.
  kplat::give_back_heap();
  EXPECT_LE(kplat::resident_bytes(), after + 8 * kMB);
  std::free(pinned);
}

// A worker's arena keeps what its request freed; the worker's own give-back
// returns the arena's free top, which the process-wide one cannot.
TEST(HeapGiveBack, AThreadsOwnArenaGivesBackItsFreeTop) {
  if (!kplat::allocator_is_the_c_librarys()) GTEST_SKIP() << "the sanitizer's allocator replaces glibc's heap";
  constexpr std::size_t kMB = 1u << 20;
  constexpr std::size_t kBlock = 4096;
  constexpr std::size_t kTotal = 192 * kMB;
  kplat::keep_heap_between_requests(std::chrono::hours(1), std::chrono::hours(1), 4);
  std::size_t held = 0, after = 0;
  std::thread worker([&] {
    kplat::claim_thread_heap();
    const std::vector<void*> blocks = touched_blocks(kTotal, kBlock);
    ASSERT_EQ(blocks.size(), kTotal / kBlock);
    for (void* p : blocks) std::free(p);
    held = kplat::resident_bytes();
    kplat::give_back_thread_heap();
    after = kplat::resident_bytes();
  });
  worker.join();
  EXPECT_LT(after + 160 * kMB, held) << "held " << held / kMB << " MB, after " << after / kMB << " MB";
  // Nothing breaks: the arena serves again after its give-back.
  void* again = std::malloc(8 * kMB);
  ASSERT_NE(again, nullptr);
  std::memset(again, 1, 8 * kMB);
  std::free(again);
}

// Back-to-back requests reuse the pages the last one freed, large blocks
// included; once none has run for the idle time, the pages go back.
TEST(HeapGiveBack, KeepsFreedMemoryBetweenRequestsAndGivesItBackWhenIdle) {
  if (!kplat::allocator_is_the_c_librarys()) GTEST_SKIP() << "the sanitizer's allocator replaces glibc's heap";
  constexpr std::size_t kMB = 1u << 20;
  kplat::keep_heap_between_requests(std::chrono::milliseconds(300), std::chrono::milliseconds(300));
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
  // Each idle spell ends within 30 MB of the idle level: nothing is kept
  // warm, and nothing adds up from one spell to the next.
  for (int spell = 0; spell < 2; ++spell) {
    request();
    const std::size_t kept = kplat::resident_bytes();
    if (kplat::machinery_on(kplat::Machinery::KeepHeap)) {
      EXPECT_GT(kept, idle + 200 * kMB) << "the freed blocks went back at once";
      request();
      EXPECT_LT(kplat::resident_bytes(), kept + 16 * kMB) << "the second request did not reuse the first one's pages";
    }
    std::size_t now = kplat::resident_bytes();
    for (int i = 0; i < 100 && now > idle + 30 * kMB; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      now = kplat::resident_bytes();
    }
    EXPECT_LT(now, idle + 30 * kMB) << "idle for ten seconds and still " << now / kMB << " MB resident";
  }
}

// After a long request the idle wait grows with it (a client takes a while
// over a large reply), within the cap, and the give-back still comes.
TEST(HeapGiveBack, WaitsLongerAfterALongRequest) {
  if (!kplat::allocator_is_the_c_librarys()) GTEST_SKIP() << "the sanitizer's allocator replaces glibc's heap";
  constexpr std::size_t kMB = 1u << 20;
  kplat::keep_heap_between_requests(std::chrono::milliseconds(100), std::chrono::seconds(4));
  const std::size_t idle = kplat::resident_bytes();
  {
    kplat::HeapRequest in_progress;
    char* p = static_cast<char*>(std::malloc(128 * kMB));
    ASSERT_NE(p, nullptr);
    // One write a page, through volatile: a block written and freed unread
    // may be left out by the compiler altogether.
    for (std::size_t at = 0; at < 128 * kMB; at += 4096) static_cast<volatile char*>(p)[at] = 1;
    std::free(p);
    std::this_thread::sleep_for(std::chrono::seconds(1));  // a long request: a three-second wait
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  std::size_t now = kplat::resident_bytes();
  EXPECT_GT(now, idle + 96 * kMB) << "given back a second after a one-second request";
  for (int i = 0; i < 100 && now > idle + 32 * kMB; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    now = kplat::resident_bytes();
  }
  EXPECT_LT(now, idle + 32 * kMB) << "still " << now / kMB << " MB resident ten seconds on";
}

// Pages of `block` resident now, one flag a page.
std::vector<unsigned char> resident_pages(char* block, std::size_t size) {
  std::vector<unsigned char> flags(size / 4096);
  if (::mincore(block, size, flags.data()) != 0) flags.clear();
  for (unsigned char& f : flags) f &= 1;
  return flags;
}

// A fresh mapping counted four kilobytes at a time, for the thread that
// faults pages in beside a fill; `usable` is false where the kernel cannot.
struct FreshBlock {
  explicit FreshBlock(std::size_t bytes) : size(bytes) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    bytes_ = static_cast<char*>(p);
    ::madvise(bytes_, size, MADV_NOHUGEPAGE);
    usable = ::madvise(bytes_, 4096, 23 /* MADV_POPULATE_WRITE */) == 0;
    ::madvise(bytes_, 4096, MADV_DONTNEED);  // fresh again, the asking page too
  }
  ~FreshBlock() {
    if (bytes_) ::munmap(bytes_, size);
  }
  FreshBlock(const FreshBlock&) = delete;
  FreshBlock& operator=(const FreshBlock&) = delete;
  char* at(std::size_t offset) const { return bytes_ + offset; }
  std::size_t resident_in(std::size_t from, std::size_t to) const {
    const std::vector<unsigned char> flags = resident_pages(bytes_, size);
    return static_cast<std::size_t>(std::count(flags.begin() + from / 4096, flags.begin() + to / 4096, 1)) * 4096;
  }
  // Waits until [from, from + bytes) is resident; what is resident there then.
  std::size_t wait_resident(std::size_t from, std::size_t bytes) const {
    for (int i = 0; i < 500 && resident_in(from, from + bytes) < bytes; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return resident_in(from, from + bytes);
  }
  std::size_t size;
  bool usable = false;

 private:
  char* bytes_ = nullptr;
};

// A parse fills a fresh block front to back; a thread beside it faults the
// pages in a little ahead, and never touches the bytes.
TEST(FaultAhead, FaultsInWithinItsLeadOfTheFillAndWritesNothing) {
  constexpr std::size_t kMB = 1u << 20, kSize = 64 * kMB, kLead = 8 * kMB;
  FreshBlock block(kSize);
  if (!block.usable) GTEST_SKIP() << "this kernel cannot fault pages in on request";

  {  // a small block is left to the caller
    kplat::FaultAhead small(block.at(32 * kMB), 4 * kMB, kLead);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(block.resident_in(32 * kMB, 36 * kMB), 0u);
  }

  std::memset(block.at(0), 'a', kMB);
  {
    kplat::FaultAhead ahead(block.at(0), kSize, kLead);
    ahead.filled_to(kMB);
    EXPECT_EQ(block.wait_resident(kMB, kLead), kLead);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(block.resident_in(kMB + kLead, kSize), 0u) << "faulted in past its lead";
    // The fill goes on beside it.
    for (std::size_t at = kMB; at < kSize; at += kMB) {
      std::memset(block.at(at), static_cast<char>('a' + at / kMB % 26), kMB);
      ahead.filled_to(at + kMB);
    }
  }
  std::size_t wrong = 0;
  for (std::size_t at = 0; at < kSize; ++at) wrong += *block.at(at) != static_cast<char>('a' + at / kMB % 26);
  EXPECT_EQ(wrong, 0u);
}

// A block the caller moves on from, or drops, while the thread waits for
// the fill: the thread leaves it as it stands, at once.
TEST(FaultAhead, HandedAnotherBlockOrDroppedItLeavesTheOldOneAtOnce) {
  constexpr std::size_t kMB = 1u << 20, kSize = 32 * kMB, kLead = 4 * kMB;
  FreshBlock block(kSize);
  if (!block.usable) GTEST_SKIP() << "this kernel cannot fault pages in on request";
  {
    kplat::FaultAhead ahead(block.at(0), 16 * kMB, kLead);
    ASSERT_EQ(block.wait_resident(0, kLead), kLead);
    ahead.watch(block.at(16 * kMB), 16 * kMB, kLead);
    EXPECT_EQ(block.wait_resident(16 * kMB, kLead), kLead);
    ahead.filled_to(kLead);  // the new block's fill, which the old one never sees
    EXPECT_EQ(block.wait_resident(16 * kMB + kLead, kLead), kLead);
    EXPECT_EQ(block.resident_in(kLead, 16 * kMB), 0u);
  }  // dropped while it waits: the scope ends only once its thread has
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(block.resident_in(kLead, 16 * kMB) + block.resident_in(16 * kMB + 2 * kLead, kSize), 0u);
}

// Threads of this process named `name`, once at least `want` of them run
// (or a second has passed).
std::size_t threads_named(const std::string& name, std::size_t want) {
  std::size_t found = 0;
  for (int i = 0; i < 100; ++i) {
    const std::vector<std::string> names = kplat::running_thread_names();
    found = static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
    if (found >= want) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return found;
}

// A block on pages the heap kept from the last request is resident as far
// as that request filled it: walking those pages again would only take a
// CPU from the caller's own threads. The threads start once the fill
// reaches the resident front's end, and fault in from there.
TEST(FaultAhead, StartsItsThreadsOnlyWhereTheFillReachesFreshPages) {
  constexpr std::size_t kMB = 1u << 20, kSize = 32 * kMB, kLead = 8 * kMB;
  struct Case {
    const char* what;
    std::size_t resident;  // bytes from the front written before the watch
    bool ever;             // threads once the fill reaches the front
  };
  for (const Case& c : {Case{"fresh", 0, true}, Case{"its first megabyte written", kMB, true},
                        Case{"half written", 16 * kMB, true}, Case{"written whole", kSize, false}}) {
    SCOPED_TRACE(c.what);
    FreshBlock block(kSize);
    if (!block.usable) GTEST_SKIP() << "this kernel cannot fault pages in on request";
    if (c.resident) std::memset(block.at(0), 'r', c.resident);
    kplat::FaultAhead ahead(block.at(0), kSize, kLead);
    const bool at_once = c.resident == 0;
    EXPECT_EQ(threads_named("kicad-fault-ahead", at_once ? 1 : 0) > 0, at_once);
    if (!at_once) {
      // A page short of the front: nothing yet.
      ahead.filled_to(c.resident - 4096);
      EXPECT_EQ(threads_named("kicad-fault-ahead", 0), 0u);
      ahead.filled_to(c.resident);
      EXPECT_EQ(threads_named("kicad-fault-ahead", c.ever ? 1 : 0) > 0, c.ever);
    }
    if (c.ever) {
      EXPECT_EQ(block.wait_resident(c.resident, kLead), kLead) << "the pages past the front";
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_EQ(block.resident_in(c.resident + kLead, kSize), 0u) << "faulted in past its lead";
    }
  }
  EXPECT_EQ(threads_named("kicad-fault-ahead", 0), 0u) << "a thread outlived its block";
}

// Fills side by side share the spare CPUs: however many there are, no more
// threads fault in beside them than beside one, and a fill that finds them
// all taken faults in its own pages. Once the others end, a new fill has them.
TEST(FaultAhead, FillsSideBySideShareTheirThreads) {
  constexpr std::size_t kMB = 1u << 20, kSize = 16 * kMB, kLead = 8 * kMB, kFills = 6;
  std::vector<std::unique_ptr<FreshBlock>> blocks;
  for (std::size_t i = 0; i < kFills; ++i) blocks.push_back(std::make_unique<FreshBlock>(kSize));
  if (!blocks[0]->usable) GTEST_SKIP() << "this kernel cannot fault pages in on request";
  std::size_t one = 0;
  {
    kplat::FaultAhead alone(blocks[0]->at(0), kSize, kLead);
    ASSERT_EQ(blocks[0]->wait_resident(0, kLead), kLead);  // every thread has a step in the lead
    one = threads_named("kicad-fault-ahead", 0);
  }
  ASSERT_GT(one, 0u);
  {
    std::vector<std::unique_ptr<kplat::FaultAhead>> fills;
    for (std::size_t i = 1; i < kFills; ++i)
      fills.push_back(std::make_unique<kplat::FaultAhead>(blocks[i]->at(0), kSize, kLead));
    EXPECT_EQ(blocks[1]->wait_resident(0, kLead), kLead) << "the first fill lost its threads";
    EXPECT_EQ(threads_named("kicad-fault-ahead", 0), one);
    EXPECT_EQ(blocks[kFills - 1]->resident_in(kMB, kSize), 0u) << "the last fill had threads too";
  }
  EXPECT_EQ(threads_named("kicad-fault-ahead", 0), 0u);
  kplat::FaultAhead again(blocks[2]->at(0), kSize, kLead);
  EXPECT_EQ(blocks[2]->wait_resident(0, kLead), kLead) << "the threads were not given back";
  EXPECT_EQ(threads_named("kicad-fault-ahead", 0), one);
}

// Workers whose requests end at the same instant all give their arenas back
// once idle, while the trimmer gives the whole heap back: the trims never
// overlap, and a sanitizer build (whose allocator is not glibc's) runs none.
TEST(HeapGiveBack, RequestsEndingTogetherOnManyWorkersGiveBackOneAtATime) {
  constexpr int kWorkers = 6;
  constexpr int kRounds = 12;
  kplat::keep_heap_between_requests(std::chrono::milliseconds(2), std::chrono::milliseconds(2), kWorkers + 2);
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<int> arrived{0};
    std::atomic<int> released{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w)
      workers.emplace_back([&] {
        kplat::claim_thread_heap();
        {
          kplat::HeapRequest in_progress;
          const std::vector<void*> blocks = touched_blocks(std::size_t{4} << 20, 4096);
          for (void* p : blocks) std::free(p);
          arrived.fetch_add(1);
          while (arrived.load() < kWorkers) std::this_thread::yield();
        }
        // As idle workers do: their own give-backs once the idle time is up,
        // all at the same instant, when the trimmer's is due too.
        std::this_thread::sleep_for(kplat::heap_idle_wait());
        released.fetch_add(1);
        while (released.load() < kWorkers) std::this_thread::yield();
        kplat::give_back_thread_heap();
      });
    for (std::thread& t : workers) t.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The heap still serves, and the trimmer is still there to take the next.
  void* again = std::malloc(std::size_t{8} << 20);
  ASSERT_NE(again, nullptr);
  std::memset(again, 1, std::size_t{8} << 20);
  std::free(again);
  if (!kplat::allocator_is_the_c_librarys()) {
    EXPECT_FALSE(kplat::machinery_on(kplat::Machinery::KeepHeap)) << "a sanitizer build steered an allocator it lacks";
  }
}

// A board's parse nodes outgrow a worker's arena: their block is kept,
// resident, for the next request, shrinks as the allocator's would, and goes
// back with the idle give-back.
TEST(LargeBlocks, KeptResidentForTheNextRequestUntilTheGiveBack) {
  if (!kplat::machinery_on(kplat::Machinery::KeepHeap)) GTEST_SKIP() << "large blocks are the allocator's own here";
  constexpr std::size_t kMB = 1u << 20;
  kplat::give_back_heap();
  ASSERT_EQ(kplat::kept_large_blocks(), 0u);
  auto* first = static_cast<char*>(kplat::alloc_large_block(48 * kMB));
  ASSERT_NE(first, nullptr);
  std::memset(first, 0x5a, 40 * kMB);
  kplat::free_large_block(first);
  EXPECT_EQ(kplat::kept_large_blocks(), 1u);

  auto* again = static_cast<char*>(kplat::alloc_large_block(40 * kMB));
  ASSERT_EQ(again, first) << "the kept block was not reused";
  const std::vector<unsigned char> kept = resident_pages(again, 40 * kMB);
  EXPECT_EQ(std::count(kept.begin(), kept.end(), 1), static_cast<long>(kept.size())) << "its pages were not kept";
  EXPECT_EQ(again[40 * kMB - 1], 0x5a);

  // A shrink gives the tail's pages back; what stays keeps its bytes.
  ASSERT_EQ(kplat::realloc_large_block(again, 8 * kMB), again);
  const std::vector<unsigned char> tail = resident_pages(again + 8 * kMB, 32 * kMB);
  EXPECT_EQ(std::count(tail.begin(), tail.end(), 1), 0);
  EXPECT_EQ(again[8 * kMB - 1], 0x5a);
  // A grow past the mapping moves it with its bytes.
  auto* grown = static_cast<char*>(kplat::realloc_large_block(again, 100 * kMB));
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(grown[0], 0x5a);
  EXPECT_EQ(grown[8 * kMB - 1], 0x5a);
  grown[100 * kMB - 1] = 1;
  kplat::free_large_block(grown);
  EXPECT_EQ(kplat::kept_large_blocks(), 1u);
  kplat::give_back_heap();
  EXPECT_EQ(kplat::kept_large_blocks(), 0u);
}

// A copy of a large file is read into a kept block: the next copy of the
// same size takes it, resident, instead of a fresh mapping of the allocator's.
// The copy reads as any copy does.
TEST(LargeBlocks, ALargeFileCopyIsReadIntoAKeptBlock) {
  if (!kplat::machinery_on(kplat::Machinery::KeepHeap)) GTEST_SKIP() << "large blocks are the allocator's own here";
  constexpr std::size_t kMB = 1u << 20;
  trelvo_test::TempDir tmp("heap-copy-");
  const std::filesystem::path file = tmp.path / "board.kicad_pcb";
  std::string bytes(40 * kMB, 'b');
  for (std::size_t at = 0; at < bytes.size(); at += 4099) bytes[at] = static_cast<char>('a' + at % 26);
  bytes.replace(0, 10, "(kicad_pcb");
  trelvo_test::write_file(file, bytes);
  kplat::give_back_heap();
  const char* first = nullptr;
  for (int turn = 0; turn < 2; ++turn) {
    SCOPED_TRACE(turn);
    kplat::FileText text;
    ASSERT_EQ(kplat::read_file_text(file, text, /*may_map=*/false), std::nullopt);
    EXPECT_FALSE(text.mapped());
    EXPECT_FALSE(text.changed());
    EXPECT_EQ(text.settled_stamp(), std::nullopt);
    EXPECT_TRUE(text.view() == bytes);
    EXPECT_TRUE(text.str() == bytes) << "a string of its own, for code that needs one";
    if (turn == 0) first = text.data();
    else EXPECT_EQ(text.data(), first) << "the kept block was not taken again";
    kplat::FileText moved = std::move(text);
    EXPECT_TRUE(text.empty());
    EXPECT_TRUE(std::move(moved).into_string() == bytes);
  }
  EXPECT_EQ(kplat::kept_large_blocks(), 1u);
  kplat::give_back_heap();
  EXPECT_EQ(kplat::kept_large_blocks(), 0u);
}

TEST(LargeBlocks, SmallBlocksAreTheAllocatorsAndFewLargeOnesAreKept) {
  if (!kplat::machinery_on(kplat::Machinery::KeepHeap)) GTEST_SKIP() << "large blocks are the allocator's own here";
  constexpr std::size_t kMB = 1u << 20;
  kplat::give_back_heap();
  auto* small = static_cast<char*>(kplat::alloc_large_block(kMB));
  ASSERT_NE(small, nullptr);
  std::memset(small, 0x33, kMB);
  // Grown past the allocator's sizes, it becomes a kept block with its bytes.
  auto* large = static_cast<char*>(kplat::realloc_large_block(small, 40 * kMB));
  ASSERT_NE(large, nullptr);
  EXPECT_EQ(large[kMB - 1], 0x33);
  kplat::free_large_block(large);
  EXPECT_EQ(kplat::kept_large_blocks(), 1u);
  kplat::free_large_block(kplat::alloc_large_block(kMB));
  EXPECT_EQ(kplat::kept_large_blocks(), 1u);

  // Many freed at once: only a few stay.
  std::vector<void*> blocks;
  for (int i = 0; i < 12; ++i) blocks.push_back(kplat::alloc_large_block(33 * kMB));
  for (void* b : blocks) {
    ASSERT_NE(b, nullptr);
    kplat::free_large_block(b);
  }
  EXPECT_EQ(kplat::kept_large_blocks(), 8u);
  kplat::give_back_heap();
  EXPECT_EQ(kplat::kept_large_blocks(), 0u);
}

}  // namespace
