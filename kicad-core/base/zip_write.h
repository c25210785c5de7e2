#pragma once
// Stored ZIP archives written in memory: every member uncompressed with its
// CRC-32, fixed time and date (1980-01-01 00:00) so the same members give the
// same bytes, no zip64. Any unzip tool reads them.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kicad-core/base/archive.h"
#include "kicad-core/base/util.h"

namespace kcore {

// One member to write: its name inside the archive ("/" between folders; a
// backslash is stored as "/") and its bytes.
struct ZipMember {
  std::string name;
  std::string data;
};

inline constexpr std::size_t kZipMaxMembers = 65535;

// CRC-32 of ZIP (IEEE 802.3, reflected 0xEDB88320).
std::uint32_t crc32_ieee(std::string_view bytes);

// The archive's bytes, members in the given order. Fails with "zip_failed":
// "too many files for a zip without zip64" (over 65,535 members) or "file too
// large for a zip without zip64" (a size or offset past 32 bits).
Result<Bytes> zip_stored(std::span<const ZipMember> members);

// Every regular file at any depth below `folder` (links to folders followed,
// each real folder walked once), named by its path relative to it with "/",
// sorted by name bytes. What cannot be listed or read is left out; a missing
// folder gives nothing.
std::vector<ZipMember> collect_folder_files(const std::filesystem::path& folder);

}  // namespace kcore
