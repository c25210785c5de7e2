#include "kicad-core/ipc/pb.h"

#include <cmath>
#include <cstring>

#include "kicad-core/board_model/geometry.h"
#include "kicad-core/sexpr/numbers.h"

namespace kcore::pb {
namespace {

template <class T>
const PbError* err_of(const PbResult<T>& r) {
  return std::get_if<PbError>(&r);
}

// One point per node: a plain point, or an arc's start, mid and end.
PbResult<std::vector<geo::Pt>> polyline_points(Slice bytes) {
  auto fields = pb_parse_fields(bytes);
  if (auto* e = err_of(fields)) return *e;
  std::vector<geo::Pt> pts;
  for (const PbField& node : std::get<0>(fields)) {
    if (node.number != 1 || node.wire_type != 2) continue;
    auto inner = pb_parse_fields(node.value);
    if (auto* e = err_of(inner)) return *e;
    for (const PbField& g : std::get<0>(inner)) {
      if (g.wire_type != 2) continue;
      if (g.number == 1) {
        auto [x, y] = pb_decode_vector2(g.value);
        pts.push_back({x, y});
      } else if (g.number == 2) {
        auto arc = pb_parse_fields(g.value);
        if (auto* e = err_of(arc)) return *e;
        for (const PbField& p : std::get<0>(arc)) {
          if (p.wire_type != 2 || p.number < 1 || p.number > 3) continue;
          auto [x, y] = pb_decode_vector2(p.value);
          pts.push_back({x, y});
        }
      }
    }
  }
  return pts;
}

void write_key(Bytes& out, std::uint32_t field, std::uint8_t wire_type) {
  pb_write_varint(out, (static_cast<std::uint64_t>(field) << 3) | wire_type);
}

}  // namespace

PbResult<std::uint64_t> pb_read_varint(Slice bytes, std::size_t& pos) {
  std::uint64_t value = 0;
  unsigned shift = 0;
  for (;;) {
    // The length test comes first: ten continuation bytes are too long even
    // when the data ends right there.
    if (shift > 63) return PbError{"varint longer than 10 bytes"};
    if (pos >= bytes.size()) return PbError{"truncated varint"};
    const auto byte = static_cast<unsigned char>(bytes[pos++]);
    if (shift < 64) value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    shift += 7;
    if ((byte & 0x80) == 0) return value;
  }
}

PbResult<std::vector<PbField>> pb_parse_fields(Slice bytes) {
  std::vector<PbField> out;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    auto key = pb_read_varint(bytes, pos);
    if (auto* e = err_of(key)) return *e;
    const std::uint64_t k = std::get<0>(key);
    const auto number = static_cast<std::uint32_t>(k >> 3);
    const auto wire = static_cast<std::uint8_t>(k & 7);
    if (number == 0) return PbError{"field number 0"};
    PbField f{{}, number, wire};
    switch (wire) {
      case 0: {
        const std::size_t start = pos;
        auto v = pb_read_varint(bytes, pos);
        if (auto* e = err_of(v)) return *e;
        f.value = bytes.substr(start, pos - start);
        break;
      }
      case 1:
        if (bytes.size() - pos < 8) return PbError{"truncated fixed64"};
        f.value = bytes.substr(pos, 8);
        pos += 8;
        break;
      case 5:
        if (bytes.size() - pos < 4) return PbError{"truncated fixed32"};
        f.value = bytes.substr(pos, 4);
        pos += 4;
        break;
      case 2: {
        auto len = pb_read_varint(bytes, pos);
        if (auto* e = err_of(len)) return *e;
        const std::uint64_t n = std::get<0>(len);
        if (n > UINT64_MAX - pos) return PbError{"bad length"};
        if (pos + n > bytes.size()) return PbError{"truncated bytes"};
        f.value = bytes.substr(pos, static_cast<std::size_t>(n));
        pos += static_cast<std::size_t>(n);
        break;
      }
      default:
        return PbError{"unsupported wire type " + std::to_string(wire) + " on field " + std::to_string(number)};
    }
    out.push_back(f);
  }
  return out;
}

PbResult<std::uint64_t> pb_varint_value(Slice value) {
  std::size_t pos = 0;
  return pb_read_varint(value, pos);
}

std::string pb_text_lossy(Slice value) {
  std::string out;
  out.reserve(value.size());
  const auto* p = reinterpret_cast<const unsigned char*>(value.data());
  const std::size_t n = value.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) { out.push_back(static_cast<char>(c)); ++i; continue; }
    if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
    bool good = len != 0 && i + len <= n;
    for (std::size_t k = 1; good && k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) good = false;
      else cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if (good) {
      if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
        good = false;
    }
    if (good) {
      out.append(reinterpret_cast<const char*>(p + i), len);
      i += len;
      continue;
    }
    // One replacement per maximal invalid prefix, as the usual lossy decoders do.
    out += "\xEF\xBF\xBD";
    std::size_t skip = 1;
    if (len != 0) {
      while (skip < len && i + skip < n && (p[i + skip] & 0xC0) == 0x80) ++skip;
    }
    i += skip;
  }
  return out;
}

std::optional<std::string> pb_text_strict(Slice value) {
  std::string text = pb_text_lossy(value);
  // A lossy result that differs in length or holds a replacement the input
  // did not hold means the bytes were not valid UTF-8.
  if (text.size() != value.size() || text != value) return std::nullopt;
  return text;
}

std::pair<double, double> pb_decode_vector2(Slice bytes) {
  double x = 0, y = 0;
  auto fields = pb_parse_fields(bytes);
  if (!pb_ok(fields)) return {x, y};
  for (const PbField& f : std::get<0>(fields)) {
    if (f.wire_type != 0 || (f.number != 1 && f.number != 2)) continue;
    auto v = pb_varint_value(f.value);
    if (!pb_ok(v)) continue;
    const double mm = static_cast<double>(static_cast<std::int64_t>(std::get<0>(v))) / 1'000'000.0;
    (f.number == 1 ? x : y) = mm;
  }
  return {x, y};
}

PbResult<PolysetArea> pb_polyset_area(Slice bytes) {
  auto set = pb_parse_fields(bytes);
  if (auto* e = err_of(set)) return *e;
  PolysetArea out;
  for (const PbField& poly : std::get<0>(set)) {
    if (poly.number != 1 || poly.wire_type != 2) continue;
    ++out.polygons;
    auto rings = pb_parse_fields(poly.value);
    if (auto* e = err_of(rings)) return *e;
    for (const PbField& ring : std::get<0>(rings)) {
      if (ring.wire_type != 2) continue;
      auto pts = polyline_points(ring.value);
      if (auto* e = err_of(pts)) return *e;
      const double area = std::fabs(geo::polygon_area(std::get<0>(pts)));
      if (ring.number == 1) out.area_mm2 += area;
      else if (ring.number == 2) out.area_mm2 -= area;
    }
  }
  return out;
}

PbResult<DecodedZone> decode_zone(Slice bytes) {
  auto fields = pb_parse_fields(bytes);
  if (auto* e = err_of(fields)) return *e;
  DecodedZone z;
  for (const PbField& f : std::get<0>(fields)) {
    switch (f.number) {
      case 1:
        if (f.wire_type == 2) {
          auto kiid = pb_parse_fields(f.value);
          if (auto* e = err_of(kiid)) return *e;
          for (const PbField& k : std::get<0>(kiid))
            if (k.number == 1 && k.wire_type == 2) z.id = pb_text_lossy(k.value);
        }
        break;
      case 2:
        if (f.wire_type == 0) {
          auto v = pb_varint_value(f.value);
          if (auto* e = err_of(v)) return *e;
          z.zone_type = static_cast<std::uint32_t>(std::get<0>(v));
          z.is_rule_area = z.zone_type == 3;
        }
        break;
      case 3:
        if (f.wire_type == 2) {
          std::size_t pos = 0;
          while (pos < f.value.size()) {
            auto v = pb_read_varint(f.value, pos);
            if (auto* e = err_of(v)) {
              if (e->text == "truncated varint") return PbError{"truncated packed varint"};
              return *e;
            }
            z.layers.push_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(std::get<0>(v))));
          }
        } else if (f.wire_type == 0) {
          auto v = pb_varint_value(f.value);
          if (auto* e = err_of(v)) return *e;
          z.layers.push_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(std::get<0>(v))));
        }
        break;
      case 4:
        if (f.wire_type == 2) {
          auto a = pb_polyset_area(f.value);
          if (auto* e = err_of(a)) return *e;
          z.outline_area_mm2 = std::get<0>(a).area_mm2;
        }
        break;
      case 5:
        if (f.wire_type == 2) z.name = pb_text_lossy(f.value);
        break;
      case 6:
        if (f.wire_type == 2) {
          auto settings = pb_parse_fields(f.value);
          if (auto* e = err_of(settings)) return *e;
          for (const PbField& s : std::get<0>(settings)) {
            if (s.number != 8 || s.wire_type != 2) continue;
            auto net = pb_parse_fields(s.value);
            if (auto* e = err_of(net)) return *e;
            for (const PbField& n : std::get<0>(net))
              if (n.number == 2 && n.wire_type == 2) z.net_name = pb_text_lossy(n.value);
          }
        }
        break;
      case 7:
        if (f.wire_type == 2) z.is_rule_area = true;
        break;
      case 8:
        if (f.wire_type == 0) {
          auto v = pb_varint_value(f.value);
          if (auto* e = err_of(v)) return *e;
          z.priority = static_cast<std::uint32_t>(std::get<0>(v));
        }
        break;
      case 9:
        if (f.wire_type == 0) {
          auto v = pb_varint_value(f.value);
          if (auto* e = err_of(v)) return *e;
          z.filled = std::get<0>(v) != 0;
        }
        break;
      case 10:
        if (f.wire_type == 2) {
          auto fill_fields = pb_parse_fields(f.value);
          if (auto* e = err_of(fill_fields)) return *e;
          ZoneFill fill;
          for (const PbField& g : std::get<0>(fill_fields)) {
            if (g.number == 1 && g.wire_type == 0) {
              auto v = pb_varint_value(g.value);
              if (auto* e = err_of(v)) return *e;
              fill.layer = static_cast<std::int64_t>(std::get<0>(v));
            } else if (g.number == 2 && g.wire_type == 2) {
              auto a = pb_polyset_area(g.value);
              if (auto* e = err_of(a)) return *e;
              fill.polygon_count = std::get<0>(a).polygons;
              fill.area_mm2 = std::get<0>(a).area_mm2;
            }
          }
          z.fills.push_back(fill);
        }
        break;
      default:
        break;
    }
  }
  return z;
}

std::optional<std::string> zone_id_of_item(Slice bytes) {
  auto z = decode_zone(bytes);
  if (!pb_ok(z) || std::get<0>(z).id.empty()) return std::nullopt;
  return std::get<0>(z).id;
}

std::optional<std::string> find_zone_id(const std::vector<Bytes>& items, std::size_t& pos) {
  while (pos < items.size()) {
    std::optional<std::string> id = zone_id_of_item(items[pos]);
    ++pos;
    if (id) return id;
  }
  return std::nullopt;
}

void pb_write_varint(Bytes& out, std::uint64_t value) {
  // One append instead of a push per byte: encoders write millions of these.
  char buf[10];
  std::size_t n = 0;
  while (value >= 0x80) {
    buf[n++] = static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  buf[n++] = static_cast<char>(value);
  out.append(buf, n);
}

void pb_write_tagged(Bytes& out, std::uint32_t field, std::uint8_t wire_type, Slice bytes) {
  write_key(out, field, wire_type);
  if (wire_type == 2) pb_write_varint(out, bytes.size());
  out.append(bytes);
}

void pb_write_bytes(Bytes& out, std::uint32_t field, Slice bytes) { pb_write_tagged(out, field, 2, bytes); }

void pb_write_varint_field(Bytes& out, std::uint32_t field, std::uint64_t value) {
  write_key(out, field, 0);
  pb_write_varint(out, value);
}

void pb_write_double_field(Bytes& out, std::uint32_t field, double value) {
  write_key(out, field, 1);
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
}

Bytes pb_encode_distance(std::int64_t value) {
  Bytes out;
  out.reserve(11);
  if (value != 0) pb_write_varint_field(out, 1, static_cast<std::uint64_t>(value));
  return out;
}

Bytes pb_encode_vector2(std::int64_t x_nm, std::int64_t y_nm) {
  Bytes out;
  out.reserve(22);
  if (x_nm != 0) pb_write_varint_field(out, 1, static_cast<std::uint64_t>(x_nm));
  if (y_nm != 0) pb_write_varint_field(out, 2, static_cast<std::uint64_t>(y_nm));
  return out;
}

PbResult<Bytes> pb_rewrite_message(Slice bytes, const Decide& decide,
                                   const std::vector<std::pair<std::uint32_t, Bytes>>& extra) {
  auto fields = pb_parse_fields(bytes);
  if (auto* e = err_of(fields)) return *e;
  Bytes out;
  out.reserve(bytes.size() + 64);
  for (const PbField& f : std::get<0>(fields)) {
    Decision d = decide(f.number, f.wire_type, f.value);
    if (auto* fail = std::get_if<Fail>(&d)) return PbError{fail->text};
    if (std::holds_alternative<Drop>(d)) continue;
    if (auto* rep = std::get_if<Replace>(&d)) {
      pb_write_bytes(out, f.number, rep->bytes);
      continue;
    }
    pb_write_tagged(out, f.number, f.wire_type, f.value);
  }
  for (const auto& [number, value] : extra) pb_write_bytes(out, number, value);
  return out;
}

Bytes fresh_kiid_message() {
  Bytes out;
  pb_write_bytes(out, 1, new_uuid());
  return out;
}

PbResult<Bytes> pb_renumber_board_text(Slice bytes, const std::optional<std::string>& replacement) {
  return pb_rewrite_message(bytes, [&](std::uint32_t field, std::uint8_t, Slice value) -> Decision {
    if (field == 1) return Replace{fresh_kiid_message()};
    if (field == 2 && replacement) {
      auto text = pb_rewrite_message(value, [&](std::uint32_t f, std::uint8_t, Slice) -> Decision {
        if (f == 5) return Replace{*replacement};
        return Keep{};
      });
      if (auto* e = err_of(text)) return Fail{e->text};
      return Replace{std::get<0>(std::move(text))};
    }
    return Keep{};
  });
}

Decision pb_rewrite_field_text(std::uint32_t field, std::uint8_t, Slice value,
                               const std::optional<std::string>& replacement) {
  if (field != 3) return Keep{};
  auto text = pb_renumber_board_text(value, replacement);
  if (auto* e = err_of(text)) return Fail{e->text};
  return Replace{std::get<0>(std::move(text))};
}

}  // namespace kcore::pb
