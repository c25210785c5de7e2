#include "kicad-core/base/archive.h"

#include <spawn.h>
#include <sys/wait.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <random>

#include <gtest/gtest.h>

#include "tests/support/test_paths.h"
#include "tests/support/zlib_oracle.h"

extern char** environ;

namespace fs = std::filesystem;
using kcore::Bytes;
using kcore::ByteView;

namespace {

Bytes read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Raw DEFLATE by zlib, the oracle.
Bytes zlib_deflate(ByteView data, int level, int strategy = Z_DEFAULT_STRATEGY) {
  z_stream s{};
  EXPECT_EQ(deflateInit2(&s, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
  Bytes out(deflateBound(&s, data.size()) + 16);
  s.next_in = const_cast<Bytef*>(data.data());
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

// zlib's raw inflate: the bytes when the stream ends cleanly, else nullopt.
std::optional<Bytes> zlib_inflate(ByteView data, std::size_t cap) {
  z_stream s{};
  if (inflateInit2(&s, -15) != Z_OK) return std::nullopt;
  Bytes out(cap + 1);
  s.next_in = const_cast<Bytef*>(data.data());
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&s, Z_FINISH);
  const std::size_t n = s.total_out;
  inflateEnd(&s);
  if (rc != Z_STREAM_END) return std::nullopt;
  out.resize(n);
  return out;
}

std::uint32_t crc_of(ByteView b) {
  return static_cast<std::uint32_t>(crc32(0, b.data(), static_cast<uInt>(b.size())));
}

std::string hex_of(std::uint32_t v) {
  char text[11];
  std::snprintf(text, sizeof text, "0x%08x", v);
  return text;
}

Bytes test_data(std::size_t n, int kind, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) {
    switch (kind) {
      case 0: b[i] = static_cast<std::uint8_t>(rng()); break;            // incompressible
      case 1: b[i] = static_cast<std::uint8_t>('a' + rng() % 4); break;  // small alphabet
      case 2: b[i] = static_cast<std::uint8_t>((i / 300) % 3); break;    // long runs
      default: b[i] = static_cast<std::uint8_t>("kicad_pcb (segment)\n"[i % 20] + (rng() % 50 == 0));
    }
  }
  return b;
}

// A zip written by hand, so that tests can lie in its headers.
struct FakeEntry {
  std::string name;
  std::uint16_t method;
  Bytes data;               // as stored
  std::uint32_t declared;   // uncompressed size written in the directory
  std::optional<std::uint32_t> crc = std::nullopt;  // else that of the data given (inflated)
};

std::uint32_t crc_written(const FakeEntry& e) {
  if (e.crc) return *e.crc;
  const std::string_view data(reinterpret_cast<const char*>(e.data.data()), e.data.size());
  return e.method == 8 ? trelvo_test::zlib_crc32_of_deflated(data, e.declared) : trelvo_test::zlib_crc32(data);
}

void put16(Bytes& b, std::uint32_t v) {
  b.push_back(v & 0xff);
  b.push_back((v >> 8) & 0xff);
}
void put32(Bytes& b, std::uint32_t v) {
  put16(b, v & 0xffff);
  put16(b, v >> 16);
}

Bytes make_zip(const std::vector<FakeEntry>& entries, std::string_view comment = "") {
  Bytes out, dir;
  for (const FakeEntry& e : entries) {
    const auto offset = static_cast<std::uint32_t>(out.size());
    put32(out, 0x04034b50);
    const std::uint32_t crc = crc_written(e);
    put16(out, 20); put16(out, 0); put16(out, e.method); put32(out, 0); put32(out, crc);
    put32(out, static_cast<std::uint32_t>(e.data.size())); put32(out, e.declared);
    put16(out, static_cast<std::uint32_t>(e.name.size())); put16(out, 0);
    out.insert(out.end(), e.name.begin(), e.name.end());
    out.insert(out.end(), e.data.begin(), e.data.end());
    put32(dir, 0x02014b50);
    put16(dir, 20); put16(dir, 20); put16(dir, 0); put16(dir, e.method); put32(dir, 0); put32(dir, crc);
    put32(dir, static_cast<std::uint32_t>(e.data.size())); put32(dir, e.declared);
    put16(dir, static_cast<std::uint32_t>(e.name.size())); put16(dir, 0); put16(dir, 0);
    put16(dir, 0); put16(dir, 0); put32(dir, 0); put32(dir, offset);
    dir.insert(dir.end(), e.name.begin(), e.name.end());
  }
  const auto dir_offset = static_cast<std::uint32_t>(out.size());
  out.insert(out.end(), dir.begin(), dir.end());
  put32(out, 0x06054b50);
  put16(out, 0); put16(out, 0);
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(dir.size())); put32(out, dir_offset);
  put16(out, static_cast<std::uint32_t>(comment.size()));
  out.insert(out.end(), comment.begin(), comment.end());
  return out;
}

// Runs a program by argument vector in `cwd`; its exit status, or -1.
int run_in(const fs::path& cwd, const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::string error_of(const kcore::Result<Bytes>& r) { return r ? "<ok>" : r.error().message; }

// The CRC-32 stored in a directory entry, found by walking the directory
// ourselves; lets zlib's crc32 vouch for every extracted byte.
std::map<std::string, std::uint32_t> directory_crcs(ByteView zip, const kcore::ZipDirectory& dir) {
  std::map<std::string, std::uint32_t> crcs;
  std::size_t eocd = zip.size() - 22;
  while (kcore::signature_differs(zip, eocd, 0x06054b50)) --eocd;
  std::size_t p = *kcore::read_le32(zip, eocd + 16);
  for (const kcore::ZipEntry& e : dir.entries) {
    crcs[e.name] = *kcore::read_le32(zip, p + 16);
    p += 46 + *kcore::read_le16(zip, p + 28) + *kcore::read_le16(zip, p + 30) +
         *kcore::read_le16(zip, p + 32);
  }
  return crcs;
}

}  // namespace

TEST(Inflate, MatchesZlibOnRandomAndStructuredData) {
  const std::size_t sizes[] = {0, 1, 2, 258, 4096, 65535, 65536, 70001, 140000};
  const int levels[] = {0, 1, 6, 9};
  const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
  int cases = 0;
  for (std::size_t n : sizes)
    for (int kind = 0; kind < 4; ++kind)
      for (int level : levels)
        for (int strategy : strategies) {
          if (level == 0 && strategy != Z_DEFAULT_STRATEGY) continue;
          const Bytes data = test_data(n, kind, static_cast<std::uint32_t>(n * 31 + kind));
          const Bytes z = zlib_deflate(data, level, strategy);
          auto out = kcore::inflate_raw(z, n);
          ASSERT_TRUE(out) << n << " " << kind << " " << level << " " << strategy << ": " << error_of(out);
          ASSERT_EQ(*out, data) << n << " " << kind << " " << level << " " << strategy;
          ++cases;
        }
  EXPECT_GT(cases, 400);
}

TEST(Inflate, CorruptStreamsNeverDisagreeWithZlibOnSuccess) {
  // Flipped bytes: whenever we hand back bytes, zlib must agree on them.
  // (We accept incomplete Huffman codes that zlib refuses, so not the reverse.)
  std::mt19937 rng(42);
  int ours_ok = 0;
  for (int round = 0; round < 1500; ++round) {
    const Bytes data = test_data(200 + rng() % 3000, round % 4, rng());
    Bytes z = zlib_deflate(data, 1 + round % 9, round % 3 == 0 ? Z_FIXED : Z_DEFAULT_STRATEGY);
    for (int flips = 1 + rng() % 3; flips > 0; --flips) z[rng() % z.size()] ^= 1u << (rng() % 8);
    const std::size_t cap = 4 * data.size();
    auto ours = kcore::inflate_raw(z, cap);
    if (!ours) {
      EXPECT_FALSE(ours.error().message.empty());
      continue;
    }
    auto theirs = zlib_inflate(z, cap);
    if (theirs) {
      ++ours_ok;
      EXPECT_EQ(*ours, *theirs) << "round " << round;
    }
  }
  EXPECT_GT(ours_ok, 0);
}

TEST(Inflate, EveryTruncationIsRefused) {
  const Bytes data = test_data(5000, 3, 7);
  for (int level : {0, 1, 9}) {
    const Bytes z = zlib_deflate(data, level);
    for (std::size_t cut = 0; cut < z.size(); ++cut) {
      auto r = kcore::inflate_raw(ByteView(z).first(cut), data.size());
      ASSERT_FALSE(r) << "cut at " << cut;
      const std::string& m = r.error().message;
      EXPECT_TRUE(m == "deflate stream truncated" || m == "stored block truncated") << m;
    }
  }
}

TEST(Inflate, HandMadeStreamsGiveTheirExactErrors) {
  struct Case {
    Bytes stream;
    std::uint64_t limit;
    const char* error;  // nullptr: succeeds
    const char* why;
  };
  // Fixed block: literal 'a' (0x91 in 8 bits), then length 10 at distance 1, end.
  const Bytes run = zlib_deflate(Bytes(11, 'a'), 9, Z_FIXED);
  const Case cases[] = {
      {{0x07}, 100, "invalid block type", "BFINAL=1, BTYPE=3"},
      {{0x01, 0x05, 0x00, 0xfb, 0xff, 'a'}, 100, "stored block length check failed",
       "NLEN is not the complement of LEN"},
      {{0x01, 0x05, 0x00, 0xfa, 0xff, 'a', 'b'}, 100, "stored block truncated", "two of five bytes"},
      {{0x01, 0x02, 0x00, 0xfd, 0xff, 'a', 'b'}, 1, "inflated size exceeds the declared size",
       "stored block over the limit"},
      {{0x01, 0x02, 0x00, 0xfd, 0xff, 'a', 'b'}, 2, nullptr, "stored block at the limit"},
      {{0xfd, 0x00, 0x00}, 100, "bad dynamic block counts", "HLIT 31"},
      // Dynamic: HLIT=0 HDIST=0 HCLEN=0 (4 code-length lengths: 16,17,18,0), with
      // only symbol 16 coded: the first code-length symbol repeats nothing.
      {{0x05, 0x00, 0x02, 0x00}, 100, "repeat with no previous length", "16 first"},
      {run, 11, nullptr, "overlapping copy repeats the literal"},
      {run, 10, "inflated size exceeds the declared size", "copy crosses the limit"},
      {{}, 100, "deflate stream truncated", "empty input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto r = kcore::inflate_raw(c.stream, c.limit);
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << r.error().message;
      if (c.stream == run) {
        EXPECT_EQ(*r, Bytes(11, 'a'));
      }
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
      EXPECT_EQ(r.error().code, "bad_archive");
    }
  }
}

TEST(Inflate, DistanceBeforeTheFirstByteIsRefused) {
  // Fixed block, first symbol a length (257 = 0000001 in 7 bits), distance 0 (= 1).
  // Bits LSB first: BFINAL 1, BTYPE 01, then code 0000001 (MSB first), then dist 00000.
  auto r = kcore::inflate_raw(Bytes{0x03, 0x02, 0x00}, 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "distance too far back");
}

TEST(ZipDirectory, ReadsPythonZipfileArchivesStoredAndDeflated) {
  const Bytes zip = read_bytes(trelvo_test::fixtures_dir() / "zip" / "py_mixed.zip");
  auto dir = kcore::read_zip_directory(zip);
  ASSERT_TRUE(dir) << dir.error().message;
  std::vector<std::string> names;
  for (const auto& e : dir->entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"folder/", "hello.txt", "data/random.bin",
                                             "data/text.txt", "data/empty.txt", "caf\u00e9.txt"}));
  const auto crcs = directory_crcs(zip, *dir);
  for (const auto& e : dir->entries) {
    SCOPED_TRACE(e.name);
    auto bytes = kcore::inflate(zip, e);
    ASSERT_TRUE(bytes) << bytes.error().message;
    EXPECT_EQ(bytes->size(), e.uncompressed_size);
    EXPECT_EQ(crc_of(*bytes), crcs.at(e.name));
    EXPECT_TRUE(kcore::is_safe_entry_name(e.name));
  }
  EXPECT_EQ(dir->entries[1].method, 0);
  EXPECT_EQ(dir->entries[2].method, 8);
  auto hello = kcore::inflate(zip, dir->entries[1]);
  EXPECT_EQ(std::string(hello->begin(), hello->end()), "hello, zip\n");
}

TEST(ZipDirectory, ReadsArchivesOfDebianZipToolOnARealKiCadProject) {
  const fs::path demos = "/usr/share/kicad/demos";
  ASSERT_TRUE(fs::exists(demos / "pic_programmer")) << "needs the kicad-demos package";
  const fs::path tmp = trelvo_test::make_temp_dir();
  for (const char* level : {"-0", "-9"}) {
    SCOPED_TRACE(level);
    const fs::path out = tmp / (std::string("demo") + level + ".zip");
    ASSERT_EQ(run_in(demos, {"zip", "-q", "-r", level, out.string(), "pic_programmer"}), 0)
        << "needs Debian's zip on PATH";
    const Bytes zip = read_bytes(out);
    auto dir = kcore::read_zip_directory(zip);
    ASSERT_TRUE(dir) << dir.error().message;
    const auto crcs = directory_crcs(zip, *dir);
    int files = 0;
    for (const auto& e : dir->entries) {
      SCOPED_TRACE(e.name);
      EXPECT_TRUE(kcore::is_safe_entry_name(e.name));
      EXPECT_EQ(e.method, std::string(level) == "-0" || e.name.back() == '/' ? 0 : 8);
      auto bytes = kcore::inflate(zip, e);
      ASSERT_TRUE(bytes) << bytes.error().message;
      if (e.name.back() == '/') continue;
      EXPECT_EQ(*bytes, read_bytes(demos / e.name));
      EXPECT_EQ(crc_of(*bytes), crcs.at(e.name));
      ++files;
    }
    EXPECT_GT(files, 5);
  }
  fs::remove_all(tmp);
}

TEST(ZipDirectory, MalformedArchivesGiveTheirErrors) {
  const Bytes good = make_zip({{"a.txt", 0, Bytes{'x'}, 1}});
  auto mutate = [&](auto&& f) {
    Bytes b = good;
    f(b);
    return b;
  };
  const std::size_t eocd = good.size() - 22;
  const std::size_t cd = 31 + 5;  // one local header + name + data
  struct Case {
    Bytes zip;
    const char* error;
  };
  const Case cases[] = {
      {Bytes(21, 0), "not a zip file (too small)"},
      {Bytes(4000, 0), "not a zip file (no end-of-central-directory record)"},
      {mutate([&](Bytes& b) { b[eocd + 10] = b[eocd + 11] = 0xff; }), "zip64 archives are not supported"},
      {mutate([&](Bytes& b) { std::fill_n(b.begin() + eocd + 16, 4, 0xff); }), "zip64 archives are not supported"},
      {mutate([&](Bytes& b) { std::fill_n(b.begin() + cd + 20, 4, 0xff); }), "zip64 entries are not supported"},
      {mutate([&](Bytes& b) { std::fill_n(b.begin() + cd + 42, 4, 0xff); }), "zip64 entries are not supported"},
      {mutate([&](Bytes& b) { b[cd] = 'X'; }), "bad central directory entry"},
      {mutate([&](Bytes& b) { b[eocd + 16] = 0xf0; }), "bad central directory entry"},
      {mutate([&](Bytes& b) { b[cd + 28] = 0xf0; }), "zip truncated"},
      {mutate([&](Bytes& b) { b[eocd + 10] = 2; }), "bad central directory entry"},
  };
  for (const Case& c : cases) {
    auto r = kcore::read_zip_directory(c.zip);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message, c.error);
  }
}

TEST(ZipDirectory, FindsTheRecordBehindALongComment) {
  const Bytes zip = read_bytes(trelvo_test::fixtures_dir() / "zip" / "comment.zip");
  auto dir = kcore::read_zip_directory(zip);
  ASSERT_TRUE(dir) << dir.error().message;
  ASSERT_EQ(dir->entries.size(), 1u);
  auto a = kcore::inflate(zip, dir->entries[0]);
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(std::string(a->begin(), a->end()), "commented archive\n");
  // 65535 bytes of comment is the most a record can carry; one more hides it.
  const Bytes max = make_zip({{"m", 0, Bytes{'m'}, 1}}, std::string(65535, 'c'));
  EXPECT_TRUE(kcore::read_zip_directory(max));
  Bytes beyond = max;
  beyond.push_back('c');
  EXPECT_FALSE(kcore::read_zip_directory(beyond));
}

TEST(ZipEntryData, SizeLiesAndBadMethodsAreRefusedWithoutOutput) {
  const Bytes text = test_data(100000, 2, 1);
  const Bytes z = zlib_deflate(text, 9);
  const Bytes zeros = zlib_deflate(Bytes(10 << 20, 0), 9);  // 10 MiB in ~10 KiB
  struct Case {
    FakeEntry entry;
    std::uint64_t max_output;
    std::string error;  // empty: succeeds
  };
  const std::vector<Case> cases = {
      {{"ok.bin", 8, z, 100000}, kcore::kMaxInflatedBytes, ""},
      {{"short.bin", 8, z, 100001}, kcore::kMaxInflatedBytes, "short.bin: inflated 100000 bytes, expected 100001"},
      {{"long.bin", 8, z, 99999}, kcore::kMaxInflatedBytes, "long.bin: inflated size exceeds the declared size"},
      {{"bomb.bin", 8, zeros, 1000}, kcore::kMaxInflatedBytes, "bomb.bin: inflated size exceeds the declared size"},
      {{"huge.bin", 8, zeros, 0xfffffffe}, kcore::kMaxInflatedBytes,
       "huge.bin: declared size of 4294967294 bytes exceeds the limit of 1073741824 bytes"},
      {{"capped.bin", 8, z, 100000}, 50000,
       "capped.bin: declared size of 100000 bytes exceeds the limit of 50000 bytes"},
      {{"b.bz2", 12, z, 100000}, kcore::kMaxInflatedBytes, "b.bz2: unsupported zip compression method 12"},
      {{"stored.bin", 0, text, 5}, kcore::kMaxInflatedBytes, ""},
      // Bytes that are not those the CRC-32 was taken of, stored or deflated.
      {{"bent.bin", 0, text, 100000, crc_of(text) ^ 1}, kcore::kMaxInflatedBytes,
       "bent.bin: the data's CRC-32 is " + hex_of(crc_of(text)) + ", the directory says " + hex_of(crc_of(text) ^ 1)},
      {{"bent.z", 8, z, 100000, 0}, kcore::kMaxInflatedBytes,
       "bent.z: the data's CRC-32 is " + hex_of(crc_of(text)) + ", the directory says 0x00000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry.name);
    const Bytes zip = make_zip({c.entry});
    auto dir = kcore::read_zip_directory(zip);
    ASSERT_TRUE(dir);
    auto r = kcore::inflate(zip, dir->entries[0], c.max_output);
    EXPECT_EQ(error_of(r), c.error.empty() ? "<ok>" : c.error);
    if (r) {
      EXPECT_EQ(*r, text);  // stored entries ignore the declared size
    }
  }
}

TEST(ZipEntryData, HeadersPointingOutsideTheArchiveAreRefused) {
  Bytes zip = make_zip({{"a.txt", 0, Bytes(50, 'a'), 50}});
  auto dir = kcore::read_zip_directory(zip);
  ASSERT_TRUE(dir);
  kcore::ZipEntry e = dir->entries[0];
  struct Case {
    std::function<void(kcore::ZipEntry&)> change;
    const char* error;
  };
  const Case cases[] = {
      {[](kcore::ZipEntry& x) { x.local_header_offset = 5; }, "bad local header for a.txt"},
      {[](kcore::ZipEntry& x) { x.local_header_offset = 0xfffffff0u; }, "bad local header for a.txt"},
      {[](kcore::ZipEntry& x) { x.compressed_size = 100000; }, "entry data truncated: a.txt"},
      {[](kcore::ZipEntry& x) { x.compressed_size = 0xfffffffeu; }, "entry data truncated: a.txt"},
  };
  for (const Case& c : cases) {
    kcore::ZipEntry x = e;
    c.change(x);
    EXPECT_EQ(error_of(kcore::inflate(zip, x)), c.error);
  }
  const Bytes bz = read_bytes(trelvo_test::fixtures_dir() / "zip" / "bzip2.zip");
  auto bdir = kcore::read_zip_directory(bz);
  ASSERT_TRUE(bdir);
  EXPECT_EQ(error_of(kcore::inflate(bz, bdir->entries[0])), "b.txt: unsupported zip compression method 12");
}

TEST(ZipEntryNames, HostileNamesFailTheSharedCheck) {
  const Bytes zip = read_bytes(trelvo_test::fixtures_dir() / "zip" / "hostile.zip");
  auto dir = kcore::read_zip_directory(zip);
  ASSERT_TRUE(dir);
  std::map<std::string, bool> seen;
  for (const auto& e : dir->entries) seen[e.name] = kcore::is_safe_entry_name(e.name);
  EXPECT_EQ(seen, (std::map<std::string, bool>{{"../evil.txt", false},
                                               {"/etc/abs.txt", false},
                                               {"C:/drive.txt", false},
                                               {"a/../../b.txt", false},
                                               {"ok/fine.txt", true},
                                               {"dir\\..\\..\\win.txt", false}}));
  struct Case {
    std::string name;
    bool safe;
  };
  const Case cases[] = {
      {"a.txt", true}, {"dir/", true}, {"a/b/c.kicad_sym", true}, {"caf\u00e9/x", true},
      {".hidden", true}, {"a..b", true},
      {"", false}, {"/", false}, {"..", false}, {"../", false}, {".", false}, {"./a", false},
      {"a/./b", false}, {"a//b", false}, {"a/..", false}, {"...", false}, {"a/.. /b", false},
      {"c:x", false}, {"\\\\server\\share", false}, {std::string("a\0b", 3), false},
      {"a\nb", false}, {"a/b/", true}, {"a/b//", false},
  };
  for (const Case& c : cases) EXPECT_EQ(kcore::is_safe_entry_name(c.name), c.safe) << c.name;
}

TEST(ZipEntryNames, InvalidUtf8BecomesReplacementCharacters) {
  const Bytes zip = make_zip({{std::string("a\xff" "b\xc3", 4), 0, Bytes{'x'}, 1}});
  auto dir = kcore::read_zip_directory(zip);
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->entries[0].name, "a\xef\xbf\xbd" "b\xef\xbf\xbd");
}

TEST(LittleEndianReads, StayInsideTheInput) {
  const Bytes b = {1, 2, 3, 4, 5};
  EXPECT_EQ(*kcore::read_le16(b, 3), 0x0504);
  EXPECT_FALSE(kcore::read_le16(b, 4));
  EXPECT_EQ(kcore::read_le16(b, 4).error().message, "zip truncated");
  EXPECT_EQ(*kcore::read_le32(b, 1), 0x05040302u);
  EXPECT_FALSE(kcore::read_le32(b, 2));
  EXPECT_FALSE(kcore::read_le32(b, SIZE_MAX - 1));
  EXPECT_TRUE(kcore::signature_differs(b, 3, 0x0504));
}

namespace {

// A local header as a ZIP writer puts it before an entry's data.
Bytes local_header(std::string_view name, std::uint16_t method, std::uint32_t csize, std::uint32_t usize,
                   std::uint16_t flags = 0) {
  Bytes out;
  put32(out, 0x04034b50);
  put16(out, 20); put16(out, flags); put16(out, method); put32(out, 0); put32(out, 0);
  put32(out, csize); put32(out, usize);
  put16(out, static_cast<std::uint32_t>(name.size())); put16(out, 0);
  out.insert(out.end(), name.begin(), name.end());
  return out;
}

struct DirRow {
  std::string name;
  std::uint16_t method;
  std::uint32_t csize, usize, offset;
};

// Archive bytes as given, then a central directory of the rows: a directory
// may name any offset, as a hostile writer's does.
Bytes zip_with_directory(Bytes body, const std::vector<DirRow>& rows) {
  Bytes dir;
  for (const DirRow& r : rows) {
    put32(dir, 0x02014b50);
    put16(dir, 20); put16(dir, 20); put16(dir, 0); put16(dir, r.method); put32(dir, 0); put32(dir, 0);
    put32(dir, r.csize); put32(dir, r.usize);
    put16(dir, static_cast<std::uint32_t>(r.name.size())); put16(dir, 0); put16(dir, 0);
    put16(dir, 0); put16(dir, 0); put32(dir, 0); put32(dir, r.offset);
    dir.insert(dir.end(), r.name.begin(), r.name.end());
  }
  const auto dir_offset = static_cast<std::uint32_t>(body.size());
  body.insert(body.end(), dir.begin(), dir.end());
  put32(body, 0x06054b50);
  put16(body, 0); put16(body, 0);
  put16(body, static_cast<std::uint32_t>(rows.size())); put16(body, static_cast<std::uint32_t>(rows.size()));
  put32(body, static_cast<std::uint32_t>(dir.size())); put32(body, dir_offset);
  put16(body, 0);
  return body;
}

}  // namespace

// The directory is checked whole before any entry is read: a name twice, a
// local header other than the directory says, and entries sharing bytes
// (three names for one stream of zeros) are each refused.
TEST(ZipDirectory, RefusesDuplicatesMismatchedHeadersAndSharedBytes) {
  const Bytes zeros = zlib_deflate(Bytes(1 << 20, 0), 9);
  const auto zsize = static_cast<std::uint32_t>(zeros.size());
  Bytes one_stream = local_header("a.bin", 8, zsize, 1 << 20);
  one_stream.insert(one_stream.end(), zeros.begin(), zeros.end());
  // A stored entry whose data is another entry, header and all.
  Bytes inner = local_header("inner.txt", 0, 5, 5);
  for (char c : std::string("hello")) inner.push_back(static_cast<std::uint8_t>(c));
  Bytes nested = local_header("outer.bin", 0, static_cast<std::uint32_t>(inner.size()),
                              static_cast<std::uint32_t>(inner.size()));
  nested.insert(nested.end(), inner.begin(), inner.end());
  const Bytes good = make_zip({{"a.txt", 0, Bytes{'x', 'y'}, 2}});
  auto mutate = [&](std::size_t at, std::uint8_t value) {
    Bytes b = good;
    b[at] = value;
    return b;
  };
  struct Case {
    Bytes zip;
    const char* error;  // empty: read
    const char* why;
  };
  const Case cases[] = {
      {make_zip({{"plugins/a.py", 0, Bytes{'1'}, 1}, {"plugins/a.py", 0, Bytes{'2'}, 1}}),
       "duplicate entry name plugins/a.py", "one name twice: which one is installed?"},
      {mutate(30, 'b'), "the local header of a.txt does not match the central directory", "another name"},
      {mutate(8, 8), "the local header of a.txt does not match the central directory", "another method"},
      {mutate(18, 3), "the local header of a.txt does not match the central directory", "another size"},
      {[&] {
         Bytes b = good;
         b[6] = 8;  // sizes after the data: the local header holds zeros
         std::fill_n(b.begin() + 18, 8, 0);
         return b;
       }(),
       "", "a data descriptor leaves the local sizes zero"},
      {zip_with_directory(one_stream, {{"a.bin", 8, zsize, 1 << 20, 0},
                                       {"b.bin", 8, zsize, 1 << 20, 0},
                                       {"c.bin", 8, zsize, 1 << 20, 0}}),
       "the local header of b.bin does not match the central directory", "three names for one stream"},
      {zip_with_directory(nested, {{"outer.bin", 0, static_cast<std::uint32_t>(inner.size()),
                                    static_cast<std::uint32_t>(inner.size()), 0},
                                   {"inner.txt", 0, 5, 5, 30 + 9}}),
       "entries outer.bin and inner.txt share bytes in the archive", "an entry inside another"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto dir = kcore::read_zip_directory(c.zip);
    if (*c.error == '\0') {
      ASSERT_TRUE(dir) << dir.error().message;
      auto bytes = kcore::read_zip_entry(*dir, dir->entries[0]);
      ASSERT_TRUE(bytes) << bytes.error().message;
      EXPECT_EQ(*bytes, (Bytes{'x', 'y'}));
      continue;
    }
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().code, "bad_archive");
    EXPECT_EQ(dir.error().message, c.error);
  }
}

// A file is opened, refused by its size before a byte is read, its
// directory read from the end, and each entry streamed out in pieces.
TEST(ZipFile, StreamsEntriesInPiecesAndRefusesWhatItMustNotRead) {
  trelvo_test::TempDir tmp("zip-file-");
  const fs::path fixture = trelvo_test::fixtures_dir() / "zip" / "py_mixed.zip";
  const Bytes whole = read_bytes(fixture);
  auto dir = kcore::open_zip_file(fixture, 1 << 20);
  ASSERT_TRUE(dir) << dir.error().message;
  auto mem = kcore::read_zip_directory(whole);
  ASSERT_TRUE(mem);
  ASSERT_EQ(dir->entries.size(), mem->entries.size());
  for (std::size_t i = 0; i < dir->entries.size(); ++i) {
    SCOPED_TRACE(dir->entries[i].name);
    Bytes streamed;
    auto n = kcore::extract_zip_entry(*dir, dir->entries[i], kcore::kMaxInflatedBytes, [&](ByteView piece) {
      streamed.insert(streamed.end(), piece.begin(), piece.end());
      return std::optional<std::string>();
    });
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(*n, streamed.size());
    EXPECT_EQ(streamed, *kcore::inflate(whole, mem->entries[i]));
  }

  // Ten MiB come out in pieces of at most one MiB.
  const std::size_t big = 10u << 20;
  const fs::path zeros = tmp.path / "zeros.zip";
  {
    const Bytes z = make_zip({{"zeros.bin", 8, zlib_deflate(Bytes(big, 0), 9), static_cast<std::uint32_t>(big)}});
    std::ofstream(zeros, std::ios::binary).write(reinterpret_cast<const char*>(z.data()), static_cast<std::streamsize>(z.size()));
  }
  auto zdir = kcore::open_zip_file(zeros, 1 << 20);
  ASSERT_TRUE(zdir) << zdir.error().message;
  std::size_t total = 0, largest = 0, pieces = 0;
  bool all_zero = true;
  auto n = kcore::extract_zip_entry(*zdir, zdir->entries[0], big, [&](ByteView piece) {
    total += piece.size();
    largest = std::max(largest, piece.size());
    ++pieces;
    all_zero = all_zero && std::all_of(piece.begin(), piece.end(), [](std::uint8_t b) { return b == 0; });
    return std::optional<std::string>();
  });
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(total, big);
  EXPECT_LE(largest, (std::size_t{1} << 20) + 258);  // a copy of up to 258 bytes may cross the mark
  EXPECT_GE(pieces, 10u);
  EXPECT_TRUE(all_zero);
  auto refused = kcore::extract_zip_entry(*zdir, zdir->entries[0], big, [](ByteView) {
    return std::optional<std::string>("No space left on device");
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "write_failed");
  EXPECT_EQ(refused.error().message, "No space left on device");

  // A 3 GB file (sparse: no disk is used) is refused by its size alone.
  const fs::path huge = tmp.path / "huge.zip";
  std::ofstream(huge).close();
  fs::resize_file(huge, 3ull << 30);
  struct Case {
    fs::path file;
    std::string error;
  };
  const Case cases[] = {
      {huge, huge.generic_string() + " is 3221225472 bytes, over the 536870912-byte cap for an archive; nothing of "
                                     "it was read"},
      {"/dev/zero", "cannot read /dev/zero: it is not a regular file (a character device)"},
      {tmp.path / "missing.zip", "cannot read " + (tmp.path / "missing.zip").generic_string() +
                                     ": No such file or directory"},
  };
  for (const Case& c : cases) {
    auto r = kcore::open_zip_file(c.file, 536870912);
    ASSERT_FALSE(r) << c.file;
    EXPECT_EQ(r.error().code, "bad_archive");
    EXPECT_EQ(r.error().message, c.error);
  }
}
