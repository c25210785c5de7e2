#pragma once
// ZIP archives held in memory: the central directory, one entry's bytes
// (stored or DEFLATE), and the name check every extractor must pass before a
// name becomes a path on disk.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kicad-core/base/util.h"

namespace kcore {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Error code of every archive failure; the message is the archive's own text.
inline constexpr std::string_view kZipErrorCode = "bad_archive";

// No entry is ever inflated past this many bytes, whatever it declares.
inline constexpr std::uint64_t kMaxInflatedBytes = 1ull << 30;

struct ZipEntry {
  std::string name;  // UTF-8, invalid sequences as U+FFFD; folders end in "/"
  std::uint32_t compressed_size = 0;
  std::uint32_t uncompressed_size = 0;  // as declared, not trusted
  std::uint32_t local_header_offset = 0;
  std::uint16_t method = 0;  // 0 stored, 8 deflate
};

// The entries in directory order. `archive` views the caller's bytes, which
// must outlive the directory.
struct ZipDirectory {
  std::vector<ZipEntry> entries;
  ByteView archive;
};

Result<ZipDirectory> read_zip_directory(ByteView archive);

// One entry's bytes. The output never exceeds the declared size nor
// `max_output`; a corrupt stream gives an error and no bytes.
Result<Bytes> inflate(ByteView archive, const ZipEntry& entry,
                      std::uint64_t max_output = kMaxInflatedBytes);

// A raw DEFLATE stream (no zlib or gzip wrapper), at most `limit` bytes out.
Result<Bytes> inflate_raw(ByteView stream, std::uint64_t limit);

// Whether an entry name may become a relative path under an extraction
// folder: not empty, no NUL or control character, no backslash, no absolute
// path or drive letter, no "." or ".." segment, no empty segment except the
// one trailing "/" of a folder entry. Every extractor calls this before it
// joins a name to a folder.
bool is_safe_entry_name(std::string_view name);

// The little-endian readers and signature test the directory reader uses;
// out-of-range reads give "zip truncated".
Result<std::uint16_t> read_le16(ByteView bytes, std::size_t pos);
Result<std::uint32_t> read_le32(ByteView bytes, std::size_t pos);
bool signature_differs(ByteView bytes, std::size_t pos, std::uint32_t signature);

}  // namespace kcore
