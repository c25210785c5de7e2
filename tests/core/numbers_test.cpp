#include "kicad-core/sexpr/numbers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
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

namespace {

// The reading every number must keep: the whole text matches the literal
// grammar and the C library's strtod (correctly rounded) gives the double.
std::optional<double> reference_number(const std::string& text) {
  static const std::regex kLiteral(R"([+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?)");
  if (!std::regex_match(text, kLiteral)) return std::nullopt;
  return std::strtod(text.c_str(), nullptr);
}

// The word read where it lies in a text, followed by each byte that may end
// it (or by the text's end), with bytes enough after it for the quick
// reading and without: the same reading as the word alone, and past it.
void expect_word_reads_as_text(const std::string& word, const std::optional<double>& want) {
  for (const char* after : {"", " ", ")", "(", "\n", "\t", "\r", " 1.5 2.25)", ")\n\t\t(xy 12.5 3)"}) {
    const std::string text = word + after;
    const char* p = text.data();
    double got = 0;
    const bool read = kcore::parse_number_word(p, text.data() + text.size(), got);
    ASSERT_EQ(read, want.has_value()) << '[' << text << ']';
    EXPECT_EQ(p, text.data() + word.size()) << '[' << text << ']';
    if (read) { EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(*want)) << text; }
  }
}

// Same double to the bit (so 0 and -0 differ), or both no number.
void expect_same_reading(const std::string& text) {
  const std::optional<double> got = kcore::parse_number_text(text);
  const std::optional<double> want = reference_number(text);
  ASSERT_EQ(got.has_value(), want.has_value()) << text;
  if (got) { EXPECT_EQ(std::bit_cast<std::uint64_t>(*got), std::bit_cast<std::uint64_t>(*want)) << text; }
  if (text.find_first_of(" \t\r\n()") == std::string::npos) expect_word_reads_as_text(text, want);
}

}  // namespace

// The quick reading of short literals must give the very double of the full
// one: literals at the edges of it (19 and 20 digits, 2^53, powers of ten
// 22 and 23, leading zeros, signs, exponents), huge and tiny ones.
TEST(NumberText, EveryLiteralReadsToTheCorrectlyRoundedDouble) {
  const char* const kTricky[] = {
      "0", "-0", "+0", "0.0", "-0.0", ".5", "5.", "-.5", "+5.", "00012.5000", "0.000000000000000000000000001",
      "1e22", "1e23", "9007199254740992", "9007199254740993", "-9007199254740993", "9007199254740991.5",
      "1234567890123456789", "12345678901234567890", "18446744073709551617", "1844674407370955161.7e1",
      "36893488147419103233", "000000000000000000001.5", "0.1234567890123456789", "123456789012345678.9e-3",
      "1e-22", "1e-23", "3e-22", "4.9e-324", "2.4e-324", "1e-400", "1.7976931348623157e308",
      "1.7976931348623159e308", "1e309", "-1e309", "0e999999", "1e+5", "1E-05", "2.2250738585072011e-308",
      "0.30000000000000004", "0.1", "0.2", "0.3", "1.05", "-2.675", "127.000001", "3.14159265358979323846",
      "100000000000000000000000", "0.0000001", "123.456e-7", "8.675309e22", "8.675309e23",
      "1.", "1.e5", ".e5", "e5", "1e", "1e+", "--1", "+-1", "1.2.3", "1e5.0", "0x1p3", "1 ", " 1", "1_0", "",
  };
  for (const char* t : kTricky) expect_same_reading(t);
  // Fractions of one to nine digits, as boards write them, each length on
  // both sides of eight bytes at once.
  for (const char* t : {"1.5", "-1.5", "0.1", "12.34", "-123.456", "0.0001", "1.23456", "-98.765432", "3.1234567",
                        "4.12345678", "-5.123456789", "1234567890123.123456", "99999999999999.99999", "1.00000000"})
    expect_same_reading(t);
  for (const char* t : {"inf", "-INF", "+Infinity", "nan", "NaN"}) {
    const auto v = kcore::parse_number_text(t);
    ASSERT_TRUE(v) << t;
    EXPECT_FALSE(std::isfinite(*v)) << t;
  }
  // Every atom of a real board, numbers or not.
  const std::string path = "/usr/share/kicad/demos/kit-dev-coldfire-xilinx_5213/kit-dev-coldfire-xilinx_5213.kicad_pcb";
  std::ifstream in(path, std::ios::binary);
  if (!in) GTEST_SKIP() << "KiCad's demo boards are missing";
  const std::string board((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t numbers = 0;
  for (std::size_t i = 0; i < board.size();) {
    const std::size_t end = board.find_first_of(" \t\r\n()\"", i);
    const std::size_t stop = end == std::string::npos ? board.size() : end;
    if (stop > i) {
      const std::string atom = board.substr(i, stop - i);
      // Words no digit or point starts are read as no number by both, quickly.
      if (atom.find_first_not_of("0123456789+-.eE") == std::string::npos) {
        expect_same_reading(atom);
        ++numbers;
      } else if (std::string("0123456789.").find(atom[0]) == std::string::npos &&
                 atom.find_first_of("iInN") == std::string::npos) {
        EXPECT_FALSE(kcore::parse_number_text(atom)) << atom;
      }
    }
    i = stop + 1;
  }
  EXPECT_GT(numbers, 100000u);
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
