#pragma once
// zlib as the oracle for our own DEFLATE and CRC-32 in tests.

#include <cstdint>
#include <string_view>

namespace trelvo_test {

// zlib's CRC-32 of the bytes.
std::uint32_t zlib_crc32(std::string_view bytes);
// zlib's CRC-32 of what a raw DEFLATE stream gives, up to `most` bytes,
// inflated a piece at a time (a stream may name gigabytes).
std::uint32_t zlib_crc32_of_deflated(std::string_view stream, std::uint64_t most);

}  // namespace trelvo_test
