#pragma once
// The one-page board report: titled sections with a verdict each, an
// optional picture of the board, one self-contained HTML text.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kcore {

struct ReportSection {
  std::string title;
  std::string verb;           // what gives the full detail
  std::optional<bool> ok;     // true pass, false needs work, none information
  std::string summary;        // one line
  std::string detailJson;     // the detail as two-space-indented JSON
};

// Details longer than this many bytes are cut, at a character boundary.
inline constexpr std::size_t kReportDetailBytes = 40'000;

// The detail text as the page shows it: longer than kReportDetailBytes, it is
// cut to at most that many bytes and a note that it was cut follows.
std::string report_detail_text(std::string_view detail_json);

// True when the bytes begin with PNG's signature.
bool is_png_bytes(std::string_view bytes);

// The page: `board_path` (forward slashes) names it; `picture_base64` is a
// PNG's Base64 text or none. Every text from outside is HTML-escaped.
std::string board_report_page(std::string_view board_path, const std::optional<std::string>& picture_base64,
                              const std::vector<ReportSection>& sections);

}  // namespace kcore
