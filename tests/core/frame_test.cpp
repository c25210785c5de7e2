#include "kicad-core/base/frame.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

// Exact comparison including the number's kind: -4.0 must not compare equal
// to an integer -4 in a test about "always a float".
void expect_same(const json& got, const json& want) {
  EXPECT_EQ(got, want) << got.dump() << " vs " << want.dump();
  EXPECT_EQ(got.dump(), want.dump());
}

bool is_negative_zero(const json& number) {
  return number.is_number_float() && number.get<double>() == 0.0 &&
         std::signbit(number.get<double>());
}

}  // namespace

TEST(FramePointJson, RoundsToSixDecimalsAndNegatesYOnlyForKicadFrame) {
  expect_same(kcore::frame_point_json(1.0000004, 2.0000016, false), json::parse("[1.0, -2.000002]"));
  expect_same(kcore::frame_point_json(1.0000004, 2.0000016, true), json::parse("[1.0, 2.000002]"));
  expect_same(kcore::point_json(1.0000004, 2.0000016, false), json::parse(R"({"x": 1.0, "y": -2.000002})"));
  expect_same(kcore::point_json(1.0000004, 2.0000016, true), json::parse(R"({"x": 1.0, "y": 2.000002})"));
}

TEST(FramePointJson, NeverWritesNegativeZero) {
  for (double y : {0.0, -0.0, -0.0000001, 0.0000001, -0.0000004}) {
    for (bool standard : {false, true}) {
      SCOPED_TRACE(testing::Message() << "y=" << y << " standard=" << standard);
      const json array = kcore::frame_point_json(-0.0, y, standard);
      EXPECT_FALSE(is_negative_zero(array[0]));
      EXPECT_FALSE(is_negative_zero(array[1]));
      EXPECT_EQ(array.dump(), "[0.0,0.0]");
      EXPECT_FALSE(is_negative_zero(kcore::point_json(0.0, y, standard)["y"]));
      EXPECT_FALSE(is_negative_zero(kcore::frame_point_json4(0.0, y, standard)[1]));
    }
  }
}

TEST(FramePointJson, HalvesRoundAwayFromZero) {
  struct Case { double in; double six; double four; };
  static constexpr Case kCases[] = {
      {0.0000025, 0.000003, 0.0},
      {-0.0000025, -0.000003, -0.0},
      {1.00005, 1.00005, 1.0001},
      {-1.00005, -1.00005, -1.0001},
      {12.34567891, 12.345679, 12.3457},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_DOUBLE_EQ(kcore::round6(c.in), c.six);
    EXPECT_DOUBLE_EQ(kcore::round4(c.in), c.four);
  }
}

// The signed forms keep the negative zero some callers have always written;
// integers saturate at the ends of their range and read NaN as 0.
TEST(Rounding, SignedFormsAndIntegers) {
  EXPECT_FALSE(std::signbit(kcore::round_scaled(-0.0000001, 1e6)));
  EXPECT_TRUE(std::signbit(kcore::round_scaled_signed(-0.0000001, 1e6)));
  EXPECT_TRUE(std::signbit(kcore::round_decimals_signed(-0.01, 1)));
  EXPECT_EQ(kcore::round_decimals(-0.25, 1), -0.3);
  EXPECT_EQ(kcore::round_um(100.0004), 100.0);
  EXPECT_EQ(kcore::round2(0.125), 0.13);
  EXPECT_EQ(kcore::round_i64(2.5), 3);
  EXPECT_EQ(kcore::round_i64(-2.5), -3);
  EXPECT_EQ(kcore::round_i64(std::nan("")), 0);
  EXPECT_EQ(kcore::round_i64(1e300), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(kcore::saturating_i64(-1e300), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(kcore::saturating_i64(-7.9), -7);
}

TEST(FramePointJson4, OppositeFlagSenseAndFourDecimals) {
  expect_same(kcore::frame_point_json4(1.23456, 2.00005, true), json::parse("[1.2346, -2.0001]"));
  expect_same(kcore::frame_point_json4(1.23456, 2.00005, false), json::parse("[1.2346, 2.0001]"));
}

TEST(NegateYPoint, ChangesOnlyNumericPoints) {
  struct Case { const char* in; const char* out; };
  static constexpr Case kCases[] = {
      {"[3, 4, 5]", "[3, -4.0, 5]"},
      {"[3.5, -4.25]", "[3.5, 4.25]"},
      {R"({"x": 1, "y": 2, "r": 9})", R"({"x": 1, "y": -2.0, "r": 9})"},
      {R"({"y": 0})", R"({"y": 0.0})"},
      {"[3]", "[3]"},
      {R"(["a", 4])", R"(["a", 4])"},
      {R"([1, "4"])", R"([1, "4"])"},
      {R"({"x": 1})", R"({"x": 1})"},
      {R"({"y": "2"})", R"({"y": "2"})"},
      {"7", "7"},
      {R"("text")", R"("text")"},
      {"true", "true"},
      {"null", "null"},
      {"[]", "[]"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    json value = json::parse(c.in);
    kcore::negate_y_point(&value);
    expect_same(value, json::parse(c.out));
  }
  kcore::negate_y_point(nullptr);  // absent: nothing to do, no crash
}

TEST(NegateYPoint, ZeroBecomesPositiveZero) {
  json value = json::parse("[1, 0.0]");
  kcore::negate_y_point(&value);
  EXPECT_FALSE(is_negative_zero(value[1]));
}

TEST(NegateYPoints, AppliesToEachElementOfAnArrayOnly) {
  json list = json::parse(R"([[0, 1], {"x": 2, "y": 3}, "skip", [5]])");
  kcore::negate_y_points(&list);
  expect_same(list, json::parse(R"([[0, -1.0], {"x": 2, "y": -3.0}, "skip", [5]])"));

  json point = json::parse("[1, 2]");  // a lone point is not a list of points
  kcore::negate_y_points(&point);
  expect_same(point, json::parse("[1, 2]"));
  kcore::negate_y_points(nullptr);
}
