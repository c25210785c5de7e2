#pragma once
// Designators: the one sort order every listing of references uses (R2
// before R10), and the helpers annotation numbers references with.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kicad-core/sexpr/lossless_tree.h"

namespace kcore {

struct DesignatorKey {
  std::string prefix;        // everything before the first ASCII digit
  std::uint64_t number = 0;  // the digit run after it; 0 when absent or too large
  std::string rest;          // everything after that run
};

DesignatorKey designator_sort_key(std::string_view text);
DesignatorKey upper_designator_sort_key(std::string_view text);  // ASCII upper-cased first
// The prefix upper-cased with full Unicode case mapping after the split.
DesignatorKey split_reference(std::string_view text);
// a strictly before b: prefix bytes, then number, then rest bytes.
bool designator_order(const DesignatorKey& a, const DesignatorKey& b);
// Reference order; equal keys by the pin text in byte order. For the nodes
// of netlists and connectivity reports.
bool reference_pin_order(std::string_view ref_a, std::string_view pin_a, std::string_view ref_b,
                         std::string_view pin_b);
// Stable sort of texts by the as-written key.
void sort_designators(std::vector<std::string>& refs);

struct ReferenceParts {
  std::string prefix;
  std::optional<std::uint32_t> number;
};
ReferenceParts split_reference_number(std::string_view reference);

// Prefix (exact) to the numbers in use.
using UsedNumbers = std::map<std::string, std::set<std::uint32_t>>;
std::vector<std::string> collect_used_references(const SexprNode& root);
std::uint32_t next_free_reference_number(const std::string& prefix, UsedNumbers& used);

struct UnannotatedSymbol {
  std::size_t index = 0;
  std::string prefix, lib_id, value;
  std::uint32_t unit = 1;
  double x = 0, y = 0;
};
// Steps over the root's children from `cursor` (start at 0) to the next
// placed symbol whose trimmed Reference ends with "?".
std::optional<UnannotatedSymbol> next_symbol_annotation(const SexprNode& root, std::size_t& cursor);
// The placed symbol at `index` as a candidate under `reference` (its
// Reference field, or one instance's record of it).
UnannotatedSymbol unannotated_symbol(const SexprNode& root, std::size_t index, std::string_view reference);

}  // namespace kcore
