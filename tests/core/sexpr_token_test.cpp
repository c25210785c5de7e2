#include "kicad-core/sexpr/token_tree.h"
#include "kicad-core/sexpr/text_lists.h"

#include <gtest/gtest.h>

#include <string>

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
      {"(s \"x\\ny\")", "([s] [x\\ny])", "backslash n stays two characters"},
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
