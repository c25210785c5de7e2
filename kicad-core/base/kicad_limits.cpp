#include "kicad-core/base/kicad_limits.h"

#include "kicad-core/base/reasons.h"
#include "kicad-core/base/structure_checks.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

namespace kcore {

std::optional<std::int64_t> kicad_file_version(std::string_view text) {
  const std::string_view head = text.substr(0, std::min(text.size(), kFileVersionHead));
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

std::optional<LongLine> first_long_line(std::span<const std::string_view> pieces, std::size_t max_line) {
  std::uint64_t number = 1;
  std::size_t length = 0;  // of the line read so far, which may run on into the next piece
  for (std::string_view p : pieces) {
    for (std::size_t at = 0; at < p.size();) {
      const void* nl = std::memchr(p.data() + at, '\n', p.size() - at);
      if (!nl) {
        length += p.size() - at;
        break;
      }
      const auto end = static_cast<std::size_t>(static_cast<const char*>(nl) - p.data()) + 1;
      length += end - at;
      if (length > max_line) return LongLine{number, length};
      ++number;
      length = 0;
      at = end;
    }
  }
  if (length > max_line) return LongLine{number, length};
  return std::nullopt;
}

namespace {

bool limits_delimiter(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '(' || c == ')' || c == '"';
}

bool limits_iequals(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (static_cast<char>(a[i] | 0x20) != lower[i]) return false;
  return true;
}

// Whether an atom reads as a number that is not finite.
bool limits_non_finite(std::string_view atom) {
  std::string_view body = atom;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  if (body.empty()) return false;
  if (limits_iequals(body, "nan") || limits_iequals(body, "inf") || limits_iequals(body, "infinity")) return true;
  // Only a long literal or one with an exponent can overflow.
  if (!(body[0] >= '0' && body[0] <= '9') && body[0] != '.') return false;
  if (body.size() < 300 && body.find_first_of("eE") == std::string_view::npos) return false;
  double v = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (end != body.data() + body.size()) return false;  // not a number at all
  return ec == std::errc::result_out_of_range ? body.find("e-") == std::string_view::npos &&
                                                    body.find("E-") == std::string_view::npos
                                              : !std::isfinite(v);
}

const char* limits_kind_name(KicadFileKind kind) {
  switch (kind) {
    case KicadFileKind::Board: return "board";
    case KicadFileKind::Sheet: return "sheet";
    case KicadFileKind::SymbolLibrary: return "symbol library";
    case KicadFileKind::Footprint: return "footprint";
  }
  return "file";
}

CoreError long_line_error(const LongLine& line, std::size_t max_line, const std::string& what) {
  const bool kicad10 = max_line == kKicad10MaxLine;
  CoreError err = core_error(
      "text_too_long", "A text is too long for KiCad: line " + std::to_string(line.number) + " of the " + what +
                           " would be " + std::to_string(line.bytes) + " bytes long, and KiCad " +
                           (kicad10 ? "10" : "9") + " reads at most " + std::to_string(max_line) +
                           " bytes per line in a " + what + " of this version; it would refuse the whole file. "
                           "Nothing was written");
  err = with_detail(std::move(err), "line", line.number);
  err = with_detail(std::move(err), "lineBytes", line.bytes);
  err = with_detail(std::move(err), "maxLineBytes", max_line);
  return with_reason(std::move(err), FileReason::line_too_long);
}

CoreError non_finite_error(const BadNumber& bad, const std::string& what) {
  CoreError err = core_error("non_finite_number", "Line " + std::to_string(bad.line) + " of the " + what +
                                                      " would hold the number " + bad.text +
                                                      ", which KiCad cannot read; it would refuse the whole file. "
                                                      "Nothing was written");
  err = with_detail(std::move(err), "line", bad.line);
  err = with_detail(std::move(err), "number", bad.text);
  return with_reason(std::move(err), FileReason::number_not_finite);
}

std::int64_t last_kicad9_version_of(KicadFileKind kind) {
  return kind == KicadFileKind::Sheet           ? kLastKicad9SheetVersion
         : kind == KicadFileKind::SymbolLibrary ? kLastKicad9SymbolLibraryVersion
                                                : kLastKicad9BoardVersion;
}

}  // namespace

std::optional<BadNumber> first_non_finite_number(std::string_view text, std::size_t from, std::size_t to) {
  to = std::min(to, text.size());
  std::size_t i = std::min(from, to);
  while (i < to) {
    const char c = text[i];
    if (c == '"') {  // a quoted text holds no number
      ++i;
      while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
      ++i;
      continue;
    }
    if (limits_delimiter(c)) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < text.size() && !limits_delimiter(text[i])) ++i;
    const char first = text[start];
    const bool may_be_number = (first >= '0' && first <= '9') || first == '+' || first == '-' || first == '.' ||
                               first == 'i' || first == 'I' || first == 'n' || first == 'N';
    if (may_be_number && limits_non_finite(text.substr(start, i - start))) {
      const auto line = static_cast<std::uint64_t>(std::count(text.begin(), text.begin() + start, '\n')) + 1;
      return BadNumber{line, std::string(text.substr(start, std::min<std::size_t>(i - start, 80)))};
    }
  }
  return std::nullopt;
}

std::optional<KicadFileKind> kicad_file_kind(const std::filesystem::path& file) {
  std::string ext = file.extension().string();
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (ext == ".kicad_pcb") return KicadFileKind::Board;
  if (ext == ".kicad_sch") return KicadFileKind::Sheet;
  if (ext == ".kicad_sym") return KicadFileKind::SymbolLibrary;
  if (ext == ".kicad_mod") return KicadFileKind::Footprint;
  return std::nullopt;
}

std::optional<CoreError> kicad_text_refusal(std::string_view text, KicadFileKind kind) {
  const std::string what = limits_kind_name(kind);
  const std::size_t max_line = kicad_max_line(kicad_file_version(text), last_kicad9_version_of(kind));
  if (std::optional<LongLine> line = first_long_line(text, 0, text.size(), max_line))
    return long_line_error(*line, max_line, what);
  if (std::optional<BadNumber> bad = first_non_finite_number(text, 0, text.size())) return non_finite_error(*bad, what);
  if (kind == KicadFileKind::SymbolLibrary || kind == KicadFileKind::Footprint) {
    const std::optional<std::string> why =
        kind == KicadFileKind::Footprint ? check_footprint_text(text) : check_symbol_library_text(text);
    if (why) {
      CoreError err = core_error("malformed_library_text", "The " + what + " would not be one sound KiCad list (" +
                                                               *why + "); KiCad would refuse it. Nothing was written");
      return with_reason(std::move(err), FileReason::library_text_malformed);
    }
  }
  return std::nullopt;
}

std::optional<CoreError> kicad_appended_text_refusal(std::string_view kept, std::string_view added,
                                                     KicadFileKind kind) {
  if (kind == KicadFileKind::SymbolLibrary || kind == KicadFileKind::Footprint)
    return kicad_text_refusal(std::string(kept).append(added), kind);
  const std::size_t max_line = kicad_max_line(
      kicad_file_version(kept.size() >= kFileVersionHead ? kept
                                                     : std::string(kept).append(added.substr(0, kFileVersionHead))),
      last_kicad9_version_of(kind));
  // Only the last kept line can run on into the added text.
  const std::size_t last_nl = kept.rfind('\n');
  const std::size_t joint_start = last_nl == std::string_view::npos ? 0 : last_nl + 1;
  const std::string joint = std::string(kept.substr(joint_start)).append(added);
  auto lines_before = [&] {
    return static_cast<std::uint64_t>(std::count(kept.begin(), kept.begin() + joint_start, '\n'));
  };
  const std::string what = limits_kind_name(kind);
  if (std::optional<LongLine> line = first_long_line(joint, 0, joint.size(), max_line)) {
    line->number += lines_before();
    return long_line_error(*line, max_line, what);
  }
  if (std::optional<BadNumber> bad = first_non_finite_number(joint, 0, joint.size())) {
    bad->line += lines_before();
    return non_finite_error(*bad, what);
  }
  return std::nullopt;
}

}  // namespace kcore
