#include "kicad-core/routing/dsn_library.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "kicad-core/board_model/pcb.h"
#include "kicad-core/routing/dsn_text.h"
#include "kicad-core/sexpr/token_tree.h"

namespace kcore {

namespace {

std::optional<geo::Pt> library_point(TokenTree item, std::string_view name) {
  const auto xy = token_tree_point(token_tree_find(item, name));
  if (!xy) return std::nullopt;
  return geo::Pt{xy->first, xy->second};
}

void add_stroked_point(std::vector<geo::Pt>& out, double x, double y, double width) {
  const double h = width * 0.5;
  if (h > 0) {
    out.insert(out.end(), {{x - h, y - h}, {x + h, y - h}, {x + h, y + h}, {x - h, y + h}});
    return;
  }
  out.push_back({x, y});
}

// Convex hull by the monotone chain, collinear points dropped.
std::vector<geo::Pt> convex_hull(std::vector<geo::Pt> pts) {
  std::sort(pts.begin(), pts.end(), [](geo::Pt a, geo::Pt b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
  std::vector<geo::Pt> uniq;
  for (const geo::Pt& p : pts)
    if (uniq.empty() || !(std::fabs(p.x - uniq.back().x) < 1e-9 && std::fabs(p.y - uniq.back().y) < 1e-9))
      uniq.push_back(p);
  if (uniq.size() < 3) return uniq;
  const auto cross = [](geo::Pt a, geo::Pt b, geo::Pt p) { return (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x); };
  const auto chain = [&](auto begin, auto end) {
    std::vector<geo::Pt> c;
    for (auto it = begin; it != end; ++it) {
      while (c.size() >= 2 && cross(c[c.size() - 2], c.back(), *it) <= 0) c.pop_back();
      c.push_back(*it);
    }
    c.pop_back();
    return c;
  };
  std::vector<geo::Pt> hull = chain(uniq.begin(), uniq.end());
  const std::vector<geo::Pt> upper = chain(uniq.rbegin(), uniq.rend());
  hull.insert(hull.end(), upper.begin(), upper.end());
  return hull;
}

std::string hull_hash(const std::vector<geo::Pt>& hull) {
  std::uint64_t h = 0x14650fb0739d0383ull;
  for (const geo::Pt& p : hull)
    for (double v : {p.x, p.y}) h = (h ^ static_cast<std::uint64_t>(whole_um(v))) * 0x100000001b3ull;
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(h & 0xffffffffu));
  return buf;
}

std::string shortest_text(double v) {
  char buf[32];
  const auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, ptr) : std::string("0");
}

bool all_finite(std::initializer_list<double> values) {
  return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

std::string layer_code(const std::vector<std::string>& covered, const std::vector<std::string>& copper) {
  if (covered.size() == copper.size()) return "A";
  if (covered.size() == 1 && covered[0] == "F.Cu") return "T";
  if (covered.size() == 1 && covered[0] == "B.Cu") return "B";
  std::string code = "L";
  bool first = true;
  for (const std::string& layer : covered) {
    const auto at = std::find(copper.begin(), copper.end(), layer) - copper.begin();
    if (!first) code.push_back('-');
    code += std::to_string(at);
    first = false;
  }
  return code;
}

std::string type_word(const std::string& shape) {
  if (shape == "circle") return "Round";
  if (shape == "rect") return "Rect";
  if (shape == "oval") return "Oval";
  if (shape == "roundrect") return "RoundRect";
  if (shape == "trapezoid") return "Trapz";
  if (shape == "custom") return "Custom";
  return shape;
}

std::string um_text(double mm) { return std::to_string(whole_um(mm)); }

}  // namespace

std::pair<std::vector<geo::Pt>, bool> custom_pad_points(TokenTree pad) {
  std::vector<geo::Pt> pts;
  bool exact = true;
  const TokenTree prims = token_tree_find(pad, "primitives");
  if (!prims) return {pts, exact};
  bool head = true;
  for (TokenTree prim : prims.children()) {
    if (head) {
      head = false;
      continue;
    }
    const std::optional<std::string_view> kind = token_tree_head(prim);
    const double w = token_tree_opt_number1(token_tree_find(prim, "width")).value_or(0);
    if (kind == "gr_poly") {
      for (TokenTree xy : token_tree_children_named(token_tree_find(prim, "pts"), "xy"))
        if (const auto p = token_tree_point(xy)) add_stroked_point(pts, p->first, p->second, w);
    } else if (kind == "gr_rect") {
      const auto s = library_point(prim, "start"), e = library_point(prim, "end");
      if (!s || !e) continue;
      for (geo::Pt c : {geo::Pt{s->x, s->y}, geo::Pt{e->x, s->y}, geo::Pt{e->x, e->y}, geo::Pt{s->x, e->y}})
        add_stroked_point(pts, c.x, c.y, w);
    } else if (kind == "gr_circle") {
      const auto c = library_point(prim, "center"), e = library_point(prim, "end");
      if (!c || !e) continue;
      // The 16-gon around the stroked circle: its radius over cos(pi/16).
      const double r = (w * 0.5 + std::hypot(e->x - c->x, e->y - c->y)) / 0.9807852804032304;
      for (int k = 0; k < 16; ++k) {
        const double t = k * 3.14159265358979323846 / 8;
        pts.push_back({c->x + r * std::cos(t), c->y + r * std::sin(t)});
      }
    } else if (kind == "gr_line" || kind == "gr_arc" || kind == "gr_curve" || kind == "gr_bbox") {
      for (const char* name : {"start", "mid", "end"})
        if (const auto p = library_point(prim, name)) add_stroked_point(pts, p->x, p->y, w);
      exact = false;
    } else {
      exact = false;
    }
  }
  return {pts, exact};
}

std::vector<DsnPad> read_dsn_pads(TokenTree footprint, const Pcb& pcb) {
  std::vector<DsnPad> pads;
  for (TokenTree node : token_tree_children_named(footprint, "pad")) {
    const TokenTree at = token_tree_find(node, "at");
    const auto x = token_tree_number_at(at, 1), y = token_tree_number_at(at, 2);
    if (!x || !y) continue;
    DsnPad pad;
    pad.x = *x, pad.y = *y, pad.angle = token_tree_number_at(at, 3).value_or(0);
    pad.number = std::string(token_tree_atom_at(node, 1).value_or(""));
    pad.type = std::string(token_tree_atom_at(node, 2).value_or(""));
    pad.shape = std::string(token_tree_atom_at(node, 3).value_or(""));
    if (const TokenTree layers = token_tree_find(node, "layers"))
      for (std::size_t i = 1; i < layers.size(); ++i)
        if (const auto name = token_tree_atom_at(layers, i)) pad.layers.emplace_back(*name);
    const TokenTree size = token_tree_find(node, "size");
    pad.width = token_tree_number_at(size, 1).value_or(0);
    pad.height = token_tree_number_at(size, 2).value_or(0);
    if (const TokenTree drill = token_tree_find(node, "drill")) {
      if (token_tree_atom_at(drill, 1) == std::optional<std::string_view>("oval")) {
        const auto a = token_tree_number_at(drill, 2), b = token_tree_number_at(drill, 3);
        if (a && b) pad.drill = std::max(*a, *b);
        else if (a || b) pad.drill = a ? *a : *b;
      } else {
        pad.drill = token_tree_number_at(drill, 1);
      }
      if (const auto off = token_tree_point(token_tree_find(drill, "offset"))) pad.offsetX = off->first, pad.offsetY = off->second;
    }
    pad.net = pad_net_name(token_tree_find(node, "net"), pcb);
    if (pad.shape == "custom") std::tie(pad.customPoints, pad.exact) = custom_pad_points(node);
    pads.push_back(std::move(pad));
  }
  return pads;
}

std::string via_padstack_name(double diameter, double drill) {
  return "Via[0-1]_" + um_text(diameter) + ":" + um_text(drill) + "_um";
}

std::string via_padstack_text(const std::string& name, double diameter, const std::vector<std::string>& copper) {
  std::string text = "    (padstack " + dsn_quote(name) + "\n";
  for (const std::string& layer : copper) text += "      (shape (circle " + layer + " " + dsn_um(diameter) + "))\n";
  return text + "      (attach off)\n    )\n";
}

void add_via_padstack(DsnState& state, const std::string& name, double diameter) {
  if (!state.padstacks.contains(name)) state.padstacks.emplace(name, via_padstack_text(name, diameter, state.copper));
}

Status write_dsn_footprints(TokenTree root, DsnState& state) {
  const std::vector<std::string>& copper = state.copper;
  std::map<std::string, std::size_t> base_seen;
  std::size_t index = 0;
  for (TokenTree fp : root.children()) {
    if (!token_tree_has_head(fp, "footprint") && !token_tree_has_head(fp, "module")) continue;  // KiCad 5: module
    const std::size_t i = index++;
    const std::string raw(footprint_field_text(fp, "Reference").value_or(""));
    const std::string base = raw.empty() ? "FP" + std::to_string(i) : raw;
    const std::size_t k = ++base_seen[base];
    std::string name = base;
    if (k >= 2) {
      name = base + "#" + std::to_string(k);
      state.notes.push_back("duplicate reference " + raw + ": pins named " + name);
    }
    const TokenTree at = token_tree_find(fp, "at");
    const double fx = token_tree_number_at(at, 1).value_or(0), fy = token_tree_number_at(at, 2).value_or(0),
                 fa = token_tree_number_at(at, 3).value_or(0);
    if (!all_finite({fx, fy, fa}))
      return core_error("dsn_failed", "footprint " + name + " has a position or angle that is not a finite number");

    std::string pin_lines;
    std::map<std::string, std::size_t> number_seen;
    for (DsnPad& pad : read_dsn_pads(fp, *state.pcb)) {
      const std::string label = name + "." + pad.number;
      bool finite = all_finite({pad.x, pad.y, pad.angle, pad.width, pad.height, pad.offsetX, pad.offsetY}) &&
                    (!pad.drill || std::isfinite(*pad.drill));
      for (const geo::Pt& p : pad.customPoints) finite = finite && std::isfinite(p.x) && std::isfinite(p.y);
      if (!finite)
        return core_error("dsn_failed", "pad " + label + " has a position, angle or size that is not a finite number");

      std::vector<std::string> covered = copper_layers_covered(pad.layers, copper);
      if (covered.empty()) {
        // A plain mounting hole still keeps the router away from its drill.
        if (pad.type != "np_thru_hole" || !(pad.drill && *pad.drill > 0)) continue;
        pad.shape = "circle";
        pad.width = pad.height = *pad.drill;
        covered = copper;
      }
      if (!(pad.width > 0) || !(pad.height > 0)) continue;
      const bool custom_outline = pad.shape == "custom" && !pad.customPoints.empty();
      if (pad.shape != "circle" && pad.shape != "rect" && !(custom_outline && pad.exact))
        state.approximatedPads.push_back(raw + "." + pad.number + " (" + pad.shape + ")");

      const std::string code = layer_code(covered, copper);
      std::int64_t rotation = 0;
      if (pad.shape != "circle") {
        double a = std::fmod(pad.angle, 360.0);
        if (a < 0) a += 360;
        rotation = static_cast<std::int64_t>(std::round(a * 10));
      }
      std::string suffix;
      if (pad.offsetX != 0 || pad.offsetY != 0) suffix = "_o" + um_text(pad.offsetX) + "x" + um_text(pad.offsetY);
      std::vector<geo::Pt> outline;
      if (pad.shape != "circle") {
        const double hw = pad.width / 2, hh = pad.height / 2;
        outline = {{-hw, -hh}, {hw, -hh}, {hw, hh}, {-hw, hh}};
        if (custom_outline) {
          std::vector<geo::Pt> all = pad.customPoints;
          all.insert(all.end(), outline.begin(), outline.end());
          outline = convex_hull(std::move(all));
          suffix += "_p" + hull_hash(outline);
        }
      }
      const std::string word = type_word(pad.shape);
      const std::string w = um_text(pad.width), h = um_text(pad.height);
      std::string stack;
      if (pad.shape == "circle") stack = word + "[" + code + "]Pad_" + w + "_um" + suffix;
      else if (rotation == 0) stack = word + "[" + code + "]Pad_" + w + "x" + h + "_um" + suffix;
      else stack = word + "[" + code + "]Pad_" + w + "x" + h + "_r" + shortest_text(static_cast<double>(rotation) / 10) + "_um" + suffix;

      if (!state.padstacks.contains(stack)) {
        std::string text = "    (padstack " + dsn_quote(stack) + "\n";
        std::string outline_text;
        for (const geo::Pt& p : outline) {
          const auto [rx, ry] = rotate_point(p.x, p.y, pad.angle);
          if (!outline_text.empty()) outline_text.push_back(' ');
          outline_text += dsn_xy(rx + pad.offsetX, ry + pad.offsetY);
        }
        for (const std::string& layer : covered) {
          if (pad.shape == "circle")
            text += "      (shape (circle " + layer + " " + dsn_um(pad.width) + " " + dsn_um(pad.offsetX) + " " +
                    dsn_um(-pad.offsetY) + "))\n";
          else
            text += "      (shape (polygon " + layer + " 0 " + outline_text + "))\n";
        }
        state.padstacks.emplace(stack, text + "      (attach off)\n    )\n");
      }

      const std::size_t seen = ++number_seen[pad.number];
      std::string pin = pad.number;
      if (pad.number.empty()) pin = "NP" + std::to_string(seen);
      else if (seen >= 2) pin = pad.number + "@" + std::to_string(seen);
      const auto [px, py] = rotate_point(pad.x, pad.y, fa);
      pin_lines += "      (pin " + dsn_quote(stack) + " " + dsn_quote(pin) + " " + dsn_xy(px, py) + ")\n";
      ++state.pins;
      if (!pad.net.empty() && (!state.netFilter || state.netFilter->contains(pad.net)))
        state.nets[pad.net].push_back(name + "-" + pin);
    }
    state.images += "    (image " + dsn_quote(name) + "\n" + pin_lines + "    )\n";
    state.placement += "    (component " + dsn_quote(name) + "\n      (place " + dsn_quote(name) + " " + dsn_xy(fx, fy) +
                       " front 0)\n    )\n";
    ++state.components;
  }
  return ok_status();
}

}  // namespace kcore
