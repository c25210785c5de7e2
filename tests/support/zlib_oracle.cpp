#include "tests/support/zlib_oracle.h"

#include <algorithm>
#include <string>

#include <zlib.h>

namespace trelvo_test {

std::uint32_t zlib_crc32(std::string_view bytes) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

std::uint32_t zlib_crc32_of_deflated(std::string_view stream, std::uint64_t most) {
  z_stream z{};
  inflateInit2(&z, -15);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());
  std::string buf(1 << 20, '\0');
  uLong crc = crc32(0, nullptr, 0);
  int rc = Z_OK;
  while (rc == Z_OK && most > 0) {
    z.next_out = reinterpret_cast<Bytef*>(buf.data());
    z.avail_out = static_cast<uInt>(std::min<std::uint64_t>(buf.size(), most));
    rc = inflate(&z, Z_NO_FLUSH);
    const auto got = static_cast<std::size_t>(z.next_out - reinterpret_cast<Bytef*>(buf.data()));
    if (got == 0) break;
    crc = crc32(crc, reinterpret_cast<const Bytef*>(buf.data()), static_cast<uInt>(got));
    most -= got;
  }
  inflateEnd(&z);
  return static_cast<std::uint32_t>(crc);
}

}  // namespace trelvo_test
