#include "kicad-core/base/zip_write.h"

#include <algorithm>
#include <array>
#include <limits>
#include <set>
#include <system_error>

#include "kicad-platform/files.h"

namespace kcore {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint16_t kVersion = 20;
constexpr std::uint16_t kUtf8Flag = 0x0800;
constexpr std::uint16_t kDos1980 = 0x0021;


void put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF));
}
void put_text(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

CoreError too_large() { return core_error("zip_failed", "file too large for a zip without zip64"); }

void walk(const fs::path& root, const fs::path& dir, std::set<fs::path>& seen, std::vector<ZipMember>& out) {
  std::error_code ec;
  const fs::path real = fs::canonical(dir, ec);
  if (ec || !seen.insert(real).second) return;  // unlistable, or a link back into the walk
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (const fs::directory_entry& e : it) {
    std::error_code e2;
    if (e.is_directory(e2)) {
      walk(root, e.path(), seen, out);
      continue;
    }
    if (!e.is_regular_file(e2)) continue;
    std::optional<std::string> data = kplat::read_file(e.path());
    if (!data) continue;
    std::string name = path_to_utf8(e.path().lexically_relative(root));
    std::replace(name.begin(), name.end(), '\\', '/');
    out.push_back({std::move(name), std::move(*data)});
  }
}

}  // namespace

std::uint32_t crc32_ieee(std::string_view bytes) {
  return crc32_ieee_update(0, ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<Bytes> zip_stored(std::span<const ZipMember> members) {
  if (members.size() > kZipMaxMembers) return core_error("zip_failed", "too many files for a zip without zip64");
  Bytes local, central;
  for (const ZipMember& m : members) {
    if (m.data.size() > kMax32 || local.size() > kMax32) return too_large();
    std::string name = m.name;
    std::replace(name.begin(), name.end(), '\\', '/');
    if (name.size() > 0xFFFF) return core_error("zip_failed", "a member name is longer than a zip can hold: " + name.substr(0, 80));
    const auto offset = static_cast<std::uint32_t>(local.size());
    const std::uint32_t crc = crc32_ieee(m.data);
    const auto size = static_cast<std::uint32_t>(m.data.size());
    const auto name_len = static_cast<std::uint16_t>(name.size());
    put32(local, 0x04034B50);
    put16(local, kVersion);
    put16(local, kUtf8Flag);
    put16(local, 0);
    put16(local, 0);
    put16(local, kDos1980);
    put32(local, crc);
    put32(local, size);
    put32(local, size);
    put16(local, name_len);
    put16(local, 0);
    put_text(local, name);
    put_text(local, m.data);

    put32(central, 0x02014B50);
    put16(central, kVersion);
    put16(central, kVersion);
    put16(central, kUtf8Flag);
    put16(central, 0);
    put16(central, 0);
    put16(central, kDos1980);
    put32(central, crc);
    put32(central, size);
    put32(central, size);
    put16(central, name_len);
    put16(central, 0);  // extra
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, 0);  // external attributes
    put32(central, offset);
    put_text(central, name);
  }
  const std::uint64_t cd_offset = local.size();
  const std::uint64_t cd_size = central.size();
  if (cd_offset > kMax32 || cd_size > kMax32) return too_large();
  local.insert(local.end(), central.begin(), central.end());
  const auto count = static_cast<std::uint16_t>(members.size());
  put32(local, 0x06054B50);
  put16(local, 0);
  put16(local, 0);
  put16(local, count);
  put16(local, count);
  put32(local, static_cast<std::uint32_t>(cd_size));
  put32(local, static_cast<std::uint32_t>(cd_offset));
  put16(local, 0);
  return local;
}

std::vector<ZipMember> collect_folder_files(const fs::path& folder) {
  std::vector<ZipMember> out;
  std::set<fs::path> seen;
  walk(folder, folder, seen, out);
  std::stable_sort(out.begin(), out.end(), [](const ZipMember& a, const ZipMember& b) { return a.name < b.name; });
  return out;
}

}  // namespace kcore
