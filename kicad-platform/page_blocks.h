#pragma once
// Blocks of whole pages mapped on their own, for a buffer that grows to a
// size nobody declared: a heap's arena keeps what it frees, so a buffer
// that doubled through it left a hole behind at every step; a mapped block
// goes back to the system the moment it is freed, and a fresh one is backed
// by pages only as it is written. Elsewhere than on POSIX, the C library's.

#include <cstddef>

namespace kplat {

// None when the system has no room.
void* map_page_block(std::size_t bytes);
// `bytes` as given to map_page_block.
void unmap_page_block(void* block, std::size_t bytes);

}  // namespace kplat
