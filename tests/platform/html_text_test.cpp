// The one HTML escaper and the UTF-8-safe cut.
#include "kicad-platform/html_text.h"

#include <gtest/gtest.h>

namespace {

TEST(HtmlText, EscapesMarkupAndTheDoubleQuoteOnly) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"<script>alert('x')</script>", "&lt;script&gt;alert('x')&lt;/script&gt;"},
      {"the tool's DRC", "the tool's DRC"},  // the single quote stays as it is
      {"A & B \"C\"", "A &amp; B &quot;C&quot;"},
      {"&amp;", "&amp;amp;"},  // escaped once more, never taken as already escaped
      {"ohm \xCE\xA9\t\n", "ohm \xCE\xA9\t\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(kplat::html_escape(c.in), c.out) << c.in;
}

TEST(HtmlText, Utf8PrefixNeverSplitsACharacter) {
  const std::string text = "ab\xE2\x82\xAC" "c";  // a, b, the euro sign (3 bytes), c
  EXPECT_EQ(kplat::utf8_prefix(text, 2), "ab");
  EXPECT_EQ(kplat::utf8_prefix(text, 3), "ab");
  EXPECT_EQ(kplat::utf8_prefix(text, 4), "ab");
  EXPECT_EQ(kplat::utf8_prefix(text, 5), "ab\xE2\x82\xAC");
  EXPECT_EQ(kplat::utf8_prefix(text, 99), text);
  EXPECT_EQ(kplat::utf8_prefix(text, 0), "");
}

}  // namespace
