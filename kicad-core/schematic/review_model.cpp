#include "kicad-core/schematic/review_model.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kicad-core/schematic/symbols.h"

namespace kcore {

namespace {

constexpr double kPi = 3.14159265358979323846;

double arg0(const SexprNode* n, std::size_t i) { return n ? sexpr_arg_f64(*n, i).value_or(0) : 0; }

void read_at(const SexprNode& node, double& x, double& y, double* angle = nullptr) {
  const SexprNode* at = sexpr_find_child(node, "at");
  x = arg0(at, 0);
  y = arg0(at, 1);
  if (angle) *angle = arg0(at, 2);
}

std::optional<std::pair<double, double>> xy_of(const SexprNode* n) {
  if (n == nullptr) return std::nullopt;
  const auto x = sexpr_arg_f64(*n, 0);
  const auto y = sexpr_arg_f64(*n, 1);
  if (!x || !y) return std::nullopt;
  return std::make_pair(*x, *y);
}

struct Box {
  bool any = false;
  double min_x = 0, min_y = 0, max_x = 0, max_y = 0;
  void add(std::pair<double, double> p) {
    if (!any) {
      min_x = max_x = p.first;
      min_y = max_y = p.second;
      any = true;
      return;
    }
    min_x = std::min(min_x, p.first);
    max_x = std::max(max_x, p.first);
    min_y = std::min(min_y, p.second);
    max_y = std::max(max_y, p.second);
  }
};

bool has_justify_atom(const SexprNode& property, std::string_view word) {
  const SexprNode* effects = sexpr_find_child(property, "effects");
  const SexprNode* justify = effects ? sexpr_find_child(*effects, "justify") : nullptr;
  if (justify == nullptr) return false;
  for (std::size_t i = 1; i < justify->children.size(); ++i)
    if (justify->children[i].is_atom() && justify->children[i].token == word) return true;
  return false;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

void read_symbol(const SexprNode& root, const SexprNode& sym, const std::optional<std::string>& instance_path,
                 SchReviewModel& model) {
  ReviewSymbol rs;
  rs.uuid = node_uuid(sym).value_or("");
  // 1. reference and unit, by this instance when it has one
  std::optional<std::string> ref;
  if (instance_path)
    if (const SexprNode* record = symbol_instance_record(sym, *instance_path))
      ref = sexpr_child_value(*record, "reference");
  if (!ref) ref = property_value(sym, "Reference");
  rs.reference = ref.value_or("");
  rs.lib_id = sexpr_child_value(sym, "lib_id").value_or("");
  rs.value = property_value(sym, "Value").value_or("");
  rs.footprint = property_value(sym, "Footprint").value_or("");
  rs.description = property_value(sym, "Description").value_or("");
  read_at(sym, rs.x, rs.y);
  rs.unit = symbol_unit_at(sym, instance_path);
  rs.in_bom = flag_value(sym, "in_bom", true);
  rs.on_board = flag_value(sym, "on_board", true);
  rs.dnp = flag_value(sym, "dnp", false);
  const std::uint32_t style = symbol_body_style(sym);

  // 2. definition
  const std::string key = symbol_lib_name(sym);
  const SexprNode* def = find_lib_symbol(root, key);
  const bool name_power = rs.reference.rfind("#PWR", 0) == 0 || rs.reference.rfind("#FLG", 0) == 0;
  if (def == nullptr) {
    model.unresolved_symbols.push_back(rs.reference);
    rs.power = name_power;
  } else {
    rs.power = sexpr_find_child(*def, "power") != nullptr || name_power;
    const SymbolFrame frame = symbol_frame(symbol_placement(sym));
    const std::string prefix = lib_id_item_name(sexpr_arg(*def, 0).value_or(key));
    rs.unit_count = lib_symbol_unit_count(*def, prefix);
    Box box;
    const std::size_t first_pin = model.pins.size();
    for (const SexprNode& sub : sexpr_children(*def)) {
      if (!sexpr_head_is(sub, "symbol")) continue;
      const auto n = sexpr_arg(sub, 0);
      if (!n || n->size() <= prefix.size() + 1 || n->compare(0, prefix.size(), prefix) != 0 ||
          (*n)[prefix.size()] != '_')
        continue;
      const std::string_view rest = std::string_view(*n).substr(prefix.size() + 1);
      const std::size_t us = rest.find('_');
      if (us == std::string_view::npos) continue;
      const auto u = parse_u32_decimal(rest.substr(0, us));
      const auto s = parse_u32_decimal(rest.substr(us + 1));
      if (!u || !s || (*u != 0 && *u != rs.unit) || (*s != 0 && *s != style)) continue;
      for (const SexprNode& g : sexpr_children(sub)) {
        const auto head = sexpr_head(g);
        if (!head) continue;
        auto add = [&](const SexprNode* p) {
          if (auto xy = xy_of(p)) box.add(symbol_point(frame, xy->first, xy->second));
        };
        if (*head == "rectangle") {
          add(sexpr_find_child(g, "start"));
          add(sexpr_find_child(g, "end"));
        } else if (*head == "polyline" || *head == "bezier") {
          if (const SexprNode* pts = sexpr_find_child(g, "pts"))
            for (const SexprNode& xy : sexpr_children(*pts))
              if (sexpr_head_is(xy, "xy")) add(&xy);
        } else if (*head == "circle") {
          const auto c = xy_of(sexpr_find_child(g, "center"));
          const SexprNode* rn = sexpr_find_child(g, "radius");
          const auto r = rn ? sexpr_arg_f64(*rn, 0) : std::nullopt;
          if (c && r) {
            for (auto [dx, dy] : {std::pair{-*r, -*r}, std::pair{*r, *r}, std::pair{-*r, *r}, std::pair{*r, -*r}})
              box.add(symbol_point(frame, c->first + dx, c->second + dy));
          }
        } else if (*head == "arc") {
          add(sexpr_find_child(g, "start"));
          add(sexpr_find_child(g, "mid"));
          add(sexpr_find_child(g, "end"));
        } else if (*head == "pin") {
          double px = 0, py = 0, pa = 0;
          read_at(g, px, py, &pa);
          const double len = arg0(sexpr_find_child(g, "length"), 0);
          const double a = pa * kPi / 180.0;
          const auto at = symbol_point(frame, px, py);
          box.add(at);
          box.add(symbol_point(frame, px + len * std::cos(a), py + len * std::sin(a)));
          ReviewPin pin;
          pin.reference = rs.reference;
          pin.symbol_uuid = rs.uuid;
          pin.number = sexpr_child_value(g, "number").value_or("");
          if (pin.number == "~") pin.number.clear();  // KiCad's mark of an empty number
          pin.name = sexpr_child_value(g, "name").value_or("");
          pin.electrical_type =
              (g.children.size() > 1 && g.children[1].is_atom()) ? *sexpr_arg(g, 0) : std::string("unspecified");
          pin.x = at.first;
          pin.y = at.second;
          pin.hidden = is_hidden(g);
          pin.of_power_symbol = rs.power;
          const bool dup = std::any_of(model.pins.begin() + static_cast<std::ptrdiff_t>(first_pin), model.pins.end(),
                                       [&](const ReviewPin& o) {
                                         return o.symbol_uuid == pin.symbol_uuid && o.number == pin.number &&
                                                std::fabs(o.x - pin.x) <= 0.001 && std::fabs(o.y - pin.y) <= 0.001;
                                       });
          if (!dup) model.pins.push_back(std::move(pin));
        }
      }
    }
    if (rs.power)
      for (std::size_t i = first_pin; i < model.pins.size(); ++i)
        if (model.pins[i].electrical_type == "power_in") model.pins[i].power_net = rs.value;
    if (box.any) {
      rs.has_body = true;
      rs.body_min_x = box.min_x;
      rs.body_min_y = box.min_y;
      rs.body_max_x = box.max_x;
      rs.body_max_y = box.max_y;
    }
  }
  // Fields
  for (const SexprNode& p : sexpr_children(sym)) {
    if (!sexpr_head_is(p, "property") || is_hidden(p)) continue;
    const auto v = sexpr_arg(p, 1);
    if (!v || v->empty() || *v == "~") continue;
    ReviewText t;
    t.uuid = rs.uuid;
    t.text = *v;
    t.kind = "field";
    t.name = sexpr_arg(p, 0).value_or("");
    t.owner = rs.reference;
    double angle = 0;
    read_at(p, t.x, t.y, &angle);
    const double size = text_size(p);
    const bool left = has_justify_atom(p, "left");
    const bool right = has_justify_atom(p, "right");
    if (left || right) {
      t.box = text_box(t.x, t.y, t.text, size, left ? angle : angle + 180, false, 0);
      t.box.min_y += size * 0.5;
      t.box.max_y += size * 0.5;
    } else {
      t.box = text_box(t.x, t.y, t.text, size, angle, true, 0);
    }
    model.texts.push_back(std::move(t));
  }
  model.symbols.push_back(std::move(rs));
}

void read_segments(const SexprNode& item, std::vector<ReviewWire>& out) {
  const SexprNode* pts = sexpr_find_child(item, "pts");
  if (pts == nullptr) return;
  const std::string uuid = node_uuid(item).value_or("");
  std::optional<std::pair<double, double>> prev;
  for (const SexprNode& c : sexpr_children(*pts)) {
    if (!sexpr_head_is(c, "xy")) continue;
    const auto p = xy_of(&c);
    if (!p) continue;
    if (prev) out.push_back({uuid, prev->first, prev->second, p->first, p->second});
    prev = p;
  }
}

}  // namespace

std::string unescape_label_text(std::string text) {
  if (text.find('{') == std::string::npos) return text;
  static const std::pair<const char*, const char*> kEscapes[] = {
      {"{slash}", "/"},  {"{backslash}", "\\"}, {"{colon}", ":"}, {"{dblquote}", "\""}, {"{lt}", "<"},
      {"{gt}", ">"},     {"{space}", " "},      {"{tab}", "\t"},  {"{return}", "\n"},  {"{brace}", "{"}};
  for (const auto& [from, to] : kEscapes) {
    const std::string f(from);
    for (std::size_t at = 0; (at = text.find(f, at)) != std::string::npos;) {
      text.replace(at, f.size(), to);
      at += std::char_traits<char>::length(to);
    }
  }
  return text;
}

double text_size(const SexprNode& node) {
  const SexprNode* effects = sexpr_find_child(node, "effects");
  const SexprNode* font = effects ? sexpr_find_child(*effects, "font") : nullptr;
  const SexprNode* size = font ? sexpr_find_child(*font, "size") : nullptr;
  if (size == nullptr) return 1.27;
  return sexpr_arg_f64(*size, 0).value_or(1.27);
}

namespace {
// (hide) or (hide yes) decides; (hide no) is visible; else a bare hide atom.
std::optional<bool> hide_rule(const SexprNode& node) {
  if (const SexprNode* hide = sexpr_find_child(node, "hide")) {
    const auto v = sexpr_arg(*hide, 0);
    return !v || *v == "yes";
  }
  for (std::size_t i = 1; i < node.children.size(); ++i)
    if (node.children[i].is_atom() && node.children[i].token == "hide") return true;
  return std::nullopt;
}
}  // namespace

bool is_hidden(const SexprNode& node) {
  if (auto own = hide_rule(node)) return *own;
  if (const SexprNode* effects = sexpr_find_child(node, "effects")) return hide_rule(*effects).value_or(false);
  return false;
}

bool flag_value(const SexprNode& node, std::string_view name, bool fallback) {
  const SexprNode* c = sexpr_find_child(node, name);
  if (c == nullptr) return fallback;
  const auto v = sexpr_arg(*c, 0);
  if (!v) return fallback;
  return *v == "yes";
}

TextBox text_box(double x, double y, std::string_view text, double size, double angle, bool centred, double extra) {
  const double h = std::fmod(std::fmod(angle, 360.0) + 360.0, 360.0);
  const double m = static_cast<double>(std::max<std::size_t>(1, char_count(text))) * size * 0.9 + extra;
  const bool vertical = std::fabs(h - 90) < 1 || std::fabs(h - 270) < 1;
  const double w = vertical ? size : m;
  const double ht = vertical ? m : size;
  if (centred) return {x - w / 2, y - ht / 2, x + w / 2, y + ht / 2};
  if (std::fabs(h) < 1) return {x, y - size, x + m, y};
  if (std::fabs(h - 180) < 1) return {x - m, y - size, x, y};
  if (std::fabs(h - 90) < 1) return {x - size, y - m, x, y};
  return {x - size, y, x, y + m};
}

SchReviewModel read_review_model(const SexprNode& root, const std::optional<std::string>& instance_path) {
  SchReviewModel model;
  for (const SexprNode& c : sexpr_children(root)) {
    const auto head = sexpr_head(c);
    if (!head || !c.is_list()) continue;
    if (*head == "wire") {
      read_segments(c, model.wires);
    } else if (*head == "bus") {
      read_segments(c, model.buses);
    } else if (*head == "bus_entry") {
      ReviewWire e;
      e.uuid = node_uuid(c).value_or("");
      read_at(c, e.x1, e.y1);
      const SexprNode* size = sexpr_find_child(c, "size");
      e.x2 = e.x1 + (size ? sexpr_arg_f64(*size, 0).value_or(0) : 0);
      e.y2 = e.y1 + (size ? sexpr_arg_f64(*size, 1).value_or(0) : 0);
      model.bus_entries.push_back(std::move(e));
    } else if (*head == "junction" || *head == "no_connect") {
      ReviewPoint p;
      p.uuid = node_uuid(c).value_or("");
      read_at(c, p.x, p.y);
      (*head == "junction" ? model.junctions : model.no_connects).push_back(std::move(p));
    } else if (*head == "label" || *head == "global_label" || *head == "hierarchical_label") {
      ReviewLabel l;
      l.uuid = node_uuid(c).value_or("");
      l.text = unescape_label_text(sexpr_arg(c, 0).value_or(""));
      l.kind = *head == "label" ? "local" : *head == "global_label" ? "global" : "hierarchical";
      l.shape = sexpr_child_value(c, "shape");
      read_at(c, l.x, l.y, &l.angle);
      l.size = text_size(c);
      model.labels.push_back(std::move(l));
    } else if (*head == "sheet") {
      model.sheets.push_back(read_sheet_node(c));
    } else if (*head == "symbol" && sexpr_find_child(c, "lib_id") != nullptr) {
      read_symbol(root, c, instance_path, model);
    } else if (*head == "text") {
      ReviewText t;
      t.uuid = node_uuid(c).value_or("");
      t.text = sexpr_arg(c, 0).value_or("");
      t.kind = "text";
      double angle = 0;
      read_at(c, t.x, t.y, &angle);
      const double size = text_size(c);
      std::string longest;
      std::size_t lines = 0, start = 0;
      while (true) {
        const std::size_t nl = t.text.find('\n', start);
        const std::string line = t.text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        ++lines;
        if (char_count(line) > char_count(longest)) longest = line;
        if (nl == std::string::npos) break;
        start = nl + 1;
      }
      t.box = text_box(t.x, t.y, longest, size, angle, false, 0);
      t.box.max_y += static_cast<double>(lines - 1) * size * 1.6;
      model.texts.push_back(std::move(t));
    }
  }
  return model;
}

}  // namespace kcore
