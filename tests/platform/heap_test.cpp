#include "kicad-platform/heap_tuning.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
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

}  // namespace
