#pragma once
// Placing symbols on a sheet: the full placed-symbol node with its fields,
// pin entries and instance path, the embedded library definition, power
// references, and keeping pin entries in step with a definition.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kicad-core/sexpr/lossless_tree.h"
#include "kicad-core/base/util.h"

namespace kcore {

struct SchematicSheet;

struct PlaceRequest {
  std::string libId;
  std::string reference;
  double x = 0, y = 0;
  double rotation = 0;
  std::optional<std::string> value;
  std::optional<std::string> footprint;
  std::uint32_t unit = 1;
};

struct PlacedSymbolInfo {
  std::string uuid;
  std::vector<std::string> pinNumbers;
  bool libSymbolAdded = false;
  bool isPower = false;
};

struct PlacedSymbolRecord {
  std::string uuid, reference, libId, value;
  double x = 0, y = 0, angle = 0;
  std::uint32_t unit = 1;
};

// Failures are plain messages (code "bad_arg"); the calling verb chooses its
// own code and hint.
Result<PlacedSymbolInfo> place_symbol(SchematicSheet& sheet, const PlaceRequest& request,
                                      const SexprNode* definition = nullptr);
Result<double> check_rotation(double angle);
Result<bool> ensure_lib_symbol(SexprNode& root, std::string_view lib_id, const SexprNode& definition);
std::vector<std::string> lib_symbol_pin_numbers(const SexprNode& definition, std::string_view item_name,
                                                std::uint32_t unit);
SexprNode property_node(std::string_view name, std::string_view value, double x, double y,
                        std::optional<std::string_view> justify, bool hidden);
std::string next_power_reference(const SexprNode& root);
std::vector<PlacedSymbolRecord> collect_symbols(const SexprNode& root);
// (added numbers, removed numbers)
std::pair<std::vector<std::string>, std::vector<std::string>> sync_symbol_pins(SexprNode& symbol,
                                                                               const std::vector<std::string>& wanted);

}  // namespace kcore
