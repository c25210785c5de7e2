// A symbol's alternate (De Morgan) body, and polyline art fitted into its
// body rectangle.
#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <utility>

#include "kicad-core/schematic/symbol_library.h"
#include "kicad-core/schematic/symbol_library_text.h"
#include "kicad-core/schematic/symedit.h"
#include "kicad-core/sexpr/numbers.h"

namespace kcore {

namespace {

CoreError bodies_refusal(std::string message) { return core_error("bad_args", std::move(message)); }

std::string bodies_point(const std::pair<double, double>& p) { return fmt_mm(p.first) + " " + fmt_mm(p.second); }

// (unit, style) of a sub-symbol named <name>_<unit>_<style>.
std::optional<std::pair<std::uint32_t, std::uint32_t>> bodies_unit_style(std::string_view sub, std::string_view name) {
  if (!sub.starts_with(std::string(name) + "_")) return std::nullopt;
  const std::string_view rest = sub.substr(name.size() + 1);
  const std::size_t us = rest.find('_');
  if (us == std::string_view::npos) return std::nullopt;
  try {
    const std::string unit(rest.substr(0, us)), style(rest.substr(us + 1));
    if (unit.empty() || style.empty() || unit.find_first_not_of("0123456789") != std::string::npos ||
        style.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    return std::pair{static_cast<std::uint32_t>(std::stoul(unit)), static_cast<std::uint32_t>(std::stoul(style))};
  } catch (...) {
    return std::nullopt;
  }
}

bool bodies_is_sub(const SexprNode& c) { return c.is_list() && sexpr_head_is(c, "symbol"); }

// The named top-level symbol of a parsed library, which stays owned by `doc`.
Result<SexprNode*> bodies_top_symbol(SexprDoc& doc, std::string_view name) {
  if (!sexpr_head_is(doc.root, "kicad_symbol_lib"))
    return bodies_refusal("not a symbol library (the top-level list is not kicad_symbol_lib)");
  for (SexprNode& c : root_children_mut(doc))
    if (bodies_is_sub(c) && sexpr_arg(c, 0).value_or("") == name) return &c;
  return bodies_refusal("no symbol " + std::string(name) + " in the library");
}

int bodies_library_version(const SexprNode& root) {
  if (const SexprNode* v = sexpr_find_child(root, "version"))
    if (std::optional<double> n = sexpr_arg_f64(*v, 0)) return static_cast<int>(*n);
  return kSymbolLibraryVersion10;
}

double art_round4(double v) {
  const double r = std::round(v * 10000.0) / 10000.0;
  return r == 0 ? 0.0 : r;
}

}  // namespace

std::string symbol_graphic_text(const SymbolGraphic& g) {
  const std::string style =
      "(stroke (width " + fmt_mm(g.width) + ") (type default)) (fill (type " + g.fill + "))";
  switch (g.kind) {
    case SymbolGraphic::Kind::Rectangle:
      return "(rectangle (start " + bodies_point(g.points.at(0)) + ") (end " + bodies_point(g.points.at(1)) + ") " +
             style + ")";
    case SymbolGraphic::Kind::Polyline: {
      std::string pts;
      for (const auto& p : g.points) pts += (pts.empty() ? "" : " ") + std::string("(xy ") + bodies_point(p) + ")";
      return "(polyline (pts " + pts + ") " + style + ")";
    }
    case SymbolGraphic::Kind::Circle:
      return "(circle (center " + bodies_point(g.points.at(0)) + ") (radius " + fmt_mm(g.radius) + ") " + style + ")";
    case SymbolGraphic::Kind::Arc:
      return "(arc (start " + bodies_point(g.points.at(0)) + ") (mid " + bodies_point(g.points.at(1)) + ") (end " +
             bodies_point(g.points.at(2)) + ") " + style + ")";
  }
  return "";
}

Result<AlternateBody> add_alternate_body(std::string_view text, std::string_view name,
                                         const std::vector<SymbolGraphic>& graphics,
                                         const std::map<std::string, std::string>& pin_shapes, bool replace) {
  if (graphics.empty()) return bodies_refusal("graphics is required: the alternate body's drawing");
  std::string drawing;
  for (const SymbolGraphic& g : graphics) drawing += " " + symbol_graphic_text(g);
  Result<SexprDoc> doc = parse_sexpr_file(text);
  if (!doc) return bodies_refusal(doc.error().message);
  Result<SexprNode*> found = bodies_top_symbol(*doc, name);
  if (!found) return found.error();
  SexprNode* symbol = *found;
  if (sexpr_find_child(*symbol, "extends"))
    return bodies_refusal(std::string(name) + " extends another symbol: give the alternate body to that one");
  bool has_alternate = false;
  std::set<std::uint32_t> units;
  for (const SexprNode& c : symbol->children)
    if (bodies_is_sub(c))
      if (auto us = bodies_unit_style(sexpr_arg(c, 0).value_or(""), name)) {
        has_alternate |= us->second == 2;
        if (us->second == 1 && us->first != 0) units.insert(us->first);
      }
  if (has_alternate) {
    if (!replace)
      return bodies_refusal(std::string(name) + " already has an alternate body: pass replace:true to rewrite it");
    std::erase_if(symbol->children, [&](const SexprNode& c) {
      if (!bodies_is_sub(c)) return false;
      const std::string sub = sexpr_arg(c, 0).value_or("");
      return sub.starts_with(std::string(name) + "_") && sub.ends_with("_2");
    });
  }
  if (units.empty()) units.insert(1);
  auto pins_of = [&](const std::string& sub_name) {
    std::string out;
    for (const SexprNode& c : symbol->children) {
      if (!bodies_is_sub(c) || sexpr_arg(c, 0).value_or("") != sub_name) continue;
      for (const SexprNode& pin : c.children) {
        if (!pin.is_list() || !sexpr_head_is(pin, "pin")) continue;
        SexprNode copy = pin;
        if (const SexprNode* number = sexpr_find_child(pin, "number")) {
          const auto shape = pin_shapes.find(sexpr_arg(*number, 0).value_or(""));
          if (shape != pin_shapes.end() && copy.children.size() > 2) sexpr_set_child(copy, 1, sexpr_atom(shape->second));
        }
        std::string written;
        sexpr_write(copy, written);
        out += " " + written;
      }
    }
    return out;
  };
  std::vector<SexprNode> bodies;
  AlternateBody out;
  for (const std::uint32_t u : units) {
    const std::string sub_text = "(symbol " + sexpr_quote(std::string(name) + "_" + std::to_string(u) + "_2") +
                                 drawing + pins_of(std::string(name) + "_" + std::to_string(u) + "_1") +
                                 pins_of(std::string(name) + "_0_1") + ")";
    Result<SexprNode> node = parse_sexpr_snippet(sub_text);
    if (!node) return bodies_refusal(node.error().message);
    sexpr_indent(*node, 2);
    bodies.push_back(std::move(*node));
    out.units.push_back(u);
  }
  // KiCad 9 refuses a library that carries KiCad 10's (body_styles …).
  if (bodies_library_version(doc->root) >= kSymbolLibraryVersion10 && !sexpr_find_child(*symbol, "body_styles")) {
    Result<SexprNode> styles = parse_sexpr_snippet("(body_styles demorgan)");
    if (!styles) return bodies_refusal(styles.error().message);
    sexpr_indent(*styles, 2);
    std::size_t pos = symbol->children.size();
    for (std::size_t i = 1; i < symbol->children.size(); ++i)
      if (symbol->children[i].is_list() && sexpr_head_is(symbol->children[i], "property")) {
        pos = i;
        break;
      }
    symbol->children.insert(symbol->children.begin() + static_cast<std::ptrdiff_t>(pos), std::move(*styles));
  }
  std::size_t after = symbol->children.size();
  for (std::size_t i = 2; i < symbol->children.size(); ++i)
    if (bodies_is_sub(symbol->children[i])) after = i + 1;
  symbol->children.insert(symbol->children.begin() + static_cast<std::ptrdiff_t>(after),
                          std::make_move_iterator(bodies.begin()), std::make_move_iterator(bodies.end()));
  out.text = sexpr_to_text(*doc);
  if (Result<std::vector<SymbolBlock>> checked = validate_symbol_library_text(out.text); !checked)
    return bodies_refusal(checked.error().message);
  return out;
}

Result<std::vector<ArtPolyline>> symbol_polylines(std::string_view text, std::string_view name) {
  Result<std::vector<SymbolBlock>> blocks = validate_symbol_library_text(text);
  if (!blocks) return core_error("symbol_not_found", blocks.error().message);
  Result<SexprNode> flat = flatten_extends(*blocks, name);
  if (!flat) return core_error("symbol_not_found", flat.error().message);
  std::vector<ArtPolyline> out;
  for (const SexprNode& sub : flat->children) {
    if (!bodies_is_sub(sub)) continue;
    for (const SexprNode& item : sub.children) {
      if (!item.is_list() || !sexpr_head_is(item, "polyline")) continue;
      ArtPolyline line;
      if (const SexprNode* pts = sexpr_find_child(item, "pts"))
        for (const SexprNode& xy : pts->children)
          if (xy.is_list() && sexpr_head_is(xy, "xy"))
            if (auto x = sexpr_arg_f64(xy, 0), y = sexpr_arg_f64(xy, 1); x && y) line.emplace_back(*x, *y);
      out.push_back(std::move(line));
    }
  }
  return out;
}

Result<SymbolArt> add_symbol_art(std::string_view text, std::string_view name, std::vector<ArtPolyline> art,
                                 bool clear, double margin) {
  std::erase_if(art, [](const ArtPolyline& line) { return line.size() < 2; });
  if (art.empty()) return bodies_refusal("art is required: polylines of two points or more");
  Result<SexprDoc> doc = parse_sexpr_file(text);
  if (!doc) return bodies_refusal(doc.error().message);
  Result<SexprNode*> found = bodies_top_symbol(*doc, name);
  if (!found) return found.error();
  SexprNode* symbol = *found;
  SexprNode* target = nullptr;
  double best = -1;
  SymbolArt out;
  for (SexprNode& sub : symbol->children) {
    if (!bodies_is_sub(sub) || !sexpr_arg(sub, 0).value_or("").ends_with("_1")) continue;
    for (const SexprNode& item : sub.children) {
      if (!item.is_list() || !sexpr_head_is(item, "rectangle")) continue;
      const SexprNode* s = sexpr_find_child(item, "start");
      const SexprNode* e = sexpr_find_child(item, "end");
      const double x1 = s ? sexpr_arg_f64(*s, 0).value_or(0) : 0, y1 = s ? sexpr_arg_f64(*s, 1).value_or(0) : 0;
      const double x2 = e ? sexpr_arg_f64(*e, 0).value_or(0) : 0, y2 = e ? sexpr_arg_f64(*e, 1).value_or(0) : 0;
      const double area = std::abs(x2 - x1) * std::abs(y2 - y1);
      if (area > best) {
        best = area;
        target = &sub;
        out.body = {std::min(x1, x2), std::min(y1, y2), std::max(x1, x2), std::max(y1, y2)};
      }
    }
  }
  if (target == nullptr) return bodies_refusal(std::string(name) + " has no body rectangle to draw in");
  double lo_x = std::numeric_limits<double>::infinity(), lo_y = lo_x, hi_x = -lo_x, hi_y = -lo_x;
  for (const ArtPolyline& line : art)
    for (const auto& [x, y] : line) {
      if (!std::isnan(x)) lo_x = std::min(lo_x, x), hi_x = std::max(hi_x, x);
      if (!std::isnan(y)) lo_y = std::min(lo_y, y), hi_y = std::max(hi_y, y);
    }
  const double aw = std::max(hi_x - lo_x, 1e-9), ah = std::max(hi_y - lo_y, 1e-9);
  const double m = std::max(margin, 0.0);
  const double w = std::max(out.body[2] - out.body[0] - 2 * m, 0.1), h = std::max(out.body[3] - out.body[1] - 2 * m, 0.1);
  out.scale = std::min(w / aw, h / ah);
  const double acx = (lo_x + hi_x) / 2, acy = (lo_y + hi_y) / 2;
  const double rcx = (out.body[0] + out.body[2]) / 2, rcy = (out.body[1] + out.body[3]) / 2;
  std::vector<SexprNode> lines;
  for (const ArtPolyline& line : art) {
    std::string pts;
    for (const auto& [x, y] : line) {
      pts += (pts.empty() ? "" : " ") + std::string("(xy ") + fmt_mm(art_round4((x - acx) * out.scale + rcx)) + " " +
             fmt_mm(art_round4((y - acy) * out.scale + rcy)) + ")";
      ++out.points;
    }
    Result<SexprNode> node =
        parse_sexpr_snippet("(polyline (pts " + pts + ") (stroke (width 0.1524) (type default)) (fill (type none)))");
    if (!node) return bodies_refusal(node.error().message);
    sexpr_indent(*node, 3);
    lines.push_back(std::move(*node));
  }
  out.polylines = lines.size();
  if (clear)
    std::erase_if(target->children, [](const SexprNode& c) {
      return c.is_list() && (sexpr_head_is(c, "polyline") || sexpr_head_is(c, "arc") || sexpr_head_is(c, "circle") ||
                             sexpr_head_is(c, "bezier"));
    });
  std::size_t pos = target->children.size();
  for (std::size_t i = 1; i < target->children.size(); ++i)
    if (target->children[i].is_list() && sexpr_head_is(target->children[i], "pin")) {
      pos = i;
      break;
    }
  target->children.insert(target->children.begin() + static_cast<std::ptrdiff_t>(pos),
                          std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
  out.text = sexpr_to_text(*doc);
  if (Result<std::vector<SymbolBlock>> checked = validate_symbol_library_text(out.text); !checked)
    return bodies_refusal(checked.error().message);
  for (double& v : out.body) v = art_round4(v);
  out.scale = art_round4(out.scale);
  return out;
}

}  // namespace kcore
