#include "kicad-core/base/archive.h"

#include <algorithm>
#include <array>
#include <new>

namespace kcore {

namespace {

constexpr std::uint32_t kEndOfDirectorySig = 0x06054b50;
constexpr std::uint32_t kDirectoryEntrySig = 0x02014b50;
constexpr std::uint32_t kLocalHeaderSig = 0x04034b50;
constexpr std::size_t kEndOfDirectorySize = 22;

// Keeps the first growth of the output small: a declared size is a claim,
// and a lying header must not make us reserve gigabytes up front.
constexpr std::size_t kInitialReserve = 16u << 20;

CoreError zip_error(std::string message) {
  return core_error(std::string(kZipErrorCode), std::move(message));
}

// Thrown inside the inflater only and caught at its edge, so the deep
// decoding loops stay free of error plumbing.
struct InflateFailure {
  const char* message;
};

[[noreturn]] void fail(const char* message) { throw InflateFailure{message}; }

class BitReader {
 public:
  explicit BitReader(ByteView input) : in_(input) {}

  std::uint32_t bits(unsigned n) {
    while (count_ < n) {
      if (pos_ >= in_.size()) fail("deflate stream truncated");
      buf_ |= std::uint64_t{in_[pos_++]} << count_;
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
    pos_ -= count_ / 8;
    buf_ = 0;
    count_ = 0;
  }

  std::size_t pos() const { return pos_; }
  void skip(std::size_t n) { pos_ += n; }
  ByteView input() const { return in_; }

 private:
  ByteView in_;
  std::size_t pos_ = 0;
  std::uint64_t buf_ = 0;
  unsigned count_ = 0;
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

void inflate_block_codes(BitReader& br, const HuffmanTable& lit, const HuffmanTable& dist,
                         Bytes& out, std::uint64_t limit) {
  for (;;) {
    const unsigned sym = decode_symbol(br, lit);
    if (sym < 256) {
      if (out.size() + 1 > limit) fail("inflated size exceeds the declared size");
      out.push_back(static_cast<std::uint8_t>(sym));
      continue;
    }
    if (sym == 256) return;
    if (sym > 285) fail("bad length symbol");
    const unsigned li = sym - 257;
    const std::size_t len = kLengthBase[li] + br.bits(kLengthExtra[li]);
    const unsigned dsym = decode_symbol(br, dist);
    if (dsym > 29) fail("bad distance symbol");
    const std::size_t distance = kDistBase[dsym] + br.bits(kDistExtra[dsym]);
    if (distance > out.size()) fail("distance too far back");
    // Checked before copying, so the buffer never holds more than the limit.
    if (out.size() + len > limit) fail("inflated size exceeds the declared size");
    const std::size_t from = out.size() - distance;
    for (std::size_t k = 0; k < len; ++k) out.push_back(out[from + k]);  // overlap repeats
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

void inflate_dynamic(BitReader& br, Bytes& out, std::uint64_t limit) {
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
  inflate_block_codes(br, lit, dist, out, limit);
}

void inflate_stored(BitReader& br, Bytes& out, std::uint64_t limit) {
  br.align_to_byte();
  const unsigned len = br.bits(16);
  const unsigned nlen = br.bits(16);
  if ((len ^ 0xffffu) != nlen) fail("stored block length check failed");
  const std::size_t start = br.pos();
  if (start + len < start) fail("overflow");
  if (start + len > br.input().size()) fail("stored block truncated");
  if (out.size() + len > limit) fail("inflated size exceeds the declared size");
  const ByteView in = br.input();
  out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(start),
             in.begin() + static_cast<std::ptrdiff_t>(start + len));
  br.skip(len);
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

Result<Bytes> inflate_raw(ByteView stream, std::uint64_t limit) {
  Bytes out;
  try {
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(limit, kInitialReserve)));
    BitReader br(stream);
    bool last = false;
    while (!last) {
      last = br.bits(1) == 1;
      switch (br.bits(2)) {
        case 0: inflate_stored(br, out, limit); break;
        case 1: inflate_block_codes(br, fixed_literal_table(), fixed_distance_table(), out, limit); break;
        case 2: inflate_dynamic(br, out, limit); break;
        default: fail("invalid block type");
      }
    }
  } catch (const InflateFailure& f) {
    return zip_error(f.message);
  } catch (const std::bad_alloc&) {
    return zip_error("out of memory while inflating");
  }
  return out;
}

Result<ZipDirectory> read_zip_directory(ByteView archive) {
  if (archive.size() < kEndOfDirectorySize) return zip_error("not a zip file (too small)");
  const std::size_t last = archive.size() - kEndOfDirectorySize;
  const std::size_t lowest = last > 65535 ? last - 65535 : 0;
  std::size_t eocd = 0;
  bool found = false;
  for (std::size_t p = last + 1; p-- > lowest;) {
    if (!signature_differs(archive, p, kEndOfDirectorySig)) {
      eocd = p;
      found = true;
      break;
    }
  }
  if (!found) return zip_error("not a zip file (no end-of-central-directory record)");
  Result<std::uint16_t> count = read_le16(archive, eocd + 10);
  Result<std::uint32_t> dir_offset = read_le32(archive, eocd + 16);
  if (!count) return count.error();
  if (!dir_offset) return dir_offset.error();
  if (*count == 0xffff || *dir_offset == 0xffffffffu)
    return zip_error("zip64 archives are not supported");

  ZipDirectory dir;
  dir.archive = archive;
  dir.entries.reserve(*count);
  std::uint64_t pos = *dir_offset;
  for (unsigned i = 0; i < *count; ++i) {
    if (pos > archive.size() || signature_differs(archive, static_cast<std::size_t>(pos), kDirectoryEntrySig))
      return zip_error("bad central directory entry");
    const auto p = static_cast<std::size_t>(pos);
    Result<std::uint16_t> method = read_le16(archive, p + 10);
    Result<std::uint32_t> csize = read_le32(archive, p + 20);
    Result<std::uint32_t> usize = read_le32(archive, p + 24);
    Result<std::uint16_t> name_len = read_le16(archive, p + 28);
    Result<std::uint16_t> extra_len = read_le16(archive, p + 30);
    Result<std::uint16_t> comment_len = read_le16(archive, p + 32);
    Result<std::uint32_t> offset = read_le32(archive, p + 42);
    if (!method || !csize || !usize || !name_len || !extra_len || !comment_len || !offset)
      return zip_error("zip truncated");
    if (*csize == 0xffffffffu || *usize == 0xffffffffu || *offset == 0xffffffffu)
      return zip_error("zip64 entries are not supported");
    const std::uint64_t name_at = pos + 46;
    if (name_at + *name_len > archive.size()) return zip_error("zip truncated");
    ZipEntry e;
    e.name = utf8_or_replacement(archive.subspan(static_cast<std::size_t>(name_at), *name_len));
    e.compressed_size = *csize;
    e.uncompressed_size = *usize;
    e.local_header_offset = *offset;
    e.method = *method;
    dir.entries.push_back(std::move(e));
    pos = name_at + *name_len + *extra_len + *comment_len;
  }
  return dir;
}

Result<Bytes> inflate(ByteView archive, const ZipEntry& entry, std::uint64_t max_output) {
  const std::size_t at = entry.local_header_offset;
  if (signature_differs(archive, at, kLocalHeaderSig))
    return zip_error("bad local header for " + entry.name);
  Result<std::uint16_t> name_len = read_le16(archive, at + 26);
  Result<std::uint16_t> extra_len = read_le16(archive, at + 28);
  if (!name_len) return name_len.error();
  if (!extra_len) return extra_len.error();
  const std::uint64_t start = std::uint64_t{at} + 30 + *name_len + *extra_len;
  const std::uint64_t end = start + entry.compressed_size;
  if (end < start) return zip_error("overflow");
  if (end > archive.size()) return zip_error("entry data truncated: " + entry.name);
  const ByteView data = archive.subspan(static_cast<std::size_t>(start), entry.compressed_size);

  if (entry.method == 0) {
    if (entry.compressed_size > max_output)
      return zip_error(entry.name + ": entry of " + std::to_string(entry.compressed_size) +
                       " bytes exceeds the limit of " + std::to_string(max_output) + " bytes");
    return Bytes(data.begin(), data.end());
  }
  if (entry.method != 8)
    return zip_error(entry.name + ": unsupported zip compression method " +
                     std::to_string(entry.method));
  if (entry.uncompressed_size > max_output)
    return zip_error(entry.name + ": declared size of " + std::to_string(entry.uncompressed_size) +
                     " bytes exceeds the limit of " + std::to_string(max_output) + " bytes");
  Result<Bytes> out = inflate_raw(data, entry.uncompressed_size);
  if (!out) return zip_error(entry.name + ": " + out.error().message);
  if (out->size() != entry.uncompressed_size)
    return zip_error(entry.name + ": inflated " + std::to_string(out->size()) + " bytes, expected " +
                     std::to_string(entry.uncompressed_size));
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
