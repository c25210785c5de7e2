#include "kicad-core/ipc/pb.h"

#include <cmath>
#include <limits>
#include <map>
#include <optional>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kicad-core/ipc/zone_encode.h"
#include "kicad-core/ipc/zone_settings.h"

namespace kcore::pb {

namespace {

Bytes hex(std::initializer_list<int> bytes) {
  Bytes out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

template <class T>
std::string err(const PbResult<T>& r) {
  return pb_ok(r) ? std::string("<ok>") : std::get<1>(r).text;
}

Bytes kiid(const std::string& id) {
  Bytes out;
  pb_write_bytes(out, 1, id);
  return out;
}

// A PolyLine of plain points in nanometres.
Bytes polyline(const std::vector<std::pair<std::int64_t, std::int64_t>>& pts) {
  Bytes line;
  for (auto [x, y] : pts) {
    Bytes node;
    pb_write_bytes(node, 1, pb_encode_vector2(x, y));
    pb_write_bytes(line, 1, node);
  }
  pb_write_varint_field(line, 2, 1);
  return line;
}

Bytes square(std::int64_t x0, std::int64_t y0, std::int64_t side, bool clockwise) {
  if (clockwise) return polyline({{x0, y0}, {x0, y0 + side}, {x0 + side, y0 + side}, {x0 + side, y0}});
  return polyline({{x0, y0}, {x0 + side, y0}, {x0 + side, y0 + side}, {x0, y0 + side}});
}

}  // namespace

TEST(PbWriter, EncodesTheKnownVectors) {
  EXPECT_EQ(pb_encode_vector2(1'000'000, -500'000),
            hex({0x08, 0xC0, 0x84, 0x3D, 0x10, 0xE0, 0xBD, 0xE1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
  EXPECT_EQ(pb_encode_vector2(0, 0), Bytes());
  EXPECT_EQ(pb_encode_distance(150'000), hex({0x08, 0xF0, 0x93, 0x09}));
  EXPECT_EQ(pb_encode_distance(0), Bytes());
  Bytes d;
  pb_write_double_field(d, 6, 1.0);
  EXPECT_EQ(d, hex({0x31, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
  Bytes empty;
  pb_write_bytes(empty, 3, "");
  EXPECT_EQ(empty, hex({0x1A, 0x00}));
  Bytes zero;
  pb_write_varint_field(zero, 2, 0);
  EXPECT_EQ(zero, hex({0x10, 0x00}));
}

TEST(PbReader, HostileInputFailsWithItsOwnMessage) {
  struct Case {
    Bytes input;
    const char* error;
  };
  const Case cases[] = {
      {Bytes(10, '\xFF'), "varint longer than 10 bytes"},
      {Bytes(11, '\xFF'), "varint longer than 10 bytes"},
      {hex({0x80}), "truncated varint"},
      {hex({0x08, 0x80, 0x80}), "truncated varint"},
      {hex({0x00}), "field number 0"},
      {hex({0x0B}), "unsupported wire type 3 on field 1"},
      {hex({0x0C}), "unsupported wire type 4 on field 1"},
      {hex({0x16}), "unsupported wire type 6 on field 2"},
      {hex({0x0F}), "unsupported wire type 7 on field 1"},
      {hex({0x0A, 0x05, 0x01, 0x02}), "truncated bytes"},
      {hex({0x09, 1, 2, 3, 4, 5, 6, 7}), "truncated fixed64"},
      {hex({0x0D, 1, 2, 3}), "truncated fixed32"},
      // A length near 2^64 must not wrap around the end test.
      {hex({0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00}), "bad length"},
      {hex({0x0A, 0xE8, 0x07, 0x00}), "truncated bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(err(pb_parse_fields(c.input)), c.error);
  }
  EXPECT_TRUE(pb_ok(pb_parse_fields("")));
  EXPECT_TRUE(std::get<0>(pb_parse_fields("")).empty());
}

TEST(PbReader, SplitsFieldsIntoSlicesInWireOrder) {
  Bytes msg;
  pb_write_varint_field(msg, 1, 300);
  pb_write_bytes(msg, 2, "abc");
  pb_write_double_field(msg, 3, 2.5);
  pb_write_tagged(msg, 4, 5, hex({1, 2, 3, 4}));
  pb_write_bytes(msg, 2, "d");
  auto fields = pb_parse_fields(msg);
  ASSERT_TRUE(pb_ok(fields));
  const auto& f = std::get<0>(fields);
  ASSERT_EQ(f.size(), 5u);
  EXPECT_EQ(f[0].number, 1u);
  EXPECT_EQ(f[0].wire_type, 0);
  EXPECT_EQ(std::get<0>(pb_varint_value(f[0].value)), 300u);
  EXPECT_EQ(f[1].value, "abc");
  EXPECT_EQ(f[2].value.size(), 8u);
  EXPECT_EQ(f[3].value, hex({1, 2, 3, 4}));
  EXPECT_EQ(f[4].value, "d");
}

TEST(PbReader, DeepNestingIsReadLevelByLevelWithoutRecursionLimits) {
  // 2,000 nested length-delimited levels: the reader only ever splits one
  // level, so depth cannot exhaust the stack.
  Bytes msg = "x";
  for (int i = 0; i < 2000; ++i) {
    Bytes outer;
    pb_write_bytes(outer, 1, msg);
    msg = std::move(outer);
  }
  Slice cur = msg;
  int depth = 0;
  for (;;) {
    auto fields = pb_parse_fields(cur);
    if (!pb_ok(fields) || std::get<0>(fields).size() != 1) break;
    cur = std::get<0>(fields)[0].value;
    ++depth;
  }
  EXPECT_EQ(depth, 2000);
  EXPECT_EQ(cur, "x");
  // A polyset built of garbage nested messages fails, never crashes.
  EXPECT_NE(err(pb_polyset_area(hex({0x0A, 0x03, 0x0A, 0x05, 0x01}))), "<ok>");
}

TEST(PbText, LossyReplacesInvalidSequencesAndStrictRefusesThem) {
  EXPECT_EQ(pb_text_lossy("GND"), "GND");
  EXPECT_EQ(pb_text_lossy("\xC3\xA9"), "\xC3\xA9");
  EXPECT_EQ(pb_text_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(pb_text_strict("\xC3\xA9"), std::optional<std::string>("\xC3\xA9"));
  EXPECT_EQ(pb_text_strict("a\xFF"), std::nullopt);
  EXPECT_EQ(pb_text_strict("\xC3"), std::nullopt);
}

TEST(PbVector2, ReadsSignedNanometresAsMillimetres) {
  auto [x, y] = pb_decode_vector2(pb_encode_vector2(1'000'000, -500'000));
  EXPECT_DOUBLE_EQ(x, 1.0);
  EXPECT_DOUBLE_EQ(y, -0.5);
  // A component of the wrong wire type is ignored.
  Bytes odd;
  pb_write_bytes(odd, 1, "zz");
  pb_write_varint_field(odd, 2, 2'000'000);
  auto [a, b] = pb_decode_vector2(odd);
  EXPECT_EQ(a, 0.0);
  EXPECT_DOUBLE_EQ(b, 2.0);
}

TEST(PbZone, DecodesTheKnownZoneBytes) {
  const Bytes z = hex({0x0A, 0x03, 0x0A, 0x01, 0x7A, 0x10, 0x01, 0x1A, 0x02, 0x03, 0x22, 0x2A, 0x01, 0x6E,
                       0x32, 0x07, 0x42, 0x05, 0x12, 0x03, 0x47, 0x4E, 0x44, 0x40, 0x02, 0x48, 0x01});
  ASSERT_EQ(z.size(), 27u);
  auto r = decode_zone(z);
  ASSERT_TRUE(pb_ok(r)) << err(r);
  const DecodedZone& d = std::get<0>(r);
  EXPECT_EQ(d.id, "z");
  EXPECT_EQ(d.zone_type, 1u);
  EXPECT_FALSE(d.is_rule_area);
  EXPECT_EQ(d.layers, (std::vector<std::int32_t>{3, 34}));
  EXPECT_EQ(d.name, "n");
  EXPECT_EQ(d.net_name, "GND");
  EXPECT_EQ(d.priority, 2u);
  EXPECT_TRUE(d.filled);
  EXPECT_EQ(d.outline_area_mm2, 0.0);
  EXPECT_TRUE(d.fills.empty());
}

TEST(PbZone, PackedAndSeparateLayersReadAlikeAndRuleAreasAreRecognised) {
  Bytes packed, separate;
  pb_write_bytes(packed, 3, hex({0x03, 0x22}));
  pb_write_varint_field(separate, 3, 3);
  pb_write_varint_field(separate, 3, 34);
  EXPECT_EQ(std::get<0>(decode_zone(packed)).layers, std::get<0>(decode_zone(separate)).layers);
  Bytes rule_type;
  pb_write_varint_field(rule_type, 2, 3);
  EXPECT_TRUE(std::get<0>(decode_zone(rule_type)).is_rule_area);
  Bytes rule_settings;
  pb_write_varint_field(rule_settings, 2, 1);
  pb_write_bytes(rule_settings, 7, "");
  EXPECT_TRUE(std::get<0>(decode_zone(rule_settings)).is_rule_area);
  Bytes bad_packed;
  pb_write_bytes(bad_packed, 3, hex({0x03, 0x80}));
  EXPECT_EQ(err(decode_zone(bad_packed)), "truncated packed varint");
}

TEST(PbPolyset, NetAreaSubtractsHolesWhateverTheWinding) {
  for (bool clockwise : {false, true}) {
    SCOPED_TRACE(clockwise ? "clockwise" : "counter-clockwise");
    Bytes polygon;
    pb_write_bytes(polygon, 1, square(0, 0, 10'000'000, clockwise));
    pb_write_bytes(polygon, 2, square(4'000'000, 4'000'000, 2'000'000, !clockwise));
    Bytes set;
    pb_write_bytes(set, 1, polygon);
    auto a = pb_polyset_area(set);
    ASSERT_TRUE(pb_ok(a)) << err(a);
    EXPECT_EQ(std::get<0>(a).polygons, 1u);
    EXPECT_NEAR(std::get<0>(a).area_mm2, 96.0, 1e-9);
  }
}

TEST(PbZone, FindZoneIdWalksPastItemsWithoutAnId) {
  Bytes empty_id;
  pb_write_bytes(empty_id, 1, kiid(""));
  Bytes with_id;
  pb_write_bytes(with_id, 1, kiid("a"));
  const std::vector<Bytes> items = {hex({0x0B}), empty_id, with_id};
  std::size_t pos = 0;
  EXPECT_EQ(find_zone_id(items, pos), std::optional<std::string>("a"));
  EXPECT_EQ(pos, 3u);
  EXPECT_EQ(find_zone_id(items, pos), std::nullopt);
}

TEST(PbRewrite, KeepingEverythingGivesTheInputBackAndReplacementsStayInPlace) {
  Bytes msg;
  pb_write_bytes(msg, 1, kiid("old"));
  pb_write_varint_field(msg, 2, 7);
  pb_write_double_field(msg, 3, 1.5);
  pb_write_bytes(msg, 4, "text");
  auto same = pb_rewrite_message(msg, [](std::uint32_t, std::uint8_t, Slice) -> Decision { return Keep{}; });
  ASSERT_TRUE(pb_ok(same));
  EXPECT_EQ(std::get<0>(same), msg);

  auto replaced = pb_rewrite_message(
      msg,
      [](std::uint32_t f, std::uint8_t, Slice) -> Decision {
        if (f == 1) return Replace{kiid("new")};
        if (f == 3) return Drop{};
        return Keep{};
      },
      {{9, "tail"}});
  ASSERT_TRUE(pb_ok(replaced));
  Bytes want;
  pb_write_bytes(want, 1, kiid("new"));
  pb_write_varint_field(want, 2, 7);
  pb_write_bytes(want, 4, "text");
  pb_write_bytes(want, 9, "tail");
  EXPECT_EQ(std::get<0>(replaced), want);

  auto failed = pb_rewrite_message(msg, [](std::uint32_t, std::uint8_t, Slice) -> Decision { return Fail{"no"}; });
  EXPECT_EQ(err(failed), "no");
}

TEST(PbRewrite, RenumberedBoardTextGetsAFreshIdAndTheReplacementText) {
  Bytes text;  // kiapi Text: position 2, text 5
  pb_write_bytes(text, 2, pb_encode_vector2(1, 2));
  pb_write_bytes(text, 5, "R1");
  Bytes board_text;
  pb_write_bytes(board_text, 1, kiid("old-id"));
  pb_write_bytes(board_text, 2, text);
  pb_write_varint_field(board_text, 3, 40);
  auto out = pb_renumber_board_text(board_text, std::string("R7"));
  ASSERT_TRUE(pb_ok(out));
  auto fields = std::get<0>(pb_parse_fields(std::get<0>(out)));
  ASSERT_EQ(fields.size(), 3u);
  const std::string id = pb_text_lossy(std::get<0>(pb_parse_fields(fields[0].value))[0].value);
  EXPECT_EQ(id.size(), 36u);
  EXPECT_NE(id, "old-id");
  auto inner = std::get<0>(pb_parse_fields(fields[1].value));
  EXPECT_EQ(inner[1].value, "R7");
  EXPECT_EQ(inner[0].value, pb_encode_vector2(1, 2));
  // The field decision touches only field 3 of a Field.
  EXPECT_TRUE(std::holds_alternative<Keep>(pb_rewrite_field_text(2, 2, "x", std::nullopt)));
  EXPECT_TRUE(std::holds_alternative<Fail>(pb_rewrite_field_text(3, 2, hex({0x0B}), std::nullopt)));
}

}  // namespace kcore::pb

// ---- zone settings spliced into a zone as KiCad sent it ----

namespace kcore::pb {
namespace {

// A zone: id, layers, copper settings {connection {style, spokes {width, gap}}, clearance}, priority 2, outline.
Bytes splice_zone_message(std::optional<std::uint64_t> style) {
  Bytes spokes, connection, copper, zone;
  pb_write_bytes(spokes, 1, pb_encode_distance(500000));
  pb_write_bytes(spokes, 3, pb_encode_distance(500000));
  if (style) pb_write_varint_field(connection, 1, *style);
  pb_write_bytes(connection, 2, spokes);
  pb_write_bytes(copper, 1, connection);
  pb_write_bytes(copper, 2, pb_encode_distance(200000));
  pb_write_bytes(zone, 1, kiid("zone-1"));
  pb_write_varint_field(zone, 3, 0);
  pb_write_bytes(zone, 6, copper);
  pb_write_varint_field(zone, 8, 2);
  pb_write_bytes(zone, 4, "outline-bytes");
  return zone;
}

std::map<std::uint32_t, std::vector<Bytes>> fields_by_number(Slice message) {
  std::map<std::uint32_t, std::vector<Bytes>> out;
  auto fields = pb_parse_fields(message);
  EXPECT_TRUE(pb_ok(fields));
  if (pb_ok(fields))
    for (const PbField& f : std::get<0>(fields)) out[f.number].emplace_back(f.value);
  return out;
}

std::uint64_t varint_of(const Bytes& v) {
  auto r = pb_varint_value(v);
  return pb_ok(r) ? std::get<0>(r) : 999;
}

}  // namespace

TEST(ZoneSettingsSplice, OnlyTheChangedFieldsAreRewritten) {
  using kcore::ipc::ZoneSettingsChange;
  struct Case {
    std::optional<std::uint64_t> style;
    ZoneSettingsChange change;
    std::uint64_t want_style;    // 0: no style field
    std::uint64_t want_spoke;
    const char* why;
  };
  const Case kCases[] = {
      {3, {.spokeMm = 0.6}, 3, 600000, "spokes alone; the connection is written again unchanged"},
      {5, {.thermalsOn = true}, 5, 500000, "reliefs on through-hole pads stay"},
      {4, {.thermalsOn = true}, 3, 500000, "a solid zone becomes thermal"},
      {std::nullopt, {.thermalsOn = false}, 4, 500000, "off is solid"},
      {3, {.connection = std::string("none")}, 2, 500000, "connection by name"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    const Bytes zone = splice_zone_message(c.style);
    auto out = kcore::ipc::rewrite_zone_settings(zone, c.change);
    ASSERT_TRUE(pb_ok(out)) << err(out);
    auto f = fields_by_number(std::get<0>(out));
    auto before = fields_by_number(zone);
    for (std::uint32_t n : {1u, 3u, 4u, 8u}) EXPECT_EQ(f[n], before[n]) << "field " << n;
    auto copper = fields_by_number(f[6][0]);
    auto connection = fields_by_number(copper[1][0]);
    if (c.want_style == 0) EXPECT_FALSE(connection.contains(1));
    else EXPECT_EQ(varint_of(connection[1][0]), c.want_style);
    auto spokes = fields_by_number(connection[2][0]);
    EXPECT_EQ(varint_of(fields_by_number(spokes[1][0])[1][0]), c.want_spoke);
    EXPECT_EQ(copper[2], fields_by_number(fields_by_number(zone)[6][0])[2]);  // clearance untouched
  }
  // Untouched fields keep their order ahead of the replaced ones.
  auto spoke = kcore::ipc::rewrite_zone_settings(splice_zone_message(3), {.spokeMm = 0.6});
  auto order = pb_parse_fields(std::get<0>(spoke));
  std::vector<std::uint32_t> numbers;
  for (const PbField& f : std::get<0>(order)) numbers.push_back(f.number);
  EXPECT_EQ(numbers, (std::vector<std::uint32_t>{1, 3, 8, 4, 6}));
}

TEST(ZoneSettingsSplice, PriorityNetIslandsAndDistances) {
  using kcore::ipc::ZoneSettingsChange;
  auto removed = kcore::ipc::rewrite_zone_settings(splice_zone_message(3), {.priority = 0});
  EXPECT_FALSE(fields_by_number(std::get<0>(removed)).contains(8));
  auto seven = kcore::ipc::rewrite_zone_settings(splice_zone_message(3), {.priority = 7});
  EXPECT_EQ(varint_of(fields_by_number(std::get<0>(seven))[8][0]), 7u);

  ZoneSettingsChange nets{.clearanceMm = 0.3, .minWidthMm = -0.25, .keepIslands = true};
  nets.net = ZoneSettingsChange::Net{0, ""};
  auto out = kcore::ipc::rewrite_zone_settings(splice_zone_message(3), nets);
  ASSERT_TRUE(pb_ok(out));
  auto copper = fields_by_number(fields_by_number(std::get<0>(out))[6][0]);
  EXPECT_EQ(varint_of(fields_by_number(copper[2][0])[1][0]), 300000u);
  // A negative distance is its two's complement: a ten-byte varint.
  EXPECT_EQ(fields_by_number(copper[3][0])[1][0].size(), 10u);
  EXPECT_EQ(varint_of(copper[4][0]), 2u);
  auto net = fields_by_number(copper[8][0]);
  EXPECT_EQ(net[1][0], "");  // empty NetCode: no net
  EXPECT_EQ(net[2][0], "");
  ZoneSettingsChange gnd;
  gnd.net = ZoneSettingsChange::Net{3, "GND"};
  auto g = kcore::ipc::rewrite_zone_settings(splice_zone_message(3), gnd);
  auto gnet = fields_by_number(fields_by_number(fields_by_number(std::get<0>(g))[6][0])[8][0]);
  EXPECT_EQ(varint_of(fields_by_number(gnet[1][0])[1][0]), 3u);
  EXPECT_EQ(gnet[2][0], "GND");

  EXPECT_EQ(kcore::ipc::mm_to_nm_saturated(std::nan("")), 0);
  EXPECT_EQ(kcore::ipc::mm_to_nm_saturated(1e300), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(kcore::ipc::mm_to_nm_saturated(-0.0000005), -1);
  auto broken = kcore::ipc::rewrite_zone_settings(hex({0x32, 0x05, 0x01}), {.clearanceMm = 1});
  EXPECT_FALSE(pb_ok(broken));
}

}  // namespace kcore::pb

namespace kcore::pb {

namespace {

// The first field numbered n of a message.
Bytes first_field(Slice message, std::uint32_t n) { return fields_by_number(message).at(n).front(); }

std::vector<std::uint32_t> field_numbers(Slice message) {
  std::vector<std::uint32_t> out;
  auto fields = pb_parse_fields(message);
  if (pb_ok(fields))
    for (const PbField& f : std::get<0>(fields)) out.push_back(f.number);
  return out;
}

}  // namespace

// New zones in KiCad's Zone message: what each kind carries and leaves out,
// and what our own zone reader makes of it.
TEST(ZoneEncode, PoursAndKeepoutsCarryExactlyTheirFields) {
  ZoneSpec pour;
  pour.net = NetChoice{3, "GND", false};
  pour.layers = {"F.Cu", "B.Cu"};
  pour.points = {{0, 10}, {20, 10}, {20, 30}};
  pour.name = "GND pour";
  ZoneSpec keepout;
  keepout.kind = ZoneSpec::Kind::Keepout;
  keepout.keepoutRules.tracks = keepout.keepoutRules.vias = true;
  keepout.layers = {"In1.Cu"};
  keepout.points = pour.points;
  keepout.name = "keepout";
  struct Case {
    const char* what;
    ZoneSpec spec;
    int priority;
    std::vector<std::uint32_t> fields;
  };
  const Case cases[] = {
      {"pour, priority 0", pour, 0, {2, 3, 3, 4, 5, 6, 11, 12}},
      {"pour, priority 3", pour, 3, {2, 3, 3, 4, 5, 6, 8, 11, 12}},
      {"keepout of tracks and vias", keepout, 5, {2, 3, 3, 4, 5, 7, 11, 12}},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.what);
    c.spec.priority = c.priority;
    const Bytes zone = ipc::encode_zone(c.spec, {0, 2}, 3);
    EXPECT_EQ(field_numbers(zone), c.fields);
    const bool is_keepout = c.spec.kind == ZoneSpec::Kind::Keepout;
    EXPECT_EQ(std::get<0>(pb_varint_value(first_field(zone, 2))), is_keepout ? 3u : 1u);
    if (c.priority && !is_keepout) { EXPECT_EQ(std::get<0>(pb_varint_value(first_field(zone, 8))), 3u); }
    if (is_keepout) { EXPECT_EQ(field_numbers(first_field(zone, 7)), (std::vector<std::uint32_t>{2, 3})); }

    // The first outline point sits at x 0: its Vector2 has no x field.
    const Bytes line = first_field(first_field(first_field(zone, 4), 1), 1);
    EXPECT_EQ(field_numbers(first_field(first_field(line, 1), 1)), (std::vector<std::uint32_t>{2}));

    auto decoded = decode_zone(zone);
    ASSERT_TRUE(pb_ok(decoded)) << err(decoded);
    const DecodedZone& z = std::get<0>(decoded);
    EXPECT_EQ(z.is_rule_area, is_keepout);
    EXPECT_EQ(z.name, c.spec.name);
    EXPECT_EQ(z.layers, (std::vector<std::int32_t>{0, 2}));
    EXPECT_EQ(z.net_name, is_keepout ? "" : "GND");
    EXPECT_NEAR(z.outline_area_mm2, 200.0, 1e-9);
  }
  // A net code 0 leaves the NetCode empty; the name still goes in.
  const Bytes net = first_field(first_field(ipc::encode_zone(pour, {0}, 0), 6), 8);
  EXPECT_TRUE(first_field(net, 1).empty());
  EXPECT_EQ(first_field(net, 2), "GND");
}

}  // namespace kcore::pb
