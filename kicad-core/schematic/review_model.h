#pragma once
// The review model: a flat read-only picture of one sheet (wires, buses,
// junctions, no-connects, labels, pins placed on the sheet, sheet symbols,
// symbols with their body boxes, texts) that nets and netlists are built on.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kicad-core/schematic/sch_hier.h"
#include "kicad-core/sexpr/lossless_tree.h"

namespace kcore {

struct ReviewWire {
  std::string uuid;
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};

struct ReviewPoint {
  std::string uuid;
  double x = 0, y = 0;
};

struct ReviewLabel {
  std::string uuid, text;
  std::string kind;  // "local", "global" or "hierarchical"
  std::optional<std::string> shape;
  double x = 0, y = 0, angle = 0, size = 1.27;
};

struct ReviewPin {
  std::string reference, symbol_uuid, number, name, electrical_type;
  std::optional<std::string> power_net;
  double x = 0, y = 0;
  bool hidden = false;
  bool of_power_symbol = false;
};

struct ReviewSymbol {
  bool has_body = false;
  double body_min_x = 0, body_min_y = 0, body_max_x = 0, body_max_y = 0;
  std::string uuid, reference, lib_id, value, footprint, description;
  double x = 0, y = 0;
  std::uint32_t unit = 1;
  std::uint32_t unit_count = 1;  // of its definition; 1 when the sheet lacks it
  bool power = false;
  bool in_bom = true, on_board = true, dnp = false;
};

struct TextBox {
  double min_x = 0, min_y = 0, max_x = 0, max_y = 0;
};

struct ReviewText {
  std::string uuid, text;
  std::string name;  // a field's name; empty for a free text
  std::string kind;  // "text" or "field"
  std::optional<std::string> owner;
  double x = 0, y = 0;
  TextBox box;
};

struct SchReviewModel {
  std::vector<ReviewWire> wires, buses;
  std::vector<ReviewWire> bus_entries;  // from (at) to (at) + (size)
  std::vector<ReviewPoint> junctions, no_connects;
  std::vector<ReviewLabel> labels;
  std::vector<ReviewPin> pins;
  std::vector<SheetRecord> sheets;
  std::vector<ReviewSymbol> symbols;
  std::vector<ReviewText> texts;
  std::vector<std::string> unresolved_symbols;
};

SchReviewModel read_review_model(const SexprNode& root, const std::optional<std::string>& instance_path = std::nullopt);
double text_size(const SexprNode& node);
bool is_hidden(const SexprNode& node);
bool flag_value(const SexprNode& node, std::string_view name, bool fallback);
TextBox text_box(double x, double y, std::string_view text, double size, double angle, bool centred, double extra);
// KiCad's {slash}-style escapes of label texts replaced.
std::string unescape_label_text(std::string text);

}  // namespace kcore
