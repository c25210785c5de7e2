#include "kicad-core/board_model/connectivity.h"

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kicad-core/board_model/reader.h"
#include "kicad-core/board_model/records.h"
#include "kicad-core/sexpr/token_tree.h"
#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"

namespace {

std::string describe(const kcore::Connectivity& c) {
  std::string out = "unconnected " + std::to_string(c.unconnected) + "\n";
  for (const kcore::SplitNet& s : c.split_nets) {
    out += "split " + s.net + ":";
    for (const kcore::SplitNetPiece& p : s.pieces) {
      out += " [";
      for (const std::string& l : p.pad_labels) out += l + " ";
      out += "]";
    }
    out += "\n";
  }
  for (const kcore::IsolatedCopper& i : c.isolated)
    out += "island " + i.net + " " + i.layer + " " + std::to_string(i.at.x) + "," + std::to_string(i.at.y) + " " +
           std::to_string(i.area) + "\n";
  return out;
}

template <class T>
void stack(std::vector<T>& items, int copies) {
  const std::size_t n = items.size();
  for (int c = 0; c < copies; ++c)
    for (std::size_t i = 0; i < n; ++i) items.push_back(items[i]);
}

// Copper pasted onto itself (whole boards, single tracks, one pour, items a
// hair apart) must join exactly as trying every shape's pairs joins: the same
// pieces in the same order, the same islands.
TEST(Connectivity, StackedCopiesJoinAsEveryShapeTriedJoins) {
  for (const char* demo : {"pic_programmer/pic_programmer.kicad_pcb", "video/video.kicad_pcb"}) {
    const std::filesystem::path path = trelvo_test::kDemos9 / demo;
    ASSERT_TRUE(std::filesystem::exists(path)) << path << " is missing: install kicad-demos";
    const std::string text = trelvo_test::read_file(path);
    const kcore::TokenDoc doc = kcore::parse_token_tree(text);
    kcore::BoardModel cut = kcore::parse_board_model(doc.root());
    // Nets in pieces and pours left alone, so that the order of pieces and
    // islands is at stake.
    std::vector<kcore::BoardTrack> kept;
    for (std::size_t i = 0; i < cut.tracks.size(); ++i)
      if (i % 4 != 0) kept.push_back(cut.tracks[i]);
    cut.tracks = kept;
    cut.vias.resize(cut.vias.size() / 2);
    ASSERT_FALSE(cut.pads.empty());
    kcore::BoardZone island;
    island.net = cut.pads.front().net;
    island.layer = "B.Cu";
    island.fills = {{{-50, -50}, {-40, -50}, {-40, -40}, {-50, -40}}, {{-30, -50}, {-20, -50}, {-20, -40}}};
    cut.zones.push_back(island);

    struct Variant {
      const char* name;
      kcore::BoardModel model;
    };
    std::vector<Variant> variants = {{"in pieces", cut}};
    {
      kcore::BoardModel m = cut;
      stack(m.pads, 3), stack(m.tracks, 3), stack(m.arcs, 3), stack(m.vias, 3), stack(m.zones, 3);
      variants.push_back({"whole board four times", m});
    }
    {
      kcore::BoardModel m = cut;
      std::vector<kcore::BoardTrack> twice;
      for (std::size_t i = 0; i < m.tracks.size(); ++i) {
        twice.push_back(m.tracks[i]);
        if (i % 3 == 0) twice.push_back(m.tracks[i]);
      }
      m.tracks = twice;
      stack(m.zones, 1);
      variants.push_back({"some tracks twice, pours twice", m});
    }
    {
      kcore::BoardModel m = cut;
      const std::size_t n = m.tracks.size();
      for (std::size_t i = 0; i < n; ++i) {
        kcore::BoardTrack t = m.tracks[i];
        t.sx += 1e-9;
        m.tracks.push_back(t);
      }
      stack(m.pads, 1);
      variants.push_back({"tracks a hair apart, pads twice", m});
    }
    for (const Variant& v : variants) {
      SCOPED_TRACE(std::string(demo) + ", " + v.name);
      const std::string every = describe(kcore::analyse_connectivity(v.model, true));
      EXPECT_NE(every.find("split "), std::string::npos);
      EXPECT_NE(every.find("island "), std::string::npos);
      EXPECT_EQ(describe(kcore::analyse_connectivity(v.model)), every);
    }
  }
}

// An arc is joined as one shape where its net holds together, and as its
// capsules where the net falls apart: either way the pieces, their order and
// the islands are those of every capsule tried on its own.
TEST(Connectivity, ArcsJoinAsTheirCapsulesJoin) {
  const std::filesystem::path path = trelvo_test::kDemos9 / "vme-wren/vme-wren.kicad_pcb";
  ASSERT_TRUE(std::filesystem::exists(path)) << path << " is missing: install kicad-demos";
  const std::string text = trelvo_test::read_file(path);
  const kcore::BoardModel board = kcore::parse_board_model(kcore::parse_token_tree(text).root());
  ASSERT_GT(board.arcs.size(), 1000u);
  auto every_nth = [](auto items, std::size_t n) {
    decltype(items) kept;
    for (std::size_t i = 0; i < items.size(); ++i)
      if (i % n != 0) kept.push_back(items[i]);
    return kept;
  };
  struct Variant {
    const char* name;
    kcore::BoardModel model;
    bool splits;
  };
  std::vector<Variant> variants = {{"whole", board, false}};
  {
    kcore::BoardModel m = board;
    m.arcs = every_nth(m.arcs, 5);
    variants.push_back({"every fifth arc gone", m, true});
  }
  {
    kcore::BoardModel m = board;
    m.tracks = every_nth(m.tracks, 7);
    m.vias = every_nth(m.vias, 3);
    variants.push_back({"tracks and vias gone, arcs left", m, true});
  }
  {
    // Arcs no test may keep whole: no width, a layer past the copper, and
    // ends at a coordinate no board reaches.
    kcore::BoardModel m = board;
    for (std::size_t i = 0; i < m.arcs.size(); i += 3) m.arcs[i].width = 0;
    for (std::size_t i = 1; i < m.arcs.size(); i += 50) m.arcs[i].width = -0.1;
    m.arcs[2].cx = 1e12;
    m.arcs[5].layer = "F.SilkS";
    variants.push_back({"arcs without width, off the copper, far away", m, true});
  }
  {
    // A coil of wide quarter arcs, one turn in five cut open; beside it
    // tight bends in nested pairs, each pair a net of its own, every third
    // pair a hair short of touching.
    kcore::BoardModel m = board;
    auto arc = [&m](const std::string& net, double cx, double r, double from, double width) {
      kcore::BoardArc a;
      a.cx = cx, a.cy = 100, a.radius = r, a.angle1 = from, a.angle2 = from + 90, a.width = width;
      a.layer = "F.Cu", a.net = net;
      m.arcs.push_back(a);
    };
    for (int t = 0; t < 60; ++t)
      for (int q = 0; q < 4; ++q)
        if (t % 5 != 2 || q != 1) arc("COIL", 300, 2 + 0.3 * t + 0.075 * q, 90 * q, 0.15);
    for (int k = 0; k < 40; ++k) {
      const std::string net = "BEND" + std::to_string(k);
      arc(net, 340 + 2 * k, 0.3, 90.0 * (k % 4), 0.3);
      arc(net, 340 + 2 * k, 0.3 + 0.3 + (k % 3 ? 0 : 0.0002), 90.0 * (k % 4), 0.3);
    }
    // A via that only the last capsule of a bend reaches: on the bend's
    // tangent past its end, a hair inside touching.
    arc("TIP", 440, 0.3, 0, 0.3);
    const kcore::BoardArc& bend = m.arcs.back();
    const std::vector<kcore::Pt> pts = kcore::arc_points(bend.cx, bend.cy, bend.radius, bend.angle1, bend.angle2);
    const kcore::Pt end = pts.back(), before = pts[pts.size() - 2];
    const double step = std::hypot(end.x - before.x, end.y - before.y), reach = 0.15 + 0.1 - 0.00005;
    kcore::BoardVia via;
    via.x = end.x + (end.x - before.x) / step * reach, via.y = end.y + (end.y - before.y) / step * reach;
    via.size = 0.2, via.net = "TIP";
    m.vias.push_back(via);
    variants.push_back({"a coil and nested bends", m, true});
  }
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    const std::string every = describe(kcore::analyse_connectivity(v.model, true));
    EXPECT_EQ(every.find("split ") != std::string::npos, v.splits);
    EXPECT_EQ(describe(kcore::analyse_connectivity(v.model)), every);
  }
}

// A large board's nets are shared out among threads: the pieces, their
// order and the islands are those of one thread joining them all.
TEST(Connectivity, SharedOutAmongThreadsJoinsAsOneThreadDoes) {
  const std::filesystem::path path = trelvo_test::kDemos9 / "vme-wren/vme-wren.kicad_pcb";
  ASSERT_TRUE(std::filesystem::exists(path)) << path << " is missing: install kicad-demos";
  const std::string text = trelvo_test::read_file(path);
  kcore::BoardModel m = kcore::parse_board_model(kcore::parse_token_tree(text).root());
  // Every fourth track gone, so that nets split and the order of their pieces is at stake.
  std::vector<kcore::BoardTrack> kept;
  for (std::size_t i = 0; i < m.tracks.size(); ++i)
    if (i % 4 != 0) kept.push_back(m.tracks[i]);
  m.tracks = kept;
  const std::string alone = describe(kcore::analyse_connectivity(m, false, 1));
  EXPECT_NE(alone.find("split "), std::string::npos);
  EXPECT_EQ(describe(kcore::analyse_connectivity(m)), alone);
  EXPECT_EQ(describe(kcore::analyse_connectivity(m, false, 2)), alone);
}

}  // namespace
