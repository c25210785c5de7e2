#pragma once
// How BOM parts fall into lines: one grouping for the order lists, the
// fabrication package and the checks engine's BOM, the fields that group a
// parameter. The callers read the fields through their own name lists.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kcore::part_rules {

// Which fields put two parts on one line.
enum class BomLineKey {
  // The part number and its maker, ASCII case ignored; a part without a part
  // number by its value and footprint, case ignored as well.
  PartNumberOrValue,
  // Value, footprint and part number as written, and whether it is fitted.
  ValueFootprintNumberFitted,
};

struct BomKeyFields {
  std::string_view value;
  std::string_view footprint;
  std::string_view mpn;
  std::string_view manufacturer;
  bool fitted = true;
};

std::string bom_line_key(BomLineKey rule, const BomKeyFields& part);

// The lines of parts with equal keys (no key: the part is on no line).
struct BomPartLines {
  // Each line's indices into the keys, its parts in `before` order; the
  // lines in their keys' byte order (the order inconsistencies are told in).
  std::vector<std::vector<std::size_t>> lines;
  // Indices into `lines`: by their first parts in `before` order, lines whose
  // first parts tie keeping their keys' order (the order they are listed in).
  std::vector<std::size_t> order;
};
BomPartLines group_bom_parts(const std::vector<std::optional<std::string>>& keys,
                             const std::function<bool(std::size_t, std::size_t)>& before);

// The distinct non-empty values of one field over a line's parts, bytewise
// ascending: the line takes the first, and two or more make it inconsistent.
std::vector<std::string> distinct_field_values(std::vector<std::string> values);

}  // namespace kcore::part_rules
