// A footprint's text edited as text: a library footprint made into the text
// of a placed board footprint, and its fields set, so that the board update
// splices it in and leaves every other byte of the board as it stood.
#include <algorithm>
#include <cmath>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/board_model/pcb.h"
#include "kicad-core/pcb_sync/board_sync.h"
#include "kicad-core/sexpr/lossless_tree.h"
#include "kicad-core/sexpr/numbers.h"
#include "kicad-core/sexpr/span_tree.h"

namespace kcore {
namespace footprint_text_edits_file {

bool edit_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view text, std::size_t i) {
  while (i < text.size() && edit_space(text[i])) ++i;
  return i;
}

// The token at i: a quoted string to its closing quote (a backslash escapes
// one character), else a run up to white space or a parenthesis. Its end.
std::size_t token_end(std::string_view text, std::size_t i) {
  if (i < text.size() && text[i] == '"') {
    for (++i; i < text.size(); ++i) {
      if (text[i] == '\\') ++i;
      else if (text[i] == '"') return i + 1;
    }
    return text.size();
  }
  while (i < text.size() && !edit_space(text[i]) && text[i] != '(' && text[i] != ')') ++i;
  return i;
}

std::string_view unquoted(std::string_view token) {
  if (!token.empty() && token.front() == '"') token.remove_prefix(1);
  if (!token.empty() && token.back() == '"') token.remove_suffix(1);
  return token;
}

// Each place where `head` stands followed by white space.
std::vector<std::size_t> heads_followed_by_space(std::string_view text, std::string_view head) {
  std::vector<std::size_t> out;
  for (std::size_t at = text.find(head); at != std::string_view::npos; at = text.find(head, at + 1))
    if (at + head.size() < text.size() && edit_space(text[at + head.size()])) out.push_back(at);
  return out;
}

std::string rotated_at(std::string_view at_list, double rotation) {
  std::vector<std::string_view> parts;
  std::string_view inner = at_list.substr(4, at_list.size() - 5);  // between "(at " and ")"
  for (std::size_t i = 0; i < inner.size();) {
    i = skip_space(inner, i);
    if (i >= inner.size()) break;
    std::size_t j = i;
    while (j < inner.size() && !edit_space(inner[j])) ++j;
    parts.push_back(inner.substr(i, j - i));
    i = j;
  }
  if (parts.size() < 2) return std::string(at_list);
  double old = 0;
  if (parts.size() > 2)
    if (const std::optional<double> n = parse_number_text(parts[2])) old = *n;
  const double angle = std::fmod(std::fmod(old + rotation, 360) + 360, 360);
  std::string out = "(at " + std::string(parts[0]) + " " + std::string(parts[1]) + " " + fmt_mm(angle);
  for (std::size_t k = 3; k < parts.size(); ++k) out += " " + std::string(parts[k]);
  return out + ")";
}

}  // namespace footprint_text_edits_file

std::vector<ByteSpan> child_list_spans(std::string_view text, std::size_t start, std::size_t end) {
  std::vector<ByteSpan> out = top_level_spans(text.substr(start, end - start));
  for (ByteSpan& s : out) s = {s.first + start, s.second + start};
  return out;
}

std::string set_footprint_field_text(std::string_view text, std::string_view name, std::string_view field_text) {
  using namespace footprint_text_edits_file;
  std::string out(text);
  for (std::size_t at : heads_followed_by_space(text, "(property")) {
    const std::size_t name_at = skip_space(text, at + 9);
    const std::size_t name_end = token_end(text, name_at);
    if (unquoted(text.substr(name_at, name_end - name_at)) != name) continue;
    const std::size_t old_end = token_end(text, skip_space(text, name_end));
    out.replace(at, old_end - at, "(property " + quote_sexpr_string(name) + " " + quote_sexpr_string(field_text));
    return out;
  }
  const std::string kind = ascii_lower(name);
  for (std::size_t at : heads_followed_by_space(text, "(fp_text")) {
    const std::size_t kind_at = skip_space(text, at + 8);
    const std::size_t kind_end = token_end(text, kind_at);
    if (text.substr(kind_at, kind_end - kind_at) != kind) continue;
    const std::size_t old_at = skip_space(text, kind_end);
    out.replace(old_at, token_end(text, old_at) - old_at, quote_sexpr_string(field_text));
    return out;
  }
  const std::string added = "\n(property " + quote_sexpr_string(name) + " " + quote_sexpr_string(field_text) +
                            " (at 0 0 0) (layer " + quote_sexpr_string(name == "Reference" ? "F.SilkS" : "F.Fab") +
                            ") (uuid " + quote_sexpr_string(new_uuid()) +
                            ") (effects (font (size 1 1) (thickness 0.15))))\n\t\t";
  std::size_t before = text.find("(fp_");
  const std::vector<std::size_t> pads = heads_followed_by_space(text, "(pad");
  if (!pads.empty() && (before == std::string_view::npos || pads.front() < before)) before = pads.front();
  if (before == std::string_view::npos) before = text.rfind(')');
  if (before == std::string_view::npos) before = text.size();
  out.insert(before, added);
  return out;
}

Result<std::string> footprint_instance_text(const FootprintInstance& f) {
  using namespace footprint_text_edits_file;
  const std::string lib = trim_ws(f.libraryText);
  if (!lib.starts_with("(footprint") && !lib.starts_with("(module"))
    return core_error("library_unreadable", f.libId + ": not a .kicad_mod footprint");
  if (f.layer != "F.Cu")
    return core_error("back_side_not_supported", "footprints are added on the front; flip them in KiCad afterwards");

  std::string body;
  static constexpr std::string_view kDropped[] = {"(version", "(generator", "(generator_version", "(uuid", "(at ",
                                                   "(path",    "(sheetname",  "(sheetfile",        "(tedit"};
  for (const ByteSpan& s : child_list_spans(lib, 0, lib.size())) {
    const std::string_view child = std::string_view(lib).substr(s.first, s.second - s.first);
    bool dropped = false;
    for (std::string_view head : kDropped) dropped = dropped || child.starts_with(head);
    if (!dropped) body += "\n\t\t" + std::string(child);
  }
  std::string text = "(footprint " + quote_sexpr_string(f.libId) + body + "\n\t)";

  std::string placement = "\n\t\t(uuid " + quote_sexpr_string(f.uuid) + ")\n\t\t(at " + fmt_mm(f.x) + " " + fmt_mm(f.y);
  if (f.rotation != 0) placement += " " + fmt_mm(f.rotation);
  placement += ")";
  if (f.path) placement += "\n\t\t(path " + quote_sexpr_string(*f.path) + ")";
  if (const std::size_t layer = text.find("(layer "); layer != std::string::npos && text.find(')', layer) != std::string::npos) {
    text.insert(text.find(')', layer) + 1, placement);
  } else {
    const std::size_t after_id = std::string("(footprint ").size() + quote_sexpr_string(f.libId).size();
    text.insert(after_id, "\n\t\t(layer " + quote_sexpr_string("F.Cu") + ")" + placement);
  }

  // Every uuid but the footprint's own is new: two placements never share one.
  bool first = true;
  for (std::size_t at = text.find("(uuid \""); at != std::string::npos; at = text.find("(uuid \"", at + 1)) {
    if (first) {
      first = false;
      continue;
    }
    const std::size_t value = at + 7, close = text.find('"', value);
    if (close == std::string::npos) break;
    text.replace(value, close - value, new_uuid());
  }

  text = set_footprint_field_text(text, "Reference", f.reference);
  text = set_footprint_field_text(text, "Value", f.value);

  if (f.rotation != 0) {
    std::vector<ByteSpan> turned;
    for (const ByteSpan& s : child_list_spans(text, 0, text.size())) {
      const std::string_view child = std::string_view(text).substr(s.first, s.second - s.first);
      for (std::string_view head : {std::string_view("(pad"), std::string_view("(property"), std::string_view("(fp_text")})
        if (child.size() > head.size() && child.starts_with(head) && edit_space(child[head.size()])) turned.push_back(s);
    }
    for (auto it = turned.rbegin(); it != turned.rend(); ++it) {
      for (const ByteSpan& a : child_list_spans(text, it->first, it->second)) {
        const std::string_view list = std::string_view(text).substr(a.first, a.second - a.first);
        if (!list.starts_with("(at ")) continue;
        text.replace(a.first, a.second - a.first, rotated_at(list, f.rotation));
        break;
      }
    }
  }

  Result<Pcb> read = parse_pcb("(kicad_pcb\n\t" + text + "\n)", f.libId);
  if (!read) return core_error("library_unparsable", f.libId + ": " + read.error().message);
  if (!read->footprints.empty()) {
    const PcbFootprint& fp = read->footprints.front();
    if (fp.reference != f.reference)
      return core_error("reference_not_set", f.libId + ": the footprint reads as " + fp.reference +
                                                 " after setting its reference to " + f.reference);
    std::vector<std::string_view> seen;
    for (const PcbPad& pad : fp.pads) {
      if (pad.number.empty() || std::find(seen.begin(), seen.end(), pad.number) != seen.end()) continue;
      seen.push_back(pad.number);
      text = set_pad_nets_text(text, pad.number, f.padNet ? f.padNet(pad.number) : std::nullopt, f.netsByName,
                               f.netTable);
    }
  }
  return "\t" + text;
}

}  // namespace kcore
