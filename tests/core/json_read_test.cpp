// Reading JSON text from outside the server: nesting refused past the bound
// with where it went too deep, the parser's own messages otherwise, and
// brackets inside strings never counted.
#include <string>
#include <variant>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/base/json_read.h"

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
    const std::variant<nlohmann::json, std::string> read = kcore::read_outside_json(c.text);
    if (*c.error == '\0') {
      EXPECT_TRUE(std::holds_alternative<nlohmann::json>(read)) << std::get<std::string>(read);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(read));
      EXPECT_EQ(std::get<std::string>(read), c.error);
    }
  }
  EXPECT_FALSE(kcore::json_too_deep_at(levels(256)));
  EXPECT_EQ(kcore::json_too_deep_at(levels(100000)).value_or(""), "line 1, column 257");
}

TEST(OutsideJson, KeysAreSeenWithTheirDepth) {
  std::vector<std::pair<int, std::string>> seen;
  const auto read = kcore::read_outside_json(R"({"command":"x","args":{"command":1}})",
                                             [&](int depth, const std::string& key) { seen.emplace_back(depth, key); });
  ASSERT_TRUE(std::holds_alternative<nlohmann::json>(read));
  const std::vector<std::pair<int, std::string>> want = {{1, "command"}, {1, "args"}, {2, "command"}};
  EXPECT_EQ(seen, want);
}

}  // namespace
