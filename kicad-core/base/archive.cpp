#include "kicad-core/base/archive.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <new>
#include <utility>

#include "kicad-platform/files.h"

namespace kcore {

namespace {

constexpr std::uint32_t kEndOfDirectorySig = 0x06054b50;
constexpr std::uint32_t kDirectoryEntrySig = 0x02014b50;
constexpr std::uint32_t kLocalHeaderSig = 0x04034b50;
constexpr std::size_t kEndOfDirectorySize = 22;
constexpr std::size_t kDirectoryEntrySize = 46;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::uint16_t kDataDescriptorFlag = 1u << 3;  // sizes follow the data, zero in the local header

// Keeps the first growth of a collected output small: a declared size is a
// claim, and a lying header must not make us reserve gigabytes up front.
constexpr std::size_t kInitialReserve = 16u << 20;
// DEFLATE copies reach at most this far back.
constexpr std::size_t kWindow = 32768;
// A streamed output is handed on in pieces of about this size.
constexpr std::size_t kFlushAt = 1u << 20;
// Compressed input is read in pieces of this size.
constexpr std::size_t kInputChunk = 1u << 16;

CoreError zip_error(std::string message) {
  return core_error(std::string(kZipErrorCode), std::move(message));
}

std::string hex32(std::uint32_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "0x";
  for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kDigits[(v >> shift) & 0xf]);
  return out;
}

const std::array<std::uint32_t, 256>& crc_table() {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  return table;
}

// Thrown inside the inflater only and caught at its edge, so the deep
// decoding loops stay free of error plumbing. `sink` marks the sink's own
// failure (a write), which is no fault of the archive.
struct InflateFailure {
  std::string message;
  bool sink = false;
};

[[noreturn]] void fail(const char* message) { throw InflateFailure{message}; }

class ZipBytes : public ZipSource {
 public:
  explicit ZipBytes(ByteView bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  std::optional<std::string> read_at(std::uint64_t offset, std::size_t n, std::uint8_t* out) const override {
    if (n > 0) std::memcpy(out, bytes_.data() + offset, n);
    return std::nullopt;
  }

 private:
  ByteView bytes_;
};

class ZipFileBytes : public ZipSource {
 public:
  explicit ZipFileBytes(kplat::FileAtOffsets file) : file_(std::move(file)) {}
  std::uint64_t size() const override { return file_.size(); }
  std::optional<std::string> read_at(std::uint64_t offset, std::size_t n, std::uint8_t* out) const override {
    return file_.read_at(offset, n, out);
  }

 private:
  kplat::FileAtOffsets file_;
};

// A piece of the source read into memory; "zip truncated" past its end.
Result<Bytes> read_piece(const ZipSource& src, std::uint64_t offset, std::size_t n) {
  if (offset > src.size() || src.size() - offset < n) return zip_error("zip truncated");
  Bytes out(n);
  if (std::optional<std::string> why = src.read_at(offset, n, out.data()))
    return zip_error("cannot read the archive: " + *why);
  return out;
}

std::uint16_t le16_at(const Bytes& b, std::size_t pos) {
  return static_cast<std::uint16_t>(b[pos] | (b[pos + 1] << 8));
}

std::uint32_t le32_at(const Bytes& b, std::size_t pos) {
  return static_cast<std::uint32_t>(b[pos]) | (static_cast<std::uint32_t>(b[pos + 1]) << 8) |
         (static_cast<std::uint32_t>(b[pos + 2]) << 16) | (static_cast<std::uint32_t>(b[pos + 3]) << 24);
}

// The compressed bytes of one stream, fetched from the source a piece at a
// time. A few bytes before the read position stay buffered, so the bit
// reader can give back the whole bytes it read ahead.
class InflateInput {
 public:
  InflateInput(const ZipSource& src, std::uint64_t begin, std::uint64_t end)
      : src_(src), begin_(begin), end_(end), pos_(begin) {}

  std::uint8_t next() {
    if (pos_ >= buf_at_ && pos_ < buf_at_ + buf_.size()) return buf_[static_cast<std::size_t>(pos_++ - buf_at_)];
    refill();
    return buf_[static_cast<std::size_t>(pos_++ - buf_at_)];
  }
  void unread(std::size_t n) { pos_ -= n; }
  std::uint64_t remaining() const { return end_ - pos_; }

  // The next `n` bytes, whole, to the output (a stored block).
  template <class Out>
  void copy_to(std::size_t n, Out& out) {
    while (n > 0) {
      if (!(pos_ >= buf_at_ && pos_ < buf_at_ + buf_.size())) refill();
      const std::size_t at = static_cast<std::size_t>(pos_ - buf_at_);
      const std::size_t take = std::min(n, buf_.size() - at);
      out.append(buf_.data() + at, take);
      pos_ += take;
      n -= take;
    }
  }

 private:
  void refill() {
    if (pos_ >= end_) fail("deflate stream truncated");
    const std::uint64_t from = pos_ - std::min<std::uint64_t>(8, pos_ - begin_);
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kInputChunk, end_ - from));
    buf_.resize(n);
    if (std::optional<std::string> why = src_.read_at(from, n, buf_.data()))
      throw InflateFailure{"cannot read the archive: " + *why};
    buf_at_ = from;
  }

  const ZipSource& src_;
  std::uint64_t begin_, end_, pos_;
  Bytes buf_;
  std::uint64_t buf_at_ = 0;
};

class BitReader {
 public:
  explicit BitReader(InflateInput& input) : in_(input) {}

  std::uint32_t bits(unsigned n) {
    while (count_ < n) {
      buf_ |= std::uint64_t{in_.next()} << count_;
      count_ += 8;
    }
    const auto value = static_cast<std::uint32_t>(buf_ & ((std::uint64_t{1} << n) - 1));
    buf_ >>= n;
    count_ -= n;
    return value;
  }

  // Drops the bits of the current byte; whole buffered bytes go back to the
  // input, as a stored block reads bytes, not bits.
  void align_to_byte() {
    const unsigned drop = count_ % 8;
    buf_ >>= drop;
    count_ -= drop;
    in_.unread(count_ / 8);
    buf_ = 0;
    count_ = 0;
  }

  InflateInput& input() { return in_; }

 private:
  InflateInput& in_;
  std::uint64_t buf_ = 0;
  unsigned count_ = 0;
};

// The inflated bytes: collected whole, or handed to a sink in pieces while
// the last 32 KiB stay for the copies that reach back into them.
class InflateOutput {
 public:
  InflateOutput(std::uint64_t limit, const ZipSink* sink)
      : limit_(limit), sink_(sink), flush_at_(sink ? kFlushAt + kWindow : SIZE_MAX) {
    win_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(limit, sink ? kFlushAt + kWindow : kInitialReserve)));
  }

  std::uint64_t total() const { return flushed_ + win_.size(); }

  void put(std::uint8_t b) {
    if (total() + 1 > limit_) fail("inflated size exceeds the declared size");
    win_.push_back(b);
    if (win_.size() >= flush_at_) flush(kWindow);
  }

  void repeat(std::size_t distance, std::size_t len) {
    if (distance > total()) fail("distance too far back");
    // Checked before copying, so the output never holds more than the limit.
    if (total() + len > limit_) fail("inflated size exceeds the declared size");
    const std::size_t from = win_.size() - distance;
    for (std::size_t k = 0; k < len; ++k) win_.push_back(win_[from + k]);  // overlap repeats
    if (win_.size() >= flush_at_) flush(kWindow);
  }

  void append(const std::uint8_t* p, std::size_t n) {
    if (total() + n > limit_) fail("inflated size exceeds the declared size");
    win_.insert(win_.end(), p, p + n);
    if (win_.size() >= flush_at_) flush(kWindow);
  }

  void finish() { flush(0); }
  Bytes take() { return std::move(win_); }
  // Of every byte put, once finished: those handed on and those still held.
  std::uint32_t crc() const { return crc32_ieee_update(crc_, ByteView(win_.data(), win_.size())); }

 private:
  // Hands on all but the last `keep` bytes.
  void flush(std::size_t keep) {
    if (!sink_ || win_.size() <= keep) return;
    const std::size_t n = win_.size() - keep;
    crc_ = crc32_ieee_update(crc_, ByteView(win_.data(), n));
    if (std::optional<std::string> why = (*sink_)(ByteView(win_.data(), n))) throw InflateFailure{*why, true};
    win_.erase(win_.begin(), win_.begin() + static_cast<std::ptrdiff_t>(n));
    flushed_ += n;
  }

  Bytes win_;
  std::uint64_t flushed_ = 0;
  std::uint32_t crc_ = 0;  // of the bytes handed on
  std::uint64_t limit_;
  const ZipSink* sink_;
  std::size_t flush_at_;
};

struct HuffmanTable {
  std::array<std::uint16_t, 16> counts{};
  std::vector<std::uint16_t> symbols;
};

HuffmanTable build_huffman(const std::uint8_t* lengths, std::size_t n) {
  HuffmanTable t;
  for (std::size_t s = 0; s < n; ++s) t.counts[lengths[s]]++;
  t.counts[0] = 0;
  int left = 1;
  for (int len = 1; len < 16; ++len) {
    left = left * 2 - t.counts[len];
    if (left < 0) fail("over-subscribed huffman code");
  }
  std::array<std::uint16_t, 16> offs{};
  for (int len = 1; len < 15; ++len) offs[len + 1] = offs[len] + t.counts[len];
  std::size_t used = 0;
  for (int len = 1; len < 16; ++len) used += t.counts[len];
  t.symbols.assign(used, 0);
  for (std::size_t s = 0; s < n; ++s)
    if (lengths[s] != 0) t.symbols[offs[lengths[s]]++] = static_cast<std::uint16_t>(s);
  return t;
}

unsigned decode_symbol(BitReader& br, const HuffmanTable& t) {
  int code = 0, first = 0, index = 0;
  for (int len = 1; len < 16; ++len) {
    code |= static_cast<int>(br.bits(1));
    const int count = t.counts[len];
    if (code - count < first) {
      const std::size_t at = static_cast<std::size_t>(index + (code - first));
      if (at >= t.symbols.size()) fail("bad huffman symbol");
      return t.symbols[at];
    }
    index += count;
    first = (first + count) << 1;
    code <<= 1;
  }
  fail("invalid huffman code");
}

constexpr std::array<std::uint16_t, 29> kLengthBase = {
    3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
    31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<std::uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1,
                                                       1, 1, 2, 2, 2, 2, 3, 3, 3, 3,
                                                       4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<std::uint16_t, 30> kDistBase = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<std::uint8_t, 30> kDistExtra = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,
                                                     4, 4, 5, 5, 6, 6, 7,  7,  8,  8,
                                                     9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

void inflate_block_codes(BitReader& br, const HuffmanTable& lit, const HuffmanTable& dist, InflateOutput& out) {
  for (;;) {
    const unsigned sym = decode_symbol(br, lit);
    if (sym < 256) {
      out.put(static_cast<std::uint8_t>(sym));
      continue;
    }
    if (sym == 256) return;
    if (sym > 285) fail("bad length symbol");
    const unsigned li = sym - 257;
    const std::size_t len = kLengthBase[li] + br.bits(kLengthExtra[li]);
    const unsigned dsym = decode_symbol(br, dist);
    if (dsym > 29) fail("bad distance symbol");
    const std::size_t distance = kDistBase[dsym] + br.bits(kDistExtra[dsym]);
    out.repeat(distance, len);
  }
}

const HuffmanTable& fixed_literal_table() {
  static const HuffmanTable t = [] {
    std::array<std::uint8_t, 288> l{};
    for (int s = 0; s < 288; ++s) l[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    return build_huffman(l.data(), l.size());
  }();
  return t;
}

const HuffmanTable& fixed_distance_table() {
  static const HuffmanTable t = [] {
    std::array<std::uint8_t, 30> l{};
    l.fill(5);
    return build_huffman(l.data(), l.size());
  }();
  return t;
}

void inflate_dynamic(BitReader& br, InflateOutput& out) {
  const unsigned hlit = br.bits(5);
  const unsigned hdist = br.bits(5);
  const unsigned hclen = br.bits(4);
  if (hlit > 29 || hdist > 29) fail("bad dynamic block counts");
  static constexpr std::array<std::uint8_t, 19> kOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                          11, 4,  12, 3, 13, 2, 14, 1, 15};
  std::array<std::uint8_t, 19> cl{};
  for (unsigned i = 0; i < hclen + 4; ++i) cl[kOrder[i]] = static_cast<std::uint8_t>(br.bits(3));
  const HuffmanTable cl_table = build_huffman(cl.data(), cl.size());

  const unsigned total = hlit + 257 + hdist + 1;
  std::array<std::uint8_t, 320> lengths{};
  unsigned n = 0;
  while (n < total) {
    const unsigned sym = decode_symbol(br, cl_table);
    if (sym < 16) {
      lengths[n++] = static_cast<std::uint8_t>(sym);
      continue;
    }
    std::uint8_t value = 0;
    unsigned repeat = 0;
    if (sym == 16) {
      if (n == 0) fail("repeat with no previous length");
      value = lengths[n - 1];
      repeat = 3 + br.bits(2);
    } else if (sym == 17) {
      repeat = 3 + br.bits(3);
    } else if (sym == 18) {
      repeat = 11 + br.bits(7);
    } else {
      fail("bad code length symbol");
    }
    if (n + repeat > total) fail("too many lengths");
    for (unsigned k = 0; k < repeat; ++k) lengths[n++] = value;
  }
  if (lengths[256] == 0) fail("no end-of-block code");
  const HuffmanTable lit = build_huffman(lengths.data(), hlit + 257);
  const HuffmanTable dist = build_huffman(lengths.data() + hlit + 257, hdist + 1);
  inflate_block_codes(br, lit, dist, out);
}

void inflate_stored(BitReader& br, InflateOutput& out) {
  br.align_to_byte();
  const unsigned len = br.bits(16);
  const unsigned nlen = br.bits(16);
  if ((len ^ 0xffffu) != nlen) fail("stored block length check failed");
  if (br.input().remaining() < len) fail("stored block truncated");
  br.input().copy_to(len, out);
}

// Every block of one DEFLATE stream into `out`.
void inflate_blocks(InflateInput& input, InflateOutput& out) {
  BitReader br(input);
  bool last = false;
  while (!last) {
    last = br.bits(1) == 1;
    switch (br.bits(2)) {
      case 0: inflate_stored(br, out); break;
      case 1: inflate_block_codes(br, fixed_literal_table(), fixed_distance_table(), out); break;
      case 2: inflate_dynamic(br, out); break;
      default: fail("invalid block type");
    }
  }
}

// Valid UTF-8 stays as it is; every byte that starts no valid sequence
// becomes U+FFFD.
std::string utf8_or_replacement(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t c = bytes[i];
    std::size_t need = 0;
    std::uint32_t min = 0;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if ((c & 0xe0) == 0xc0) need = 1, min = 0x80;
    else if ((c & 0xf0) == 0xe0) need = 2, min = 0x800;
    else if ((c & 0xf8) == 0xf0) need = 3, min = 0x10000;
    bool ok = need > 0;
    std::uint32_t cp = need ? (c & (0x3f >> need)) : 0;
    for (std::size_t k = 1; ok && k <= need; ++k) {
      if (i + k >= bytes.size() || (bytes[i + k] & 0xc0) != 0x80) ok = false;
      else cp = (cp << 6) | (bytes[i + k] & 0x3f);
    }
    if (ok && (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))) ok = false;
    if (!ok) {
      out += "\xef\xbf\xbd";
      ++i;
      continue;
    }
    out.append(reinterpret_cast<const char*>(bytes.data() + i), need + 1);
    i += need + 1;
  }
  return out;
}

// Where an entry's data lies, from its local header.
struct DataRange {
  std::uint64_t begin = 0, end = 0;
};

Result<DataRange> entry_data_range(const ZipSource& src, const ZipEntry& entry) {
  const std::uint64_t at = entry.local_header_offset;
  Result<Bytes> sig = read_piece(src, at, 4);
  if (!sig || le32_at(*sig, 0) != kLocalHeaderSig) return zip_error("bad local header for " + entry.name);
  Result<Bytes> header = read_piece(src, at, kLocalHeaderSize);
  if (!header) return header.error();
  const std::uint64_t begin = at + kLocalHeaderSize + le16_at(*header, 26) + le16_at(*header, 28);
  const std::uint64_t end = begin + entry.compressed_size;
  if (end > src.size()) return zip_error("entry data truncated: " + entry.name);
  return DataRange{begin, end};
}

// One entry through `out`; the bytes given. Archive faults are bad_archive
// naming the entry; a sink's failure is write_failed.
Result<std::uint64_t> stream_entry(const ZipSource& src, const ZipEntry& entry, std::uint64_t max_output,
                                   const ZipSink* sink, Bytes* collected) {
  Result<DataRange> range = entry_data_range(src, entry);
  if (!range) return range.error();
  std::uint64_t limit = 0;
  if (entry.method == 0) {
    if (entry.compressed_size > max_output)
      return zip_error(entry.name + ": entry of " + std::to_string(entry.compressed_size) +
                       " bytes exceeds the limit of " + std::to_string(max_output) + " bytes");
    limit = entry.compressed_size;
  } else if (entry.method == 8) {
    if (entry.uncompressed_size > max_output)
      return zip_error(entry.name + ": declared size of " + std::to_string(entry.uncompressed_size) +
                       " bytes exceeds the limit of " + std::to_string(max_output) + " bytes");
    limit = entry.uncompressed_size;
  } else {
    return zip_error(entry.name + ": unsupported zip compression method " + std::to_string(entry.method));
  }
  std::uint64_t total = 0;
  std::uint32_t crc = 0;
  try {
    InflateOutput out(limit, sink);
    InflateInput input(src, range->begin, range->end);
    if (entry.method == 0) input.copy_to(entry.compressed_size, out);
    else inflate_blocks(input, out);
    out.finish();
    total = out.total();
    crc = out.crc();
    if (collected) *collected = out.take();
  } catch (const InflateFailure& f) {
    if (f.sink) return core_error("write_failed", f.message);
    return zip_error(entry.name + ": " + f.message);
  } catch (const std::bad_alloc&) {
    return zip_error(entry.name + ": out of memory while inflating");
  }
  if (entry.method == 8 && total != entry.uncompressed_size)
    return zip_error(entry.name + ": inflated " + std::to_string(total) + " bytes, expected " +
                     std::to_string(entry.uncompressed_size));
  // Bytes changed after the archive was made: KiCad's add-on manager refuses
  // such an archive too.
  if (crc != entry.crc32)
    return zip_error(entry.name + ": the data's CRC-32 is " + hex32(crc) + ", the directory says " + hex32(entry.crc32));
  return total;
}

// The whole-archive checks, once every entry is listed: no name twice, each
// local header as the directory says, and every entry's bytes its own and
// before the directory. Overlapping entries are how a small archive names
// gigabytes, and a local header that differs is what another reader sees.
std::optional<CoreError> directory_problem(const ZipSource& src, const std::vector<ZipEntry>& entries,
                                           const std::vector<Bytes>& raw_names, std::uint64_t directory_at) {
  std::map<std::string_view, std::size_t> seen;
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (!seen.emplace(entries[i].name, i).second) return zip_error("duplicate entry name " + entries[i].name);
  struct Span {
    std::uint64_t begin, end;
    std::size_t entry;
  };
  std::vector<Span> spans;
  spans.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ZipEntry& e = entries[i];
    Result<DataRange> range = entry_data_range(src, e);
    if (!range) return range.error();
    Result<Bytes> header = read_piece(src, e.local_header_offset, kLocalHeaderSize);
    if (!header) return header.error();
    const std::uint16_t name_len = le16_at(*header, 26);
    Result<Bytes> name = read_piece(src, std::uint64_t{e.local_header_offset} + kLocalHeaderSize, name_len);
    if (!name) return name.error();
    const std::uint16_t flags = le16_at(*header, 6);
    const bool sizes_here = (flags & kDataDescriptorFlag) == 0;
    if (*name != raw_names[i] || le16_at(*header, 8) != e.method ||
        (sizes_here && (le32_at(*header, 18) != e.compressed_size || le32_at(*header, 22) != e.uncompressed_size)))
      return zip_error("the local header of " + e.name + " does not match the central directory");
    if (range->end > directory_at) return zip_error("entry data truncated: " + e.name);
    spans.push_back({e.local_header_offset, range->end, i});
  }
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  for (std::size_t k = 1; k < spans.size(); ++k)
    if (spans[k].begin < spans[k - 1].end)
      return zip_error("entries " + entries[spans[k - 1].entry].name + " and " + entries[spans[k].entry].name +
                       " share bytes in the archive");
  return std::nullopt;
}

}  // namespace

Result<std::uint16_t> read_le16(ByteView bytes, std::size_t pos) {
  if (pos >= bytes.size() || bytes.size() - pos < 2) return zip_error("zip truncated");
  return static_cast<std::uint16_t>(bytes[pos] | (bytes[pos + 1] << 8));
}

Result<std::uint32_t> read_le32(ByteView bytes, std::size_t pos) {
  if (pos >= bytes.size() || bytes.size() - pos < 4) return zip_error("zip truncated");
  return static_cast<std::uint32_t>(bytes[pos]) | (static_cast<std::uint32_t>(bytes[pos + 1]) << 8) |
         (static_cast<std::uint32_t>(bytes[pos + 2]) << 16) |
         (static_cast<std::uint32_t>(bytes[pos + 3]) << 24);
}

bool signature_differs(ByteView bytes, std::size_t pos, std::uint32_t signature) {
  Result<std::uint32_t> v = read_le32(bytes, pos);
  return !v || *v != signature;
}

std::uint32_t crc32_ieee_update(std::uint32_t crc, ByteView bytes) {
  const auto& table = crc_table();
  std::uint32_t c = ~crc;
  for (const std::uint8_t b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return ~c;
}

Result<Bytes> inflate_raw(ByteView stream, std::uint64_t limit) {
  const ZipBytes src(stream);
  try {
    InflateOutput out(limit, nullptr);
    InflateInput input(src, 0, stream.size());
    inflate_blocks(input, out);
    return out.take();
  } catch (const InflateFailure& f) {
    return zip_error(f.message);
  } catch (const std::bad_alloc&) {
    return zip_error("out of memory while inflating");
  }
}

Result<ZipDirectory> read_zip_directory(ByteView archive) {
  return read_zip_directory(std::make_shared<const ZipBytes>(archive));
}

Result<ZipDirectory> read_zip_directory(std::shared_ptr<const ZipSource> source) {
  const ZipSource& src = *source;
  const std::uint64_t size = src.size();
  if (size < kEndOfDirectorySize) return zip_error("not a zip file (too small)");
  // The record is searched for in the last 64 KiB and a bit, the most a
  // comment can push it back; nothing before that is read.
  const auto tail_len = static_cast<std::size_t>(std::min<std::uint64_t>(size, kEndOfDirectorySize + 65535));
  const std::uint64_t tail_at = size - tail_len;
  Result<Bytes> tail = read_piece(src, tail_at, tail_len);
  if (!tail) return tail.error();
  std::size_t eocd = 0;
  bool found = false;
  for (std::size_t p = tail_len - kEndOfDirectorySize + 1; p-- > 0;) {
    if (le32_at(*tail, p) == kEndOfDirectorySig) {
      eocd = p;
      found = true;
      break;
    }
  }
  if (!found) return zip_error("not a zip file (no end-of-central-directory record)");
  const std::uint16_t count = le16_at(*tail, eocd + 10);
  const std::uint32_t dir_offset = le32_at(*tail, eocd + 16);
  if (count == 0xffff || dir_offset == 0xffffffffu) return zip_error("zip64 archives are not supported");

  ZipDirectory dir;
  dir.source = std::move(source);
  dir.entries.reserve(count);
  std::vector<Bytes> raw_names;
  raw_names.reserve(count);
  std::uint64_t pos = dir_offset;
  for (unsigned i = 0; i < count; ++i) {
    Result<Bytes> sig = read_piece(src, pos, 4);
    if (!sig || le32_at(*sig, 0) != kDirectoryEntrySig) return zip_error("bad central directory entry");
    Result<Bytes> fixed_part = read_piece(src, pos, kDirectoryEntrySize);
    if (!fixed_part) return fixed_part.error();
    const Bytes& h = *fixed_part;
    const std::uint32_t csize = le32_at(h, 20), usize = le32_at(h, 24), offset = le32_at(h, 42);
    const std::uint16_t name_len = le16_at(h, 28), extra_len = le16_at(h, 30), comment_len = le16_at(h, 32);
    if (csize == 0xffffffffu || usize == 0xffffffffu || offset == 0xffffffffu)
      return zip_error("zip64 entries are not supported");
    Result<Bytes> name = read_piece(src, pos + kDirectoryEntrySize, name_len);
    if (!name) return name.error();
    ZipEntry e;
    e.name = utf8_or_replacement(*name);
    e.crc32 = le32_at(h, 16);
    e.compressed_size = csize;
    e.uncompressed_size = usize;
    e.local_header_offset = offset;
    e.method = le16_at(h, 10);
    dir.entries.push_back(std::move(e));
    raw_names.push_back(std::move(*name));
    pos += kDirectoryEntrySize + name_len + extra_len + comment_len;
  }
  if (std::optional<CoreError> problem = directory_problem(src, dir.entries, raw_names, dir_offset)) return *problem;
  return dir;
}

Result<ZipDirectory> open_zip_file(const std::filesystem::path& file, std::uint64_t max_bytes) {
  std::variant<kplat::FileAtOffsets, std::string> opened = kplat::FileAtOffsets::open(file);
  if (auto* why = std::get_if<std::string>(&opened))
    return zip_error("cannot read " + to_forward_slashes(file) + ": " + *why);
  kplat::FileAtOffsets& f = std::get<kplat::FileAtOffsets>(opened);
  if (f.size() > max_bytes)
    return zip_error(to_forward_slashes(file) + " is " + std::to_string(f.size()) + " bytes, over the " +
                     std::to_string(max_bytes) + "-byte cap for an archive; nothing of it was read");
  return read_zip_directory(std::make_shared<const ZipFileBytes>(std::move(f)));
}

std::uint64_t zip_entry_output_bound(const ZipEntry& entry) {
  return entry.method == 0 ? entry.compressed_size : entry.uncompressed_size;
}

Result<std::uint64_t> extract_zip_entry(const ZipDirectory& directory, const ZipEntry& entry,
                                        std::uint64_t max_output, const ZipSink& sink) {
  return stream_entry(*directory.source, entry, max_output, &sink, nullptr);
}

Result<Bytes> read_zip_entry(const ZipDirectory& directory, const ZipEntry& entry, std::uint64_t max_output) {
  Bytes out;
  Result<std::uint64_t> n = stream_entry(*directory.source, entry, max_output, nullptr, &out);
  if (!n) return n.error();
  return out;
}

Result<Bytes> inflate(ByteView archive, const ZipEntry& entry, std::uint64_t max_output) {
  const ZipBytes src(archive);
  Bytes out;
  Result<std::uint64_t> n = stream_entry(src, entry, max_output, nullptr, &out);
  if (!n) return n.error();
  return out;
}

bool is_safe_entry_name(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    // ':' covers drive letters and Windows alternate data streams alike.
    if (c < 0x20 || c == 0x7f || c == '\\' || c == ':') return false;
  }
  std::string_view rest = name;
  if (rest.back() == '/') rest.remove_suffix(1);  // a folder entry
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    // Windows drops trailing dots and spaces, so "..." or ".. " would climb too.
    if (seg.empty() || seg.back() == '.' || seg.back() == ' ') return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace kcore
