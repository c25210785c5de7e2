// Feeds arbitrary bytes to the ZIP reader and the DEFLATE inflater: both as a
// whole archive and as a raw stream. Neither may crash, read outside the
// input or return more than the limit.
#include <cstddef>
#include <cstdint>

#include "kicad-core/base/archive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const kcore::ByteView bytes(data, size);
  if (size > 0) {
    const std::uint64_t limit = (std::uint64_t{data[0]} << 10) + 1;
    kcore::Result<kcore::Bytes> raw = kcore::inflate_raw(bytes.subspan(1), limit);
    if (raw && raw->size() > limit) __builtin_trap();
  }
  kcore::Result<kcore::ZipDirectory> dir = kcore::read_zip_directory(bytes);
  if (!dir) return 0;
  for (const kcore::ZipEntry& entry : dir->entries) {
    (void)kcore::is_safe_entry_name(entry.name);
    kcore::Result<kcore::Bytes> out = kcore::inflate(bytes, entry, 1 << 20);
    if (out && entry.method == 8 && out->size() != entry.uncompressed_size) __builtin_trap();
  }
  return 0;
}
