#include "kicad-core/base/kicad_limits.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace kcore {

std::optional<std::int64_t> kicad_file_version(std::string_view text) {
  const std::string_view head = text.substr(0, std::min<std::size_t>(text.size(), 4096));
  std::size_t at = head.find("(version");
  if (at == std::string_view::npos) return std::nullopt;
  at += 8;
  while (at < head.size() && (head[at] == ' ' || head[at] == '\t' || head[at] == '\n' || head[at] == '\r')) ++at;
  std::int64_t version = 0;
  const auto [end, ec] = std::from_chars(head.data() + at, head.data() + head.size(), version);
  if (ec != std::errc() || end == head.data() + at) return std::nullopt;
  return version;
}

std::size_t kicad_max_line(std::optional<std::int64_t> version, std::int64_t last_kicad9_version) {
  return version && *version > last_kicad9_version ? kKicad10MaxLine : kKicad9MaxLine;
}

std::optional<LongLine> first_long_line(std::string_view text, std::size_t from, std::size_t to,
                                        std::size_t max_line) {
  from = std::min(from, text.size());
  to = std::min(std::max(to, from), text.size());
  std::size_t line = from;
  while (line > 0 && text[line - 1] != '\n') --line;
  do {
    const void* nl = std::memchr(text.data() + line, '\n', text.size() - line);
    const std::size_t end =
        nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1 : text.size();
    if (end - line > max_line) {
      const auto number = static_cast<std::uint64_t>(std::count(text.begin(), text.begin() + line, '\n')) + 1;
      return LongLine{number, end - line};
    }
    line = end;
  } while (line < to);
  return std::nullopt;
}

}  // namespace kcore
