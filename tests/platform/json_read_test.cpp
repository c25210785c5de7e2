// Reading JSON text from outside the server: nesting refused past the bound
// with where it went too deep, the parser's own messages otherwise, and
// brackets inside strings never counted.
#include <string>
#include <variant>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-platform/json_read.h"

namespace {

std::string levels(std::size_t n) { return std::string(n, '[') + std::string(n, ']'); }

TEST(OutsideJson, NestingPastTheBoundIsRefusedWithWhere) {
  struct Case {
    std::string text;
    const char* error;  // empty: read as a value
  };
  const Case cases[] = {
      {levels(256), ""},
      {levels(257), "parse error at line 1, column 257: arrays and objects nest deeper than 256 levels"},
      {"{\n  \"a\":\n" + levels(300) + "}", "parse error at line 3, column 256: arrays and objects nest deeper than 256 levels"},
      {"[\"" + std::string(1000, '[') + "\\\"[\"]", ""},
      {"[1,", "parse error at line 1, column 4: syntax error while parsing value - unexpected end of input; "
              "expected '[', '{', or a literal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    const std::variant<nlohmann::json, std::string> read = kplat::read_outside_json(c.text);
    if (*c.error == '\0') {
      EXPECT_TRUE(std::holds_alternative<nlohmann::json>(read)) << std::get<std::string>(read);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(read));
      EXPECT_EQ(std::get<std::string>(read), c.error);
    }
  }
  EXPECT_FALSE(kplat::json_too_deep_at(levels(256)));
  EXPECT_EQ(kplat::json_too_deep_at(levels(100000)).value_or(""), "line 1, column 257");
}

// Files are read through the same bound: with their key order kept, or as
// a discarded value where every fault means "nothing there".
TEST(OutsideJson, FilesReadThroughTheSameBound) {
  const std::string deep = "{\"b\": 1, \"a\": " + levels(100000) + "}";
  EXPECT_TRUE(kplat::outside_json_or_discarded(deep).is_discarded());
  EXPECT_TRUE(kplat::outside_json_or_discarded("{oops").is_discarded());
  EXPECT_EQ(kplat::outside_json_or_discarded("{\"b\": 1, \"a\": [2]}"), nlohmann::json::parse("{\"a\": [2], \"b\": 1}"));
  const auto refused = kplat::read_outside_ordered_json(deep);
  ASSERT_TRUE(std::holds_alternative<std::string>(refused));
  EXPECT_EQ(std::get<std::string>(refused), "parse error at line 1, column 270: arrays and objects nest deeper than 256 levels");
  const auto kept = kplat::read_outside_ordered_json("{\"b\": 1, \"a\": 2}");
  ASSERT_TRUE(std::holds_alternative<nlohmann::ordered_json>(kept));
  EXPECT_EQ(std::get<nlohmann::ordered_json>(kept).dump(), "{\"b\":1,\"a\":2}") << "KiCad's key order stays";
  // A fault before the text goes too deep is named as the parser meets it.
  const auto first = kplat::read_outside_json("[1,," + std::string(300, '['));
  ASSERT_TRUE(std::holds_alternative<std::string>(first));
  EXPECT_EQ(std::get<std::string>(first).rfind("parse error at line 1, column 4: syntax error", 0), 0u) << std::get<std::string>(first);
}

TEST(OutsideJson, KeysAreSeenWithTheirDepth) {
  std::vector<std::pair<int, std::string>> seen;
  const auto read = kplat::read_outside_json(R"({"command":"x","args":{"command":1}})",
                                             [&](int depth, const std::string& key) { seen.emplace_back(depth, key); });
  ASSERT_TRUE(std::holds_alternative<nlohmann::json>(read));
  const std::vector<std::pair<int, std::string>> want = {{1, "command"}, {1, "args"}, {2, "command"}};
  EXPECT_EQ(seen, want);
}


// nlohmann's own reading of the whole text: the value, or its message
// without the exception's prefix.
std::variant<nlohmann::json, std::string> oracle(const std::string& text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    const std::string what = e.what();
    return what.substr(what.find("] ") + 2);
  }
}

// Texts of a MB and more are read apart from the parser, straight into the
// value; they must read exactly as the parser reads them, and refuse what it
// refuses with its own words and places.
TEST(OutsideJson, LongTextsReadAsTheParserReadsThem) {
  const std::string filler(std::size_t{1} << 20, 'x');
  struct Case {
    const char* why;
    std::string text;
  };
  const Case cases[] = {
      {"a long value", R"({"args":{"pad":")" + filler + R"("}})"},
      {"escapes of every kind", "[\"" + filler + R"(\n\t\r\b\f\/\\\"\u00e9\u20AC\ud83d\ude00 é)" + filler + "\"]"},
      {"a long key", "{\"" + filler + "\":1,\"b\":\"" + filler + "\"}"},
      {"long and short texts in turn", "[\"a\",\"" + filler + "\",{\"k\":\"v\",\"" + filler + "y\":[\"" + filler +
                                           "\"]},\"z\"]"},
      {"a key given twice keeps its last value", "{\"k\":\"" + filler + "\",\"k\":\"" + filler + "2\"}"},
      {"a control character", "[\"" + filler + "\x01\"]"},
      {"a line break", "[\"" + filler + "\n\"]"},
      {"an unknown escape", "[\"" + filler + "\\x\"]"},
      {"a lone low surrogate", "[\"" + filler + "\\udc00\"]"},
      {"a high surrogate alone", "[\"" + filler + "\\ud800x\"]"},
      {"a short hex escape", "[\"" + filler + "\\u12\"]"},
      {"bytes that are not UTF-8", "[\"" + filler + "\xff\"]"},
      {"a fault after a long text", "[\"" + filler + "\", tru]"},
      {"a long text never closed", "[\"" + filler},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::variant<nlohmann::json, std::string> read = kplat::read_outside_json(c.text);
    const std::variant<nlohmann::json, std::string> want = oracle(c.text);
    ASSERT_EQ(read.index(), want.index()) << (read.index() ? std::get<1>(read) : std::get<1>(want));
    if (read.index() == 0) EXPECT_TRUE(std::get<0>(read) == std::get<0>(want));
    else EXPECT_EQ(std::get<1>(read), std::get<1>(want));
  }
}

}  // namespace
