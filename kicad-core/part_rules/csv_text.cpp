#include "kicad-core/part_rules/csv_text.h"

namespace kcore::part_rules {

std::string csv_cell(std::string_view cell) {
  if (cell.find_first_of(",\"\n\r") == std::string_view::npos) return std::string(cell);
  std::string out = "\"";
  for (char c : cell) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string csv_text(const std::vector<std::vector<std::string>>& rows, std::string_view line_end) {
  std::string out;
  for (const std::vector<std::string>& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i) out += ',';
      out += csv_cell(row[i]);
    }
    out += line_end;
  }
  if (rows.empty()) out += line_end;
  return out;
}

}  // namespace kcore::part_rules
