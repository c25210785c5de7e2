#include "kicad-core/base/util.h"

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using nlohmann::json;

TEST(JsonCoercions, IntegersClampAndParse) {
  struct Case { json in; std::optional<std::uint64_t> u; std::optional<std::int64_t> i; };
  const Case cases[] = {
      {-3, 0, -3},
      {1e30, UINT64_MAX, INT64_MAX},
      {" 42 ", 42, 42},
      {"4.2", std::nullopt, std::nullopt},
      {"+7", 7, 7},
      {"-7", std::nullopt, -7},
      {9.9e18, 9900000000000000000ull, INT64_MAX},
      {"99999999999999999999", std::nullopt, std::nullopt},
      // Past 2^64 the digits must not wrap around to a small number.
      {"20000000000000000000", std::nullopt, std::nullopt},
      {"-20000000000000000000", std::nullopt, std::nullopt},
      {"-9223372036854775808", std::nullopt, INT64_MIN},
      {"9223372036854775808", 9223372036854775808ull, std::nullopt},
      {true, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.dump());
    EXPECT_EQ(kcore::json_as_u64(&c.in), c.u);
    EXPECT_EQ(kcore::json_as_i64(&c.in), c.i);
  }
  EXPECT_FALSE(kcore::json_as_u64(nullptr));
}

TEST(JsonOps, ReprTruthySeverity) {
  EXPECT_EQ(kcore::python_repr("it's"), R"('it\'s')");
  EXPECT_EQ(kcore::python_repr(nullptr), "None");
  EXPECT_EQ(kcore::python_repr(json::array({1, true})), "[1,true]");
  EXPECT_FALSE(kcore::json_truthy(""));
  EXPECT_TRUE(kcore::json_truthy(0.5));
  EXPECT_FALSE(kcore::json_truthy(json::object()));
  EXPECT_EQ(kcore::count_with_severity(json::parse(R"([{"severity":"error"},{"severity":"Error"},{}])"), "error"), 1u);
  json target = {{"a", 1}};
  kcore::merge_json_object(target, {{"a", 2}, {"b", 3}});
  EXPECT_EQ(target, json({{"a", 2}, {"b", 3}}));
}

TEST(PathHelpers, NamesStemsExtensions) {
  struct Case { const char* path; const char* name; const char* stem; const char* ext; };
  const Case cases[] = {
      {"dir/Board.KiCad_PCB", "Board.KiCad_PCB", "Board", "kicad_pcb"},
      {"README", "README", "README", ""},
      {".bashrc", ".bashrc", ".bashrc", ""},
      {"a/b/", "b", "b", ""},
      {"a/..", "", "", ""},
      {"/", "", "", ""},
      {"x.tar.gz", "x.tar.gz", "x.tar", "gz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(kcore::file_name_string(c.path), c.name);
    EXPECT_EQ(kcore::file_stem_string(c.path), c.stem);
    EXPECT_EQ(kcore::lowercase_extension(c.path), c.ext);
  }
  EXPECT_TRUE(kcore::has_extension("a.KICAD_SCH", "kicad_sch"));
  EXPECT_EQ(kcore::to_forward_slashes("a\\b\\C"), "a/b/C");
  EXPECT_EQ(kcore::lowercase_slash_path("A\\B"), "a/b");
  EXPECT_EQ(kcore::file_name_or_path("/"), "/");
  EXPECT_EQ(kcore::path_to_utf8(std::string("a\xff" "b")), "a\xEF\xBF\xBD" "b");
}

TEST(TextHelpers, U32DecimalsAndLines) {
  struct U32Case { const char* text; std::optional<std::uint32_t> value; };
  const U32Case numbers[] = {
      {"0", 0u},           {"+7", 7u},          {"4294967295", 4294967295u}, {"4294967296", std::nullopt},
      {"", std::nullopt},  {"+", std::nullopt}, {"-1", std::nullopt},        {"1a", std::nullopt},
      {" 1", std::nullopt}, {"++1", std::nullopt},
  };
  for (const U32Case& c : numbers) EXPECT_EQ(kcore::parse_u32_decimal(c.text), c.value) << c.text;

  struct LinesCase { const char* text; std::vector<std::string> lines; };
  const LinesCase texts[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\nb", {"a", "b"}},
      {"\n\nb\n", {"", "", "b"}},
      {"a\r\r\n", {"a\r"}},
  };
  for (const LinesCase& c : texts) EXPECT_EQ(kcore::split_lines(c.text), c.lines) << c.text;

  EXPECT_EQ(kcore::lossy_utf8("ok \xC3\xA9 \xC0\xAF \xED\xA0\x80 \xF4\x90\x80\x80 \xE2\x82"),
            "ok \xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD "
            "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD");
}

namespace {

std::string nlohmann_text(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

TEST(JsonText, WritesWhatDumpWrites) {
  const double inf = std::numeric_limits<double>::infinity();
  const json numbers = {0.0, -0.0, 1e-4, -1e-4, 9.9999e-5, 1.2e-5, 0.000123, 0.5, 2.0, 1024.0, 90.0, -180.0,
                        0.1, 0.3, 141.25098499999999, 179.77011100000001, 33456.161748, 999999999.999999,
                        1e9, 1e15, 1e16, 1e300, 123456789012.5, std::nan(""), inf, -inf,
                        std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::max(),
                        0, -7, std::numeric_limits<std::int64_t>::min(),
                        std::numeric_limits<std::uint64_t>::max()};
  const json strings = {"", "plain text", "say \"hi\"", "back\\slash", std::string("nul\0in", 6), "tab\tnew\nline\x1f",
                        "\x7f", "caf\xc3\xa9", "\xe2\x82\xac 5", "bad \xff byte", "cut \xe2\x82", "\xed\xa0\x80",
                        "/slash/"};
  json keyed = json::object();
  for (const auto& s : strings) keyed[s.get<std::string>()] = s;
  const json cases[] = {
      numbers, strings, keyed, json::object(), json::array(), json(nullptr), json(true), json(false),
      json{{"a", json::array()}, {"b", json::object()}, {"c", {{"d", {1, 2.5, "x", nullptr, {{"e", false}}}}}}},
      json::binary({1, 2, 3}, 7),
  };
  for (const json& value : cases) {
    SCOPED_TRACE(nlohmann_text(value));
    EXPECT_EQ(kcore::json_text(value), nlohmann_text(value));
    EXPECT_EQ(kcore::json_text(value, 2), value.dump(2, ' ', false, json::error_handler_t::replace));
  }
}

// Board numbers are decimals of up to six places, read from text or computed;
// each must come out as nlohmann writes it, including the doubles a step away
// from such a decimal and those whose decimal sits near the rounding edge.
TEST(JsonText, NumbersMatchNlohmannAtScale) {
  std::mt19937_64 random(20261216);
  char ours[64];
  char theirs[64];
  int mismatches = 0;
  json points = json::array();
  for (int i = 0; i < 1000000; ++i) {
    double value = 0;
    switch (i % 6) {
      case 0: value = static_cast<double>(random() % 2000000000000ULL) / 1e6; break;
      case 1: value = static_cast<double>(random() % 100000) / 1e4; break;
      case 2: value = static_cast<double>(random() % 999999999999999ULL) / 1e6; break;
      case 3: value = std::bit_cast<double>(random()); break;
      case 4: value = static_cast<double>(random() % 1000) / 1e6; break;
      default: {
        const double decimal = static_cast<double>(random() % 1000000000ULL) / 1e6;
        value = std::nextafter(decimal, random() % 2 ? 1e300 : -1e300);
      }
    }
    if (random() % 2) value = -value;
    const std::string got(ours, kcore::json_number_text(ours, value));
    const std::string want = std::isfinite(value)
                                 ? std::string(theirs, nlohmann::detail::to_chars(theirs, theirs + 64, value))
                                 : "null";
    if (got != want && ++mismatches <= 5) ADD_FAILURE() << "got " << got << " want " << want;
    if (i < 20000) points.push_back({value, -value});
  }
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(kcore::json_text(json{{"points", points}}), nlohmann_text(json{{"points", points}}));
}
