#pragma once
// ZIP archives: the central directory, read from the archive's end, one
// entry's bytes (stored or DEFLATE) streamed out piece by piece, and the name
// check every extractor must pass before a name becomes a path on disk.
//
// An archive comes from the caller's memory or from a file read at offsets;
// a file is never read whole. Every directory is checked as a whole before
// any entry is read: no name twice, each local header as the directory
// describes it, and no two entries sharing bytes (the overlap that lets a
// small archive name gigabytes).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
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
  std::uint32_t crc32 = 0;  // of the entry's bytes, as the directory gives it
  std::uint32_t compressed_size = 0;
  std::uint32_t uncompressed_size = 0;  // as declared, not trusted
  std::uint32_t local_header_offset = 0;
  std::uint16_t method = 0;  // 0 stored, 8 deflate
};

// Where an archive's bytes come from.
class ZipSource {
 public:
  virtual ~ZipSource() = default;
  virtual std::uint64_t size() const = 0;
  // Exactly `n` bytes at `offset` (the range lies within size()) into `out`;
  // the reason when they cannot be read.
  virtual std::optional<std::string> read_at(std::uint64_t offset, std::size_t n, std::uint8_t* out) const = 0;
};

// The entries in directory order, and where their bytes are.
struct ZipDirectory {
  std::vector<ZipEntry> entries;
  std::shared_ptr<const ZipSource> source;
};

// The directory of an archive in memory; the bytes must outlive it.
Result<ZipDirectory> read_zip_directory(ByteView archive);
Result<ZipDirectory> read_zip_directory(std::shared_ptr<const ZipSource> source);
// The directory of a ZIP file. Anything but a regular file, and a file
// larger than `max_bytes`, is refused before a byte of it is read.
Result<ZipDirectory> open_zip_file(const std::filesystem::path& file, std::uint64_t max_bytes);

// The most bytes an entry gives: its declared size when deflated, its data
// when stored (a stored entry's declared size is not compared).
std::uint64_t zip_entry_output_bound(const ZipEntry& entry);

// Receives an entry's bytes in order, a piece at a time; a reason stops the
// extraction (reported with the code "write_failed").
using ZipSink = std::function<std::optional<std::string>(ByteView piece)>;

// Streams one entry to `sink`; the number of bytes it gave. The output never
// exceeds the declared size nor `max_output`; a corrupt stream, or bytes
// whose CRC-32 is not the directory's, fail, and what the sink already
// received is the caller's to discard.
Result<std::uint64_t> extract_zip_entry(const ZipDirectory& directory, const ZipEntry& entry,
                                        std::uint64_t max_output, const ZipSink& sink);
// One entry's bytes in memory, for small entries such as metadata.
Result<Bytes> read_zip_entry(const ZipDirectory& directory, const ZipEntry& entry,
                             std::uint64_t max_output = kMaxInflatedBytes);
// The same for an archive in memory, given one of its entries.
Result<Bytes> inflate(ByteView archive, const ZipEntry& entry, std::uint64_t max_output = kMaxInflatedBytes);

// CRC-32 of ZIP (IEEE 802.3, reflected 0xEDB88320) carried on over more
// bytes: start from 0, pass each result back in with the next bytes.
std::uint32_t crc32_ieee_update(std::uint32_t crc, ByteView bytes);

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
