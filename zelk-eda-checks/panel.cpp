#include "zelk-eda-checks/panel.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/geometry/arcs.h"
#include "kicad-core/geometry/panel_layout.h"
#include "zelk-eda-checks/engine.h"
#include "zelk-eda-checks/helpers.h"
#include "zelk-eda-checks/input.h"

namespace edachecks {

using nlohmann::json;

namespace panel_impl {

constexpr const char* kPanelHint =
    "A plan in panel mm from its lower-left corner. Place each copy of the board shifted by copyShift (board "
    "coordinates plus the shift land it at boardsAt), draw the panel's outline (0, 0, panelMm) and outlineLayer's "
    "lines and texts on the outline layer, drill holes (non-plated mouse bites) and toolingHoles, and place the "
    "fiducials. jlcpcb.rules lists each rule with ok true, false or null (a note).";
constexpr std::int64_t kMaxBoards = 400;
// No printed board comes near this; it keeps the tab count of an edge (one
// per 55 mm) and so the plan's size bounded for a corrupt outline.
constexpr double kMaxBoardSide = 10000;
constexpr std::size_t kMaxOutsideMarks = 10;

enum class Separation { None, VScore, Tabs };

struct PanelLine {
  double x1, y1, x2, y2;
};
struct PanelText {
  double x, y;
  int rotation;
};
struct PanelPlan {
  std::vector<PanelLine> lines;
  std::vector<PanelText> texts;
  std::vector<Point> holes;
  json rules = json::array();
  json separation;
};

struct PanelLayout {
  double width = 0, height = 0;
  std::vector<Point> boards;  // lower-left corner of each copy's box
  std::vector<Point> tooling, fiducials;
};

// What the separation planners read of the board and the layout.
struct PanelFacts {
  double w = 0, h = 0, gap = 0, rail = 0;
  std::int64_t rows = 1, cols = 2;
  std::optional<double> nearest;  // rounded clearance of the nearest copper
  bool arcs = false;
  std::optional<double> thickness;
};

// Six decimals at most: a gap or rail typed with more reads back as given.
std::string panel_num(double v) { return shortest_number(round_places(v, 6)); }

// An integer argument; a number with a decimal point or exponent is no count.
std::optional<std::int64_t> panel_count_arg(const json& args, std::string_view key) {
  const json* v = member(args, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    const std::uint64_t u = v->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

std::optional<double> panel_number_arg(const json& args, std::string_view key) {
  const json* v = member(args, key);
  if (!v || !v->is_number()) return std::nullopt;
  return as_f64_or_zero(*v);
}

bool is_copper_layer(const json& item) {
  const std::optional<std::string> layer = text_at(item, "layer");
  return layer && layer->size() >= 3 && layer->compare(layer->size() - 3, 3, ".Cu") == 0;
}

// "L57" .. "L72": the names under which the board model carries mechanical layers.
bool is_mechanical_layer(const json& item) {
  const std::optional<std::string> layer = text_at(item, "layer");
  if (!layer || layer->size() < 2 || (*layer)[0] != 'L') return false;
  const char* first = layer->data() + 1;
  const char* last = layer->data() + layer->size();
  if (!std::all_of(first, last, [](char c) { return c >= '0' && c <= '9'; })) return false;
  unsigned n = 0;
  auto [ptr, ec] = std::from_chars(first, last, n);
  return ec == std::errc() && ptr == last && n >= 57 && n <= 72;
}

bool on_border(Point p, const Box& b) {
  constexpr double kNear = 0.05;
  return std::fabs(p.x - b.min_x) < kNear || std::fabs(p.x - b.max_x) < kNear || std::fabs(p.y - b.min_y) < kNear ||
         std::fabs(p.y - b.max_y) < kNear;
}

Point object_point(const json& item, std::string_view key) {
  const json* v = member(item, key);
  return v ? xy_of(*v) : Point{};
}

// ---- copper survey ----

enum class MarkKind { Track, Arc, Via, Pad, Pour };

struct CopperMark {
  double x = 0, y = 0, radius = 0;
  MarkKind kind = MarkKind::Track;
  const json* item = nullptr;
};

json copy_or_null(const json& item, std::string_view key) {
  const json* v = member(item, key);
  return v ? *v : json(nullptr);
}

json mark_description(const CopperMark& m) {
  json d = json::object();
  switch (m.kind) {
    case MarkKind::Track: d["track"] = copy_or_null(*m.item, "net"); break;
    case MarkKind::Arc: d["arc"] = copy_or_null(*m.item, "net"); break;
    case MarkKind::Via: d["via"] = copy_or_null(*m.item, "net"); break;
    case MarkKind::Pour: d["pour"] = copy_or_null(*m.item, "net"); break;
    case MarkKind::Pad: {
      const std::string ref = str_field(*m.item, "ref"), name = str_field(*m.item, "name");
      d["pad"] = ref.empty() ? name : ref + "." + name;
      break;
    }
  }
  if (m.kind == MarkKind::Track || m.kind == MarkKind::Arc || m.kind == MarkKind::Pour)
    d["layer"] = copy_or_null(*m.item, "layer");
  d["at"] = json::array({round3(m.x), round3(m.y)});
  return d;
}

// The board's copper as points, with what each point stands for.
void collect_copper_marks(const json& board, std::vector<kcore::geo::CopperMark>& marks, std::vector<CopperMark>& what) {
  auto add = [&](Point p, double reach, MarkKind kind, const json& item) {
    marks.push_back({p, reach, what.size()});
    what.push_back(CopperMark{p.x, p.y, reach, kind, &item});
  };
  for (const json& t : array_at(board, "tracks")) {
    if (!is_copper_layer(t)) continue;
    const double r = num_at(t, "width") / 2;
    for (const char* end : {"start", "end"}) add(object_point(t, end), r, MarkKind::Track, t);
  }
  for (const json& a : array_at(board, "arcs")) {
    if (!is_copper_layer(a)) continue;
    for (const Point& p : kcore::geo::arc_copper_points(object_point(a, "center"), num_at(a, "radius"),
                                                        num_at(a, "startAngle"), num_at(a, "endAngle")))
      add(p, num_at(a, "width") / 2, MarkKind::Arc, a);
  }
  for (const json& v : array_at(board, "vias")) add(object_point(v, "position"), num_at(v, "size") / 2, MarkKind::Via, v);
  for (const json& p : array_at(board, "pads"))
    add({num_at(p, "x"), num_at(p, "y")}, std::max(num_at(p, "sizeX"), num_at(p, "sizeY")) / 2, MarkKind::Pad, p);
  for (const json& poly : array_at(board, "polygons")) {
    if (!is_copper_layer(poly)) continue;
    for (const json& pt : array_at(poly, "points")) add(xy_pair(pt), 0, MarkKind::Pour, poly);
  }
}

struct CopperSurvey {
  std::optional<json> nearest;  // description with `at` and `mm`
  std::optional<double> clearance;
  json outside = json::array();
};

CopperSurvey survey_copper(const json& board, const Box& b) {
  std::vector<kcore::geo::CopperMark> marks;
  std::vector<CopperMark> what;
  collect_copper_marks(board, marks, what);
  const kcore::geo::NearestCopper found = kcore::geo::nearest_copper_to_box(marks, b, kMaxOutsideMarks);
  CopperSurvey s;
  for (std::size_t i : found.outside) s.outside.push_back(mark_description(what[i]));
  if (found.nearest) {
    s.clearance = found.clearance;
    json d = mark_description(what[*found.nearest]);
    d["mm"] = found.clearance;
    s.nearest = std::move(d);
  }
  return s;
}

// ---- layout ----

PanelLayout lay_out(const PanelFacts& f, Separation sep) {
  const double m = f.rail + (sep == Separation::Tabs && f.rail > 0 ? f.gap : 0);
  const auto rows = static_cast<double>(f.rows), cols = static_cast<double>(f.cols);
  PanelLayout l;
  l.width = round3(cols * f.w + (cols - 1) * f.gap + 2 * m);
  l.height = round3(rows * f.h + (rows - 1) * f.gap + 2 * m);
  for (std::int64_t i = 0; i < f.rows; ++i)
    for (std::int64_t j = 0; j < f.cols; ++j)
      l.boards.push_back({round3(static_cast<double>(j) * (f.w + f.gap) + m),
                          round3(static_cast<double>(i) * (f.h + f.gap) + m)});
  if (f.rail >= 5) {
    const double h = f.rail / 2, pw = l.width, ph = l.height;
    l.tooling = {{round3(h), round3(h)}, {round3(pw - h), round3(h)}, {round3(h), round3(ph - h)}};
    l.fiducials = {{round3(h + 5), round3(h)}, {round3(pw - h - 5), round3(h)}, {round3(h + 5), round3(ph - h)}};
  }
  return l;
}

// ---- V-score ----

PanelPlan vscore_plan(const PanelLayout& l, const PanelFacts& f) {
  PanelPlan p;
  const double pw = l.width, ph = l.height;
  auto cuts = [&](std::int64_t n, double size) {
    std::vector<double> out;
    for (std::int64_t i = 0; i <= n; ++i)
      if (keep_cut_position(static_cast<std::size_t>(i), static_cast<std::size_t>(n), f.rail))
        out.push_back(round3(f.rail + static_cast<double>(i) * size));
    return out;
  };
  const std::vector<double> xs = cuts(f.cols, f.w), ys = cuts(f.rows, f.h);
  for (double c : xs) p.lines.push_back({c, 0, c, ph});
  for (double c : ys) p.lines.push_back({0, c, pw, c});
  const bool on_rails = f.rail >= 3;
  for (double c : xs) {
    const double x = round3(pw - 0.5 < c + 0.4 + 5 ? c - 0.4 - 5 : c + 0.4);
    p.texts.push_back({x, on_rails ? round3(f.rail - 1.3) : -2, 0});
    p.texts.push_back({x, on_rails ? round3(ph - f.rail + 0.3) : ph + 1, 0});
  }
  for (double c : ys) {
    const double y = round3(ph - 0.5 < c + 0.4 + 5 ? c - 0.4 - 5 : c + 0.4);
    p.texts.push_back({on_rails ? round3(f.rail - 0.3) : -1, y, 90});
    p.texts.push_back({on_rails ? round3(pw - f.rail + 1.3) : pw + 2, y, 90});
  }

  p.rules = panel_rules({.tabs = false,
                         .boardWidth = f.w,
                         .boardHeight = f.h,
                         .panelWidth = pw,
                         .panelHeight = ph,
                         .rail = f.rail,
                         .thickness = f.thickness,
                         .nearestCopper = f.nearest,
                         .cutsX = xs.size(),
                         .cutsY = ys.size(),
                         .outlineArcs = f.arcs});
  p.separation = {{"kind", "vscore"}, {"cutsX", xs}, {"cutsY", ys}};
  return p;
}

// ---- tabs ----

PanelPlan tabs_plan(const PanelLayout& l, const PanelFacts& f) {
  PanelPlan p;
  const kcore::geo::PanelTabLayout tabs =
      kcore::geo::lay_out_panel_tabs(l.boards, static_cast<std::uint64_t>(f.cols), f.w, f.h, f.gap, f.rail, l.width, l.height);
  for (const auto& [a, b] : tabs.lines) p.lines.push_back({round3(a.x), round3(a.y), round3(b.x), round3(b.y)});
  p.holes = tabs.holes;
  const std::int64_t total = tabs.tabs;

  p.rules = panel_rules({.tabs = true,
                         .boardWidth = f.w,
                         .boardHeight = f.h,
                         .panelWidth = l.width,
                         .panelHeight = l.height,
                         .gap = f.gap,
                         .rail = f.rail,
                         .thickness = f.thickness,
                         .nearestCopper = f.nearest});
  p.separation = {{"kind", "tabs"}, {"tabs", total}};
  return p;
}

// ---- reply ----

json points_json(const std::vector<Point>& pts) {
  json out = json::array();
  for (const Point& p : pts) out.push_back({p.x, p.y});
  return out;
}

json panel_reply(const PanelFacts& f, const Box& b, const PanelLayout& l, const PanelPlan& plan,
                 const CopperSurvey& survey, bool tooling) {
  json lines = json::array(), texts = json::array(), holes = json::array();
  for (const PanelLine& ln : plan.lines)
    lines.push_back({{"x1", ln.x1}, {"y1", ln.y1}, {"x2", ln.x2}, {"y2", ln.y2}, {"width", 0.1}});
  for (const PanelText& t : plan.texts)
    texts.push_back({{"text", "V-CUT"}, {"x", t.x}, {"y", t.y}, {"size", 1.0}, {"rotation", t.rotation}});
  for (const Point& h : plan.holes) holes.push_back({{"x", h.x}, {"y", h.y}, {"drill", 0.6}, {"plated", false}});
  json tooling_holes = json::array(), fiducials = json::array();
  if (tooling) {
    for (const Point& h : l.tooling) tooling_holes.push_back({{"x", h.x}, {"y", h.y}, {"drill", 2.0}});
    for (const Point& h : l.fiducials) fiducials.push_back({{"x", h.x}, {"y", h.y}});
  }
  json shifts = json::array();
  for (const Point& at : l.boards) shifts.push_back({round3(at.x - b.min_x), round3(at.y - b.min_y)});
  json jlcpcb = nullptr;
  if (!plan.rules.empty()) {
    const bool fits = std::none_of(plan.rules.begin(), plan.rules.end(), [](const json& r) { return r["ok"] == false; });
    jlcpcb = {{"rules", plan.rules}, {"fits", fits}};
  }
  json warnings = json::array();
  if (!survey.outside.empty())
    warnings.push_back({{"copperOutsideOutline", survey.outside},
                        {"why", "every copy repeats it into the rails and the neighbouring boards: move it onto the "
                                "board or delete it"}});
  return {{"success", true},
          {"rows", f.rows},
          {"cols", f.cols},
          {"boardMm", {round3(f.w), round3(f.h)}},
          {"panelMm", {l.width, l.height}},
          {"gapMm", f.gap},
          {"railMm", f.rail},
          {"boardsAt", points_json(l.boards)},
          {"copyShift", std::move(shifts)},
          {"outlineLayer", {{"lines", std::move(lines)}, {"texts", std::move(texts)}}},
          {"holes", std::move(holes)},
          {"toolingHoles", std::move(tooling_holes)},
          {"fiducials", std::move(fiducials)},
          {"separation", plan.separation},
          {"jlcpcb", std::move(jlcpcb)},
          {"nearestCopperToEdge", survey.nearest ? *survey.nearest : json(nullptr)},
          {"warnings", std::move(warnings)},
          {"_hint", kPanelHint}};
}

}  // namespace panel_impl

json panel_rules(const PanelRuleFacts& f) {
  using panel_impl::panel_num;
  json rules = json::array();
  auto add = [&](const char* text, std::optional<bool> ok, const std::string& detail) {
    rules.push_back({{"rule", text}, {"ok", ok ? json(*ok) : json(nullptr)}, {"detail", detail}});
  };
  const double w = f.boardWidth, h = f.boardHeight, pw = f.panelWidth, ph = f.panelHeight;
  if (f.tabs) {
    add("gap between boards 1.2 mm or more (1.6 or 2.0 typical)", f.gap >= 1.2, panel_num(f.gap) + " mm");
    add("0.6 mm holes, 5 to a set, 0.35 to 0.4 mm apart", true,
        "five 0.6 mm holes at 1.0 mm pitch (0.4 mm between them), centred a third of a hole into the board");
    add("at least 2 sets an edge, one every 50 to 60 mm", true,
        "2 tabs on edges of 15 mm and longer, one more each 55 mm; 1 on shorter edges");
    add("no mouse bites on the rail side", true, "holes on the board side only");
    const double longest = std::max(pw, ph);
    add("longest panel side under 250 mm (recommended)", longest < 250, panel_num(round3(longest)) + " mm");
    if (f.nearestCopper)
      add("copper clear of the bitten edge", *f.nearestCopper >= 0.5,
          "nearest copper " + panel_num(*f.nearestCopper) +
              " mm from the board edge (mouse bites leave about 0.5 mm of rough edge)");
    return rules;
  }

  const bool size_ok = pw >= 70 && pw <= 475 && ph >= 70 && ph <= 475;
  const std::string size = panel_num(round3(pw)) + " x " + panel_num(round3(ph)) + " mm";
  // A panel over 475 mm is told to shrink, not to grow.
  const bool too_big = pw > 475 || ph > 475;
  add("panel 70 x 70 mm to 475 x 475 mm", size_ok,
      size_ok   ? size
      : too_big ? size + ": use fewer rows or columns to stay within 475 mm each way"
                : size + ": add rows or columns, or widen the rails (railMm), to reach 70 mm each way");
  if (f.thickness)
    add("board 0.6 mm thick or more", *f.thickness >= 0.6,
        panel_num(round3(*f.thickness)) + " mm (V-cut is not offered on 0.4 mm boards)");
  else
    add("board 0.6 mm thick or more", std::nullopt, "the stack-up's thickness could not be read");
  if (f.nearestCopper) {
    const double d = *f.nearestCopper;
    add("copper 0.4 mm or more from every cut (1.0 mm recommended, 2.0 mm by tall parts)", d >= 0.4,
        "nearest copper " + panel_num(d) + " mm from the board edge" +
            (d >= 0.4 && d < 1.0 ? ": passes, under the 1.0 mm JLCPCB recommends" : ""));
  } else {
    add("copper 0.4 mm or more from every cut", std::nullopt, "no copper on the board");
  }
  add("at most 25 cuts each way", f.cutsX <= 25 && f.cutsY <= 25,
      std::to_string(f.cutsX) + " vertical, " + std::to_string(f.cutsY) + " horizontal");
  const double s = f.rail > 0 ? std::min({w, h, f.rail}) : std::min(w, h);
  add("parallel cuts 2 mm apart or more", s >= 2, "closest pair " + panel_num(round3(s)) + " mm apart");
  if (f.rail > 0) {
    const double needed = f.thickness && *f.thickness <= 0.8 ? 5 : 3;
    add("rails 3 mm wide or more (5 mm on 0.8 mm boards and thinner)", f.rail >= needed,
        panel_num(f.rail) + " mm, " + panel_num(needed) + " mm needed");
  } else {
    add("rails", std::nullopt,
        "none: fine for bare boards, assembly needs rails (JLCPCB adds tooling holes and fiducials on them)");
  }
  if (f.outlineArcs)
    add("straight board edges on the cuts (no arcs)", !*f.outlineArcs,
        *f.outlineArcs ? "the outline has arcs (rounded corners): a V-cut is straight, so the corners come out "
                         "square or need milling. Square the corners, or use tabs"
                       : "rectangular");
  if (std::min(w, h) < 15)
    add("pieces under 15 mm on a side cost extra", std::nullopt,
        panel_num(round3(w)) + " x " + panel_num(round3(h)) + " mm boards");
  add("V-cut is not offered with Economic Assembly", std::nullopt, "order Standard Assembly for an assembled V-cut panel");
  return rules;
}

json panelize(const json& input) {
  using namespace panel_impl;
  json board = board_of(input);
  if (is_failed_reply(board)) return board;
  static const json kNoArgs = json::object();
  const json* args_ptr = member(input, "args");
  const json& args = args_ptr ? *args_ptr : kNoArgs;

  PanelFacts f;
  f.rows = panel_count_arg(args, "rows").value_or(1);
  f.cols = panel_count_arg(args, "cols").value_or(2);
  if (f.rows < 1 || f.cols < 1 || f.rows > kMaxBoards || f.cols > kMaxBoards || f.rows * f.cols > kMaxBoards)
    return fail("bad_args", "rows and cols are 1 or more, at most 400 boards");
  const std::string word = ascii_lower(text_at(args, "separation").value_or("none"));
  Separation sep;
  if (word == "none") sep = Separation::None;
  else if (word == "vscore") sep = Separation::VScore;
  else if (word == "tabs") sep = Separation::Tabs;
  else return fail("bad_args", "separation is none, vscore (V-cut lines, boards edge to edge) or tabs (mouse bites)");
  const std::optional<double> gap_arg = panel_number_arg(args, "gapMm");
  if (sep == Separation::VScore && gap_arg && *gap_arg != 0)
    return fail("bad_args", "V-score boards sit edge to edge: leave gapMm out or pass 0");
  f.gap = sep == Separation::VScore ? 0 : gap_arg.value_or(2.0);
  f.rail = panel_number_arg(args, "railMm").value_or(5.0);
  // JSON text cannot hold these, but a caller's own value can: they would
  // slip past every comparison below and come out as null coordinates.
  if (!std::isfinite(f.gap)) return fail("bad_args", "gapMm is not a finite number");
  if (!std::isfinite(f.rail)) return fail("bad_args", "railMm is not a finite number");
  if (f.gap < 0 || f.rail < 0) return fail("bad_args", "gapMm and railMm are 0 or more");
  if (sep == Separation::Tabs && f.gap < 1.2)
    return fail("bad_args", "mouse bites need a gap of 1.2 mm or more (JLCPCB: 1.6 or 2.0 typical)");

  const std::optional<Box> bbox = outline_bbox(board);
  if (!bbox) return fail("no_outline", "the board has no outline to step and repeat");
  const Box b = *bbox;
  if (!std::isfinite(b.min_x) || !std::isfinite(b.min_y) || !std::isfinite(b.max_x) || !std::isfinite(b.max_y))
    return fail("bad_args", "the board outline has a coordinate that is not a finite number");
  f.w = b.max_x - b.min_x;
  f.h = b.max_y - b.min_y;
  if (!(f.w <= kMaxBoardSide && f.h <= kMaxBoardSide))
    return fail("bad_args", "the board outline is " + panel_num(round3(f.w)) + " x " + panel_num(round3(f.h)) +
                                " mm: a panel takes boards of at most 10000 mm a side");

  if (sep == Separation::Tabs) {
    for (const json& t : array_at(board, "tracks")) {
      if (!is_mechanical_layer(t) || !on_border(object_point(t, "start"), b) || !on_border(object_point(t, "end"), b))
        continue;
      json refusal = fail("outline_on_mechanical_layer",
                          "the board draws its outline on a mechanical layer, and every copy in the panel brings "
                          "that outline along closed: a router following it cuts each board free, so mouse-bite "
                          "tabs cannot hold");
      refusal["_hint"] =
          "Use separation: \"vscore\", or panelize without separation and order the fab's own panel with mouse "
          "bites, or move the outline to a layer the Gerbers leave out.";
      return refusal;
    }
  }

  const CopperSurvey survey = survey_copper(board, b);
  f.nearest = survey.clearance;
  const PanelLayout layout = lay_out(f, sep);
  if (!std::isfinite(layout.width) || !std::isfinite(layout.height))
    return fail("bad_args", "gapMm and railMm make a panel whose size is not a finite number");
  for (const json& e : array_at(board, "outlineEdges"))
    if (text_at(e, "kind") == "arc") f.arcs = true;
  if (std::optional<json> stack = stack_of(input)) {
    const json* total = member(*stack, "totalUm");
    if (total && total->is_number()) f.thickness = as_f64_or_zero(*total) / 1000;
  }

  PanelPlan plan;
  if (sep == Separation::VScore) plan = vscore_plan(layout, f);
  else if (sep == Separation::Tabs) plan = tabs_plan(layout, f);
  else plan.separation = {{"kind", "none"}};
  const json* tooling = member(args, "toolingHoles");
  const bool keep_tooling = !(tooling && tooling->is_boolean() && !tooling->get<bool>());
  return panel_reply(f, b, layout, plan, survey, keep_tooling);
}

}  // namespace edachecks
