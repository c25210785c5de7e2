// The stored ZIP writer: its known byte counts and CRC values, read back by
// our own ZIP reader, by zlib's crc32, and by unzip and Python's zipfile.
#include "kicad-core/base/zip_write.h"

#include <zlib.h>

#include <fstream>

#include <gtest/gtest.h>

#include "kicad-core/base/archive.h"
#include "kicad-platform/process.h"
#include "tests/support/test_paths.h"

namespace fs = std::filesystem;
using kcore::Bytes;
using kcore::ZipMember;

namespace {

kplat::ChildRun zip_tool(const std::string& program, std::vector<std::string> args) {
  kplat::ChildSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  spec.time_limit = std::chrono::seconds(60);
  return kplat::run_child(spec);
}

void write_bytes(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

std::uint32_t le32(const Bytes& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

}  // namespace

TEST(ZipStored, KnownValuesOfTheFormat) {
  struct Crc {
    std::string text;
    std::uint32_t crc;
  };
  for (const Crc& c : std::vector<Crc>{{"123456789", 0xCBF43926u}, {"abc", 0x352441C2u}, {"", 0u}}) {
    EXPECT_EQ(kcore::crc32_ieee(c.text), c.crc) << c.text;
    EXPECT_EQ(kcore::crc32_ieee(c.text),
              static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(c.text.data()), static_cast<uInt>(c.text.size()))));
  }
  struct Size {
    std::vector<ZipMember> members;
    std::size_t bytes;
    std::uint32_t cd_size, cd_offset;
  };
  for (const Size& s : std::vector<Size>{{{}, 22, 0, 0}, {{{"a", ""}}, 100, 47, 31}}) {
    const kcore::Result<Bytes> z = kcore::zip_stored(s.members);
    ASSERT_TRUE(z);
    ASSERT_EQ(z->size(), s.bytes);
    EXPECT_EQ(le32(*z, z->size() - 10), s.cd_size);
    EXPECT_EQ(le32(*z, z->size() - 6), s.cd_offset);
  }
  // Every member dated 1980-01-01 00:00, so the same members give the same bytes.
  const std::vector<ZipMember> two = {{"gerbers\\b.drl", "M48\n"}, {"README.txt", "hello"}};
  const kcore::Result<Bytes> a = kcore::zip_stored(two), b = kcore::zip_stored(two);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ((*a)[10] | ((*a)[11] << 8), 0);
  EXPECT_EQ((*a)[12] | ((*a)[13] << 8), 0x0021);
  const kcore::Result<kcore::ZipDirectory> dir = kcore::read_zip_directory(*a);
  ASSERT_TRUE(dir) << dir.error().message;
  ASSERT_EQ(dir->entries.size(), 2u);
  EXPECT_EQ(dir->entries[0].name, "gerbers/b.drl");
  const kcore::Result<Bytes> data = kcore::read_zip_entry(*dir, dir->entries[1]);
  ASSERT_TRUE(data);
  EXPECT_EQ(std::string(data->begin(), data->end()), "hello");
}

TEST(ZipStored, MemberLimitIsSixtyFiveThousandFiveHundredThirtyFive) {
  std::vector<ZipMember> members(kcore::kZipMaxMembers);
  for (std::size_t i = 0; i < members.size(); ++i) members[i].name = std::to_string(i);
  const kcore::Result<Bytes> ok = kcore::zip_stored(members);
  ASSERT_TRUE(ok);
  // Both counts of the end record hold the whole 16 bits.
  EXPECT_EQ((*ok)[ok->size() - 12] | ((*ok)[ok->size() - 11] << 8), 0xFFFF);
  EXPECT_EQ((*ok)[ok->size() - 14] | ((*ok)[ok->size() - 13] << 8), 0xFFFF);
  members.push_back({"one more", ""});
  const kcore::Result<Bytes> refused = kcore::zip_stored(members);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "too many files for a zip without zip64");
}

TEST(ZipStored, FolderCollectorAndIndependentReaders) {
  const fs::path tmp = trelvo_test::make_temp_dir("zelk-zipw-");
  fs::create_directories(tmp / "in" / "sub");
  std::ofstream(tmp / "in" / "b.txt") << "bee";
  std::ofstream(tmp / "in" / "sub" / "a.txt") << "ay";
  std::ofstream(tmp / "in" / "sub" / "empty.gbr");
  // A link back up the tree is walked once, never forever.
  fs::create_directory_symlink(tmp / "in", tmp / "in" / "sub" / "loop");
  std::vector<ZipMember> members = kcore::collect_folder_files(tmp / "in");
  std::vector<std::string> names;
  for (const ZipMember& m : members) names.push_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string>{"b.txt", "sub/a.txt", "sub/empty.gbr"}));
  EXPECT_TRUE(kcore::collect_folder_files(tmp / "missing").empty());

  std::string big(300000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) & 0xFF);
  members.push_back({"gerbers/big.bin", big});
  members.push_back({"bom/ünïcode.csv", "a,b\n"});
  const kcore::Result<Bytes> z = kcore::zip_stored(members);
  ASSERT_TRUE(z);
  write_bytes(tmp / "t.zip", *z);
  const kplat::ChildRun unzip = zip_tool("/usr/bin/unzip", {"-t", (tmp / "t.zip").string()});
  EXPECT_EQ(unzip.exit_code, 0) << unzip.stdout_text << unzip.stderr_text;
  EXPECT_NE(unzip.stdout_text.find("No errors detected"), std::string::npos) << unzip.stdout_text;
  const kplat::ChildRun py = zip_tool(
      "/usr/bin/python3",
      {"-c",
       "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\nassert z.testzip() is None\n"
       "print(';'.join(i.filename + '=' + str(len(z.read(i))) for i in z.infolist()))",
       (tmp / "t.zip").string()});
  EXPECT_EQ(py.exit_code, 0) << py.stderr_text;
  EXPECT_EQ(py.stdout_text, "b.txt=3;sub/a.txt=2;sub/empty.gbr=0;gerbers/big.bin=300000;bom/ünïcode.csv=4\n");
  fs::remove_all(tmp);
}
