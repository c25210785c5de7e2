#pragma once
// Standalone silkscreen texts as a batch edits them: one validated row and
// the gr_text item written for it.

#include <string>

namespace kcore {

struct SilkTextRow {
  std::string id;
  std::string text;
  std::string layer;  // "F.SilkS" or "B.SilkS"
  double x = 0, y = 0, rotation = 0;  // mm, degrees; KiCad's frame
  double height = 0, width = 0, stroke = 0;
  std::string align = "center";  // left, center, right
  bool mirrored = false;
};

// The shortest decimal text that reads back as the same number, never with
// an exponent.
std::string shortest_decimal(double value);

// The (gr_text …) item of a row: every string a JSON string literal, so a
// text of quotes and parentheses stays one text.
std::string gr_text_sexpr(const SilkTextRow& row);

}  // namespace kcore
