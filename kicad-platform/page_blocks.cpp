#include "kicad-platform/page_blocks.h"

#include <cstdlib>

#if !defined(_WIN32)
#include <sys/mman.h>
#endif

namespace kplat {

#if !defined(_WIN32)

void* map_page_block(std::size_t bytes) {
  void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return block == MAP_FAILED ? nullptr : block;
}

void unmap_page_block(void* block, std::size_t bytes) {
  if (block) ::munmap(block, bytes);
}

#else

void* map_page_block(std::size_t bytes) { return std::malloc(bytes); }
void unmap_page_block(void* block, std::size_t) { std::free(block); }

#endif

}  // namespace kplat
