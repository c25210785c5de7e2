#include "zelk-eda-checks/landpattern.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelk-eda-checks/engine.h"
#include "zelk-eda-checks/helpers.h"

namespace edachecks {

using nlohmann::json;

namespace landpattern_impl {

constexpr const char* kLandHint =
    "Give the datasheet's RECOMMENDED LAND PATTERN numbers (mm): chip {span, padLength, padWidth}; dual/sot {pins | "
    "leftPins+rightPins, pitch, span (pad centre to pad centre across), padLength, padWidth}; quad {pins | "
    "pinsPerSideX+pinsPerSideY, pitch, span, spanY?, padLength, padWidth}; bga {rows, cols, pitch, ballPad, "
    "missing?}; plus exposedPad {w, h} and body {w, l, height?}.";
constexpr const char* kLayoutHint =
    "A layout, not a library: write it in the tool's own footprint format (overlay is the silkscreen, fab the "
    "assembly outline, courtyard the keep-out), then check padTable against the datasheet. With body.height, "
    "generate_body makes the 3D body to attach.";
// JEDEC ball rows: I, O, Q, S, X and Z are left out.
constexpr std::string_view kRowLetters = "ABCDEFGHJKLMNPRTUVWY";
// Two letters name 20 + 20 x 20 rows; further rows have no name.
constexpr std::uint64_t kMaxBgaRows = 420;
constexpr std::uint64_t kMaxBgaCols = 420;
// The largest grid the ball names allow, and the cap for every family: a
// count beyond it is a typing error that would fill memory.
constexpr std::uint64_t kMaxPads = kMaxBgaRows * kMaxBgaCols;
constexpr double kPieceMin = 0.2;     // shorter silkscreen pieces are dropped
constexpr double kSnapSlack = 1e-9;   // float noise kept out of 0.01 mm snapping
constexpr double kDotRadius = 0.15;

json land_fail(std::string message) {
  json f = fail("bad_args", message);
  f["_hint"] = kLandHint;
  return f;
}

bool names_non_finite(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  const std::string w = ascii_lower(s);
  return w == "inf" || w == "infinity" || w == "nan";
}

// A number argument (a JSON number or a decimal text); the non-finite ones
// are refused before any is read.
std::optional<double> number_arg(const json& obj, std::string_view key) {
  return number_or_decimal_text(member(obj, key));
}

bool not_finite_value(const json* v) {
  if (v && v->is_string() && names_non_finite(v->get_ref<const std::string&>())) return true;
  const std::optional<double> n = number_or_decimal_text(v);
  return n && !std::isfinite(*n);  // 1e999
}

// The first number argument that is not finite: it cannot give a layout.
std::optional<std::string> non_finite_field(const json& args) {
  static constexpr const char* kTop[] = {"span", "spanY", "pitch", "padLength", "padWidth", "pins", "leftPins",
                                         "rightPins", "pinsPerSideX", "pinsPerSideY", "rows", "cols", "ballPad",
                                         "silkWidth", "silkClearance", "courtyard"};
  for (const char* key : kTop)
    if (not_finite_value(member(args, key))) return key;
  for (const char* outer : {"exposedPad", "body"}) {
    const json* o = member(args, outer);
    if (!o || !o->is_object()) continue;
    for (const char* key : {"w", "h", "l", "x", "y"})
      if (not_finite_value(member(*o, key))) return std::string(outer) + "." + key;
  }
  return std::nullopt;
}

// Counts are cut toward zero; below zero counts as none.
std::uint64_t count_of(double v) {
  if (!(v > 0)) return 0;
  if (v >= 1e18) return std::uint64_t{1} << 60;
  return static_cast<std::uint64_t>(v);
}

struct LandPad {
  std::string name;
  double x, y, w, h;
  std::string shape;
};

struct LandLine {
  const char* layer;
  double x1, y1, x2, y2, width;
};

struct Span {
  double lo, hi;
};

Box pad_extent(const LandPad& p) { return {p.x - p.w / 2, p.y - p.h / 2, p.x + p.w / 2, p.y + p.h / 2}; }

void include(Box& b, const Box& o) {
  b = {std::min(b.min_x, o.min_x), std::min(b.min_y, o.min_y), std::max(b.max_x, o.max_x), std::max(b.max_y, o.max_y)};
}

// Pads at offsets ((n - 1) / 2 - k) x pitch, k from 0.
double row_offset(std::uint64_t n, std::uint64_t k, double pitch) {
  return ((static_cast<double>(n) - 1) / 2 - static_cast<double>(k)) * pitch;
}

std::string row_name(std::uint64_t r) {
  if (r < 20) return std::string(1, kRowLetters[r]);
  return std::string{kRowLetters[r / 20 - 1], kRowLetters[r % 20]};
}

// Reads the family's numbers; the first refusal sticks and later reads give 0.
struct LandArgs {
  const json& args;
  std::string family;  // lower-cased
  std::optional<json> refusal;

  double need(std::string_view key) {
    if (refusal) return 0;
    std::optional<double> v = number_arg(args, key);
    if (!v) refuse(family + " needs " + std::string(key) + " (mm)");
    return v.value_or(0);
  }
  void refuse(std::string message) {
    if (!refusal) refusal = land_fail(std::move(message));
  }
  void require_pitch(double pitch) {
    if (!(pitch > 0)) refuse("pitch must be more than 0 mm, got " + shortest_number(pitch));
  }
  void cap_pads(std::uint64_t pads, std::string_view fields) {
    if (pads > kMaxPads)
      refuse(std::string(fields) + " ask for " + decimal_text(pads) + " pads: a land pattern holds at most " +
             decimal_text(kMaxPads));
  }
};

std::vector<LandPad> family_pads(LandArgs& a) {
  std::vector<LandPad> pads;
  auto add = [&pads](std::uint64_t number, double x, double y, double w, double h) {
    pads.push_back({decimal_text(number), x, y, w, h, {}});
  };
  const std::string& f = a.family;
  if (f == "chip" || f == "two" || f == "2pad") {
    const double span = a.need("span"), len = a.need("padLength"), wid = a.need("padWidth");
    if (a.refusal) return {};
    add(1, -span / 2, 0, len, wid);
    add(2, span / 2, 0, len, wid);
    return pads;
  }
  if (f == "dual" || f == "sot") {
    const double span = a.need("span"), pitch = a.need("pitch"), len = a.need("padLength"), wid = a.need("padWidth");
    std::uint64_t left = 0, right = 0;
    if (f == "dual") {
      const std::uint64_t pins = count_of(a.need("pins"));
      if (a.refusal) return {};
      if (pins % 2 != 0) a.refuse("dual needs an even pin count, got " + decimal_text(pins));
      a.cap_pads(pins, "pins");
      left = right = pins / 2;
    } else {
      if (a.refusal) return {};
      const std::optional<double> l = number_arg(a.args, "leftPins"), r = number_arg(a.args, "rightPins");
      if (!l || !r) a.refuse("sot needs leftPins and rightPins");
      left = count_of(l.value_or(0));
      right = count_of(r.value_or(0));
      a.cap_pads(std::min(left, kMaxPads + 1) + std::min(right, kMaxPads + 1), "leftPins and rightPins");
    }
    a.require_pitch(pitch);
    if (a.refusal) return {};
    // The shorter side of a SOT is stretched so its outer pads line up with the longer side's.
    const std::uint64_t m = std::max(left, right);
    auto side_pitch = [&](std::uint64_t n) {
      return n > 1 && n < m ? pitch * static_cast<double>(m - 1) / static_cast<double>(n - 1) : pitch;
    };
    const double pl = side_pitch(left), pr = side_pitch(right);
    for (std::uint64_t k = 0; k < left; ++k) add(k + 1, -span / 2, row_offset(left, k, pl), len, wid);
    for (std::uint64_t k = 0; k < right; ++k) add(left + k + 1, span / 2, -row_offset(right, k, pr), len, wid);
    return pads;
  }
  if (f == "quad") {
    const double pitch = a.need("pitch"), len = a.need("padLength"), wid = a.need("padWidth"), span = a.need("span");
    if (a.refusal) return {};
    const double span_y = number_arg(a.args, "spanY").value_or(span);
    const std::optional<double> sx = number_arg(a.args, "pinsPerSideX"), sy = number_arg(a.args, "pinsPerSideY");
    std::uint64_t nx = 0, ny = 0;
    if (sx && sy) {
      nx = count_of(*sx);
      ny = count_of(*sy);
      a.cap_pads(2 * std::min(nx, kMaxPads) + 2 * std::min(ny, kMaxPads), "pinsPerSideX and pinsPerSideY");
    } else {
      const std::uint64_t pins = count_of(a.need("pins"));
      if (a.refusal) return {};
      if (pins % 4 != 0)
        a.refuse("quad needs pins divisible by 4, or pinsPerSideX and pinsPerSideY; got " + decimal_text(pins));
      a.cap_pads(pins, "pins");
      nx = ny = pins / 4;
    }
    a.require_pitch(pitch);
    if (a.refusal) return {};
    std::uint64_t n = 0;
    for (std::uint64_t k = 0; k < ny; ++k) add(++n, -span / 2, row_offset(ny, k, pitch), len, wid);
    for (std::uint64_t k = 0; k < nx; ++k) add(++n, -row_offset(nx, k, pitch), -span_y / 2, wid, len);
    for (std::uint64_t k = 0; k < ny; ++k) add(++n, span / 2, -row_offset(ny, k, pitch), len, wid);
    for (std::uint64_t k = 0; k < nx; ++k) add(++n, row_offset(nx, k, pitch), span_y / 2, wid, len);
    return pads;
  }
  // bga
  const double pitch = a.need("pitch"), ball = a.need("ballPad");
  const std::uint64_t rows = count_of(a.need("rows")), cols = count_of(a.need("cols"));
  if (a.refusal) return {};
  if (rows > kMaxBgaRows) a.refuse("bga rows is at most 420 (the ball row names run out), got " + decimal_text(rows));
  if (cols > kMaxBgaCols) a.refuse("bga cols is at most 420, got " + decimal_text(cols));
  a.require_pitch(pitch);
  if (a.refusal) return {};
  std::set<std::string> missing;
  for (const json& m : array_at(a.args, "missing"))
    if (m.is_string()) missing.insert(ascii_upper(m.get<std::string>()));
  for (std::uint64_t r = 0; r < rows; ++r) {
    const std::string letters = row_name(r);
    for (std::uint64_t c = 0; c < cols; ++c) {
      std::string name = letters + decimal_text(c + 1);
      if (missing.count(name)) continue;
      pads.push_back({std::move(name), (static_cast<double>(c) - (static_cast<double>(cols) - 1) / 2) * pitch,
                      row_offset(rows, r, pitch), ball, ball, {}});
    }
  }
  return pads;
}

// The parts of a silkscreen line from a to b (along x when horizontal) that
// keep `clearance` from every pad; pieces under 0.2 mm are dropped.
std::vector<Span> silk_pieces(const std::vector<Box>& pads, bool horizontal, double fixed, double a, double b,
                              double clearance) {
  std::vector<Span> blocks;
  for (const Box& p : pads) {
    const double across_lo = (horizontal ? p.min_y : p.min_x) - clearance;
    const double across_hi = (horizontal ? p.max_y : p.max_x) + clearance;
    if (!(across_lo < fixed && fixed < across_hi)) continue;
    blocks.push_back({(horizontal ? p.min_x : p.min_y) - clearance, (horizontal ? p.max_x : p.max_y) + clearance});
  }
  std::stable_sort(blocks.begin(), blocks.end(), [](const Span& x, const Span& y) { return plain_number_less(x.lo, y.lo); });
  std::vector<Span> out;
  double cursor = a;
  for (const Span& blk : blocks) {
    if (blk.lo > cursor) {
      const double end = std::min(blk.lo, b);
      if (end - cursor >= kPieceMin - kSnapSlack) out.push_back({cursor, end});
    }
    cursor = std::max(cursor, blk.hi);
  }
  if (b - cursor >= kPieceMin - kSnapSlack) out.push_back({cursor, b});
  return out;
}

json line_json(const LandLine& l) {
  return {{"layer", l.layer}, {"x1", l.x1}, {"y1", l.y1}, {"x2", l.x2}, {"y2", l.y2}, {"width", l.width}};
}

LandLine rounded_line(const char* layer, double x1, double y1, double x2, double y2, double width) {
  return {layer, round3(x1), round3(y1), round3(x2), round3(y2), width};
}

json build_layout(const json& args, const std::string& name) {
  const json* family_v = member(args, "family");
  const std::string family_as_passed = family_v && family_v->is_string() ? family_v->get<std::string>() : "dual";
  LandArgs a{args, ascii_lower(family_as_passed), std::nullopt};
  const std::string& family = a.family;
  if (family != "chip" && family != "two" && family != "2pad" && family != "dual" && family != "sot" &&
      family != "quad" && family != "bga")
    return land_fail("family '" + family + "' is not one of chip, dual, sot, quad, bga");
  if (std::optional<std::string> field = non_finite_field(args)) return land_fail(*field + " is not a finite number");

  std::vector<LandPad> pads = family_pads(a);
  if (a.refusal) return *a.refusal;
  const json* shape_v = member(args, "padShape");
  const std::string shape =
      shape_v && shape_v->is_string() ? shape_v->get<std::string>() : (family == "bga" ? "round" : "roundrect");
  for (LandPad& p : pads) p = {std::move(p.name), round3(p.x), round3(p.y), round3(p.w), round3(p.h), shape};

  if (const json* ep = member(args, "exposedPad"); ep && ep->is_object()) {
    const std::optional<double> w = number_arg(*ep, "w"), h = number_arg(*ep, "h");
    if (!w || !h) return land_fail("exposedPad needs w and h (mm)");
    const double x = number_arg(*ep, "x").value_or(0), y = number_arg(*ep, "y").value_or(0);
    const json* number = member(*ep, "number");
    std::string label = !number                ? decimal_text(pads.size() + 1)
                        : number->is_string() ? number->get<std::string>()
                                              : number->dump();
    pads.push_back({std::move(label), round3(x), round3(y), round3(*w), round3(*h), "rect"});
  }
  if (pads.empty()) return land_fail("no pads");

  const double silk_width = number_arg(args, "silkWidth").value_or(0.15);
  const double silk_clearance = number_arg(args, "silkClearance").value_or(0.2);
  const double margin = number_arg(args, "courtyard").value_or(0.25);

  std::vector<Box> boxes;
  for (const LandPad& p : pads) boxes.push_back(pad_extent(p));
  Box ext = boxes.front();
  for (const Box& b : boxes) include(ext, b);

  std::vector<LandLine> lines;
  const json* body = member(args, "body");
  if (body && body->is_object()) {
    const std::optional<double> bw = number_arg(*body, "w");
    const std::optional<double> bl = member(*body, "l") ? number_arg(*body, "l") : number_arg(*body, "h");
    if (bw && bl) {
      const double x0 = -*bw / 2, x1 = *bw / 2, y0 = -*bl / 2, y1 = *bl / 2;
      const double hw = silk_width / 2, c = silk_clearance + hw;
      // The line's inner edge sits on the body outline.
      struct Edge {
        bool horizontal;
        double fixed, a, b;
      };
      const Edge edges[4] = {{true, y1 + hw, x0 - hw, x1 + hw},
                             {true, y0 - hw, x0 - hw, x1 + hw},
                             {false, x0 - hw, y0 - hw, y1 + hw},
                             {false, x1 + hw, y0 - hw, y1 + hw}};
      for (const Edge& e : edges)
        for (const Span& s : silk_pieces(boxes, e.horizontal, e.fixed, e.a, e.b, c))
          lines.push_back(e.horizontal ? rounded_line("overlay", s.lo, e.fixed, s.hi, e.fixed, silk_width)
                                       : rounded_line("overlay", e.fixed, s.lo, e.fixed, s.hi, silk_width));
      const double ch = std::min(std::min(*bw, *bl) / 4, 1.0);
      const Point corners[6] = {{x0 + ch, y1}, {x1, y1}, {x1, y0}, {x0, y0}, {x0, y1 - ch}, {x0 + ch, y1}};
      for (int i = 0; i < 5; ++i)
        lines.push_back(rounded_line("fab", corners[i].x, corners[i].y, corners[i + 1].x, corners[i + 1].y, 0.1));
      include(ext, {std::min(x0, x1), std::min(y0, y1), std::max(x0, x1), std::max(y0, y1)});
    }
  }

  json discs = json::array();
  const json* polarized = member(args, "polarized");
  if ((polarized && polarized->is_boolean() && polarized->get<bool>()) || family != "chip") {
    Point dot;
    if (family == "bga") {
      dot = {ext.min_x - silk_clearance - kDotRadius, ext.max_y + silk_clearance + kDotRadius};
    } else {
      const LandPad& first = pads.front();
      dot = {first.x - first.w / 2 - silk_clearance - kDotRadius - silk_width, first.y};
    }
    discs.push_back({{"layer", "overlay"}, {"x", round3(dot.x)}, {"y", round3(dot.y)}, {"r", kDotRadius}});
  }

  const double cx0 = round3(std::floor((ext.min_x - margin) * 100 + kSnapSlack) / 100);
  const double cy0 = round3(std::floor((ext.min_y - margin) * 100 + kSnapSlack) / 100);
  const double cx1 = round3(std::ceil((ext.max_x + margin) * 100 - kSnapSlack) / 100);
  const double cy1 = round3(std::ceil((ext.max_y + margin) * 100 - kSnapSlack) / 100);
  lines.push_back({"courtyard", cx0, cy0, cx1, cy0, 0.05});
  lines.push_back({"courtyard", cx1, cy0, cx1, cy1, 0.05});
  lines.push_back({"courtyard", cx1, cy1, cx0, cy1, 0.05});
  lines.push_back({"courtyard", cx0, cy1, cx0, cy0, 0.05});

  std::string description;
  if (const json* d = member(args, "description"); d && d->is_string()) {
    description = d->get<std::string>();
  } else {
    const std::optional<double> pitch = number_arg(args, "pitch");
    description = name + " " + family_as_passed + (pitch ? ", " + shortest_number(*pitch) + " mm pitch" : "") + ", " +
                  decimal_text(pads.size()) + " pads (from the datasheet land pattern)";
  }

  json pad_rows = json::array(), table = json::array(), line_rows = json::array();
  for (const LandPad& p : pads) {
    pad_rows.push_back({{"name", p.name},
                        {"x", p.x},
                        {"y", p.y},
                        {"w", p.w},
                        {"h", p.h},
                        {"shape", p.shape},
                        {"cornerRatio", p.shape == "roundrect" ? 0.25 : 0.0},
                        {"hole", 0}});
    table.push_back({p.name, p.x, p.y, p.w, p.h});
  }
  for (const LandLine& l : lines) line_rows.push_back(line_json(l));
  return {{"success", true},
          {"name", name},
          {"description", std::move(description)},
          {"units", "mm"},
          {"frame", "Y up, origin at the centre, pin 1 top-left"},
          {"pads", std::move(pad_rows)},
          {"lines", std::move(line_rows)},
          {"discs", std::move(discs)},
          {"courtyardMm", {cx0, cy0, cx1, cy1}},
          {"body", body ? *body : json(nullptr)},
          {"padTable", std::move(table)},
          {"_hint", kLayoutHint}};
}

}  // namespace landpattern_impl

json footprint_from_land_pattern(const json& input) {
  using namespace landpattern_impl;
  static const json kNoArgs = json::object();
  const json* args_ptr = member(input, "args");
  const json& args = args_ptr ? *args_ptr : kNoArgs;
  const json* name = member(args, "name");
  if (!name || !name->is_string() || name->get_ref<const std::string&>().empty())
    return fail("bad_args", "name is required");
  return build_layout(args, name->get<std::string>());
}

}  // namespace edachecks
