// The quick road of a closed-board copper write: the board read without the
// parts a router never looks at, and new items written after the untouched
// text straight from the read buffer. Both must give exactly what the full
// read and the whole-text write give.
#include <cmath>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/base/kicad_limits.h"
#include "kicad-core/board_edit/new_items.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/placement/place_tools.h"
#include "kicad-core/routing/route_paths.h"
#include "kicad-core/sexpr/numbers.h"
#include "kicad-core/sexpr/span_tree.h"
#include "kicad-core/sexpr/token_tree.h"
#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/test_paths.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using trelvo_test::read_file;

// Everything a copper write reads of a board, as one comparable value.
json copper_facts(const kcore::Pcb& pcb) {
  json out = {{"netsByName", pcb.nets_by_name}, {"copper", pcb.copper_layers}, {"nets", json::array()}};
  for (const kcore::PcbNet& n : pcb.nets) out["nets"].push_back({n.code ? json(*n.code) : json(), n.name});
  for (const kcore::PlacedPad& p : kcore::collect_board_pads(pcb))
    out["pads"].push_back({p.name, p.net(), p.pad_type, p.layers, p.footprint_layer, p.lib_id, p.x, p.y});
  for (const kcore::PadShape& s : kcore::pad_shapes(pcb)) {
    json edges = json::array();
    for (const auto& [a, b] : s.edges) edges.push_back({a.x, a.y, b.x, b.y});
    out["shapes"].push_back({s.ref, s.pad, s.net.value_or(""), s.layers, s.circular, s.radius, edges});
  }
  auto point = [](const std::optional<kcore::PcbPoint>& p) { return p ? json{p->x, p->y} : json(); };
  for (const kcore::PcbSegment& s : pcb.segments)
    out["segments"].push_back({point(s.start), point(s.end), s.width.value_or(-1), s.layer.value_or(""),
                               kcore::net_ref_json(pcb.nets_by_name, s.net), s.uuid.value_or("")});
  for (const kcore::PcbVia& v : pcb.vias)
    out["vias"].push_back({point(v.at), v.size.value_or(-1), v.drill.value_or(-1), v.layers,
                           kcore::net_ref_json(pcb.nets_by_name, v.net), v.uuid.value_or("")});
  for (const kcore::PcbZone& z : pcb.zones)
    out["zones"].push_back({kcore::net_ref_json(pcb.nets_by_name, z.net), z.name.value_or(""), z.layers,
                            z.layer.value_or(""), z.uuid.value_or("")});
  for (const kcore::PcbFootprint& f : pcb.footprints)
    out["footprints"].push_back({f.reference, f.value, f.lib_id, f.layer.value_or(""), f.properties, f.pad_count});
  return out;
}

std::vector<fs::path> demo_boards_below(std::uintmax_t bytes) {
  std::vector<fs::path> out;
  for (const fs::path& root : {trelvo_test::kDemos9, trelvo_test::kDemos10}) {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(root, ec))
      if (e.path().extension() == ".kicad_pcb" && e.file_size() < bytes) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct BoardCopies {
  trelvo_test::TempDir tmp{"appended-copper-"};
  fs::path whole = tmp.path / "whole" / "board.kicad_pcb";
  fs::path appended = tmp.path / "appended" / "board.kicad_pcb";
  explicit BoardCopies(const std::string& text) {
    for (const fs::path& p : {whole, appended}) {
      fs::create_directories(p.parent_path());
      trelvo_test::write_file(p, text);
    }
  }
};

json outcome(const kcore::Result<std::optional<std::string>>& r) {
  if (r) return {{"ok", true}, {"backup", r->has_value()}};
  return {{"ok", false}, {"code", r.error().code}, {"message", r.error().message}, {"detail", r.error().detail_or_empty()}};
}

std::string read_or_none(const fs::path& p) { return fs::exists(p) ? read_file(p) : std::string("(none)"); }

}  // namespace

TEST(CopperRead, PrunedListsAreSteppedOverByTheSameRules) {
  static constexpr std::string_view kHeads[] = {"fp_line", "filled_polygon"};
  const kcore::TokenTreePrune prune{3, kHeads};
  struct Case {
    const char* why;
    std::string text, kept;  // `kept`: the same tree without the pruned lists
  };
  const std::string deep = "(a (b (fp_line " + std::string(420, '(') + std::string(420, ')') + ")))";
  const Case cases[] = {
      {"strings with parentheses and escaped quotes",
       "(a (b (fp_line (x \")\" \"\\\"(\") (y)) (c 1)) (fp_line 2))", "(a (b (c 1)) (fp_line 2))"},
      {"a word with a quote inside", "(a (b (fp_line x\"y (z)) (c)))", "(a (b (c)))"},
      {"a quoted head is not pruned", "(a (b (\"fp_line\" 1)))", "(a (b (\"fp_line\" 1)))"},
      {"a head that is not the first atom", "(a (b (x fp_line (y))))", "(a (b (x fp_line (y))))"},
      {"an unclosed pruned list ends with the text", "(a (b (c) (filled_polygon (pts (xy 1", "(a (b (c)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const kcore::TokenDoc pruned = kcore::parse_token_tree_in_place(c.text, prune);
    const kcore::TokenDoc full = kcore::parse_token_tree(c.kept);
    std::function<std::string(kcore::TokenTree)> show = [&](kcore::TokenTree t) -> std::string {
      if (t.is_atom()) return std::string(t.text());
      std::string s = "(";
      for (kcore::TokenTree k : t.children()) s += show(k) + " ";
      return s + ")";
    };
    ASSERT_TRUE(pruned.root());
    EXPECT_EQ(show(pruned.root()), show(full.root()));
  }
  // Nesting past the limit inside a pruned list still fails the read.
  EXPECT_TRUE(kcore::parse_token_tree_in_place(deep, prune).nesting_too_deep());
  EXPECT_TRUE(kcore::parse_token_tree(deep).nesting_too_deep());
}

TEST(CopperRead, PadsNetsAndCopperAsTheFullReadOnEveryDemoBoard) {
  const std::vector<fs::path> boards = demo_boards_below(10u << 20);
  ASSERT_GE(boards.size(), 20u) << "KiCad 9 and 10 demos missing: run scripts/install-deps.sh";
  std::size_t pads = 0;
  for (const fs::path& board : boards) {
    SCOPED_TRACE(board.string());
    const std::string text = read_file(board);
    kcore::Result<kcore::Pcb> full = kcore::parse_pcb(text, board.string());
    kcore::Result<kcore::Pcb> copper = kcore::parse_pcb(text, board.string(), kcore::PcbDetail::Copper);
    ASSERT_TRUE(full && copper);
    const json facts = copper_facts(*full);
    EXPECT_EQ(copper_facts(*copper), facts);
    pads += facts.value("pads", json::array()).size();
    EXPECT_FALSE(copper->outline) << "the outline is not read, so none is claimed";
  }
  EXPECT_GT(pads, 10000u);
}

TEST(AppendedCopperWrite, LandsTheBytesAndRefusalsOfTheWholeTextWrite) {
  const std::string base = read_file(trelvo_test::kDemos10 / "pic_programmer" / "pic_programmer.kicad_pcb");
  ASSERT_FALSE(base.empty()) << "KiCad 10 demos missing";
  const kcore::NetChoice gnd{std::nullopt, "GND", true};
  const std::string segment = kcore::segment_sexpr(101, 101, 102, 101, 0.25, "F.Cu", gnd);
  const std::string via = kcore::via_sexpr(102, 101, 0.6, 0.3, {"F.Cu", "B.Cu"}, gnd);
  auto replace = [](std::string s, const std::string& from, const std::string& to) {
    return s.replace(s.find(from), from.size(), to);
  };
  struct Case {
    const char* why;
    std::vector<std::string> items;
    bool backup = true;
    std::string base_suffix;  // text the board ends with after its root
  };
  const std::vector<Case> cases = {
      {"a segment and a through via", {segment, via}},
      {"no backup", {segment}, false},
      {"white space, Unicode too, after the root", {via}, true, "\n\xc2\xa0 \xe3\x80\x80\n\n"},
      {"a blind via", {kcore::via_sexpr(102, 101, 0.6, 0.3, {"F.Cu", "In1.Cu"}, gnd)}},
      {"drill as large as the via", {kcore::via_sexpr(102, 101, 0.3, 0.3, {"F.Cu", "B.Cu"}, gnd)}},
      {"a zero-width track", {segment, replace(segment, "(width 0.25)", "(width 0)")}},
      {"a number KiCad cannot read", {segment, replace(segment, "(start 101 101)", "(start nan 101)")}},
      {"a line too long for KiCad", {kcore::segment_sexpr(1, 1, 2, 1, 0.2, "F.Cu", {std::nullopt, std::string(kcore::kKicad10MaxLine, 'N'), true})}},
      {"nesting past the limit", {"\t(segment " + std::string(420, '(') + std::string(420, ')') + ")"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string board = base + c.base_suffix;
    BoardCopies copies(board);
    const auto whole = kcore::write_planned_copper(copies.whole, kcore::append_board_items(board, c.items), c.backup, board);
    const auto appended = kcore::write_appended_copper(copies.appended, board, c.items, c.backup);
    EXPECT_EQ(outcome(appended), outcome(whole));
    EXPECT_EQ(read_file(copies.appended), read_file(copies.whole));
    EXPECT_EQ(read_or_none(copies.appended.string() + ".zelk-bak"), read_or_none(copies.whole.string() + ".zelk-bak"));
    if (!whole) { EXPECT_EQ(read_file(copies.appended), board) << "a refused write leaves the board alone"; }
  }
}

TEST(AppendedCopperWrite, ARouteReadTheQuickWayWritesWhatTheFullRoadWrote) {
  // One net of a KiCad 9 demo (nets by number) laid again: the plan from
  // each reading, with the same fresh identifiers, written each road.
  const fs::path demo = trelvo_test::kDemos9 / "pic_programmer" / "pic_programmer.kicad_pcb";
  const std::string text = read_file(demo);
  ASSERT_FALSE(text.empty()) << "KiCad 9 demos missing";
  kcore::Result<kcore::Pcb> full = kcore::parse_pcb(text, demo.string());
  kcore::Result<kcore::Pcb> copper = kcore::parse_pcb(text, demo.string(), kcore::PcbDetail::Copper);
  ASSERT_TRUE(full && copper);
  const kcore::PlacedPad* c1 = nullptr;
  const std::vector<kcore::PlacedPad> pads = kcore::collect_board_pads(*full);
  for (const kcore::PlacedPad& p : pads)
    if (p.name == "C1.1") c1 = &p;
  ASSERT_TRUE(c1 && !c1->net_name.empty());
  // The first way out of the pad, to a via and a step beyond on the back,
  // that touches no pad of another net.
  kcore::Result<kcore::PlannedCopper> old_plan = kcore::core_error("none", "no free way out of C1.1");
  kcore::RouteRequest request;
  for (int turn = 0; turn < 8 && !old_plan; ++turn) {
    const double a = turn * M_PI / 4, dx = std::cos(a), dy = std::sin(a);
    kcore::RoutePoint from, mid, to;
    from.pad = "C1.1", from.written = "'C1.1'";
    mid.x = c1->x + 4 * dx, mid.y = c1->y + 4 * dy, mid.layer = "B.Cu", mid.written = "{x,y,layer}";
    to.x = c1->x + 6 * dx, to.y = c1->y + 6 * dy, to.written = "[x,y]";
    request.net = c1->net_name;
    request.paths = {{true, {from, mid, to}}};
    kcore::use_uuid_sequence_for_tests(51);
    old_plan = kcore::route_net_paths(*full, request);
  }
  ASSERT_TRUE(old_plan) << old_plan.error().message;
  kcore::use_uuid_sequence_for_tests(51);
  kcore::Result<kcore::PlannedCopper> new_plan = kcore::route_net_paths(*copper, request);
  ASSERT_TRUE(new_plan) << new_plan.error().message;
  EXPECT_EQ(new_plan->itemTexts, old_plan->itemTexts);
  EXPECT_EQ(new_plan->vias.size(), 1u);

  BoardCopies copies(text);
  ASSERT_TRUE(kcore::write_planned_copper(copies.whole, kcore::append_board_items(text, old_plan->itemTexts), true, text));
  ASSERT_TRUE(kcore::write_appended_copper(copies.appended, text, new_plan->itemTexts, true));
  EXPECT_EQ(read_file(copies.appended), read_file(copies.whole));
  EXPECT_EQ(read_file(copies.appended.string() + ".zelk-bak"), text);
}

TEST(AppendedCopperWrite, TrailingWhiteSpaceIsTrimmedAsAWalkFromTheStartWould) {
  struct Case {
    std::string board, kept;
  };
  const Case cases[] = {
      {"(kicad_pcb (a))\n", "(kicad_pcb (a)"},
      {"(kicad_pcb (a)\n)\xc2\xa0\xe3\x80\x80\n", "(kicad_pcb (a)"},
      {"(kicad_pcb (a) \xe2\x80\x80\t)\xe2\x80\xa8", "(kicad_pcb (a)"},
      {"(kicad_pcb (b \xc3\xa9)\xe2\x80)", "(kicad_pcb (b \xc3\xa9)\xe2\x80"},  // a cut character is kept
      {"(kicad_pcb x\xc2)", "(kicad_pcb x\xc2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json(c.board).dump(-1, ' ', false, json::error_handler_t::replace));
    const kcore::AppendedBoard pieces = kcore::append_board_items_pieces(c.board, {"\t(x)"});
    EXPECT_EQ(pieces.kept, c.kept);
    EXPECT_EQ(pieces.added, "\n\t(x)\n)\n");
    EXPECT_EQ(kcore::append_board_items(c.board, {"\t(x)"}), c.kept + "\n\t(x)\n)\n");
  }
}
