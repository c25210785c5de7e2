// Board text to KiCad's native items and rigid moves of native footprints,
// checked byte for byte against the encodings KiCad reads.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/board_edit/routines.h"
#include "kicad-core/ipc/client.h"
#include "kicad-core/ipc/fp_transform.h"
#include "kicad-core/ipc/live_edit.h"
#include "kicad-core/ipc/native_items.h"
#include "kicad-core/ipc/pb.h"
#include "kicad-core/sexpr/lossless_tree.h"
#include "tests/support/files.h"

namespace {

namespace ipc = kcore::ipc;
using Nm = std::pair<std::int64_t, std::int64_t>;
namespace pb = kcore::pb;

kcore::SexprNode node(const std::string& text) {
  kcore::Result<kcore::SexprNode> n = kcore::parse_sexpr_snippet(text);
  if (!n) throw std::runtime_error(n.error().message);
  return *n;
}

std::string encoded(const std::string& text) {
  auto r = ipc::encode_board_graphic(node(text));
  return r.index() == 0 ? std::get<0>(r) : "refused: " + std::get<1>(r);
}

std::string hex(const std::string& bytes) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// The first field of that number, or an empty slice.
std::string field(const std::string& bytes, std::uint32_t number) {
  auto fields = pb::pb_parse_fields(bytes);
  for (const pb::PbField& f : std::get<0>(fields))
    if (f.number == number) return std::string(f.value);
  return {};
}

std::uint64_t varint(const std::string& bytes, std::uint32_t number) {
  auto fields = pb::pb_parse_fields(bytes);
  for (const pb::PbField& f : std::get<0>(fields))
    if (f.number == number && f.wire_type == 0) return std::get<0>(pb::pb_varint_value(f.value));
  return 0;
}

std::pair<std::int64_t, std::int64_t> point(const std::string& vector2) {
  return {static_cast<std::int64_t>(varint(vector2, 1)), static_cast<std::int64_t>(varint(vector2, 2))};
}

double degrees(const std::string& angle) {
  const std::string v = field(angle, 1);
  double d = 0;
  if (v.size() == 8) std::memcpy(&d, v.data(), 8);
  return d;
}

}  // namespace

TEST(NativeGraphics, EncodesTheKnownBytesAndRefusesWhatKicadCannotTake) {
  EXPECT_EQ(hex(encoded("(gr_line (start 0 0) (end 1 0) (stroke (width 0.1) (type solid)) (layer F.SilkS) (uuid a))")),
            "0A 1A 1A 0E 0A 08 0A 04 08 A0 8D 06 10 02 12 02 08 01 22 08 0A 00 12 04 08 C0 84 3D 10 28 22 03 0A 01 61 28 01");
  struct Case {
    const char* text;
    const char* want;  // a refusal, or "" for any encoding
  };
  const Case cases[] = {
      {"(gr_line (start 0 0) (end 1 0) (layer \"F.Cu\"))", ""},
      {"(gr_line (start 0 0) (end 1 0))", "refused: (layer ..) missing"},
      {"(gr_line (start 0 0) (end 1 0) (layer Nowhere.Cu))", "refused: KiCad has no layer named Nowhere.Cu"},
      {"(gr_curve (pts (xy 0 0)) (layer F.Cu))", "refused: gr_curve is not a board graphic"},
      {"(gr_poly (pts (xy 1)) (layer F.Cu))", "refused: bad y"},
      {"(gr_poly (pts (xz 1 2)) (layer F.Cu))", "refused: unknown point node Some(\"xz\")"},
      {"(gr_poly (layer F.Cu))", "refused: (pts ..) missing"},
      {"(gr_circle (center 1 1) (layer F.Cu))", "refused: (end ..) missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string got = encoded(c.text);
    if (*c.want) EXPECT_EQ(got, c.want);
    else EXPECT_EQ(got.rfind("refused", 0), std::string::npos) << got;
  }
  // Nets by name only; line styles, fills and locks by their words.
  EXPECT_EQ(field(encoded("(gr_line (start 0 0) (end 1 0) (layer F.Cu) (net 3 \"GND\"))"), 3), "\x12\x03GND");
  EXPECT_EQ(field(encoded("(gr_line (start 0 0) (end 1 0) (layer F.Cu) (net 3))"), 3), "");
  // Only a whole number in the signed 64-bit range is an older file's net number.
  struct NetNumberCase {
    const char* text;
    bool number;
  };
  const NetNumberCase net_numbers[] = {{"3", true}, {"+3", true}, {"-3", true}, {"9223372036854775807", true},
                                       {"-9223372036854775808", true}, {"9223372036854775808", false},
                                       {"9999999999999999999", false}, {"", false}, {"+", false}, {"-", false},
                                       {"+-3", false}, {"3a", false}, {"GND", false}};
  for (const NetNumberCase& c : net_numbers) EXPECT_EQ(ipc::is_net_number(c.text), c.number) << c.text;
  const std::string dashed = encoded("(gr_rect (start 0 0) (end 1 1) (stroke (type dash_dot)) (fill yes) (layer F.Cu) (locked yes))");
  const std::string attrs = field(field(dashed, 1), 3);
  EXPECT_EQ(varint(field(attrs, 1), 2), 5u);
  EXPECT_EQ(varint(field(attrs, 2), 1), 2u);
  EXPECT_EQ(varint(dashed, 5), 2u);
  EXPECT_EQ(ipc::board_layer_of_name("In1.Cu"), 4);
  EXPECT_EQ(ipc::board_layer_of_name(" BL_B_Cu "), 34);
  EXPECT_EQ(ipc::board_layer_of_name("User.1"), 53);
  EXPECT_EQ(ipc::board_layer_of_name("47"), 47);
  EXPECT_EQ(ipc::board_layer_of_name("99"), std::nullopt);
}

TEST(NativeFootprints, SignaturesIgnoreChildOrderAndSeeWhatChangesTheEncoding) {
  auto sig = [](const std::string& t) { return ipc::footprint_signature(node(t)); };
  const std::string a = "(footprint \"L:R\" (at 1 2 90) (pad \"1\" smd roundrect (at 0 0 90) (size 1.00001 0.5) "
                        "(layers F.Cu F.Mask)) (fp_line (layer F.SilkS)) (model \"r.step\"))";
  const std::string b = "(footprint \"L:R\" (model \"r.step\") (fp_line (layer F.SilkS)) (at 5 5 90) (pad \"1\" smd "
                        "roundrect (at 0 0 90) (size 1.00002 0.5) (layers F.Cu F.Mask)))";
  EXPECT_EQ(sig(a), sig(b));
  const std::vector<std::string> s = sig(a);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[2], "pad 1 smd roundrect at 0.0000 0.0000 rot 0.0000 size 1.0000 0.5000 drill   layers F.Cu,F.Mask rr 0.2500");
  EXPECT_NE(sig(a), sig("(footprint \"L:R\" (at 1 2 90) (pad \"1\" smd roundrect (at 0 0 0) (size 1 0.5) "
                        "(layers F.Cu F.Mask)) (fp_line (layer F.SilkS)) (model \"r.step\"))"));
}

// Pads in the encoded definition of a FootprintInstance; -1 when the bytes
// do not parse.
int native_pad_count(const std::string& instance) {
  auto top = pb::pb_parse_fields(instance);
  if (top.index() != 0) return -1;
  int pads = 0;
  for (const pb::PbField& f : std::get<0>(top)) {
    if (f.number != 6) continue;
    auto items = pb::pb_parse_fields(f.value);
    if (items.index() != 0) return -1;
    for (const pb::PbField& item : std::get<0>(items)) {
      if (item.number != 11) continue;
      std::optional<ipc::AnyMessage> any = ipc::decode_any(item.value);
      if (!any) return -1;
      if (any->type_name() == "kiapi.board.types.Pad") ++pads;
    }
  }
  return pads;
}

// Every footprint KiCad ships, placed as a library footprint lands on a
// board, either becomes a native footprint with all its pads or is refused in
// one line. The full sweep (~15k files) costs ~11 CPU seconds, so this takes
// every 12th file of the sorted list plus the first of each library: every
// library is seen, and the sample is the same on every run (set kStride to 1
// for the full sweep).
TEST(NativeFootprints, KicadsStockLibrariesConvertWithEveryPadOrAreRefusedInOneLine) {
  namespace fs = std::filesystem;
  const fs::path root = "/usr/share/kicad/footprints";
  ASSERT_TRUE(fs::is_directory(root)) << "KiCad's footprint libraries are missing at " << root
                                      << " (Debian package kicad-footprints)";
  std::vector<fs::path> all;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file() && e.path().extension() == ".kicad_mod") all.push_back(e.path());
  std::sort(all.begin(), all.end());
  ASSERT_GT(all.size(), 1000u);
  constexpr std::size_t kStride = 12;
  std::vector<fs::path> sample;
  for (std::size_t i = 0; i < all.size(); ++i)
    if (i % kStride == 0 || all[i].parent_path() != all[i - 1].parent_path()) sample.push_back(all[i]);

  std::size_t converted = 0, custom_refused = 0;
  std::map<std::string, std::size_t> refusals;  // reason with pad numbers taken out
  std::set<fs::path> libraries_seen;
  for (const fs::path& file : sample) {
    SCOPED_TRACE(file.string());
    libraries_seen.insert(file.parent_path());
    const std::string text = trelvo_test::read_file(file);
    kcore::Result<kcore::SexprDoc> source = kcore::parse_sexpr_file(text);
    ASSERT_TRUE(source) << source.error().message;
    int source_pads = 0;
    bool custom = false;
    for (const kcore::SexprNode& c : kcore::sexpr_children(source->root))
      if (kcore::sexpr_head_is(c, "pad")) {
        ++source_pads;
        custom = custom || kcore::sexpr_arg(c, 2) == std::optional<std::string>("custom");
      }
    const std::string lib_id = file.parent_path().stem().string() + ":" + file.stem().string();
    kcore::Result<std::string> placed = kcore::library_instance(text, lib_id, 10, 20, 90, false, "U1", std::nullopt, 2);
    ASSERT_TRUE(placed) << placed.error().message;
    std::variant<std::string, std::string> native;
    try {
      native = ipc::footprint_to_native(node(*placed));
    } catch (const std::exception& e) {
      ADD_FAILURE() << "threw " << e.what();
      continue;
    }
    if (native.index() == 0) {
      ++converted;
      EXPECT_FALSE(custom) << "custom pads were converted";
      EXPECT_EQ(native_pad_count(std::get<0>(native)), source_pads);
      continue;
    }
    const std::string& why = std::get<1>(native);
    EXPECT_FALSE(why.empty());
    EXPECT_EQ(why.find('\n'), std::string::npos) << why;
    if (custom) ++custom_refused;
    std::string key = why;
    if (key.starts_with("pad ")) {
      const std::size_t at = key.find(" carries ");
      if (at != std::string::npos) key = "pad carries " + key.substr(at + 9);
    }
    ++refusals[key];
  }
  std::set<fs::path> libraries;
  for (const fs::path& f : all) libraries.insert(f.parent_path());
  EXPECT_EQ(libraries_seen.size(), libraries.size());
  EXPECT_GT(custom_refused, 0u) << "the sample should hold footprints with custom pads";
  EXPECT_GT(converted, sample.size() / 2) << "most stock footprints should convert";
  std::string line = "stock footprints: " + std::to_string(sample.size()) + " of " + std::to_string(all.size()) +
                     " swept, " + std::to_string(converted) + " converted, refused:";
  for (const auto& [why, n] : refusals) line += " [" + why + "] " + std::to_string(n) + ";";
  line += " (custom pads among them: " + std::to_string(custom_refused) + ")";
  std::printf("%s\n", line.c_str());
  RecordProperty("summary", line);
}

TEST(NativeTransforms, QuarterTurnsAreExactAndEveryAngleTurnsWithTheBody) {
  const ipc::RigidTransform t90{0, 0, 5'000'000, 5'000'000, 90};
  EXPECT_EQ(ipc::rigid_transform_point(t90, 1'000'000, 0), (Nm(5'000'000, 4'000'000)));
  const ipc::RigidTransform tm90{0, 0, 5'000'000, 5'000'000, -90};
  EXPECT_EQ(ipc::rigid_transform_point(tm90, 1'000'000, 0), (Nm(5'000'000, 6'000'000)));
  const ipc::RigidTransform shift{7, 9, 107, 209, 0};
  EXPECT_EQ(ipc::rigid_transform_point(shift, 10, 10), (Nm(110, 210)));
  EXPECT_EQ(ipc::rotate_angle(60, 300), 0);
  EXPECT_EQ(ipc::rotate_angle(90, 269.9999995), 0);
  EXPECT_EQ(ipc::rotate_angle(0, 725), 725);
  EXPECT_EQ(ipc::rotate_angle(-90, 0), 270);

  // A footprint at the origin with one pad 1 mm right and a text box.
  std::string pad;
  pb::pb_write_bytes(pad, 7, pb::pb_encode_vector2(1'000'000, 0));
  std::string stack;
  pb::pb_write_bytes(stack, 6, "");
  pb::pb_write_bytes(pad, 6, stack);
  pb::pb_write_bytes(pad, 99, "kept");
  std::string textbox, boxed;
  pb::pb_write_bytes(textbox, 2, pb::pb_encode_vector2(0, 0));
  pb::pb_write_bytes(boxed, 2, textbox);
  auto any = [](const std::string& type, const std::string& value) {
    return ipc::encode_any({ipc::any_type_url(type), value});
  };
  std::string def;
  pb::pb_write_bytes(def, 11, any("kiapi.board.types.Pad", pad));
  std::string fp;
  pb::pb_write_bytes(fp, 6, def);
  auto moved = ipc::move_footprint_message(fp, {5'000'000, 5'000'000, 90}, "R1");
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(point(field(*moved, 2)), (Nm(5'000'000, 5'000'000)));
  EXPECT_EQ(degrees(field(*moved, 3)), 90);
  const std::string moved_pad = ipc::decode_any(field(field(*moved, 6), 11))->value;
  EXPECT_EQ(point(field(moved_pad, 7)), (Nm(5'000'000, 4'000'000)));
  EXPECT_EQ(degrees(field(field(moved_pad, 6), 6)), 90);
  EXPECT_EQ(field(moved_pad, 99), "kept");

  // A text box turns only by quarter turns; unknown children are refused.
  std::string with_box = def;
  pb::pb_write_bytes(with_box, 11, any("kiapi.board.types.BoardTextBox", boxed));
  std::string fp_box;
  pb::pb_write_bytes(fp_box, 6, with_box);
  EXPECT_TRUE(ipc::move_footprint_message(fp_box, {0, 0, 90}, "U1"));
  auto turned = ipc::move_footprint_message(fp_box, {0, 0, 30}, "U1");
  ASSERT_FALSE(turned);
  EXPECT_EQ(turned.error().code, "unsupported_child_item");
  EXPECT_NE(turned.error().message.find("not 30"), std::string::npos) << turned.error().message;
  std::string with_track = def;
  pb::pb_write_bytes(with_track, 11, any("kiapi.board.types.Track", ""));
  std::string fp_track;
  pb::pb_write_bytes(fp_track, 6, with_track);
  auto refused = ipc::move_footprint_message(fp_track, {0, 0, 0}, "U1");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("no transform rule for this item type"), std::string::npos);
  EXPECT_EQ(refused.error().detail_or_empty()["supportedTypes"].size(), 11u);
  // A pad position sent as a varint names its field and wire type.
  std::string bad_pad;
  pb::pb_write_varint_field(bad_pad, 7, 3);
  std::string bad_def;
  pb::pb_write_bytes(bad_def, 11, any("kiapi.board.types.Pad", bad_pad));
  std::string fp_bad;
  pb::pb_write_bytes(fp_bad, 6, bad_def);
  auto wire = ipc::move_footprint_message(fp_bad, {0, 0, 0}, "U1");
  ASSERT_FALSE(wire);
  EXPECT_NE(wire.error().message.find("field 7 is not a message (wire type 0)"), std::string::npos);
}

TEST(NativeTransforms, RectanglesTurnedOffAxisBecomeClosedPolygons) {
  std::string rect;
  pb::pb_write_bytes(rect, 1, pb::pb_encode_vector2(0, 0));
  pb::pb_write_bytes(rect, 2, pb::pb_encode_vector2(2'000'000, 1'000'000));
  std::string shape;
  pb::pb_write_bytes(shape, 5, rect);
  const ipc::RigidTransform t30{0, 0, 0, 0, 30};
  auto poly = ipc::transform_item_bytes(t30, ipc::PbKind::GraphicShape, shape);
  ASSERT_EQ(poly.index(), 0u) << std::get<1>(poly);
  EXPECT_EQ(field(std::get<0>(poly), 5), "");
  const std::string line = field(field(field(std::get<0>(poly), 8), 1), 1);
  EXPECT_EQ(varint(line, 2), 1u);
  std::string rounded = rect;
  pb::pb_write_bytes(rounded, 3, pb::pb_encode_distance(250'000));
  std::string rounded_shape;
  pb::pb_write_bytes(rounded_shape, 5, rounded);
  auto refused = ipc::transform_item_bytes(t30, ipc::PbKind::GraphicShape, rounded_shape);
  ASSERT_EQ(refused.index(), 1u);
  EXPECT_NE(std::get<1>(refused).find("a rounded rectangle cannot be rotated by 30 degrees"), std::string::npos);
}

TEST(LiveEditText, ItemUuidsAndTheWrappedBoardForKicadsParser) {
  const std::string board =
      "(kicad_pcb (version 20241229) (generator \"pcbnew\") (layers (0 \"F.Cu\" signal)) (net 0 \"\") (net 1 \"GND\")\n"
      " (gr_line (start 0 0) (end 1 1) (layer \"F.Cu\") (uuid \"g1\"))\n"
      " (footprint \"L:R\" (tstamp \"f1\") (at 0 0))\n"
      " (segment (start 0 0) (end 1 0)))\n";
  // A tstamp of a few hex digits is the KIID KiCad makes of a legacy timestamp.
  EXPECT_EQ(ipc::board_item_uuids(board), (std::vector<std::string>{"g1", "00000000-0000-0000-0000-0000000000f1"}));
  EXPECT_TRUE(ipc::board_item_uuids("(kicad_pcb").empty());
  const std::string wrapped = ipc::wrapped_board_text(board, {"(via (at 1 1))"});
  EXPECT_EQ(wrapped,
            "(kicad_pcb\n\t(version 20241229)\n\t(generator \"pcbnew\")\n\t(layers (0 \"F.Cu\" signal))\n\t(net 0 \"\")"
            "\n\t(net 1 \"GND\")\n\t(via (at 1 1))\n)\n");
  // A via is no native item: its reason sends the batch to KiCad's parser.
  const ipc::NativeBuild via = ipc::build_native_item("(via (at 1 1))", {}, {}, board);
  EXPECT_EQ(via.reason, "a via the bridge cannot build through KiCad's API yet");
  const ipc::NativeBuild bad = ipc::build_native_item("(gr_line (start 0 0) (end 1 0))", {}, {}, board);
  EXPECT_EQ(bad.failure, "(layer ..) missing");
}
