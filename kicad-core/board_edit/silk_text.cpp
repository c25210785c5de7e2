#include "kicad-core/board_edit/silk_text.h"

#include <charconv>
#include <cmath>

#include "kicad-core/board_edit/new_items.h"
#include "kicad-core/base/util.h"

namespace kcore {

std::string shortest_decimal(double value) {
  if (!std::isfinite(value)) return "0";
  if (value == 0) return "0";
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

std::string gr_text_sexpr(const SilkTextRow& row) {
  std::string words = row.align == "center" ? "" : row.align;
  if (row.mirrored) words += words.empty() ? "mirror" : " mirror";
  const std::string justify = words.empty() ? "" : "(justify " + words + ")";
  return "(gr_text " + json_string_literal(row.text) + " (at " + shortest_decimal(row.x) + " " +
         shortest_decimal(row.y) + " " + shortest_decimal(row.rotation) + ") (layer " + json_string_literal(row.layer) +
         ") (uuid " + json_string_literal(row.id) + ") (effects (font (size " + shortest_decimal(row.height) + " " +
         shortest_decimal(row.width) + ") (thickness " + shortest_decimal(row.stroke) + ")) " + justify + "))";
}

}  // namespace kcore
