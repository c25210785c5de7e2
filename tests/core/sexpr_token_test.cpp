#include "kicad-core/sexpr/token_tree.h"
#include "kicad-core/sexpr/text_lists.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

using kcore::parse_token_tree;
using kcore::TokenDoc;
using kcore::TokenTree;

namespace {

// Writes a node back in a plain form, to compare shapes in one line.
std::string shape(TokenTree n) {
  if (!n) return "<none>";
  if (n.is_atom()) return "[" + std::string(n.text()) + "]";
  std::string out = "(";
  bool first = true;
  for (TokenTree c : n.children()) {
    if (!first) out += ' ';
    first = false;
    out += shape(c);
  }
  return out + ")";
}

}  // namespace

TEST(TokenTree, ReadsLenientlyWithoutEverFailing) {
  struct Case { std::string text; std::string shape; const char* why; };
  const Case kCases[] = {
      {"", "<none>", "empty text: no tree"},
      {" \t\r\n\f\v", "<none>", "white space only"},
      {"\xc2\xa0\xe3\x80\x80", "<none>", "Unicode white space only"},
      {"word", "[word]", "one bare word is an atom"},
      {"(a (b c", "([a] ([b] [c]))", "unclosed lists end at the end of the text"},
      {"(a \"(\" b)", "([a] [(] [b])", "a quoted paren opens nothing"},
      {"(s \"x\\ny\")", "([s] [x\ny])", "backslash n is a line break, as KiCad reads it"},
      {"(s \"a\\\"b\\\\c\")", "([s] [a\"b\\c])", "escaped quote and backslash decode"},
      {"(s \"abc\\", "([s] [abc\\])", "backslash at the very end stays"},
      {"(s \"open", "([s] [open])", "unterminated string ends silently"},
      {"(a\"b c)", "([a\"b] [c])", "a quote inside a bare word is ordinary"},
      {"(a)(b)", "([a])", "only the first expression is read"},
      {")x", "[)]", "a stray ')' first gives the atom ')'"},
      {"(a\xc2\xa0" "b)", "([a] [b])", "a no-break space separates tokens"},
      {"(\"q\" q)", "([q] [q])", "quoted and bare with the same letters are equal"},
      {std::string("(a \xff\xfe\x00 b)", 9), std::string("([a] [\xff\xfe\x00] [b])", 15),
       "any bytes are text"},
      {"()", "()", "empty list"},
      {"((a) b)", "(([a]) [b])", "a list first has no head"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    const TokenDoc doc = parse_token_tree(c.text);
    EXPECT_EQ(shape(doc.root()), c.shape);
    EXPECT_FALSE(doc.nesting_too_deep());
    // Read in place, and judged without a tree, the text comes out the same.
    EXPECT_EQ(shape(kcore::parse_token_tree_in_place(c.text).root()), c.shape);
    const kcore::TokenTreeShape judged = kcore::token_tree_shape(c.text);
    EXPECT_EQ(judged.has_root, static_cast<bool>(doc.root()));
    EXPECT_EQ(judged.root_is_list, doc.root().is_list());
    EXPECT_FALSE(judged.nesting_too_deep);
  }
}

TEST(TokenTree, NestingPastFourHundredGivesNoTree) {
  auto nested = [](int lists, bool atom) {
    std::string s(lists, '(');
    if (atom) s += "x";
    return s + std::string(lists, ')');
  };
  // 401 lists put the innermost at depth 400; an atom inside sits at 401.
  EXPECT_TRUE(parse_token_tree(nested(401, false)).root());
  const TokenDoc atom_too_deep = parse_token_tree(nested(401, true));
  EXPECT_FALSE(atom_too_deep.root());
  EXPECT_TRUE(atom_too_deep.nesting_too_deep());
  const TokenDoc hostile = parse_token_tree(std::string(1000000, '('));
  EXPECT_FALSE(hostile.root());
  EXPECT_TRUE(hostile.nesting_too_deep());
  EXPECT_TRUE(kcore::token_tree_shape(nested(401, false)).root_is_list);
  EXPECT_TRUE(kcore::token_tree_shape(nested(401, true)).nesting_too_deep);
  EXPECT_FALSE(kcore::token_tree_shape(nested(401, true)).has_root);
  EXPECT_TRUE(kcore::token_tree_shape(std::string(1000000, '(')).nesting_too_deep);
}

// The one pass notes KiCad 9's teardrop fault wherever a byte-wise search
// would find it outside strings, pruned lists included, so that readers need
// no search of their own.
TEST(TokenTree, NotesTheTeardropFaultOutsideStrings) {
  struct Case { const char* text; bool noted; const char* why; };
  const Case cases[] = {
      {"(kicad_pcb (teardrops (curved_edges no)filter_ratio 0.9)))", true, "the fault"},
      {"(kicad_pcb (a (fp_poly (b)filter_ratio 0.9))))", true, "inside a pruned list"},
      {"(kicad_pcb (teardrops (curved_edges no) filter_ratio 0.9)))", false, "a space before the word"},
      {"(kicad_pcb (teardrops (curved_edges no)filter_ratio\t0.9)))", false, "a tab after the word"},
      {"(kicad_pcb (teardrops (curved_edges no)filter_ratios 0.9)))", false, "a longer word"},
      {"(kicad_pcb (teardrops (curved_edges no)(filter_ratio 0.9)))", false, "the mended form"},
      {"(kicad_pcb (gr_text \"a)filter_ratio b\"))", false, "inside a string"},
      {"(kicad_pcb (a)\"x\"filter_ratio 1))", false, "after a string"},
  };
  static constexpr std::string_view kPruned[] = {"fp_poly"};
  const kcore::TokenTreePrune prune{2, kPruned};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(kcore::parse_token_tree_in_place(c.text).facts().filterRatioAfterClose, c.noted);
    EXPECT_EQ(kcore::parse_token_tree_in_place(c.text, prune).facts().filterRatioAfterClose, c.noted);
  }
}

TEST(TokenTree, ReadersFollowHeadsAndArguments) {
  const TokenDoc doc = parse_token_tree(
      "(footprint \"R_0603\" (layer \"F.Cu\") (at 1.5 -2 90) (xy a b) (xy 1 2) (xy 3 4)"
      " (property \"Value\" \"10k\") (property \"Reference\" \"R1\") (fp_text reference R2)"
      " (pad 1) (pad 2) (\"quoted\" x))");
  const TokenTree fp = doc.root();
  ASSERT_TRUE(fp.is_list());
  EXPECT_EQ(*kcore::token_tree_head(fp), "footprint");
  EXPECT_TRUE(kcore::token_tree_has_head(fp, "footprint"));
  EXPECT_EQ(*kcore::token_tree_atom_at(fp, 0), "footprint");
  EXPECT_EQ(*kcore::token_tree_atom_at(fp, 1), "R_0603");
  EXPECT_FALSE(kcore::token_tree_atom_at(fp, 2)) << "child 2 is a list";
  EXPECT_FALSE(kcore::token_tree_atom_at(fp, 99));
  EXPECT_EQ(*kcore::token_tree_opt_arg1(kcore::token_tree_find(fp, "layer")), "F.Cu");
  EXPECT_FALSE(kcore::token_tree_opt_arg1(kcore::token_tree_find(fp, "nope")));
  EXPECT_TRUE(kcore::token_tree_find(fp, "quoted")) << "heads are compared on decoded text";
  const TokenTree at = kcore::token_tree_find(fp, "at");
  EXPECT_EQ(*kcore::token_tree_number_at(at, 3), 90.0);
  EXPECT_EQ(*kcore::token_tree_opt_number1(at), 1.5);
  EXPECT_FALSE(kcore::token_tree_opt_number1(TokenTree()));
  EXPECT_EQ(kcore::token_tree_point(at), std::make_pair(1.5, -2.0));
  EXPECT_FALSE(kcore::token_tree_point(TokenTree()));
  EXPECT_FALSE(kcore::token_tree_list(TokenTree()));
  EXPECT_EQ(kcore::token_tree_list(fp)->size(), 13u);
  EXPECT_EQ(*kcore::token_tree_as_atom(fp.child(1)), "R_0603");
  EXPECT_FALSE(kcore::token_tree_as_atom(fp));
  EXPECT_EQ(kcore::token_tree_children_named(fp, "pad").size(), 2u);
  EXPECT_TRUE(kcore::token_tree_children_named(TokenTree(), "pad").empty());

  kcore::TokenChildren rest = fp.children();
  EXPECT_EQ(kcore::token_tree_find_xy(rest, "xy"), std::make_pair(1.0, 2.0));
  EXPECT_EQ(kcore::token_tree_find_xy(rest, "xy"), std::make_pair(3.0, 4.0)) << "resumes";
  EXPECT_FALSE(kcore::token_tree_find_xy(rest, "xy"));

  rest = fp.children();
  const TokenTree ref = kcore::find_reference_property(rest, "property");
  EXPECT_EQ(*kcore::token_tree_atom_at(ref, 2), "R1");
  EXPECT_FALSE(kcore::find_reference_property(rest, "property"));
  rest = fp.children();
  EXPECT_EQ(*kcore::token_tree_atom_at(kcore::find_reference_fp_text(rest, "fp_text"), 2), "R2");
}

namespace {

// The (xy x y) points of a (pts …) as its nodes give them.
std::vector<std::pair<double, double>> node_points(TokenTree pts) {
  std::vector<std::pair<double, double>> out;
  kcore::TokenChildren kids = pts.children();
  kids.drop_front(1);
  for (TokenTree c : kids)
    if (kcore::token_tree_has_head(c, "xy"))
      if (const auto p = kcore::token_tree_point(c)) out.push_back(*p);
  return out;
}

std::string facts_of(const TokenDoc& doc) {
  const kcore::TokenTreeFacts& f = doc.facts();
  return std::to_string(f.rootEnd.value_or(0)) + (f.quoteInWord ? " quote" : "") +
         (f.strictReadsOtherWords ? " other-space" : "") + (f.filterRatioAfterClose ? " teardrop" : "") +
         (doc.nesting_too_deep() ? " too-deep" : "");
}

// Every filled_polygon's points in file order, each read the way its doc
// keeps it (waiting in the text or as nodes); how many waited.
std::vector<std::vector<std::pair<double, double>>> fill_points_of(const TokenDoc& doc, std::size_t& waited) {
  std::vector<std::vector<std::pair<double, double>>> out;
  if (!doc.root()) return out;
  for (TokenTree zone : doc.root().children()) {
    if (!kcore::token_tree_has_head(zone, "zone")) continue;
    for (TokenTree fill : zone.children()) {
      if (!kcore::token_tree_has_head(fill, "filled_polygon")) continue;
      const TokenTree pts = kcore::token_tree_find(fill, "pts");
      std::vector<std::pair<double, double>> points;
      if (const std::optional<kcore::TokenWaitingList> list = kcore::token_tree_waiting(pts)) {
        ++waited;
        double x, y;
        for (std::size_t at = 0; kcore::token_tree_next_waiting_xy(*list, at, x, y);) points.emplace_back(x, y);
      } else if (pts) {
        points = node_points(pts);
      }
      out.push_back(std::move(points));
    }
  }
  return out;
}

}  // namespace

// A fill's points left in the text read as the nodes they would have been;
// whatever the quick reading cannot take is read as usual, and the facts of
// the pass come out the same either way.
TEST(TokenTree, FillPointsThatWaitReadAsTheirNodes) {
  struct Case {
    std::string pts;
    bool waits;
    const char* why;
    std::string after = ")) (tail x))";
  };
  const Case kCases[] = {
      {"(pts (xy 1 2) (xy -3.25 4.000001))", true, "KiCad's own fill"},
      {"(pts\n\t\t(xy 1.5 2)\r\n\t\t(xy 3 4)\f)", true, "any ASCII space but the vertical tab"},
      {"(pts(xy 1 2)(xy 3 4))", true, "no space at all"},
      {"(pts)", true, "no point"},
      {"(pts (xy 1) (xy) () (x y) (xyz 1 2) (xy 5 6))", true, "lists that are no point"},
      {"(pts (xy 1 2 3) (xy a 2) (xy 1 b) (xy 7 8))", true, "extra and wordy values"},
      {"(pts 5 word (xy 1 2))", true, "atoms among the points"},
      {"(pts (xy 1e3 -2E-2) (xy +1 .5) (xy 5. -0) (xy 12345678901234567890 0.1234567890123))", true,
       "every form of number"},
      {"(pts (xy 1 2) (arc (start 0 0) (mid 1 1) (end 2 0)))", false, "an arc nests"},
      {"(pts (xy \"1\" 2))", false, "a quoted number"},
      {"(pts (xy 1\v2))", false, "a vertical tab"},
      {"(pts (xy 1\xc2\xa0" "2))", false, "a Unicode space"},
      {"(pts (xy 1 2)filter_ratio 0.9)", false, "the teardrop fault"},
      {"(pts (xy inf nan))", true, "words that read as numbers"},
      {"(pts (xy 1 2) (xy 3 4", false, "never closes", ""},
      {"(pts (xy 1 2)", false, "the text ends at its last point", ""},
  };
  static constexpr std::string_view kNone[] = {"effects"};
  const kcore::TokenTreePrune waiting{3, kNone, true};
  const kcore::TokenTreePrune plain{3, kNone, false};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    const std::string text = "(kicad_pcb (zone (filled_polygon (layer F.Cu) " + c.pts + c.after;
    const TokenDoc as_nodes = kcore::parse_token_tree_in_place(text, plain);
    const TokenDoc left = kcore::parse_token_tree_in_place(text, waiting);
    EXPECT_EQ(facts_of(left), facts_of(as_nodes));
    auto pts_of = [](const TokenDoc& doc) {
      return kcore::token_tree_find(kcore::token_tree_find(kcore::token_tree_find(doc.root(), "zone"), "filled_polygon"),
                                    "pts");
    };
    const std::vector<std::pair<double, double>> want = node_points(pts_of(as_nodes));
    const std::optional<kcore::TokenWaitingList> list = kcore::token_tree_waiting(pts_of(left));
    ASSERT_EQ(list.has_value(), c.waits);
    EXPECT_FALSE(kcore::token_tree_waiting(pts_of(as_nodes)));
    if (list) {
      const kcore::TokenChildren kids = pts_of(as_nodes).children();
      EXPECT_EQ(list->lists, static_cast<std::size_t>(
                                 std::count_if(kids.begin(), kids.end(), [](TokenTree k) { return k.is_list(); })));
    }
    std::size_t waited = 0;
    const std::vector<std::pair<double, double>> got = fill_points_of(left, waited).at(0);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {  // to the bit: -0 is not 0
      EXPECT_EQ(std::bit_cast<std::uint64_t>(got[i].first), std::bit_cast<std::uint64_t>(want[i].first)) << i;
      EXPECT_EQ(std::bit_cast<std::uint64_t>(got[i].second), std::bit_cast<std::uint64_t>(want[i].second)) << i;
    }
    // What follows the fill is read as ever.
    if (!c.after.empty()) {
      EXPECT_EQ(shape(kcore::token_tree_find(left.root(), "tail")), "([tail] [x])");
    }
  }
  // Only a filled_polygon's points wait: an outline's and a drawing's are nodes.
  const TokenDoc other = kcore::parse_token_tree_in_place(
      "(kicad_pcb (zone (polygon (pts (xy 1 2)))) (gr_poly (pts (xy 3 4))))", waiting);
  EXPECT_FALSE(kcore::token_tree_waiting(kcore::token_tree_find(
      kcore::token_tree_find(kcore::token_tree_find(other.root(), "zone"), "polygon"), "pts")));
  EXPECT_EQ(shape(kcore::token_tree_find(kcore::token_tree_find(other.root(), "gr_poly"), "pts")),
            "([pts] ([xy] [3] [4]))");
}

TEST(TokenTree, FillPointsReadAlikeWaitingOrNotOnMutatedFills) {
  // KiCad's fills with words, spaces, lists and bytes put in, taken out or
  // changed at random (a fixed seed): wherever a list waits, its points, the
  // pass's facts and the depth limit come out as the nodes give them.
  const char* const kPieces[] = {" ", "\n", "\t", "\r\n", "\v", "(", ")", "xy", "x", "1", "-", "+", ".", "e", "5",
                                 "\"", "a", "_", "arc", "(xy 1 2)", "(xy -0 .5)", "(xy 1e3 2)", "(xy 1. 2.)",
                                 "(xy inf nan)", "(xy 12345678.12345678 1)", "filter_ratio", "\xc2\xa0", "\\", "#"};
  const std::size_t kPieceCount = std::size(kPieces);
  std::mt19937_64 rng(11);
  auto coordinate = [&rng](char* at, std::size_t room) {
    const double value = static_cast<double>(static_cast<std::int64_t>(rng() % 400000) - 200000) / 1000;
    return std::snprintf(at, room, "%.*f", static_cast<int>(rng() % 8), value);
  };
  static constexpr std::string_view kNone[] = {"effects"};
  const kcore::TokenTreePrune waiting{3, kNone, true};
  const kcore::TokenTreePrune plain{3, kNone, false};
  std::size_t waited = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string pts;
    for (int k = static_cast<int>(rng() % 8); k > 0; --k) {
      if (rng() % 3) {
        char point[64] = "(xy ";
        int used = 4 + coordinate(point + 4, sizeof point - 4);
        point[used++] = ' ';
        used += coordinate(point + used, sizeof point - static_cast<std::size_t>(used));
        pts += std::string(point, static_cast<std::size_t>(used)) + ")";
      } else {
        pts += kPieces[rng() % kPieceCount];
      }
      pts += rng() % 4 ? " " : "\n\t\t";
    }
    for (int edit = static_cast<int>(rng() % 3); edit > 0 && !pts.empty(); --edit) {
      const std::size_t at = rng() % pts.size();
      switch (rng() % 3) {
        case 0: pts.erase(at, 1); break;
        case 1: pts.insert(at, kPieces[rng() % kPieceCount]); break;
        default: pts[at] = "0123456789 ()-.xye\t"[rng() % 19];
      }
    }
    std::string text = "(kicad_pcb (zone (net 1) (filled_polygon (layer \"F.Cu\") (pts " + pts +
                       ")) (filled_polygon (layer \"B.Cu\") (pts (xy 1 2) (xy 3 4)))))";
    if (rng() % 5 == 0) text.resize(rng() % text.size());
    const TokenDoc as_nodes = kcore::parse_token_tree_in_place(text, plain);
    const TokenDoc left = kcore::parse_token_tree_in_place(text, waiting);
    std::size_t unused = 0;
    const auto want = fill_points_of(as_nodes, unused);
    const auto got = fill_points_of(left, waited);
    ASSERT_EQ(facts_of(left), facts_of(as_nodes)) << text;
    ASSERT_EQ(got.size(), want.size()) << text;
    for (std::size_t f = 0; f < want.size(); ++f) {
      ASSERT_EQ(got[f].size(), want[f].size()) << text;
      for (std::size_t i = 0; i < want[f].size(); ++i) {  // to the bit: -0 is not 0
        ASSERT_EQ(std::bit_cast<std::uint64_t>(got[f][i].first), std::bit_cast<std::uint64_t>(want[f][i].first)) << text;
        ASSERT_EQ(std::bit_cast<std::uint64_t>(got[f][i].second), std::bit_cast<std::uint64_t>(want[f][i].second))
            << text;
      }
    }
  }
  EXPECT_GT(waited, 10000u);  // most lists did wait: the comparison was not only of nodes
}

namespace {

// The tree as text, leaving out every list `prune` names where it names it
// (the first list is depth 1); atoms length-prefixed, so no two trees match.
void write_tree(TokenTree t, std::size_t depth, const kcore::TokenTreePrune* prune, std::string& out) {
  if (t.is_atom()) {
    out += std::to_string(t.text().size()) + ':' + std::string(t.text()) + ' ';
    return;
  }
  if (prune && depth >= std::max<std::size_t>(2, prune->minDepth) && t.size() > 0 && t.child(0).is_atom() &&
      std::find(prune->heads.begin(), prune->heads.end(), t.child(0).text()) != prune->heads.end())
    return;
  out += '(';
  for (TokenTree c : t.children()) write_tree(c, depth + 1, prune, out);
  out += ')';
}

std::string tree_of(const TokenDoc& doc, const kcore::TokenTreePrune* prune) {
  std::string out = facts_of(doc) + " | ";
  if (doc.root()) write_tree(doc.root(), 1, prune, out);
  return out;
}

}  // namespace

// A pruned list leaves the tree as if its nodes were taken out of the whole
// one, with the same facts and depth verdict, whatever it holds and wherever
// it falls against the pass's blocks of bytes: words, strings with escapes
// and parentheses, quotes in words, the spaces strict readers keep, the
// teardrop fault, lists that never close and nesting at the limit.
TEST(TokenTree, APrunedListLeavesTheTreeTheWholeOneWouldWithoutIt) {
  const char* const kPieces[] = {
      " ", "\n\t\t", "(", ")", "(xy 12.5 -3.25)", "(xy 1 2)", "words", "_x.y-1", "\"F.Cu\"", "\"a (b) c\"",
      "\"esc \\\" aped\"", "\"\\\\\"", "a\"b", "\"\"", "\"x\"y", "\v", "\xc2\xa0", "\xe3\x80\x80", "\xc3\xa9",
      ")filter_ratio 0.9", "filter_ratio ", ")f", "(layer \"B.Cu\")", "\"never closes"};
  static constexpr std::string_view kGone[] = {"gone", "effects"};
  const kcore::TokenTreePrune prune{2, kGone};
  std::mt19937_64 rng(29);
  std::size_t long_lists = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string body;
    for (int k = static_cast<int>(rng() % 40); k > 0; --k) {
      const std::size_t piece = rng() % std::size(kPieces);
      // The rarer pieces rarely: most lists are long runs of plain bytes.
      body += (piece < 10 || rng() % 4 == 0) ? kPieces[piece] : kPieces[rng() % 8];
      if (rng() % 2) body += ' ';
    }
    if (body.size() >= 48) ++long_lists;
    std::string text = "(kicad_pcb (keep 1)" + std::string(rng() % 17, ' ') + "(gone " + body +
                       ") (after \"x\" (gone (effects 1))) (tail (effects (font 1))))";
    if (rng() % 6 == 0) text.resize(rng() % text.size());
    const TokenDoc whole = kcore::parse_token_tree_in_place(text);
    const TokenDoc pruned = kcore::parse_token_tree_in_place(text, prune);
    ASSERT_EQ(tree_of(pruned, nullptr), tree_of(whole, &prune)) << text;
  }
  EXPECT_GT(long_lists, 5000u);  // most lists spanned several blocks

  // Nesting inside a pruned list, at the limit and past it, each side of a block.
  for (const std::size_t levels : {396u, 397u, 398u, 399u, 400u})
    for (const std::size_t pad : {0u, 7u, 15u, 16u, 33u}) {
      std::string inner = std::string(pad, ' ');
      for (std::size_t d = 0; d < levels; ++d) inner += d % 3 ? "(a " : "(";
      inner += "x";
      inner += std::string(levels, ')');
      const std::string text = "(kicad_pcb (gone " + inner + " (xy 1 2) (xy 3 4) (xy 5 6)) (keep 1))";
      SCOPED_TRACE(std::to_string(levels) + " levels, pad " + std::to_string(pad));
      const TokenDoc whole = kcore::parse_token_tree_in_place(text);
      const TokenDoc pruned = kcore::parse_token_tree_in_place(text, prune);
      EXPECT_EQ(tree_of(pruned, nullptr), tree_of(whole, &prune));
    }
}

TEST(TokenTree, ViewsSurviveMovingTheDoc) {
  TokenDoc doc = parse_token_tree("(a b)");
  const TokenTree root = doc.root();
  TokenDoc moved = std::move(doc);
  EXPECT_EQ(root.child(1).text(), "b");
  EXPECT_EQ(moved.root().child(1).text(), "b");
}

TEST(TextLists, FindsEachListByItsHeadAlone) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
    const char* why;
  };
  const Case cases[] = {
      {"(kicad_pcb (zone (a)) (zone_connect 2) (zone\n(b \")(\")))", {"(zone (a))", "(zone\n(b \")(\"))"},
       "another head that starts alike is skipped; parentheses in strings do not count"},
      {"(k (zone (x \"a\\\"(\") (zone inner)) (zone last))", {"(zone (x \"a\\\"(\") (zone inner))", "(zone last)"},
       "an escaped quote stays in its string; the lists inside a found list are not searched"},
      {"(k (zone \"name\" (open", {"(zone \"name\" (open"}, "a list that never closes runs to the end"},
      {"(k (zone \"unterminated)", {"(zone \"unterminated)"}, "nor does one whose string never closes"},
      {"(k (zone", {"(zone"}, "the head at the very end"},
      {"(k (zones 1))", {}, "no match"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<std::string> got;
    for (const std::string_view s : kcore::lists_headed(c.text, "zone")) got.emplace_back(s);
    EXPECT_EQ(got, c.want);
  }
}
