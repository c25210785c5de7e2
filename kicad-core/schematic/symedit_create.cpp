// A new library symbol laid out from its pin list: a rectangle sized to the
// pins and their names, pins on the 2.54 mm grid by side.
#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "kicad-core/schematic/symedit.h"
#include "kicad-core/schematic/symbol_library_text.h"
#include "kicad-core/sexpr/numbers.h"

namespace kcore {

namespace {

constexpr double kGrid = 2.54;
constexpr const char* kEffects = "(effects (font (size 1.27 1.27)))";

std::string create_pin_text(const SymbolPinSpec& pin, double x, double y, double rotation) {
  return "(pin " + pin.type + " " + pin.shape + " (at " + fmt_mm(x) + " " + fmt_mm(y) + " " + fmt_mm(rotation) +
         ") (length " + fmt_mm(pin.length) + ")" + (pin.hidden ? " (hide yes)" : "") + " (name " +
         sexpr_quote(pin.name) + " " + kEffects + ") (number " + sexpr_quote(pin.number) + " " + kEffects + "))";
}

std::string create_property_text(std::string_view key, std::string_view value, double y, bool hidden) {
  return "(property " + sexpr_quote(key) + " " + sexpr_quote(value) + " (at 0 " + fmt_mm(y) +
         " 0) (show_name no) (do_not_autoplace no)" + (hidden ? " (hide yes)" : "") + " " + kEffects + ")";
}

double up_to_grid(double half) { return kGrid * std::ceil(half / kGrid - 1e-9); }

std::size_t widest_name(const std::vector<const SymbolPinSpec*>& pins) {
  std::size_t w = 0;
  for (const SymbolPinSpec* p : pins) w = std::max(w, display_len(p->name));
  return w;
}

int library_version(const SexprNode& root) {
  for (const SexprNode& c : root.children)
    if (c.is_list() && sexpr_head_is(c, "version"))
      if (std::optional<double> v = sexpr_arg_f64(c, 0)) return static_cast<int>(*v);
  return kSymbolLibraryVersion10;
}

}  // namespace

const std::vector<std::string>& pin_electrical_types() {
  static const std::vector<std::string> types = {"input",         "output",       "bidirectional", "tri_state",
                                                 "passive",       "free",         "unspecified",   "power_in",
                                                 "power_out",     "open_collector", "open_emitter", "no_connect"};
  return types;
}

const std::vector<std::string>& pin_graphic_shapes() {
  static const std::vector<std::string> shapes = {"line",      "inverted",   "clock",          "inverted_clock",
                                                  "input_low", "clock_low",  "output_low",     "edge_clock_high",
                                                  "non_logic"};
  return shapes;
}

std::string new_symbol_library_text(int version) {
  const bool ten = version >= kSymbolLibraryVersion10;
  return "(kicad_symbol_lib\n\t(version " + std::to_string(version) + ")\n\t(generator \"zelk_kicad_trelvo\")\n" +
         "\t(generator_version \"" + (ten ? "10.0" : "9.0") + "\")\n)\n";
}

Result<SymbolCreation> create_library_symbol(std::string_view text, const SymbolSpec& spec) {
  auto refuse = [](std::string message) { return core_error("bad_arg", std::move(message)); };
  Result<SexprDoc> doc = parse_sexpr_file(text);
  if (!doc) return refuse(doc.error().message);
  if (!sexpr_head_is(doc->root, "kicad_symbol_lib"))
    return refuse("not a symbol library (top-level list is not kicad_symbol_lib)");
  const std::string& name = spec.name;
  if (trim_ws(name).empty() || name.find_first_of(":\"/\\") != std::string::npos)
    return refuse("name must be a plain symbol name (no : / \\ or quotes)");

  std::map<std::pair<std::uint32_t, std::string>, int> seen;
  std::uint32_t units = 1;
  for (const SymbolPinSpec& p : spec.pins) {
    ++seen[{p.unit, p.number}];
    units = std::max(units, p.unit);
  }
  for (const auto& [key, count] : seen)
    if (count > 1)
      return refuse("pin number " + key.second + " appears twice in unit " + std::to_string(key.first));

  std::vector<std::string> subs;
  double top_all = 0, bottom_all = 0;
  for (std::uint32_t u = 1; u <= units; ++u) {
    std::vector<const SymbolPinSpec*> unit_pins;
    for (const SymbolPinSpec& p : spec.pins)
      if (p.unit == u) unit_pins.push_back(&p);
    if (unit_pins.empty())
      return refuse("unit " + std::to_string(u) + " has no pins (units must be numbered 1.." + std::to_string(units) +
                    " without gaps)");
    auto side_pins = [&](std::string_view side) {
      std::vector<const SymbolPinSpec*> out;
      for (const SymbolPinSpec* p : unit_pins)
        if (!p->placed && p->side == side) out.push_back(p);
      std::stable_sort(out.begin(), out.end(),
                       [](const SymbolPinSpec* a, const SymbolPinSpec* b) { return a->position < b->position; });
      return out;
    };
    const auto left = side_pins("left"), right = side_pins("right"), top = side_pins("top"),
               bottom = side_pins("bottom");
    const double width = std::max({kGrid + static_cast<double>(widest_name(left) + widest_name(right)),
                                   kGrid * static_cast<double>(std::max(top.size(), bottom.size()) + 1), 5.08});
    const double h = up_to_grid(width * 0.5);
    const double m = static_cast<double>(std::max<std::size_t>({left.size(), right.size(), 1}) - 1);
    const double y0 = kGrid * std::floor(m * 0.5);
    double t = y0 + kGrid;
    double b = y0 - kGrid * m - kGrid;
    const double needed = kGrid + static_cast<double>(widest_name(top) + widest_name(bottom));
    if (needed > t - b) {
      const double e = up_to_grid((needed - (t - b)) * 0.5);
      t += e;
      b -= e;
    }
    const std::string rect = "(rectangle (start " + fmt_mm(-h) + " " + fmt_mm(t) + ") (end " + fmt_mm(h) + " " +
                             fmt_mm(b) + ") (stroke (width 0.254) (type default)) (fill (type background)))";
    std::string pins;
    auto add = [&](const SymbolPinSpec* p, double x, double y, double rot) {
      pins += (pins.empty() ? "" : " ") + create_pin_text(*p, x, y, rot);
    };
    for (std::size_t i = 0; i < left.size(); ++i)
      add(left[i], -h - left[i]->length, y0 - kGrid * static_cast<double>(i), 0);
    for (std::size_t i = 0; i < right.size(); ++i)
      add(right[i], h + right[i]->length, y0 - kGrid * static_cast<double>(i), 180);
    const double top_shift = top.empty() ? 0 : kGrid * std::floor((static_cast<double>(top.size()) - 1) * 0.5);
    for (std::size_t i = 0; i < top.size(); ++i)
      add(top[i], kGrid * static_cast<double>(i) - top_shift, t + top[i]->length, 270);
    const double bottom_shift = bottom.empty() ? 0 : kGrid * std::floor((static_cast<double>(bottom.size()) - 1) * 0.5);
    for (std::size_t i = 0; i < bottom.size(); ++i)
      add(bottom[i], kGrid * static_cast<double>(i) - bottom_shift, b - bottom[i]->length, 90);
    for (const SymbolPinSpec* p : unit_pins)
      if (p->placed) add(p, p->x, p->y, p->rotation);
    if (units != 1) {
      subs.push_back("(symbol " + sexpr_quote(name + "_" + std::to_string(u) + "_1") + " " + rect +
                     (pins.empty() ? "" : " " + pins) + ")");
    } else {
      subs.push_back("(symbol " + sexpr_quote(name + "_0_1") + " " + rect + ")");
      subs.push_back("(symbol " + sexpr_quote(name + "_1_1") + (pins.empty() ? "" : " " + pins) + ")");
    }
    top_all = std::max(top_all, t);
    bottom_all = std::min(bottom_all, b);
  }

  const bool ten = library_version(doc->root) >= kSymbolLibraryVersion10;
  std::vector<std::string> items;
  if (spec.hidePinNumbers) items.emplace_back("(pin_numbers (hide yes))");
  items.push_back("(pin_names (offset " + fmt_mm(spec.pinNameOffset) + "))");
  // KiCad 9 refuses a library that carries KiCad 10's flags.
  items.emplace_back(ten ? "(exclude_from_sim no) (in_bom yes) (on_board yes) (in_pos_files yes) "
                           "(duplicate_pin_numbers_are_jumpers no)"
                         : "(exclude_from_sim no) (in_bom yes) (on_board yes)");
  items.push_back(create_property_text("Reference", spec.reference, top_all + 1.27, false));
  items.push_back(create_property_text("Value", spec.value.empty() ? name : spec.value, bottom_all - 1.27, false));
  items.push_back(create_property_text("Footprint", spec.footprint, bottom_all - 3.81, true));
  items.push_back(create_property_text("Datasheet", spec.datasheet, 0, true));
  items.push_back(create_property_text("Description", spec.description, 0, true));
  if (spec.keywords) items.push_back(create_property_text("ki_keywords", *spec.keywords, 0, true));
  if (spec.fpFilters) items.push_back(create_property_text("ki_fp_filters", *spec.fpFilters, 0, true));
  for (const auto& [key, value] : spec.fields) {
    if (key == "Reference" || key == "Value" || key == "Footprint" || key == "Datasheet" || key == "Description")
      continue;
    items.push_back(create_property_text(key, value, 0, true));
  }
  for (std::string& s : subs) items.push_back(std::move(s));
  items.emplace_back("(embedded_fonts no)");
  std::string symbol_text = "(symbol " + sexpr_quote(name);
  for (const std::string& item : items) symbol_text += " " + item;
  symbol_text += ")";
  Result<SexprNode> node = parse_sexpr_snippet(symbol_text);
  if (!node) return refuse(node.error().message);
  sexpr_indent(*node, 1);

  SymbolCreation out;
  std::vector<SexprNode>& kids = root_children_mut(*doc);
  std::optional<std::size_t> same, last_symbol;
  for (const LibrarySymbolEntry& e : library_symbol_entries(doc->root)) {
    if (!same && e.name == name) same = e.position;
  }
  for (std::size_t i = 0; i < kids.size(); ++i)
    if (kids[i].is_list() && sexpr_head_is(kids[i], "symbol")) last_symbol = i;
  if (same) {
    if (!spec.overwrite)
      return core_error("symbol_exists",
                        "symbol " + name + " already exists in the library; pass overwrite:true to replace it");
    node->leading = kids[*same].leading;
    kids[*same] = std::move(*node);
    out.replaced = true;
  } else {
    const std::size_t pos = last_symbol ? *last_symbol + 1 : kids.size();
    kids.insert(kids.begin() + static_cast<std::ptrdiff_t>(pos), std::move(*node));
  }
  out.text = sexpr_to_text(*doc);
  if (Result<std::vector<SymbolBlock>> checked = validate_symbol_library_text(out.text); !checked)
    return refuse(checked.error().message);
  const std::vector<std::string> names = scan_symbol_names(out.text);
  if (std::find(names.begin(), names.end(), name) == names.end()) return refuse("the new symbol does not read back");
  return out;
}

}  // namespace kcore
