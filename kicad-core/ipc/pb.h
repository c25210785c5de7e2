#pragma once
// Our own protocol-buffer wire codec (proto3 wire rules only): splitting a
// message into fields, a few readers built on it (zones above all), writers
// of varints and tagged fields, and a field-by-field rewriter. It knows
// nothing of the transport; errors are plain one-sentence texts.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kcore::pb {

// Encoded bytes; std::string so that slices are string_views into it.
using Bytes = std::string;
using Slice = std::string_view;

struct PbError {
  std::string text;
};

template <class T>
using PbResult = std::variant<T, PbError>;  // value, or the error

template <class T>
bool pb_ok(const PbResult<T>& r) { return r.index() == 0; }
template <class T>
std::string pb_error_text(const PbResult<T>& r) { return r.index() == 0 ? std::string() : std::get<1>(r).text; }

struct PbField {
  Slice value;  // varint bytes, 8 or 4 fixed bytes, or the payload after the length
  std::uint32_t number = 0;
  std::uint8_t wire_type = 0;
};

// ---- reader ----
PbResult<std::uint64_t> pb_read_varint(Slice bytes, std::size_t& pos);
PbResult<std::vector<PbField>> pb_parse_fields(Slice bytes);
PbResult<std::uint64_t> pb_varint_value(Slice value);
std::string pb_text_lossy(Slice value);
std::optional<std::string> pb_text_strict(Slice value);
// kiapi Vector2 in millimetres; missing components are 0.
std::pair<double, double> pb_decode_vector2(Slice bytes);
struct PolysetArea {
  std::uint64_t polygons = 0;
  double area_mm2 = 0;
};
PbResult<PolysetArea> pb_polyset_area(Slice bytes);

struct ZoneFill {
  std::uint64_t polygon_count = 0;
  std::int64_t layer = 0;
  double area_mm2 = 0;
};

struct DecodedZone {
  std::string id;
  std::uint32_t zone_type = 0;
  bool is_rule_area = false;
  std::vector<std::int32_t> layers;
  double outline_area_mm2 = 0;
  std::string name;
  std::string net_name;
  std::uint32_t priority = 0;
  bool filled = false;
  std::vector<ZoneFill> fills;
};

PbResult<DecodedZone> decode_zone(Slice bytes);
std::optional<std::string> zone_id_of_item(Slice bytes);

// One step of a walk over Any value bytes: skips items without a zone id,
// answers the next id and leaves `pos` after its item; nothing at the end.
std::optional<std::string> find_zone_id(const std::vector<Bytes>& items, std::size_t& pos);

// ---- writer ----
void pb_write_varint(Bytes& out, std::uint64_t value);
void pb_write_tagged(Bytes& out, std::uint32_t field, std::uint8_t wire_type, Slice bytes);
void pb_write_bytes(Bytes& out, std::uint32_t field, Slice bytes);
void pb_write_varint_field(Bytes& out, std::uint32_t field, std::uint64_t value);
void pb_write_double_field(Bytes& out, std::uint32_t field, double value);
Bytes pb_encode_distance(std::int64_t value);
Bytes pb_encode_vector2(std::int64_t x_nm, std::int64_t y_nm);

// ---- rewriter ----
struct Keep {};
struct Drop {};
struct Replace {
  Bytes bytes;
};
struct Fail {
  std::string text;
};
using Decision = std::variant<Keep, Drop, Replace, Fail>;
using Decide = std::function<Decision(std::uint32_t field, std::uint8_t wire_type, Slice value)>;

PbResult<Bytes> pb_rewrite_message(Slice bytes, const Decide& decide,
                                   const std::vector<std::pair<std::uint32_t, Bytes>>& extra = {});
// A KIID message {1: a new UUID}.
Bytes fresh_kiid_message();
PbResult<Bytes> pb_renumber_board_text(Slice bytes, const std::optional<std::string>& replacement);
// The decision used on a kiapi Field when a template's field is cloned.
Decision pb_rewrite_field_text(std::uint32_t field, std::uint8_t wire_type, Slice value,
                               const std::optional<std::string>& replacement);

}  // namespace kcore::pb
