#include "kicad-core/base/util.h"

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
