#pragma once
// The CSV texts of the parts lists (bills of materials, placement files): one
// quoting rule for every file the server writes or hands over.

#include <string>
#include <string_view>
#include <vector>

namespace kcore::part_rules {

// A cell as written: quoted, its quotes doubled, when it holds a comma, a
// double quote, a line feed or a carriage return; else as it is (a formula
// look-alike stays text: the files are data for upload tools).
std::string csv_cell(std::string_view cell);

// Cells joined by ",", each row ended by `line_end`; no rows give one empty
// line.
std::string csv_text(const std::vector<std::vector<std::string>>& rows, std::string_view line_end);

}  // namespace kcore::part_rules
