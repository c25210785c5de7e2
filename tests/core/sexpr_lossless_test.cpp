#include "kicad-core/sexpr/lossless_tree.h"

#include <gtest/gtest.h>

#include <string>

using kcore::SexprNode;

namespace {

SexprNode lossless_snippet(std::string_view text) {
  auto r = kcore::parse_sexpr_snippet(text);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().message);
  return r ? *r : SexprNode();
}

std::string written(const SexprNode& node) {
  std::string out;
  kcore::sexpr_write(node, out);
  return out;
}

}  // namespace

TEST(SexprLossless, UneditedTextWritesBackByteForByte) {
  const char* kTexts[] = {
      "(kicad_sch (version 20231120))\n",
      "\r\n  (a\r\n\t(b \"x y\")\r\n\r\n  c)\r\n\r\n",
      "(a\t \t(b)\f(c \"esc \\\" and \\\\ \\n\" d)   )",
      "(x \"\" \"(\" \")\" a\"b\" -0.0 1e5)",
      "(no-final-newline)",
      "(a) \xc2\xa0\n",  // a no-break space after the root is white space too
      "(bytes \xff\xfe \x01)",
  };
  for (const char* t : kTexts) {
    SCOPED_TRACE(t);
    auto doc = kcore::parse_sexpr_file(t);
    ASSERT_TRUE(doc) << doc.error().message;
    EXPECT_EQ(kcore::sexpr_to_text(*doc), t);
  }
}

TEST(SexprLossless, FileAndSnippetFailuresNameTheFault) {
  struct Case { std::string text; const char* file_error; const char* snippet_error; };
  const Case kCases[] = {
      {"", "not an s-expression file (no opening paren)", "unexpected end of file"},
      {" \n\t", "not an s-expression file (no opening paren)", "unexpected end of file"},
      {"(abc", "unbalanced s-expression: list opened at byte 0 never closes",
       "unbalanced s-expression: list opened at byte 0 never closes"},
      {"(a (b", "unbalanced s-expression: list opened at byte 3 never closes",
       "unbalanced s-expression: list opened at byte 3 never closes"},
      {"(a) )", "trailing content after the root list",
       "trailing content after the s-expression at byte 3"},
      {")", "not an s-expression file (no opening paren)", "unexpected ')' at byte 0"},
      {"(a \"open)", "unterminated quoted string at byte 3", "unterminated quoted string at byte 3"},
      {"(a \"ends in backslash\\", "unterminated quoted string at byte 3",
       "unterminated quoted string at byte 3"},
      {"word", "not an s-expression file (no opening paren)", nullptr},
      {"(a) (b)", "trailing content after the root list",
       "trailing content after the s-expression at byte 3"},
      {std::string(401, '(') + std::string(401, ')'), nullptr, nullptr},
      {std::string(402, '(') + std::string(402, ')'), "nesting too deep at byte 401",
       "nesting too deep at byte 401"},
      {std::string(401, '(') + "x" + std::string(401, ')'), "nesting too deep at byte 401",
       "nesting too deep at byte 401"},
      {std::string(200000, '('), "nesting too deep at byte 401", "nesting too deep at byte 401"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto file = kcore::parse_sexpr_file(c.text);
    if (c.file_error) {
      ASSERT_FALSE(file);
      EXPECT_EQ(file.error().message, c.file_error);
    } else {
      EXPECT_TRUE(file);
    }
    auto snip = kcore::parse_sexpr_snippet(c.text);
    if (c.snippet_error) {
      ASSERT_FALSE(snip);
      EXPECT_EQ(snip.error().message, c.snippet_error);
    } else {
      EXPECT_TRUE(snip);
    }
  }
}

TEST(SexprLossless, TokensStayRawAndSplitWhereTheFormatSays) {
  const SexprNode n = lossless_snippet("(a\"b\" \"x\\\"y\\\\\")");
  ASSERT_EQ(n.children.size(), 3u);
  EXPECT_EQ(n.children[0].token, "a") << "a quote ends a bare word";
  EXPECT_EQ(n.children[1].token, "\"b\"");
  EXPECT_EQ(n.children[1].leading, "");
  EXPECT_EQ(n.children[2].token, "\"x\\\"y\\\\\"");
  EXPECT_EQ(*kcore::sexpr_atom_unquoted(n.children[2]), "x\"y\\");
  EXPECT_EQ(lossless_snippet("word").token, "word");
  EXPECT_EQ(lossless_snippet("  word  ").leading, "  ");
}

TEST(SexprLossless, AtomDecoding) {
  struct Case { const char* token; const char* decoded; };
  const Case kCases[] = {
      {"\"a\\tb\"", "a\tb"},   {"\"a\\nb\\rc\"", "a\nb\rc"}, {"\"\\\"\"", "\""},
      {"\"\\\\\"", "\\"},      {"\"\\q\"", "\\q"},             {"\"end\\\"", "end\\"},
      {"\"half", "\"half"},    {"half\"", "half\""},         {"\"", "\""},
      {"bare", "bare"},        {"\"\"", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(*kcore::sexpr_atom_unquoted(kcore::sexpr_atom(c.token)), c.decoded);
  }
  EXPECT_FALSE(kcore::sexpr_atom_unquoted(lossless_snippet("(a)")));
}

TEST(SexprLossless, ReadersUseRawHeads) {
  const SexprNode fp = lossless_snippet(
      "(footprint \"R\" (locked) (at 1.5 -2 90) (uuid \"u-1\") (layer F.Cu)\n"
      "  (xyz 1 a 2 (q) \"3\") (\"at\" 9 9) (pad \"1\" smd rect) (pad 2 smd rect)"
      " (pad \"1\" thru_hole circle) (sub (uuid \"u-2\")))");
  EXPECT_EQ(*kcore::sexpr_head(fp), "footprint");
  EXPECT_TRUE(kcore::sexpr_head_is(fp, "footprint"));
  EXPECT_FALSE(kcore::sexpr_head(lossless_snippet("((a) b)")));
  EXPECT_FALSE(kcore::sexpr_head(lossless_snippet("()")));
  EXPECT_FALSE(kcore::sexpr_head_is(lossless_snippet("(\"footprint\")"), "footprint"));
  EXPECT_EQ(*kcore::sexpr_arg(fp, 0), "R");
  EXPECT_FALSE(kcore::sexpr_arg(fp, 1)) << "a list child";
  EXPECT_FALSE(kcore::sexpr_arg(fp, 99));
  EXPECT_EQ(kcore::sexpr_at_xy(fp), std::make_pair(1.5, -2.0));
  EXPECT_EQ(*kcore::sexpr_child_value(fp, "uuid"), "u-1");
  EXPECT_EQ(*kcore::sexpr_child_value(fp, "layer"), "F.Cu");
  EXPECT_EQ(kcore::sexpr_numeric_args(*kcore::sexpr_find_child(fp, "xyz")),
            (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(*kcore::sexpr_arg_f64(*kcore::sexpr_find_child(fp, "at"), 2), 90.0);
  EXPECT_FALSE(kcore::sexpr_arg_f64(fp, 0));
  EXPECT_EQ(kcore::sexpr_children(lossless_snippet("atom")).size(), 0u);
  EXPECT_EQ(*kcore::sexpr_atom_text(fp.children[1]), "\"R\"");

  EXPECT_FALSE(kcore::child_index_by_uuid(fp, "u-1")) << "only child lists' own uuids count";
  EXPECT_EQ(kcore::child_index_by_uuid(fp, "u-2"), 11u);
  EXPECT_EQ(kcore::child_index_by_uuid(lossless_snippet("(sch (wire (uuid \"w\")))"), "w"), 1u)
      << "the head counts";
  EXPECT_FALSE(kcore::child_index_by_uuid(fp, "nope"));

  std::size_t cursor = 0;
  EXPECT_EQ(kcore::find_pad_child(fp.children, "1", cursor), 8u);
  EXPECT_EQ(kcore::find_pad_child(fp.children, "1", cursor), 10u);
  EXPECT_FALSE(kcore::find_pad_child(fp.children, "1", cursor));
}

TEST(SexprLossless, LockedForms) {
  struct Case { const char* text; bool locked; };
  const Case kCases[] = {{"(fp (locked yes))", true}, {"(fp (locked))", true},
                         {"(fp (locked no))", false}, {"(fp (at 1 2))", false},
                         {"(fp (locked \"no\"))", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(kcore::sexpr_is_locked(lossless_snippet(c.text)), c.locked);
  }
}

TEST(SexprLossless, EditsChangeOnlyTheEditedNodes) {
  const std::string text = "(kicad_sch\r\n\t(at 1 2)\r\n\t(property \"Value\" \"10k\"\r\n\t\t(at 3 4))\r\n)\r\n";
  auto doc = kcore::parse_sexpr_file(text);
  ASSERT_TRUE(doc);
  SexprNode* prop = kcore::sexpr_find_child(doc->root, "property");
  ASSERT_NE(prop, nullptr);
  kcore::sexpr_set_child(*prop, 1, kcore::sexpr_quoted("4k7 \"x\""));
  std::vector<SexprNode> pts;
  pts.push_back(kcore::sexpr_list("xy", {}));
  kcore::root_children_mut(*doc).push_back(kcore::sexpr_list("junction", {}));
  kcore::sexpr_indent(kcore::root_children_mut(*doc).back(), 1);
  EXPECT_EQ(kcore::sexpr_to_text(*doc),
            "(kicad_sch\r\n\t(at 1 2)\r\n\t(property \"Value\" \"4k7 \\\"x\\\"\"\r\n\t\t(at 3 4))"
            "\n\t(junction)\r\n)\r\n");

  SexprNode at = lossless_snippet("(at\n\t\t1 2)");
  kcore::sexpr_set_child(at, 0, kcore::sexpr_number(-0.00004));
  EXPECT_EQ(written(at), "(at\n\t\t0 2)") << "keeps the old leading";
  SexprNode built = kcore::sexpr_list("at", {});
  built.children.push_back(kcore::sexpr_atom("1"));
  kcore::sexpr_set_child(built, 0, kcore::sexpr_number(2.5));
  EXPECT_EQ(written(built), "(at 2.5)") << "an empty leading becomes one space";
  kcore::sexpr_set_child(built, 5, kcore::sexpr_number(1));
  EXPECT_EQ(written(built), "(at 2.5)") << "out of range changes nothing";
}

TEST(SexprLossless, LayoutOfNewNodes) {
  std::vector<SexprNode> xy1, xy2;
  xy1.push_back(kcore::sexpr_number(1));
  xy1.push_back(kcore::sexpr_number(2));
  xy2.push_back(kcore::sexpr_number(3));
  xy2.push_back(kcore::sexpr_number(4));
  std::vector<SexprNode> points;
  points.push_back(kcore::sexpr_list("xy", std::move(xy1)));
  points.push_back(kcore::sexpr_list("xy", std::move(xy2)));
  EXPECT_TRUE(xy1.empty());
  SexprNode pts = kcore::sexpr_list("pts", std::move(points));
  kcore::sexpr_indent(pts, 1);
  EXPECT_EQ(written(pts), "\n\t(pts\n\t\t(xy 1 2) (xy 3 4)\n\t)");

  SexprNode atoms = lossless_snippet("(a   b\n c)");
  kcore::sexpr_indent(atoms, 2);
  EXPECT_EQ(written(atoms), "\n\t\t(a b c)") << "a list of atoms stays on one line";

  SexprNode broken = lossless_snippet("(pts (xy 1 2) z (xy 3 4) (xy 5 6))");
  kcore::relayout_children(broken, 0);
  EXPECT_EQ(written(broken), "(pts\n\t(xy 1 2) z\n\t(xy 3 4) (xy 5 6)\n)")
      << "an atom breaks a run of points; own leading untouched";
  EXPECT_EQ(kcore::line_indent(0), "\n");
  EXPECT_EQ(kcore::line_indent(3), "\n\t\t\t");
  EXPECT_EQ(kcore::sexpr_compact_text(lossless_snippet("(a\n\t(b  c)\n  \"d e\")")), "(a (b c) \"d e\")");
}

TEST(SexprLossless, QuotingRules) {
  const std::string ctl = "\b\f" + std::string(1, '\x01');
  const std::string text = "t\tn\nr\r\"q\\" + ctl + "\xc3\xa9";
  EXPECT_EQ(kcore::sexpr_quote(text), "\"t\\tn\\nr\\r\\\"q\\\\" + ctl + "\xc3\xa9\"");
  EXPECT_EQ(kcore::sexpr_quote_simple(text), "\"t\tn\\nr\r\\\"q\\\\" + ctl + "\xc3\xa9\"");
  EXPECT_EQ(kcore::quote_sexpr_string(text), "\"t\\tn\\nr\\r\\\"q\\\\\\b\\f\\u0001\xc3\xa9\"");
  for (const std::string& s : {std::string("a\\b\"c\td\ne"), std::string("plain")}) {
    EXPECT_EQ(*kcore::sexpr_atom_unquoted(kcore::sexpr_quoted(s)), s) << "quote then decode";
  }
}

TEST(SexprLossless, FootprintEditPredicates) {
  const SexprNode fp = lossless_snippet(
      "(footprint x (fp_line (layer \"F.SilkS\")) (fp_circle (layer F.Fab)) (fp_poly)"
      " (attr smd) (model a.wrl) (pad 1 smd rect (at 0 0) (size 1 1) (layers F.Cu)"
      " (net 1 \"GND\") (roundrect_rratio 0.25) (uuid u) (die_length 2) plain))");
  std::vector<bool> keep;
  for (const SexprNode& c : fp.children) keep.push_back(kcore::keep_unless_graphic_on_layer("F.SilkS", c));
  EXPECT_EQ(keep, (std::vector<bool>{true, true, false, true, true, true, true, true}));
  EXPECT_FALSE(kcore::keep_unless_attr(fp.children[5]));
  EXPECT_TRUE(kcore::keep_unless_attr(fp.children[6]));
  EXPECT_FALSE(kcore::keep_unless_model(fp.children[6]));

  const SexprNode& pad = fp.children[7];
  std::vector<std::string> kept;
  std::size_t cursor = 0;
  while (auto c = kcore::next_pad_child_to_keep(pad.children, cursor))
    kept.push_back(kcore::sexpr_compact_text(*c));
  EXPECT_EQ(kept, (std::vector<std::string>{"(net 1 \"GND\")", "(die_length 2)"}));
}

TEST(SexprLossless, CopiesAreDeepAndTextsOwned) {
  SexprNode copy;
  {
    auto doc = kcore::parse_sexpr_file("(a (b \"a long token that lives on the heap\"))");
    ASSERT_TRUE(doc);
    copy = doc->root.children[1];
  }
  EXPECT_EQ(kcore::sexpr_compact_text(copy), "(b \"a long token that lives on the heap\")");
  SexprNode again = copy;
  again.children[1].token = "x";
  EXPECT_EQ(copy.children[1].token, "\"a long token that lives on the heap\"");
}

TEST(SexprLossless, FormsKeepSeveralRootsAndBytesKiCadIgnores) {
  struct Case { const char* text; std::size_t forms; const char* trailing; };
  const Case kCases[] = {
      {"(version 1)\n\n(rule \"a\"\n\t(condition \"A.x\" ))\n", 2, "\n"},
      {"(kicad_pcb (a)\n)\n)\n", 1, "\n)\n"},
      {"", 0, ""},
      {"  \n", 0, "  \n"},
      {"(a) ) (b", 1, " ) (b"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    auto forms = kcore::parse_sexpr_forms(c.text);
    ASSERT_TRUE(forms);
    EXPECT_EQ(forms->forms.size(), c.forms);
    EXPECT_EQ(forms->trailing, c.trailing);
    EXPECT_EQ(kcore::sexpr_forms_to_text(*forms), c.text);
  }
  auto bad = kcore::parse_sexpr_forms("(a) (b");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "unbalanced s-expression: list opened at byte 4 never closes");
}
