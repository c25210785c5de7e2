#include "kicad-core/ipc/fp_transform.h"
#include "kicad-core/base/reasons.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/base/rounding.h"
#include "kicad-core/geometry/arcs.h"
#include "kicad-core/ipc/pb.h"
#include "kicad-core/sexpr/numbers.h"

namespace kcore::ipc {

namespace fp_transform_file {

using pb::Bytes;
using pb::PbField;
using Out = std::variant<std::string, std::string>;  // bytes, or the reason

Out fail(std::string why) { return Out(std::in_place_index<1>, std::move(why)); }
Out done(std::string bytes) { return Out(std::in_place_index<0>, std::move(bytes)); }

constexpr std::string_view kAnyPrefix = "type.googleapis.com/";

struct Rule {
  std::vector<std::uint32_t> points;
  std::vector<std::uint32_t> angles;
  std::vector<std::pair<std::uint32_t, PbKind>> nested;
};

Rule rule_of(PbKind kind) {
  switch (kind) {
    case PbKind::Pad: return {{7}, {}, {{6, PbKind::PadStack}}};
    case PbKind::PadStack: return {{}, {6}, {}};
    case PbKind::BoardText: return {{}, {}, {{2, PbKind::Text}}};
    case PbKind::Text: return {{2}, {}, {{3, PbKind::TextAttributes}}};
    case PbKind::TextAttributes: return {{}, {4}, {}};
    case PbKind::Field: return {{}, {}, {{3, PbKind::BoardText}}};
    case PbKind::BoardTextBox: return {{}, {}, {{2, PbKind::TextBox}}};
    case PbKind::TextBox: return {{2, 3}, {}, {{4, PbKind::TextAttributes}}};
    case PbKind::BoardGraphicShape: return {{}, {}, {{1, PbKind::GraphicShape}}};
    case PbKind::GraphicShape:
      return {{}, {}, {{4, PbKind::TwoPoints}, {6, PbKind::ThreePoints}, {7, PbKind::TwoPoints},
                       {8, PbKind::PolySet}, {9, PbKind::FourPoints}}};
    case PbKind::TwoPoints: return {{1, 2}, {}, {}};
    case PbKind::ThreePoints: return {{1, 2, 3}, {}, {}};
    case PbKind::FourPoints: return {{1, 2, 3, 4}, {}, {}};
    case PbKind::PolySet: return {{}, {}, {{1, PbKind::PolygonWithHoles}}};
    case PbKind::PolygonWithHoles: return {{}, {}, {{1, PbKind::PolyLine}, {2, PbKind::PolyLine}}};
    case PbKind::PolyLine: return {{}, {}, {{1, PbKind::PolyLineNode}}};
    case PbKind::PolyLineNode: return {{1}, {}, {{2, PbKind::ThreePoints}}};
    case PbKind::Zone: return {{}, {}, {{4, PbKind::PolySet}, {10, PbKind::ZoneFilledPolygons}}};
    case PbKind::ZoneFilledPolygons: return {{}, {}, {{2, PbKind::PolySet}}};
    case PbKind::Dimension:
      return {{}, {}, {{4, PbKind::Text}, {5, PbKind::TwoPoints}, {6, PbKind::OrthogonalDimension},
                       {7, PbKind::TwoPoints}, {8, PbKind::TwoPoints}, {9, PbKind::TwoPoints}}};
    case PbKind::OrthogonalDimension: return {};
    case PbKind::ReferenceImage: return {{3}, {}, {}};
    case PbKind::Barcode: return {{5}, {6}, {}};
  }
  return {};
}

bool contains(const std::vector<std::uint32_t>& v, std::uint32_t n) {
  for (std::uint32_t x : v)
    if (x == n) return true;
  return false;
}

std::optional<std::string> expect_message(const PbField& f) {
  if (f.wire_type == 2) return std::nullopt;
  return "field " + std::to_string(f.number) + " is not a message (wire type " + std::to_string(f.wire_type) + ")";
}

std::variant<std::pair<std::int64_t, std::int64_t>, std::string> vector2_nm(std::string_view bytes) {
  using R = std::variant<std::pair<std::int64_t, std::int64_t>, std::string>;
  auto fields = pb::pb_parse_fields(bytes);
  if (!pb::pb_ok(fields)) return R(std::in_place_index<1>, pb::pb_error_text(fields));
  std::int64_t x = 0, y = 0;
  for (const PbField& f : std::get<0>(fields)) {
    if (f.wire_type != 0 || (f.number != 1 && f.number != 2)) continue;
    auto v = pb::pb_varint_value(f.value);
    if (!pb::pb_ok(v)) return R(std::in_place_index<1>, pb::pb_error_text(v));
    (f.number == 1 ? x : y) = static_cast<std::int64_t>(std::get<0>(v));
  }
  return R(std::in_place_index<0>, x, y);
}

std::variant<std::int64_t, std::string> distance_nm(std::string_view bytes) {
  using R = std::variant<std::int64_t, std::string>;
  auto fields = pb::pb_parse_fields(bytes);
  if (!pb::pb_ok(fields)) return R(std::in_place_index<1>, pb::pb_error_text(fields));
  std::int64_t v = 0;
  for (const PbField& f : std::get<0>(fields)) {
    if (f.wire_type != 0 || f.number != 1) continue;
    auto n = pb::pb_varint_value(f.value);
    if (!pb::pb_ok(n)) return R(std::in_place_index<1>, pb::pb_error_text(n));
    v = static_cast<std::int64_t>(std::get<0>(n));
  }
  return R(std::in_place_index<0>, v);
}

std::variant<double, std::string> angle_value(std::string_view bytes) {
  using R = std::variant<double, std::string>;
  auto fields = pb::pb_parse_fields(bytes);
  if (!pb::pb_ok(fields)) return R(std::in_place_index<1>, pb::pb_error_text(fields));
  double v = 0;
  for (const PbField& f : std::get<0>(fields)) {
    if (f.number != 1 || f.wire_type != 1) continue;
    if (f.value.size() != 8) return R(std::in_place_index<1>, "bad double");
    std::memcpy(&v, f.value.data(), 8);
  }
  return R(std::in_place_index<0>, v);
}

Bytes angle_message(double degrees) {
  Bytes out;
  if (degrees != 0) pb::pb_write_double_field(out, 1, degrees);
  return out;
}

Out moved_point(const RigidTransform& t, std::string_view bytes) {
  auto p = vector2_nm(bytes);
  if (p.index() == 1) return fail(std::get<1>(p));
  auto [x, y] = std::get<0>(p);
  auto [nx, ny] = rigid_transform_point(t, x, y);
  return done(pb::pb_encode_vector2(nx, ny));
}

// A rectangle turned by other than a quarter turn becomes a closed polygon.
Out rectangle_as_polygon(const RigidTransform& t, std::string_view bytes) {
  auto fields = pb::pb_parse_fields(bytes);
  if (!pb::pb_ok(fields)) return fail(pb::pb_error_text(fields));
  std::int64_t xa = 0, ya = 0, xb = 0, yb = 0, radius = 0;
  for (const PbField& f : std::get<0>(fields)) {
    if (f.number < 1 || f.number > 3) continue;
    if (auto why = expect_message(f)) return fail(*why);
    if (f.number == 3) {
      auto r = distance_nm(f.value);
      if (r.index() == 1) return fail(std::get<1>(r));
      radius = std::get<0>(r);
      continue;
    }
    auto p = vector2_nm(f.value);
    if (p.index() == 1) return fail(std::get<1>(p));
    auto [x, y] = std::get<0>(p);
    if (f.number == 1) xa = x, ya = y;
    else xb = x, yb = y;
  }
  if (radius != 0)
    return fail("a rounded rectangle cannot be rotated by " + shortest_number(t.delta) +
                " degrees (not a multiple of 90); KiCad approximates that with a polygon the bridge does not reproduce");
  Bytes line;
  for (auto [x, y] : {std::pair{xa, ya}, std::pair{xb, ya}, std::pair{xb, yb}, std::pair{xa, yb}}) {
    auto [nx, ny] = rigid_transform_point(t, x, y);
    Bytes node;
    pb::pb_write_bytes(node, 1, pb::pb_encode_vector2(nx, ny));
    pb::pb_write_bytes(line, 1, node);
  }
  pb::pb_write_varint_field(line, 2, 1);
  Bytes polygon;
  pb::pb_write_bytes(polygon, 1, line);
  Bytes set;
  pb::pb_write_bytes(set, 1, polygon);
  return done(std::move(set));
}

Out orthogonal_dimension(const RigidTransform& t, std::string_view bytes) {
  auto fields = pb::pb_parse_fields(bytes);
  if (!pb::pb_ok(fields)) return fail(pb::pb_error_text(fields));
  bool vertical = false, had_alignment = false;
  for (const PbField& f : std::get<0>(fields))
    if (f.number == 5) {
      had_alignment = true;
      if (f.wire_type == 0) {
        auto v = pb::pb_varint_value(f.value);
        vertical = pb::pb_ok(v) && std::get<0>(v) == 2;
      }
    }
  const double d = t.delta;
  bool new_y = vertical, negate = false;
  if (d > 45 && d <= 135) new_y = !vertical, negate = vertical;
  else if (d >= -135 && d < -45) new_y = !vertical, negate = !vertical;
  else negate = std::fabs(d) > 135;
  Bytes out;
  for (const PbField& f : std::get<0>(fields)) {
    if (f.number == 1 || f.number == 2) {
      if (auto why = expect_message(f)) return fail(*why);
      Out p = moved_point(t, f.value);
      if (p.index() == 1) return p;
      pb::pb_write_bytes(out, f.number, std::get<0>(p));
    } else if (f.number == 3 && negate) {
      if (auto why = expect_message(f)) return fail(*why);
      auto h = distance_nm(f.value);
      if (h.index() == 1) return fail(std::get<1>(h));
      pb::pb_write_bytes(out, 3, pb::pb_encode_distance(-std::get<0>(h)));
    } else if (f.number == 5) {
      pb::pb_write_varint_field(out, 5, new_y ? 2 : 1);
    } else {
      pb::pb_write_tagged(out, f.number, f.wire_type, f.value);
    }
  }
  if (!had_alignment && new_y) pb::pb_write_varint_field(out, 5, 2);
  return done(std::move(out));
}

std::optional<PbKind> child_kind(std::string_view type_name) {
  static const std::pair<std::string_view, PbKind> kKinds[] = {
      {"kiapi.board.types.Pad", PbKind::Pad},
      {"kiapi.board.types.BoardText", PbKind::BoardText},
      {"kiapi.board.types.Field", PbKind::Field},
      {"kiapi.board.types.BoardTextBox", PbKind::BoardTextBox},
      {"kiapi.board.types.BoardGraphicShape", PbKind::BoardGraphicShape},
      {"kiapi.board.types.Zone", PbKind::Zone},
      {"kiapi.board.types.Dimension", PbKind::Dimension},
      {"kiapi.board.types.ReferenceImage", PbKind::ReferenceImage},
      {"kiapi.board.types.Barcode", PbKind::Barcode},
  };
  for (auto [name, kind] : kKinds)
    if (name == type_name) return kind;
  return std::nullopt;
}

CoreError unsupported_child(const std::string& ref, const std::string& type_url, const std::string& why) {
  CoreError e = core_error("unsupported_child_item", "Footprint " + ref + " carries a " + type_url +
                                                         " item the bridge cannot move (" + why + "); nothing was moved");
  e = with_detail(std::move(e), "typeUrl", type_url);
  e = with_detail(std::move(e), "ref", ref);
  e = with_detail(std::move(e), "supportedTypes",
                  nlohmann::json::array({"kiapi.board.types.Pad", "kiapi.board.types.BoardText",
                                         "kiapi.board.types.Field", "kiapi.board.types.BoardTextBox",
                                         "kiapi.board.types.BoardGraphicShape", "kiapi.board.types.Zone",
                                         "kiapi.board.types.Dimension", "kiapi.board.types.ReferenceImage",
                                         "kiapi.board.types.Barcode", "kiapi.board.types.Group",
                                         "kiapi.board.types.Footprint3DModel"}));
  e = with_detail(std::move(e), "mutated", false);
  return with_reason(std::move(e), BoardReason::footprint_child_unmovable);
}

// One Any of the definition's items, moved; (the bytes, or the reason with the type URL).
std::variant<Bytes, std::pair<std::string, std::string>> moved_child(const RigidTransform& t, std::string_view any) {
  using R = std::variant<Bytes, std::pair<std::string, std::string>>;
  auto fields = pb::pb_parse_fields(any);
  if (!pb::pb_ok(fields)) return R(std::in_place_index<1>, std::string(), pb::pb_error_text(fields));
  std::string url;
  for (const PbField& f : std::get<0>(fields))
    if (f.number == 1 && f.wire_type == 2) url = std::string(f.value);
  std::string_view name = url;
  if (name.starts_with(kAnyPrefix)) name.remove_prefix(kAnyPrefix.size());
  std::optional<PbKind> kind = child_kind(name);
  if (!kind) {
    if (name == "kiapi.board.types.Group" || name == "kiapi.board.types.Footprint3DModel") return R(Bytes(any));
    return R(std::in_place_index<1>, url, "no transform rule for this item type");
  }
  Bytes out;
  for (const PbField& f : std::get<0>(fields)) {
    if (f.number == 2 && f.wire_type == 2) {
      Out moved = transform_item_bytes(t, *kind, f.value);
      if (moved.index() == 1) return R(std::in_place_index<1>, url, std::get<1>(moved));
      pb::pb_write_bytes(out, 2, std::get<0>(moved));
    } else {
      pb::pb_write_tagged(out, f.number, f.wire_type, f.value);
    }
  }
  return R(std::move(out));
}

}  // namespace fp_transform_file


std::string shortest_number(double v) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

bool quarter_turn(double delta) {
  double r = std::fmod(delta, 90.0);
  if (r < 0) r += 90.0;
  return r < 1e-6 || r > 89.999999;
}

std::pair<std::int64_t, std::int64_t> rigid_transform_point(const RigidTransform& t, std::int64_t x, std::int64_t y) {
  if (std::fabs(t.delta) < 1e-6) return {x + t.x1 - t.x0, y + t.y1 - t.y0};
  double c = 0, s = 0;
  if (quarter_turn(t.delta)) {
    static constexpr double kCos[] = {1, 0, -1, 0};
    static constexpr double kSin[] = {0, 1, 0, -1};
    const double q = std::round(t.delta / 90.0);
    long long k = std::isnan(q) ? 0 : static_cast<long long>(q) % 4;
    if (k < 0) k += 4;
    c = kCos[k];
    s = kSin[k];
  } else {
    c = std::cos(t.delta * 0.017453292519943295);
    s = std::sin(t.delta * 0.017453292519943295);
  }
  const double dx = static_cast<double>(x - t.x0);
  const double dy = static_cast<double>(y - t.y0);
  return {round_i64(c * dx + s * dy) + t.x1, round_i64(c * dy - s * dx) + t.y1};
}

double rotate_angle(double delta, double angle) {
  if (std::fabs(delta) < 1e-6) return angle;
  const double a = geo::wrap_360(angle + delta);
  return a >= 359.999999 ? 0 : a;
}

std::variant<std::string, std::string> transform_item_bytes(const RigidTransform& t, PbKind kind,
                                                            std::string_view bytes) {
  if (kind == PbKind::TextBox && !quarter_turn(t.delta))
    return fp_transform_file::fail("a text box can only be rotated by a multiple of 90 degrees, not " + shortest_number(t.delta));
  if (kind == PbKind::OrthogonalDimension) return fp_transform_file::orthogonal_dimension(t, bytes);
  auto fields = pb::pb_parse_fields(bytes);
  if (!pb::pb_ok(fields)) return fp_transform_file::fail(pb::pb_error_text(fields));
  const fp_transform_file::Rule rule = fp_transform_file::rule_of(kind);
  pb::Bytes out;
  out.reserve(bytes.size() + 16);
  for (const pb::PbField& f : std::get<0>(fields)) {
    if (fp_transform_file::contains(rule.points, f.number)) {
      if (auto why = fp_transform_file::expect_message(f)) return fp_transform_file::fail(*why);
      fp_transform_file::Out p = fp_transform_file::moved_point(t, f.value);
      if (p.index() == 1) return p;
      pb::pb_write_bytes(out, f.number, std::get<0>(p));
      continue;
    }
    if (fp_transform_file::contains(rule.angles, f.number)) {
      if (auto why = fp_transform_file::expect_message(f)) return fp_transform_file::fail(*why);
      auto a = fp_transform_file::angle_value(f.value);
      if (a.index() == 1) return fp_transform_file::fail(std::get<1>(a));
      pb::pb_write_bytes(out, f.number, fp_transform_file::angle_message(rotate_angle(t.delta, std::get<0>(a))));
      continue;
    }
    if (kind == PbKind::GraphicShape && f.number == 5) {
      if (auto why = fp_transform_file::expect_message(f)) return fp_transform_file::fail(*why);
      if (quarter_turn(t.delta)) {
        fp_transform_file::Out r = transform_item_bytes(t, PbKind::TwoPoints, f.value);
        if (r.index() == 1) return r;
        pb::pb_write_bytes(out, 5, std::get<0>(r));
      } else {
        fp_transform_file::Out r = fp_transform_file::rectangle_as_polygon(t, f.value);
        if (r.index() == 1) return r;
        pb::pb_write_bytes(out, 8, std::get<0>(r));
      }
      continue;
    }
    bool nested = false;
    for (auto [n, k] : rule.nested) {
      if (n != f.number) continue;
      if (auto why = fp_transform_file::expect_message(f)) return fp_transform_file::fail(*why);
      fp_transform_file::Out r = transform_item_bytes(t, k, f.value);
      if (r.index() == 1) return r;
      pb::pb_write_bytes(out, f.number, std::get<0>(r));
      nested = true;
      break;
    }
    if (!nested) pb::pb_write_tagged(out, f.number, f.wire_type, f.value);
  }
  return fp_transform_file::done(std::move(out));
}

Result<std::string> move_footprint_message(std::string_view footprint, const FootprintTarget& target,
                                           const std::string& ref) {
  auto fields = pb::pb_parse_fields(footprint);
  if (!pb::pb_ok(fields)) return fp_transform_file::unsupported_child(ref, "kiapi.board.types.FootprintInstance", pb::pb_error_text(fields));
  std::int64_t x0 = 0, y0 = 0;
  double old_angle = 0;
  for (const pb::PbField& f : std::get<0>(fields)) {
    if (f.number == 2 && f.wire_type == 2) {
      auto p = fp_transform_file::vector2_nm(f.value);
      if (p.index() == 0) std::tie(x0, y0) = std::get<0>(p);
    } else if (f.number == 3 && f.wire_type == 2) {
      auto a = fp_transform_file::angle_value(f.value);
      if (a.index() == 0) old_angle = std::get<0>(a);
    }
  }
  const RigidTransform t{x0, y0, target.x, target.y, normalize_angle(target.orientation - old_angle)};
  const std::string instance_url = "kiapi.board.types.FootprintInstance";
  pb::Bytes out;
  bool wrote_position = false, wrote_angle = false;
  for (const pb::PbField& f : std::get<0>(fields)) {
    if (f.number == 2) {
      pb::pb_write_bytes(out, 2, pb::pb_encode_vector2(target.x, target.y));
      wrote_position = true;
    } else if (f.number == 3) {
      pb::pb_write_bytes(out, 3, fp_transform_file::angle_message(target.orientation));
      wrote_angle = true;
    } else if (f.number >= 7 && f.number <= 10 && f.wire_type == 2) {
      fp_transform_file::Out r = transform_item_bytes(t, PbKind::Field, f.value);
      if (r.index() == 1) return fp_transform_file::unsupported_child(ref, "kiapi.board.types.Field", std::get<1>(r));
      pb::pb_write_bytes(out, f.number, std::get<0>(r));
    } else if (f.number == 6 && f.wire_type == 2) {
      auto def = pb::pb_parse_fields(f.value);
      if (!pb::pb_ok(def)) return fp_transform_file::unsupported_child(ref, instance_url, pb::pb_error_text(def));
      pb::Bytes definition;
      for (const pb::PbField& g : std::get<0>(def)) {
        if (g.number != 11 || g.wire_type != 2) {
          pb::pb_write_tagged(definition, g.number, g.wire_type, g.value);
          continue;
        }
        auto moved = fp_transform_file::moved_child(t, g.value);
        if (moved.index() == 1) {
          auto& [url, why] = std::get<1>(moved);
          return fp_transform_file::unsupported_child(ref, url, why);
        }
        pb::pb_write_bytes(definition, 11, std::get<0>(moved));
      }
      pb::pb_write_bytes(out, 6, definition);
    } else {
      pb::pb_write_tagged(out, f.number, f.wire_type, f.value);
    }
  }
  if (!wrote_position) pb::pb_write_bytes(out, 2, pb::pb_encode_vector2(target.x, target.y));
  if (!wrote_angle && target.orientation != 0) pb::pb_write_bytes(out, 3, fp_transform_file::angle_message(target.orientation));
  return out;
}

}  // namespace kcore::ipc
