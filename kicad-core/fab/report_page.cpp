// The board report's HTML: no script, no outside address, the picture as a
// data URL, light and dark colours from the reader's own setting.
#include "kicad-core/fab/report_page.h"

#include "kicad-platform/html_text.h"

namespace kcore {

namespace {

constexpr std::string_view kReportStyle[] = {
    ":root{--bg:#ffffff;--fg:#1d1d1f;--muted:#6e6e73;--line:#e5e5ea;--ok:#1a7f37;--bad:#c62828;--info:#5856d6;--code:#f5f5f7}",
    "@media (prefers-color-scheme: dark){:root{--bg:#16161a;--fg:#ececf1;--muted:#a1a1aa;--line:#2c2c33;--ok:#4ade80;"
    "--bad:#f87171;--info:#a5b4fc;--code:#1f1f25}}",
    "body{background:var(--bg);color:var(--fg);font:15px/1.5 system-ui,sans-serif;margin:0 auto;max-width:980px;"
    "padding:24px 16px}",
    "h1{font-size:22px;margin:0 0 4px} .sub{color:var(--muted);margin:0 0 20px;word-break:break-all}",
    "img{width:100%;border:1px solid var(--line);border-radius:8px;margin-bottom:20px}",
    "section{border-top:1px solid var(--line);padding:12px 0} .row{display:flex;gap:12px;align-items:center}",
    "h2{font-size:16px;margin:0} p{margin:6px 0}",
    ".badge{font-size:12px;font-weight:600;border-radius:999px;padding:2px 10px;border:1px solid currentColor;"
    "white-space:nowrap}",
    ".ok{color:var(--ok)} .bad{color:var(--bad)} .info{color:var(--info)}",
    "summary{color:var(--muted);cursor:pointer} pre{background:var(--code);padding:12px;border-radius:6px;"
    "overflow-x:auto;font-size:12px}",
};

std::string_view report_file_name(std::string_view path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string report_detail_text(std::string_view detail_json) {
  if (detail_json.size() <= kReportDetailBytes) return std::string(detail_json);
  return std::string(kplat::utf8_prefix(detail_json, kReportDetailBytes)) + "\n... (truncated: run the verb for all of it)";
}

bool is_png_bytes(std::string_view bytes) { return bytes.starts_with("\x89PNG\r\n\x1a\n"); }

std::string board_report_page(std::string_view board_path, const std::optional<std::string>& picture_base64,
                              const std::vector<ReportSection>& sections) {
  const std::string name = kplat::html_escape(report_file_name(board_path));
  std::string page = "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
                     "content=\"width=device-width, initial-scale=1\">\n<title>" + name + " board report</title>\n<style>\n";
  for (std::string_view line : kReportStyle) (page += line) += '\n';
  page += "</style></head><body>\n<h1>" + name + "</h1><p class=\"sub\">" + kplat::html_escape(board_path) +
          " &middot; KiCad Trelvo board report</p>\n";
  // Base64 holds no character that needs escaping.
  if (picture_base64) page += "<img alt=\"the board, top side\" src=\"data:image/png;base64," + *picture_base64 + "\">";
  page += '\n';
  for (const ReportSection& s : sections) {
    const char* cls = !s.ok ? "info" : *s.ok ? "ok" : "bad";
    const char* label = !s.ok ? "info" : *s.ok ? "pass" : "needs work";
    page += "<section><div class=\"row\"><span class=\"badge " + std::string(cls) + "\">" + label + "</span><h2>" +
            kplat::html_escape(s.title) + "</h2></div><p>" + kplat::html_escape(s.summary) +
            "</p><details><summary>detail (" + kplat::html_escape(s.verb) + ")</summary><pre>" +
            kplat::html_escape(report_detail_text(s.detailJson)) + "</pre></details></section>\n";
  }
  page += "</body></html>\n";
  return page;
}

}  // namespace kcore
