#include "zelk-eda-checks/helpers.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>

#include "kicad-core/geometry/net_names.h"

namespace edachecks {

using nlohmann::json;

// ---- JSON field readers ----

double as_f64_or_zero(const json& v) {
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
  if (v.is_number_float()) return v.get<double>();
  return 0.0;
}

namespace helpers_file {
LookupObserver lookup_observer = nullptr;
}  // namespace helpers_file

void set_lookup_observer(LookupObserver observer) { helpers_file::lookup_observer = observer; }

const json* member(const json& row, std::string_view key) {
  if (helpers_file::lookup_observer != nullptr) helpers_file::lookup_observer(row, key);
  if (!row.is_object()) return nullptr;
  auto it = row.find(key);
  return it == row.end() ? nullptr : &*it;
}

double num_at(const json& row, std::string_view key) {
  const json* v = member(row, key);
  return v ? as_f64_or_zero(*v) : 0.0;
}

std::optional<std::string> text_at(const json& row, std::string_view key) {
  const json* v = member(row, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

const json& array_at(const json& row, std::string_view key) {
  static const json kEmpty = json::array();
  const json* v = member(row, key);
  return v && v->is_array() ? *v : kEmpty;
}

bool is_true_at(const json& row, std::string_view key) {
  const json* v = member(row, key);
  return v && v->is_boolean() && v->get<bool>();
}

namespace {

bool decimal_grammar(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - from;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t mantissa = digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

}  // namespace

std::optional<double> number_or_decimal_text(const json* v) {
  if (!v) return std::nullopt;
  if (v->is_number()) return as_f64_or_zero(*v);
  if (!v->is_string()) return std::nullopt;
  const std::string& s = v->get_ref<const std::string&>();
  if (!decimal_grammar(s)) return std::nullopt;
  // strtod, unlike from_chars, reads an underflow as 0 and an overflow as infinity.
  return std::strtod(s.c_str(), nullptr);
}

json member_or_null(const json& row, std::string_view key) {
  const json* v = member(row, key);
  return v ? *v : json(nullptr);
}

std::string str_field(const json& row, std::string_view key) {
  return text_at(row, key).value_or(std::string());
}

double number_or(const json& row, std::string_view key, double fallback) {
  const json* v = member(row, key);
  return v && v->is_number() ? as_f64_or_zero(*v) : fallback;
}

std::string net_name(const json& row) { return str_field(row, "net"); }

Point xy_of(const json& obj) { return {num_at(obj, "x"), num_at(obj, "y")}; }

Point xy_pair(const json& v) {
  if (!v.is_array()) return {};
  Point p;
  if (v.size() > 0) p.x = as_f64_or_zero(v[0]);
  if (v.size() > 1) p.y = as_f64_or_zero(v[1]);
  return p;
}

Point xy_of_member(const json& row, std::string_view key) {
  const json* v = member(row, key);
  return v ? xy_of(*v) : Point{};
}

Point xy_pair_member(const json& row, std::string_view key) {
  const json* v = member(row, key);
  return v ? xy_pair(*v) : Point{};
}

std::optional<Point> xy_pair_strict(const json& v) {
  if (!v.is_array() || v.size() < 2 || !v[0].is_number() || !v[1].is_number())
    return std::nullopt;
  return Point{as_f64_or_zero(v[0]), as_f64_or_zero(v[1])};
}

std::vector<std::string> item_layers(const json& item, const std::vector<std::string>& copper) {
  if (text_at(item, "layer") == "*.Cu" || num_at(item, "drill") > 0) return copper;
  return {str_field(item, "layer")};
}

bool keep_cut_position(std::size_t i, std::size_t n, double gap) {
  return !((i == 0 || i == n) && !(gap > 0));
}

// ---- Geometry ----

double distance_to_shape(Point p1, Point p2, const BlockerShape& s) {
  if (s.is_capsule) return segment_distance(p1, p2, s.a, s.b) - s.half_width;
  if (s.polygon.empty()) return std::numeric_limits<double>::max();
  if (point_in_polygon(p1, s.polygon) || point_in_polygon(p2, s.polygon)) return 0.0;
  double best = std::numeric_limits<double>::max();
  const std::size_t n = s.polygon.size();
  for (std::size_t i = 0; i < n; ++i)
    best = std::min(best, segment_distance(p1, p2, s.polygon[i], s.polygon[(i + 1) % n]));
  return best;
}

Box shape_bbox(const BlockerShape& s) {
  if (s.is_capsule) {
    return {std::min(s.a.x, s.b.x) - s.half_width, std::min(s.a.y, s.b.y) - s.half_width,
            std::max(s.a.x, s.b.x) + s.half_width, std::max(s.a.y, s.b.y) + s.half_width};
  }
  Box b{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  for (const Point& p : s.polygon) {
    b.min_x = std::fmin(b.min_x, p.x);
    b.min_y = std::fmin(b.min_y, p.y);
    b.max_x = std::fmax(b.max_x, p.x);
    b.max_y = std::fmax(b.max_y, p.y);
  }
  return b;
}

BlockerShape pad_copper_polygon(const json& pad) {
  BlockerShape out;
  const json& pts = array_at(pad, "copperPoints");
  if (pts.size() >= 3) {
    for (const json& p : pts) out.polygon.push_back(xy_pair(p));
    return out;
  }
  const double x = num_at(pad, "x"), y = num_at(pad, "y");
  const double sx = num_at(pad, "sizeX"), sy = num_at(pad, "sizeY");
  const double a = num_at(pad, "rotation") * M_PI / 180.0;
  const double c = std::cos(a), s = std::sin(a);
  const std::optional<std::string> shape = text_at(pad, "shape");
  if (shape == "round" || shape == "circle") {
    out.is_capsule = true;
    out.half_width = std::min(sx, sy) / 2;
    const double l = std::fabs(sx - sy) / 2;
    if (sx >= sy) {
      out.a = {x - c * l, y - s * l};
      out.b = {x + c * l, y + s * l};
    } else {
      out.a = {x + s * l, y - c * l};
      out.b = {x - s * l, y + c * l};
    }
    return out;
  }
  const Point corners[4] = {{-sx / 2, -sy / 2}, {sx / 2, -sy / 2}, {sx / 2, sy / 2}, {-sx / 2, sy / 2}};
  for (const Point& p : corners) out.polygon.push_back({x + p.x * c - p.y * s, y + p.x * s + p.y * c});
  return out;
}

double track_length(const json& track) {
  const Point a = xy_of(member(track, "start") ? *member(track, "start") : json());
  const Point b = xy_of(member(track, "end") ? *member(track, "end") : json());
  return std::sqrt((b.x - a.x) * (b.x - a.x) + (b.y - a.y) * (b.y - a.y));
}

Point unit_vector(Point v) {
  const double len2 = v.x * v.x + v.y * v.y;
  if (!(len2 > 0)) return {};
  const double l = std::sqrt(len2);
  return {v.x / l, v.y / l};
}

Point frame_point(Point o, Point u, Point v, double a, double b) {
  return {o.x + a * u.x + b * v.x, o.y + a * u.y + b * v.y};
}

// ---- Net names ----

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& ch : out)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

std::string trim_space(std::string_view text) {
  std::size_t a = 0, b = text.size();
  while (a < b && std::isspace(static_cast<unsigned char>(text[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(text[b - 1]))) --b;
  return std::string(text.substr(a, b - a));
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) { return kcore::names::same_ignoring_ascii_case(a, b); }

bool net_is(const json& row, std::string_view wanted) {
  const std::optional<std::string> net = text_at(row, "net");
  return net && equals_ignore_ascii_case(*net, wanted);
}

const json* map_get_ignore_case(const json& map, std::string_view name) {
  if (!map.is_object()) return nullptr;
  for (auto it = map.begin(); it != map.end(); ++it)
    if (equals_ignore_ascii_case(it.key(), name)) return &it.value();
  return nullptr;
}

// ---- Designators ----

namespace {
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// `upper` folds ASCII letters of the prefix; the engine's own order keeps them.
DesignatorKey split_with(std::string_view d, bool upper) {
  DesignatorKey k;
  std::size_t i = 0;
  while (i < d.size() && !is_digit(d[i])) ++i;
  k.prefix = upper ? ascii_upper(d.substr(0, i)) : std::string(d.substr(0, i));
  const std::size_t from = i;
  while (i < d.size() && is_digit(d[i])) ++i;
  const std::string_view digits = d.substr(from, i - from);
  std::uint64_t n = 0;
  if (!digits.empty()) {
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc()) n = 0;
  }
  k.number = n;
  k.rest = std::string(d.substr(i));
  return k;
}
}  // namespace

DesignatorKey split_designator(std::string_view d) { return split_with(d, false); }
DesignatorKey natural_designator_key(std::string_view d) { return split_with(d, true); }

std::string pad_pin_id(const json& pad) { return str_field(pad, "ref") + "." + str_field(pad, "name"); }

std::vector<std::pair<std::string, std::string>> split_pin_id(const json& list) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!list.is_array()) return out;
  for (const json& v : list) {
    if (!v.is_string()) continue;
    const std::string& s = v.get_ref<const std::string&>();
    const std::size_t dot = s.find('.');
    if (dot == std::string::npos) continue;
    out.emplace_back(s.substr(0, dot), s.substr(dot + 1));
  }
  return out;
}

const json* component_with_ref(const json& rows, std::string_view ref) {
  if (!rows.is_array()) return nullptr;
  for (const json& r : rows)
    if (text_at(r, "ref") == std::optional<std::string>(std::string(ref))) return &r;
  return nullptr;
}

// ---- Sort orders ----

bool natural_key_less(const DesignatorKey& a, const DesignatorKey& b) {
  if (a.prefix != b.prefix) return a.prefix < b.prefix;
  if (a.number != b.number) return a.number < b.number;
  return a.rest < b.rest;
}

bool designator_text_less(std::string_view a, std::string_view b) {
  return natural_key_less(natural_designator_key(a), natural_designator_key(b));
}

bool decoupling_part_less(std::string_view a, std::string_view b) {
  return natural_key_less(split_designator(a), split_designator(b));
}

bool decoupling_candidate_less(const json& a, const json& b, const std::vector<std::string>& later) {
  const std::string na = str_field(a, "name"), nb = str_field(b, "name");
  const bool la = std::find(later.begin(), later.end(), na) != later.end();
  const bool lb = std::find(later.begin(), later.end(), nb) != later.end();
  if (la != lb) return !la;
  return decoupling_part_less(na, nb);
}

namespace {
std::int64_t priority_of(const json& row) {
  const json* p = member(row, "priority");
  if (p && p->is_number_integer()) return p->get<std::int64_t>();
  return 99;
}

// Descending by a number; rows without a number go last.
bool number_desc_missing_last(const json& a, const json& b, std::string_view key) {
  const json* va = member(a, key);
  const json* vb = member(b, key);
  const bool ha = va && va->is_number(), hb = vb && vb->is_number();
  if (ha != hb) return ha;
  if (!ha) return false;
  return plain_number_less(as_f64_or_zero(*vb), as_f64_or_zero(*va));
}

std::int64_t total_order_key(double d) {
  std::int64_t bits = std::bit_cast<std::int64_t>(d);
  return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

int severity_rank(const json& row) {
  const std::optional<std::string> s = text_at(row, "severity");
  if (s == "error") return 0;
  if (s == "warning") return 1;
  return 2;
}
}  // namespace

bool rule_priority_less(const json& a, const json& b) {
  const bool aa = text_at(a, "scope1") == "All", ba = text_at(b, "scope1") == "All";
  if (aa != ba) return aa;
  return priority_of(a) < priority_of(b);
}

bool track_length_greater(const json& a, const json& b) {
  return plain_number_less(track_length(b), track_length(a));
}

bool clearance_pair_less(const json& a, const json& b) {
  return plain_number_less(num_at(a, "distanceMm"), num_at(b, "distanceMm"));
}

bool height_less(const json& a, const json& b) { return number_desc_missing_last(a, b, "heightMm"); }

bool review_finding_less(const json& a, const json& b) {
  const int ra = severity_rank(a), rb = severity_rank(b);
  if (ra != rb) return ra < rb;
  return str_field(a, "check") < str_field(b, "check");
}

bool return_path_less(const json& a, const json& b) {
  return number_desc_missing_last(a, b, "unreferencedMm");
}

bool placement_score_less(const json& a, const json& b) {
  return total_order_key(num_at(a, "points")) > total_order_key(num_at(b, "points"));
}

bool plain_number_less(double a, double b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

// ---- Numbers as text ----

double round_to(double value, double step) { return std::round(value / step) * step; }

double round3(double value) {
  if (!std::isfinite(value)) return value;
  return std::round(value * 1000.0) / 1000.0;
}

std::string shortest_number(double value) {
  if (value == 0) return "0";  // also folds -0
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

double round_places(double value, int decimals) {
  if (!std::isfinite(value)) return value;
  const double scale = std::pow(10.0, decimals);
  return std::round(value * scale) / scale;
}

json finite_or_null(double value) { return std::isfinite(value) ? json(value) : json(nullptr); }

std::string fixed_text(double value, int decimals) {
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

std::string decimal_text(std::uint64_t count) { return std::to_string(count); }

}  // namespace edachecks
