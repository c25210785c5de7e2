#include "kicad-core/sexpr/numbers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <regex>
#include <set>
#include <thread>

using nlohmann::json;

TEST(NumberWriters, RoundTrimAndNeverWriteNegativeZero) {
  struct Case { double value; const char* mm; const char* dec4; const char* dec6; };
  const Case kCases[] = {
      {1.5, "1.5", "1.5", "1.5"},
      {2, "2", "2", "2"},
      {100, "100", "100", "100"},
      {10, "10", "10", "10"},
      {0.1234567, "0.123457", "0.1235", "0.123457"},
      {-0.0000001, "0", "0", "0"},
      {-0.0, "0", "0", "0"},
      {0.0, "0", "0", "0"},
      {0.0000005, "0", "0", "0.000001"},  // the double lies just below the half
      {1.23456, "1.23456", "1.2346", "1.23456"},
      {-0.00004, "-0.00004", "0", "-0.00004"},
      {2.5, "2.5", "2.5", "2.5"},
      {1e-5, "0.00001", "0", "0.00001"},
      {-3.14159, "-3.14159", "-3.1416", "-3.14159"},
      {-0.00005, "-0.00005", "-0.0001", "-0.00005"},  // halves away from zero
      {123456.7890125, "123456.789012", "123456.789", "123456.789013"},
      {0.1 + 0.2, "0.3", "0.3", "0.3"},
      {-1e-9, "0", "0", "0"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(kcore::fmt_mm(c.value), c.mm);
    EXPECT_EQ(kcore::format_decimal4(c.value), c.dec4);
    EXPECT_EQ(kcore::format_decimal6(c.value), c.dec6);
  }
  EXPECT_EQ(kcore::fmt_mm(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(kcore::format_decimal4(-std::numeric_limits<double>::infinity()), "-inf");
}

TEST(NumberWriters, FmtMmNeverWritesMoreThanSixDecimals) {
  for (double v = -3.0; v < 3.0; v += 0.0000137) {
    const std::string s = kcore::fmt_mm(v);
    const auto dot = s.find('.');
    if (dot != std::string::npos) {
      ASSERT_LE(s.size() - dot - 1, 6u) << s;
    }
    ASSERT_NE(s, "-0");
  }
}

TEST(NumberText, FollowsTheDecimalLiteralRule) {
  struct Case { const char* text; std::optional<double> value; };
  const Case kCases[] = {
      {"1e3", 1000}, {".5", 0.5}, {"5.", 5}, {"+2", 2}, {"-2.25", -2.25}, {"1E-2", 0.01},
      {"0", 0}, {"inf", INFINITY}, {"-Infinity", -INFINITY}, {"1e999", INFINITY},
      {"-1e999", -INFINITY}, {"1e-999", 0}, {" 1", std::nullopt}, {"1 ", std::nullopt},
      {"1,5", std::nullopt}, {"0x10", std::nullopt}, {"", std::nullopt}, {".", std::nullopt},
      {"-", std::nullopt}, {"1e", std::nullopt}, {"e5", std::nullopt}, {"1_000", std::nullopt},
      {"++1", std::nullopt}, {"infinit", std::nullopt}, {"F.Cu", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(kcore::parse_number_text(c.text), c.value);
  }
  const auto nan = kcore::parse_number_text("NaN");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
  EXPECT_TRUE(std::isnan(*kcore::parse_number_text("-nan")));
}

TEST(Lengths, MmNumberChecksRangeAndNanometrePrecision) {
  struct Case { json value; bool positive; std::optional<double> ok; const char* message; };
  const Case kCases[] = {
      {2000, false, 2000, ""},
      {-2000, false, -2000, ""},
      {2000.0001, false, std::nullopt, "w is outside the supported board range"},
      {0, true, std::nullopt, "w is outside the supported board range"},
      {-1, true, std::nullopt, "w is outside the supported board range"},
      {0.0000004, true, std::nullopt, "w is below KiCad nanometre precision"},
      {0.0000004, false, 0.0, ""},
      {1.0000006, false, 1.000001, ""},
      {"1.5", false, std::nullopt, "w must be a finite number"},
      {true, false, std::nullopt, "w must be a finite number"},
      {nullptr, false, std::nullopt, "w must be a finite number"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value.dump());
    const auto r = kcore::mm_number(c.value, "w", c.positive);
    if (c.ok) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, *c.ok);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, "invalid_geometry");
      EXPECT_EQ(r.error().message, c.message);
    }
  }
}

TEST(Angles, NormalizeIntoHalfOpenRange) {
  struct Case { double in, out; };
  const Case kCases[] = {{180, 180}, {-180, 180}, {540, 180}, {-190, 170},
                         {360, 0},   {-360, 0},   {90, 90},   {-90, -90}, {725, 5}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    const double r = kcore::normalize_angle(c.in);
    EXPECT_EQ(r, c.out);
    EXPECT_FALSE(std::signbit(r) && r == 0.0) << "zero is positive";
  }
  EXPECT_EQ(kcore::mm_to_mil(25.4), 1000.0);
  EXPECT_EQ(kcore::mm_to_mil(1), 39.37);
  EXPECT_EQ(kcore::mm_to_mil("25.4"), 0.0);
}

TEST(Uuids, AreVersionFourDistinctAndThreadSafe) {
  const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string u = kcore::new_uuid();
    ASSERT_TRUE(std::regex_match(u, shape)) << u;
    ASSERT_TRUE(seen.insert(u).second) << "repeated " << u;
  }
  std::vector<std::string> a(500), b(500);
  std::thread ta([&] { for (auto& u : a) u = kcore::new_uuid(); });
  std::thread tb([&] { for (auto& u : b) u = kcore::new_uuid(); });
  ta.join();
  tb.join();
  for (const auto* v : {&a, &b})
    for (const auto& u : *v) ASSERT_TRUE(seen.insert(u).second) << "repeated " << u;

  const std::string msg = kcore::new_identifier_message();
  ASSERT_EQ(msg.size(), 38u);
  EXPECT_EQ(msg[0], '\x0a');
  EXPECT_EQ(msg[1], 36);
  EXPECT_TRUE(std::regex_match(msg.substr(2), shape));
}
