#pragma once
// Placed symbols of a sheet and the library definitions embedded in its
// (lib_symbols ...): units, placement, properties, and where each pin lands.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/sexpr/lossless_tree.h"
#include "kicad-core/base/util.h"

namespace kcore {

struct SymbolPlacement {
  double x = 0, y = 0, angle = 0;
  std::optional<char> mirror;  // 'x' or 'y' only
};

struct LibraryPin {
  std::string number, name, electricalType;
  double x = 0, y = 0, angle = 0, length = 0;
  std::uint32_t unit = 0;
  bool hidden = false;
};

struct SymbolPin {
  std::string reference, number, name, electricalType, symbolUuid, libId;
  double x = 0, y = 0;
  double dirX = 0, dirY = 0;  // the way a wire leaves the pin
  double length = 0;
  std::uint32_t unit = 1;
  bool hidden = false;
};

// A library id splits at its FIRST ':' (nicknames cannot hold one; item
// names can). Without ':' the nickname is empty and the item is the whole id.
std::pair<std::string, std::string> split_lib_id(std::string_view lib_id);
std::string lib_id_item_name(std::string_view lib_id);

std::string symbol_lib_name(const SexprNode& symbol);
const SexprNode* find_lib_symbol(const SexprNode& root, std::string_view name);
SexprNode* find_lib_symbol(SexprNode& root, std::string_view name);
bool has_lib_symbol(const SexprNode& root, std::string_view name);

// Which unit and body style a sub-symbol name "<item>_<unit>_<style>" holds.
struct SubSymbolKey {
  std::uint32_t unit = 0, style = 1;
};
std::optional<SubSymbolKey> sub_symbol_key(std::string_view name, std::string_view item_name);
std::uint32_t lib_symbol_unit_count(const SexprNode& definition, std::string_view item_name);
std::vector<LibraryPin> lib_symbol_pins(const SexprNode& definition, std::string_view item_name,
                                        std::uint32_t unit, std::uint32_t body_style);

SymbolPlacement symbol_placement(const SexprNode& node);
std::uint32_t symbol_unit(const SexprNode& symbol);
// The (path "<path>" ...) record of a placed symbol's instances, whatever
// project it stands under: KiCad matches a record to a sheet instance by its
// path (root sheet uuid, then sheet uuids), never by the project's name, so
// a project renamed or moved keeps its references.
const SexprNode* symbol_instance_record(const SexprNode& symbol, std::string_view path);
// Where a sheet's parts are named: the instance paths of the sheet's uses in
// its hierarchy, and the project (the root's name) they stand in.
struct InstanceScope {
  std::vector<std::string> paths;
  std::string project;
};
// The unit placed at one sheet instance: its record's (unit N) when it has
// one, else the symbol's own (unit N), as KiCad reads it.
std::uint32_t symbol_unit_at(const SexprNode& symbol, const std::optional<std::string>& path);
std::uint32_t symbol_body_style(const SexprNode& symbol);
// Reads a number as an unsigned 32-bit count: clamped, cut toward zero.
std::uint32_t clamp_u32(double v);
std::optional<std::string> property_value(const SexprNode& node, std::string_view name);
// A sheet symbol's name and file fields: by name in either spelling KiCad
// has written ("Sheetname", "Sheet name"), else by (id 0) and (id 1), which is
// how KiCad 6 tells them whatever name a translated KiCad wrote.
enum class SheetField { Name, File };
const SexprNode* sheet_field_property(const SexprNode& sheet, SheetField field);
SexprNode* sheet_field_property(SexprNode& sheet, SheetField field);
std::optional<std::string> sheet_field_value(const SexprNode& sheet, SheetField field);
nlohmann::json property_json(const SexprNode& property);
bool property_hidden(const SexprNode& property);
bool pin_hidden(const SexprNode& pin);
std::optional<std::string> node_uuid(const SexprNode& node);

std::vector<std::string> lib_symbol_names(const SexprNode& lib_symbols);
std::vector<std::string> pin_entry_numbers(const SexprNode& symbol);
std::vector<std::string> sheet_names(const SexprNode& node);

// ---- predicates and keep-filters ----
bool is_placed_symbol(const SexprNode& node);
bool keep_unless_extends(const SexprNode& node);
bool keep_unless_lib_name(const SexprNode& node);
bool keep_unless_definition_named(const SexprNode& node, std::string_view name);
bool keep_pin_entry_if_wanted(const SexprNode& node, const std::vector<std::string>& wanted);

// ---- lookups by reference (exact) ----
std::optional<std::size_t> symbol_index_by_reference(const SexprNode& root, std::string_view reference);
std::vector<std::size_t> symbol_indices_by_reference(const SexprNode& root, std::string_view reference);
Result<std::vector<std::size_t>> require_symbols_by_reference(const SexprNode& root, std::string_view reference);
std::vector<std::size_t> symbol_indices_by_lib_name(const SexprNode& root, std::string_view name);

// ---- pins on the sheet ----
std::pair<double, double> rotate_symbol_offset(double angle, std::optional<char> mirror, double x, double y);
std::pair<double, double> symbol_point_to_sheet(const SymbolPlacement& placement, double x, double y);
struct SymbolFrame {
  double x = 0, y = 0, sin = 0, cos = 1;
  std::optional<char> mirror;
};
SymbolFrame symbol_frame(const SymbolPlacement& placement);
std::pair<double, double> symbol_point(const SymbolFrame& frame, double x, double y);

Result<std::vector<SymbolPin>> symbol_pins(const SexprNode& root, const SexprNode& symbol);
Result<std::vector<SymbolPin>> symbol_pins_by_reference(const SexprNode& root, std::string_view reference);
std::vector<SymbolPin> collect_symbol_pins(const SexprNode& root);
Result<SymbolPin> find_symbol_pin(const SexprNode& root, std::string_view address);

}  // namespace kcore
