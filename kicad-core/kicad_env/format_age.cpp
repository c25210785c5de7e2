#include "kicad-core/kicad_env/format_age.h"

#include <array>

namespace kcore {

namespace {

// The stamp each release writes: KiCad 7, 8, 9, 10.
struct ReleaseStamps {
  std::array<std::uint64_t, 4> stamps;
};

constexpr ReleaseStamps stamps_of(FormatFamily family) {
  switch (family) {
    case FormatFamily::SymbolLibrary: return {{20220914, 20231120, 20241209, 20251024}};
    case FormatFamily::Schematic: return {{20230121, 20231120, 20250114, 20260306}};
    case FormatFamily::Footprint:
    case FormatFamily::Board: break;
  }
  // Footprint files carry the board's stamp.
  return {{20221018, 20240108, 20241229, 20260206}};
}

}  // namespace

std::string format_age_label(FormatFamily family, std::uint64_t version) {
  const ReleaseStamps r = stamps_of(family);
  if (version < r.stamps[0]) return "pre-KiCad-7";
  if (version > r.stamps[3]) return "newer than KiCad 10";
  int release = 7;
  for (std::size_t i = 1; i < r.stamps.size(); ++i)
    if (version >= r.stamps[i]) release = 7 + static_cast<int>(i);
  return "KiCad " + std::to_string(release);
}

bool predates_kicad8(FormatFamily family, std::uint64_t version) { return version < stamps_of(family).stamps[1]; }

std::optional<std::uint64_t> newest_stamp_read_by(FormatFamily family, int kicad_major) {
  const ReleaseStamps r = stamps_of(family);
  constexpr int kFirst = 7;
  const int last = kFirst + static_cast<int>(r.stamps.size()) - 1;
  if (kicad_major > last) return std::nullopt;
  if (kicad_major < kFirst) return r.stamps[0] - 1;
  return r.stamps[static_cast<std::size_t>(kicad_major - kFirst)];
}

}  // namespace kcore
