// Live items as KiCad sends them, built byte by byte with our codec, and the
// JSON records made of them and of the board text.
#include "kicad-core/ipc/items.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/ipc/kiapi.h"
#include "kicad-core/ipc/pb.h"
#include "kicad-core/ipc/selection.h"

using nlohmann::json;
namespace ipc = kcore::ipc;
namespace pb = kcore::pb;

namespace {

ipc::AnyMessage any(const std::string& type, const std::string& value) {
  return {ipc::any_type_url("kiapi.board.types." + type), value};
}

std::string net(const std::string& name) {
  std::string n;
  pb::pb_write_bytes(n, 2, name);
  return n;
}

std::string track(const std::string& id, bool with_width, bool locked, const std::string& net_name) {
  std::string t;
  pb::pb_write_bytes(t, 1, ipc::kiid_bytes(id));
  pb::pb_write_bytes(t, 2, pb::pb_encode_vector2(12'500'000, -3'000'000));
  pb::pb_write_bytes(t, 3, pb::pb_encode_vector2(13'000'000, -3'000'000));
  if (with_width) pb::pb_write_bytes(t, 4, pb::pb_encode_distance(250'000));
  pb::pb_write_varint_field(t, 5, locked ? 2 : 1);
  pb::pb_write_varint_field(t, 6, 3);
  if (!net_name.empty()) pb::pb_write_bytes(t, 7, net(net_name));
  return t;
}

std::string footprint(const std::string& id, const std::string& ref, bool locked) {
  std::string text, board_text, field, fp;
  pb::pb_write_bytes(text, 5, ref);
  pb::pb_write_bytes(board_text, 2, text);
  pb::pb_write_bytes(field, 3, board_text);
  pb::pb_write_bytes(fp, 1, ipc::kiid_bytes(id));
  pb::pb_write_bytes(fp, 2, pb::pb_encode_vector2(1'000'000, 2'000'000));
  std::string angle;
  pb::pb_write_double_field(angle, 1, 90.0);
  pb::pb_write_bytes(fp, 3, angle);
  pb::pb_write_varint_field(fp, 4, 34);
  pb::pb_write_varint_field(fp, 5, locked ? 2 : 1);
  pb::pb_write_bytes(fp, 7, field);
  return fp;
}

std::string pad(const std::string& id, const std::string& number, const std::string& net_name) {
  std::string p;
  pb::pb_write_bytes(p, 1, ipc::kiid_bytes(id));
  pb::pb_write_bytes(p, 3, number);
  if (!net_name.empty()) pb::pb_write_bytes(p, 4, net(net_name));
  pb::pb_write_bytes(p, 7, pb::pb_encode_vector2(0, 0));
  return p;
}

}  // namespace

TEST(LiveItems, RecordsPerKind) {
  struct Case {
    ipc::AnyMessage item;
    json want;
  };
  const Case cases[] = {
      {any("Track", track("t1", true, false, "GND")),
       {{"type", "track"}, {"id", "t1"}, {"net", "GND"}, {"layer", "BL_F_Cu"}, {"start", {12.5, -3.0}},
        {"end", {13.0, -3.0}}, {"widthMm", 0.25}}},
      {any("Track", track("t2", false, false, "")),
       {{"type", "track"}, {"id", "t2"}, {"net", nullptr}, {"layer", "BL_F_Cu"}, {"start", {12.5, -3.0}},
        {"end", {13.0, -3.0}}, {"widthMm", nullptr}}},
      {any("FootprintInstance", footprint("f1", "U1", true)),
       {{"type", "footprint"}, {"id", "f1"}, {"ref", "U1"}, {"value", nullptr}, {"layer", "BL_B_Cu"},
        {"at", {1.0, 2.0}}, {"rotation", 90.0}, {"locked", true}}},
      {any("Pad", pad("p1", "3", "")), {{"type", "pad"}, {"id", "p1"}, {"number", "3"}, {"net", nullptr}, {"at", {0.0, 0.0}}}},
      {any("Field", "\x0a\x02\x08\x01"), {{"type", "field"}}},
      {{ipc::any_type_url("kiapi.board.types.Generator"), ""}, {{"type", "unknown"}}},
      {any("Via", [] { std::string v; pb::pb_write_bytes(v, 1, ipc::kiid_bytes("v1")); return v; }()),
       {{"type", "via"}, {"id", "v1"}, {"net", nullptr}, {"at", nullptr}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want.dump());
    const ipc::LiveItem item = ipc::decode_live_item(c.item);
    EXPECT_EQ(ipc::live_item_json(item), c.want);
  }
  EXPECT_EQ(ipc::live_item_id(ipc::decode_live_item(cases[4].item)), std::nullopt);
  EXPECT_TRUE(ipc::is_locked_copper(ipc::decode_live_item(any("Track", track("t", true, true, "")))));
  EXPECT_FALSE(ipc::is_locked_copper(ipc::decode_live_item(any("FootprintInstance", footprint("f", "U", true)))));
  EXPECT_EQ(ipc::board_layer_name(47), "BL_Edge_Cuts");
  EXPECT_EQ(ipc::board_layer_name(10), "BL_In7_Cu");
  EXPECT_EQ(ipc::board_layer_name(63), "BL_User_10");
  EXPECT_EQ(ipc::board_layer_name(99), "UNKNOWN_LAYER(99)");
}

TEST(LiveItems, SelectionSummaryCountsTypesSortsReferencesAndNamesNetsOnce) {
  std::vector<ipc::LiveItem> items;
  for (const auto& a : {any("FootprintInstance", footprint("f2", "U2", false)),
                        any("FootprintInstance", footprint("f1", "U2", false)),
                        any("Track", track("t1", true, false, "GND")), any("Track", track("t2", true, false, "GND")),
                        any("Track", track("t3", true, false, "")), any("Field", "")})
    items.push_back(ipc::decode_live_item(a));
  const json s = ipc::selection_summary(items);
  EXPECT_EQ(s["count"], 6);
  EXPECT_EQ(s["byType"], json({{"field", 1}, {"footprint", 2}, {"track", 3}}));
  EXPECT_EQ(s["references"], json({"U2", "U2"}));
  EXPECT_EQ(s["nets"], json({"GND"}));
  EXPECT_EQ(s["items"].size(), 6u);
}

TEST(LiveItems, BoardTextRecordsKeepTheirKeys) {
  kcore::PlacedPad pad;
  pad.reference = "U1";
  pad.number = "3";
  pad.name = "U1.3";
  pad.pad_type = "smd";
  for (bool by_name : {true, false}) {
    pad.by_name = by_name;
    const json j = ipc::pad_json(pad);
    EXPECT_TRUE(j["net"].is_null());
    EXPECT_EQ(j["netName"], "");
    EXPECT_EQ(j["netKey"], by_name ? json("") : json(nullptr));
    EXPECT_EQ(j["side"], "");
    EXPECT_EQ(j.size(), 12u);
  }
  kcore::PcbSegment seg;
  seg.start = kcore::PcbPoint{1, 2};
  const json t = ipc::live_tracks_json({seg});
  EXPECT_EQ(t[0], json({{"uuid", nullptr}, {"start", {{"x", 1.0}, {"y", 2.0}}}}));
  kcore::PcbVia via;
  via.uuid = "v";
  via.net.code = 4;
  EXPECT_EQ(ipc::live_vias_json({via})[0], json({{"uuid", "v"}, {"net", 4}}));
}
