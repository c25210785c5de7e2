// The board read and the pour read write their large arrays as JSON text
// spliced into the reply: the reply must be byte for byte what the value
// tree they replace wrote, on KiCad's own demo boards and on awkward texts.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/base/json_splice.h"
#include "kicad-core/base/util.h"
#include "kicad-core/board_model/pours.h"
#include "kicad-core/board_model/queries.h"
#include "kicad-core/board_model/snapshot.h"
#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::vector<fs::path> readout_demo_boards() {
  std::vector<fs::path> out;
  for (const fs::path& root : {trelvo_test::kDemos9, trelvo_test::kDemos6}) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root, ec))
      if (entry.path().extension() == ".kicad_pcb") out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

const std::vector<fs::path>& readout_boards() {
  static const std::vector<fs::path> all = readout_demo_boards();
  return all;
}

TEST(SplicedJson, WritesTheTextAsItStandsAndStringsAsTheTreeDoes) {
  json reply = {{"a", kcore::spliced_json("[1,{\"b\":2.5}]")}, {"c", 1}};
  EXPECT_EQ(kcore::json_text(reply), "{\"a\":[1,{\"b\":2.5}],\"c\":1}");
  // A caller inside the server gets the values back.
  json values = reply;
  kcore::unsplice_json(values);
  EXPECT_EQ(values, json::parse("{\"a\":[1,{\"b\":2.5}],\"c\":1}"));
  // Other binary values keep nlohmann's own writing.
  EXPECT_EQ(kcore::json_text(json::binary({1, 2})), json::binary({1, 2}).dump());
  for (const std::string& text : {std::string("plain"), std::string("q\"uo\\te"), std::string("tab\tnl\n\x01"),
                                 std::string("\xc3\xa9t\xc3\xa9"), std::string("bad \xff byte"), std::string()}) {
    std::string out;
    kcore::append_json_string(out, text);
    EXPECT_EQ(out, kcore::json_text(json(text))) << text;
  }
}

// A reply in parts: the largest spliced texts are taken out of the value and
// go back into the text at their offsets, byte for byte the whole text.
TEST(SplicedJson, InPartsTheLargestTextsAreTakenOutAndGoBackWhereTheyStood) {
  const std::string big(300, '7'), other = "[" + std::string(299, '1') + "]";
  struct Case {
    const char* what;
    json value;
    std::size_t taken;
  };
  const Case cases[] = {
      {"none large", {{"a", kcore::spliced_json("[1]")}, {"b", 2}}, 0},
      {"the whole value", kcore::spliced_json(big), 1},
      {"first and last, beside small ones",
       {{"a", kcore::spliced_json(big)}, {"m", {kcore::spliced_json("[2]"), "t\u00e9xt", 1.5}}, {"z", kcore::spliced_json(other)}},
       2},
      {"side by side in an array", json::array({kcore::spliced_json(big), kcore::spliced_json(other), nullptr}), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string whole = kcore::json_text(c.value);
    json value = c.value;
    kcore::JsonTextParts parts = kcore::json_text_parts(value, 256);
    ASSERT_EQ(parts.taken.size(), c.taken);
    std::string joined;
    std::size_t from = 0;
    for (const kcore::JsonTextParts::Taken& taken : parts.taken) {
      ASSERT_GE(taken.at, from);
      joined.append(parts.text, from, taken.at - from);
      joined.append(taken.bytes.begin(), taken.bytes.end());
      from = taken.at;
    }
    joined.append(parts.text, from);
    EXPECT_EQ(joined, whole);
    if (c.taken) {
      EXPECT_NE(kcore::json_text(value), whole) << "the large texts stayed in the value";
    }
  }
}

TEST(BoardReadout, PartArraysAreTheSnapshotsTextOnTheDemoBoards) {
  ASSERT_FALSE(readout_boards().empty()) << "install KiCad's demos";
  for (const fs::path& path : readout_boards()) {
    SCOPED_TRACE(path.string());
    const std::string text = trelvo_test::read_file(path);
    for (const bool standard : {true, false}) {
      std::variant<json, std::string> snapshot = kcore::read_board_snapshot(text, std::nullopt, standard);
      std::variant<kcore::BoardReadout, std::string> readout = kcore::read_board_readout(text, standard, {});
      ASSERT_EQ(snapshot.index(), readout.index());
      if (snapshot.index() == 1) continue;  // a board neither reads
      const json& snap = std::get<json>(snapshot);
      const kcore::BoardReadout& read = std::get<kcore::BoardReadout>(readout);
      for (const char* key : {"frame", "revision", "nets", "copperLayers", "counts", "outline", "outlineEdges",
                              "components", "tracks", "arcs", "vias", "pads", "polygons"})
        EXPECT_EQ(kcore::json_text(read.snap.at(key)), kcore::json_text(snap.at(key))) << key;
      EXPECT_EQ(read.layersInUse, *kcore::standard_board_query(snap, "layers_in_use", {}));
      for (const auto& [key, size] : read.sizes) EXPECT_EQ(size, snap.at(key).size()) << key;
    }
  }
}

TEST(BoardReadout, LimitWritesTheFirstRecordsAndLeavesOutWhatIsNotAsked) {
  const fs::path path = trelvo_test::kDemos9 / "pic_programmer" / "pic_programmer.kicad_pcb";
  if (!fs::exists(path)) GTEST_SKIP() << "install KiCad's demos";
  const std::string text = trelvo_test::read_file(path);
  const json snap = std::get<json>(kcore::read_board_snapshot(text, std::nullopt, true));
  for (const std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
    kcore::BoardReadWants wants;
    wants.limit = limit;
    const kcore::BoardReadout read = std::get<kcore::BoardReadout>(kcore::read_board_readout(text, true, wants));
    for (const char* key : {"components", "tracks", "pads", "polygons"}) {
      const json& whole = snap.at(key);
      const auto kept = static_cast<std::ptrdiff_t>(std::min(limit, whole.size()));
      const json first(json::array_t(whole.begin(), whole.begin() + kept));
      EXPECT_EQ(kcore::json_text(read.snap.at(key)), kcore::json_text(first)) << key;
    }
  }
  kcore::BoardReadWants parts_only;
  parts_only.copper = false;
  parts_only.occupancy = false;
  const kcore::BoardReadout read = std::get<kcore::BoardReadout>(kcore::read_board_readout(text, true, parts_only));
  EXPECT_TRUE(read.snap.contains("components"));
  EXPECT_FALSE(read.snap.contains("tracks"));
  EXPECT_TRUE(read.layersInUse.is_null());
}

TEST(BoardReadout, PourGeometryIsTheTreesTextOnTheDemoBoards) {
  ASSERT_FALSE(readout_boards().empty()) << "install KiCad's demos";
  for (const fs::path& path : readout_boards()) {
    SCOPED_TRACE(path.string());
    const std::string text = trelvo_test::read_file(path);
    for (const bool kicad_frame : {true, false}) {
      kcore::Result<json> tree = kcore::pour_state(text, kicad_frame, true);
      kcore::Result<json> spliced = kcore::pour_state(text, kicad_frame, true, true);
      ASSERT_EQ(static_cast<bool>(tree), static_cast<bool>(spliced));
      if (tree) {
        EXPECT_EQ(kcore::json_text(*spliced), kcore::json_text(*tree));
      }
    }
  }
}

}  // namespace
