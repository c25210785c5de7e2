// Escapes in KiCad's quoted strings, each row as KiCad 9's pcbnew reads it
// from a board value: every tree of ours decodes them one way, KiCad's.
#include <string>

#include <gtest/gtest.h>

#include "kicad-core/sexpr/kicad_escapes.h"
#include "kicad-core/sexpr/lossless_tree.h"
#include "kicad-core/sexpr/span_tree.h"
#include "kicad-core/sexpr/token_tree.h"

namespace {

TEST(KicadEscapes, StringsDecodeAsKicadsLexerReadsThem) {
  struct Case {
    std::string raw;  // between the quotes, as the file holds it
    std::string decoded;
    const char* why;
    bool in_a_file = true;  // a final backslash would escape the closing quote
  };
  const Case cases[] = {
      {"a\\nb\\rc\\td", "a\nb\rc\td", "line breaks and tabs, as KiCad writes them"},
      {"\\a\\b\\f\\v", "\a\b\f\v", "the other C control escapes"},
      {"\\\"q\\\\", "\"q\\", "a quote and a backslash"},
      {"\\x41\\x4g\\xz", "A\x04gxz", "one or two hex digits; none gives x"},
      {"\\x414", "A4", "at most two hex digits"},
      {"\\101\\1234\\17o", "AS4\x0fo", "one to three octal digits"},
      {"\\q\\8\\uFF", "\\q\\8\\uFF", "an escape KiCad does not know keeps its backslash"},
      {"abc\\", "abc\\", "a backslash at the end stays", false},
      {"\\xc3\\xa9", "\xc3\xa9", "bytes that make UTF-8 together"},
      {"a\\777b", "a\xef\xbf\xbd" "b", "a byte that makes no UTF-8 is U+FFFD (KiCad drops the whole text)"},
      {"plain", "plain", "nothing to decode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::string out = "kept ";
    kcore::append_kicad_unescaped(c.raw, out);
    EXPECT_EQ(out, "kept " + c.decoded) << "appended after what was there";
    if (!c.in_a_file) continue;
    const std::string text = "(v \"" + c.raw + "\")";
    const kcore::TokenDoc tokens = kcore::parse_token_tree(text);
    EXPECT_EQ(std::string(tokens.root().child(1).text()), c.decoded) << "token tree";
    const kcore::Result<kcore::SpanDoc> spans = kcore::parse_span_tree(text);
    ASSERT_TRUE(spans) << spans.error().message;
    EXPECT_EQ(std::string(*spans->children()[1].text()), c.decoded) << "span tree";
    const kcore::Result<kcore::SexprDoc> lossless = kcore::parse_sexpr_file(text);
    ASSERT_TRUE(lossless) << lossless.error().message;
    EXPECT_EQ(kcore::sexpr_atom_unquoted(lossless->root.children[1]).value_or("<none>"), c.decoded) << "lossless tree";
    EXPECT_EQ(kcore::sexpr_to_text(*lossless), text) << "the lossless tree still writes the text as it was";
  }
}

}  // namespace
