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
// The lib id a power symbol of `net` is placed under: the one a power symbol
// placed on the sheet for that net already uses (its Value is the net), else
// that of an embedded power definition whose Value is the net, so the new
// symbol shares what KiCad already resolves for the sheet; else the library
// file's stem (or "power" without one), ":" and the net. A lib id the
// project's tables do not know is one KiCad's ERC reports.
std::string power_symbol_lib_id(const SexprNode& root, std::string_view net,
                                const std::optional<std::string>& library_file);
std::vector<PlacedSymbolRecord> collect_symbols(const SexprNode& root);
// (added numbers, removed numbers)
std::pair<std::vector<std::string>, std::vector<std::string>> sync_symbol_pins(SexprNode& symbol,
                                                                               const std::vector<std::string>& wanted);

}  // namespace kcore
