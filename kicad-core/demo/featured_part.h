#pragma once
// The part the tour features (the microcontroller), worked on in the text
// of the schematic and the board: its library ids, where it sits on the sheet
// and on the board as fractions, and a one-symbol library and a footprint
// file cut out of the two files, ready to install.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kcore::demo {

// From `start` through the ")" that closes the list opening there (to the
// end of the text when it never closes).
std::string_view sexpr_block_extent(std::string_view text, std::size_t start);
// The two numbers after the first occurrence of the pattern.
std::optional<std::pair<double, double>> read_point_after(std::string_view text, std::string_view pattern);
// Two tabs, then the head: a footprint's own child in a board file.
bool is_direct_child_line(std::string_view line, std::string_view head);
// The line with the property's value replaced; unchanged without the property.
std::string set_property_value(std::string_view line, std::string_view name, std::string_view value);

struct FeaturedIds {
  std::optional<std::string> symbol;
  std::optional<std::string> footprint;
};
FeaturedIds featured_part_ids(std::string_view schematic, std::string_view board, std::string_view chip_ref);

// "schematic" and "board" -> (x, y) as fractions of the sheet and of the
// board outline, rounded to 3 decimals; a surface that cannot be measured is absent.
std::map<std::string, std::pair<double, double>> focus_points(std::string_view schematic, std::string_view board,
                                                              const std::optional<std::string>& symbol_id,
                                                              std::string_view chip_ref);

// Install names of the featured part.
inline constexpr std::string_view kFeaturedFootprintName = "LQFP-48_STM32G431";

// A cut-out file's text, or the message saying why there is none.
struct PartCut {
  std::optional<std::string> text;
  std::string message;
};

// A symbol library holding the schematic's copy of the symbol, flattened
// with any parent it extends, under its name without the library; or why not.
PartCut featured_symbol_library(std::string_view schematic, std::string_view symbol_id);
// The placed footprint of the reference as a footprint file, without its
// placement, its nets and its ties to the schematic; or why not.
PartCut featured_footprint_file(std::string_view board, std::string_view footprint_id, std::string_view chip_ref);

}  // namespace kcore::demo
