#pragma once
// What an order is made of: every part to be placed (the schematic's
// component joined with its board footprint), grouped into purchasable BOM
// lines with the checks an assembler and two distributors need, the files
// they take, and the board as JLCPCB's assembly tiers measure it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"

namespace kcore {

struct NetlistComponent;
struct NetlistSource;
struct Pcb;
struct ScannedFootprint;

using PartFields = std::vector<std::pair<std::string, std::string>>;  // names not unique

// Where a part sits: millimetres in the y-up frame.
struct PartPosition {
  double x = 0, y = 0, rotation = 0;
  std::string side = "top";
};

struct OrderPart {
  OrderPart() = default;
  // The component's own texts and fields, then ("Value", value).
  explicit OrderPart(const NetlistComponent& component);

  std::string ref, value, description, libsource;
  PartFields fields;
  std::string footprint;  // library-qualified; may be empty
  std::optional<PartPosition> position;
  bool dnp = false;
  bool excludedFromBom = false;
  bool excludedFromPos = false;  // the footprint's exclude_from_pos_files
};

struct OrderModel {
  std::shared_ptr<const nlohmann::json> lines;   // array of BOM line objects, line order
  std::vector<OrderPart> parts;                  // designator order
  std::shared_ptr<const nlohmann::json> checks;  // object
  std::string partsFrom;
};

inline constexpr std::string_view kPartsFromFootprints = "the board's footprints (no schematic beside it)";

// Field lookup by alternative names (ASCII case ignored; an earlier name
// wins whatever the field order). Values are trimmed; blank ones and ones
// beginning "=" (an unexpanded formula) are passed over.
std::string first_field_value(const PartFields& fields, const std::vector<std::string_view>& names);
// "1", "true", "yes", "y", "dnp" or "x" after trimming and lower-casing.
bool is_dnp_marker(std::string_view value);
bool has_property(const PartFields& properties, std::string_view name);

// The order model of a board text and, when one was read, KiCad's netlist of
// its schematic (none: the parts come from the footprints alone). Fails
// "board_unparsable" with the reader's message.
Result<OrderModel> build_order_model(std::string_view board_text, const std::string& board_label,
                                     const NetlistSource* netlist);
// The same from a board already read: its snapshot in the y-up frame and the
// board that parse read (read_board_snapshot_and_pcb or
// read_board_and_stack_and_pcb); cannot fail.
OrderModel build_order_model(const nlohmann::json& snapshot, const Pcb& pcb, const NetlistSource* netlist);

// ---- BOM lines and the order files ----

extern const std::vector<std::string_view> kOrderMpnNames, kOrderManufacturerNames, kOrderMouserNames,
    kOrderDigikeyNames, kOrderLcscNames, kOrderPackageNames, kOrderDescriptionNames;

struct BomGrouping {
  std::shared_ptr<const nlohmann::json> lines;
  std::shared_ptr<const nlohmann::json> checks;
};
// The lines of the purchasable kinds and the order checks (missing numbers,
// inconsistent lines, DNP, excluded and unpurchased parts, JLCPCB readiness).
// `parts` in designator order.
BomGrouping group_bom_lines(const std::vector<OrderPart>& parts);

// An MPN or maker of "none…", "n/a", "na", "-", or one naming PCB copper, "not
// purchased" or "no part".
bool is_not_purchased(const PartFields& fields);
// The name after the last ":".
std::string package_from_footprint(std::string_view footprint);
// The parts of JLCPCB's placement list (CPL), in designator order: placed,
// purchased, neither DNP nor kept out of the BOM or the position files.
std::vector<const OrderPart*> placement_list_parts(const OrderModel& model);
// bom.json: {boards, checks, lines}, indented by two.
std::string bom_json_text(const OrderModel& model, std::uint64_t boards);

// ---- JLCPCB's assembly tiers ----

// {components, pads} of a board snapshot without the parts an assembler
// leaves off (DNP, BOM-, placement-excluded and board-only) and their pads:
// what the tiers measure.
nlohmann::json fitted_parts(const nlohmann::json& snapshot);

}  // namespace kcore
