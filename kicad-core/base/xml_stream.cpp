#include "kicad-core/base/xml_stream.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "kicad-core/base/util.h"
#include "kicad-platform/utf8.h"

namespace kcore {

namespace xml_stream_file {

bool xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The character a "&...;" reference names, as UTF-8; none when it names no
// character XML can hold.
std::optional<std::string> reference_text(std::string_view name) {
  if (name == "lt") return "<";
  if (name == "gt") return ">";
  if (name == "amp") return "&";
  if (name == "quot") return "\"";
  if (name == "apos") return "'";
  if (name.size() < 2 || name[0] != '#') return std::nullopt;
  const bool hex = name[1] == 'x';
  const std::string_view digits = name.substr(hex ? 2 : 1);
  if (digits.empty() || digits.size() > 8) return std::nullopt;
  std::uint32_t cp = 0;
  for (const char c : digits) {
    const int d = hex ? kplat::hex_digit_value(c) : c >= '0' && c <= '9' ? c - '0' : -1;
    if (d < 0) return std::nullopt;
    cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
  }
  const bool allowed = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                       (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
  if (!allowed) return std::nullopt;
  std::string out;
  kplat::append_utf8(out, static_cast<char32_t>(cp));
  return out;
}

// The end of markup that starts at `from`: its ">" outside quoted values
// and, for a document type declaration, outside its internal subset in
// brackets.
std::size_t markup_end(std::string_view xml, std::size_t from, bool subset) {
  char quote = 0;
  int brackets = 0;
  for (std::size_t i = from; i < xml.size(); ++i) {
    const char c = xml[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (subset && c == '[') {
      ++brackets;
    } else if (subset && c == ']') {
      if (brackets > 0) --brackets;
    } else if (c == '>' && brackets == 0) {
      return i;
    }
  }
  return std::string_view::npos;
}

std::string at_byte(std::size_t at) { return " at byte " + std::to_string(at); }

}  // namespace xml_stream_file

void append_xml_text(std::string& out, std::string_view raw) {
  using namespace xml_stream_file;
  std::size_t amp = raw.find('&');
  if (amp == std::string_view::npos) {
    out.append(raw);
    return;
  }
  std::string resolved(raw.substr(0, amp));
  while (amp != std::string_view::npos) {
    const std::size_t semi = raw.find(';', amp + 1);
    std::optional<std::string> c;
    if (semi != std::string_view::npos) c = reference_text(raw.substr(amp + 1, semi - amp - 1));
    if (!c) {
      out += lossy_utf8(raw);
      return;
    }
    resolved += *c;
    const std::size_t next = raw.find('&', semi + 1);
    resolved.append(raw.substr(semi + 1, (next == std::string_view::npos ? raw.size() : next) - semi - 1));
    amp = next;
  }
  out += resolved;
}

std::string XmlStartTag::attribute(std::string_view key) const {
  using namespace xml_stream_file;
  const std::string_view a = attributes_;
  std::size_t i = 0;
  while (i < a.size()) {
    while (i < a.size() && xml_space(a[i])) ++i;
    const std::size_t name_at = i;
    while (i < a.size() && !xml_space(a[i]) && a[i] != '=') ++i;
    const std::string_view name = a.substr(name_at, i - name_at);
    while (i < a.size() && xml_space(a[i])) ++i;
    std::optional<std::string_view> value;
    if (i < a.size() && a[i] == '=') {
      ++i;
      while (i < a.size() && xml_space(a[i])) ++i;
      if (i < a.size() && (a[i] == '"' || a[i] == '\'')) {
        const char quote = a[i++];
        const std::size_t close = a.find(quote, i);
        const std::size_t end = close == std::string_view::npos ? a.size() : close;
        value = a.substr(i, end - i);
        i = end + 1;
      } else {
        const std::size_t value_at = i;
        while (i < a.size() && !xml_space(a[i])) ++i;
        value = a.substr(value_at, i - value_at);
      }
    }
    if (name.empty()) {
      if (i == name_at) ++i;  // a stray quote: step over it
      continue;
    }
    if (name == key) {
      std::string out;
      if (value) append_xml_text(out, *value);
      return out;
    }
  }
  return {};
}

std::optional<std::string> read_xml_stream(std::string_view xml, XmlHandler& handler) {
  using namespace xml_stream_file;
  std::vector<std::string_view> open;
  bool root_seen = false;
  // Text that is not XML at all (a netlist in another format) is refused:
  // outside the root element only white space may stand.
  const auto outside_root = [&](std::string_view text, std::size_t at) -> std::optional<std::string> {
    for (std::size_t k = 0; k < text.size(); ++k)
      if (!xml_space(text[k])) return "text outside the root element" + at_byte(at + k);
    return std::nullopt;
  };
  std::size_t i = xml.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  while (i < xml.size()) {
    const std::size_t lt = xml.find('<', i);
    const std::size_t text_end = lt == std::string_view::npos ? xml.size() : lt;
    if (text_end > i) {
      const std::string_view text = xml.substr(i, text_end - i);
      if (open.empty())
        if (std::optional<std::string> why = outside_root(text, i)) return why;
      handler.text(text, false);
    }
    if (lt == std::string_view::npos) break;
    const std::string_view rest = xml.substr(lt);
    if (rest.starts_with("<!--")) {
      const std::size_t close = xml.find("-->", lt + 4);
      if (close == std::string_view::npos) return "a comment never closes" + at_byte(lt);
      i = close + 3;
    } else if (rest.starts_with("<![CDATA[")) {
      const std::size_t close = xml.find("]]>", lt + 9);
      if (close == std::string_view::npos) return "a CDATA section never closes" + at_byte(lt);
      if (open.empty()) return "text outside the root element" + at_byte(lt);
      handler.text(xml.substr(lt + 9, close - lt - 9), true);
      i = close + 3;
    } else if (rest.starts_with("<?")) {
      const std::size_t close = xml.find("?>", lt + 2);
      if (close == std::string_view::npos) return "a processing instruction never closes" + at_byte(lt);
      i = close + 2;
    } else if (rest.starts_with("<!")) {
      const std::size_t close = markup_end(xml, lt + 2, true);
      if (close == std::string_view::npos) return "a declaration never closes" + at_byte(lt);
      i = close + 1;
    } else if (rest.starts_with("</")) {
      const std::size_t close = xml.find('>', lt + 2);
      if (close == std::string_view::npos) return "an end tag never closes" + at_byte(lt);
      std::string_view name = xml.substr(lt + 2, close - lt - 2);
      while (!name.empty() && xml_space(name.back())) name.remove_suffix(1);
      if (open.empty()) return "end tag </" + std::string(name) + "> closes no element" + at_byte(lt);
      if (name != open.back())
        return "end tag </" + std::string(name) + "> does not close <" + std::string(open.back()) + ">" + at_byte(lt);
      open.pop_back();
      handler.end(name);
      i = close + 1;
    } else {
      const std::size_t close = markup_end(xml, lt + 1, false);
      std::size_t name_end = lt + 1;
      while (name_end < xml.size() && !xml_space(xml[name_end]) && xml[name_end] != '/' && xml[name_end] != '>') ++name_end;
      const std::string_view name = xml.substr(lt + 1, name_end - lt - 1);
      if (name.empty()) return "a tag has no name" + at_byte(lt);
      if (close == std::string_view::npos) return "tag <" + std::string(name) + "> never closes" + at_byte(lt);
      if (open.empty() && root_seen) return "a second root element <" + std::string(name) + ">" + at_byte(lt);
      root_seen = true;
      std::size_t attrs_end = close;
      while (attrs_end > name_end && xml_space(xml[attrs_end - 1])) --attrs_end;
      const bool empty = attrs_end > name_end && xml[attrs_end - 1] == '/';
      if (empty) --attrs_end;
      const std::size_t attrs_at = std::min(name_end, attrs_end);
      handler.start(XmlStartTag(name, xml.substr(attrs_at, attrs_end - attrs_at)));
      if (empty) handler.end(name);
      else open.push_back(name);
      i = close + 1;
    }
  }
  if (!root_seen) return std::string("no root element");
  return std::nullopt;
}

}  // namespace kcore
