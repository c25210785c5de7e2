#include "kicad-core/sexpr/numbers.h"
#include "kicad-platform/machine.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cfloat>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "kicad-core/base/kicad_limits.h"
#include "kicad-core/base/reasons.h"
#include "kicad-core/base/rounding.h"
#include "kicad-core/geometry/arcs.h"

namespace kcore {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// How a text reads as a decimal literal (optional sign already taken off).
enum class Literal { kNone, kExact, kLong };

// Powers of ten a double holds exactly (5^22 < 2^53).
constexpr double kExactPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                  1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                  1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

constexpr std::uint64_t kPow10Int[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

// Products and quotients below are single IEEE operations on doubles.
static_assert(FLT_EVAL_METHOD == 0);

// m * 10^e as the one correctly rounded operation described below, when both
// are exact doubles.
bool exact_decimal(std::uint64_t m, long e, double& out) {
  if (m > (std::uint64_t{1} << 53) || e < -22 || e > 22) return false;
  const auto mantissa = static_cast<double>(m);
  out = e >= 0 ? mantissa * kExactPow10[e] : mantissa / kExactPow10[-e];
  return true;
}

// Checks the decimal literal grammar (from_chars alone would accept a prefix
// and refuse a leading '+') and reads the common literal on the way: when its
// digits m (at most 19, the point left out) are at most 2^53 and its power of
// ten e is within 22, both are exact doubles and m * 10^e (or m / 10^-e) is one
// correctly rounded operation, the very double from_chars answers. kLong
// leaves the rest to from_chars.
Literal read_decimal_literal(std::string_view s, double& out) {
  const char* p = s.data();
  const char* const end = p + s.size();
  // Up to 19 digits fit in m without overflow; more leave it to from_chars.
  std::uint64_t m = 0;
  const char* const int_begin = p;
  while (p < end && is_digit(*p)) m = m * 10 + static_cast<unsigned>(*p++ - '0');
  const auto int_digits = static_cast<std::size_t>(p - int_begin);
  std::size_t frac_digits = 0;
  if (p < end && *p == '.') {
    const char* const frac_begin = ++p;
    while (p < end && is_digit(*p)) m = m * 10 + static_cast<unsigned>(*p++ - '0');
    frac_digits = static_cast<std::size_t>(p - frac_begin);
  }
  if (int_digits + frac_digits == 0) return Literal::kNone;
  long exp = 0;
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool exp_negative = false;
    if (p < end && (*p == '+' || *p == '-')) exp_negative = *p++ == '-';
    const char* const exp_begin = p;
    while (p < end && is_digit(*p)) {
      if (exp < 100000) exp = exp * 10 + (*p - '0');
      ++p;
    }
    if (p == exp_begin) return Literal::kNone;
    if (exp_negative) exp = -exp;
  }
  if (p != end) return Literal::kNone;
  if (int_digits + frac_digits > 19) return Literal::kLong;
  return exact_decimal(m, exp - static_cast<long>(frac_digits), out) ? Literal::kExact : Literal::kLong;
}

std::string trim_fraction(std::string s) {
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  if (s == "-0" || s == "-" || s.empty()) return "0";
  return s;
}

std::string non_finite_text(double v) {
  if (std::isnan(v)) return "NaN";
  return v < 0 ? "-inf" : "inf";
}

}  // namespace

bool parse_number_into(std::string_view text, double& out) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  double v = 0;
  if (!body.empty() && !is_digit(body[0]) && body[0] != '.') {
    if (iequals(body, "inf") || iequals(body, "infinity")) {
      const double inf = std::numeric_limits<double>::infinity();
      out = negative ? -inf : inf;
      return true;
    }
    if (!iequals(body, "nan")) return false;
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  const Literal literal = read_decimal_literal(body, v);
  if (literal == Literal::kNone) return false;
  if (literal == Literal::kExact) {
    out = negative ? -v : v;
    return true;
  }
  const auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves v alone here; strtod gives infinity or the underflow.
    const std::string copy(body);
    v = std::strtod(copy.c_str(), nullptr);
  } else if (ec != std::errc() || ptr != body.data() + body.size()) {
    return false;
  }
  out = negative ? -v : v;
  return true;
}

// The one to seven digits at `q`, read eight bytes at a time (all eight
// must lie in the text): how many there are, their value appended to `m`;
// 0, with `m` untouched, when there are none or eight or more. Bytes before
// the first that is no digit borrow nothing from it, so that first one is
// marked exactly.
std::size_t fraction_digits8(const char* q, std::uint64_t& m) {
  std::uint64_t x;
  std::memcpy(&x, q, sizeof x);
  if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
  const std::uint64_t d = x - 0x3030303030303030ull;
  const std::uint64_t not_digit = (d | (d + 0x7676767676767676ull)) & 0x8080808080808080ull;
  const std::size_t n = not_digit ? static_cast<std::size_t>(std::countr_zero(not_digit)) / 8 : 8;
  if (n == 0 || n == 8) return 0;
  // The n digits into the top bytes, zeros (leading digits 0) below, then
  // pairs, fours and eights folded into one value.
  std::uint64_t v = d << (8 * (8 - n));
  v = (v * 10 + (v >> 8)) & 0x00ff00ff00ff00ffull;
  v = (v * 100 + (v >> 16)) & 0x0000ffff0000ffffull;
  v = (v * 10000 + (v >> 32)) & 0xffffffffull;
  m = m * kPow10Int[n] + v;
  return n;
}

bool parse_number_word(const char*& p, const char* end, double& out) {
  auto ends_word = [](char c) { return c == ' ' || c == '(' || c == ')' || (c >= '\t' && c <= '\r'); };
  // The common word, -?digits(.digits)?, read as it is scanned.
  const char* q = p;
  const bool negative = q < end && *q == '-';
  q += negative;
  std::uint64_t m = 0;
  std::size_t digits = 0, frac_digits = 0;
  for (; q < end && is_digit(*q); ++q, ++digits) m = m * 10 + static_cast<unsigned>(*q - '0');
  if (q < end && *q == '.' && digits > 0) {
    ++q;
    if (end - q >= 8) {
      frac_digits = fraction_digits8(q, m);
      q += frac_digits;
    }
    if (frac_digits == 0)  // none, eight or more, or too near the end for eight bytes at once
      for (; q < end && is_digit(*q); ++q, ++frac_digits) m = m * 10 + static_cast<unsigned>(*q - '0');
  }
  double v;
  if (digits > 0 && digits + frac_digits <= 19 && (q == end || ends_word(*q)) &&
      exact_decimal(m, -static_cast<long>(frac_digits), v)) {
    out = negative ? -v : v;
    p = q;
    return true;
  }
  while (q < end && !ends_word(*q)) ++q;
  const std::string_view word(p, static_cast<std::size_t>(q - p));
  p = q;
  return parse_number_into(word, out);
}

std::string fmt_mm(double value) {
  if (!std::isfinite(value)) return non_finite_text(value);
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.6f", value);
  return trim_fraction(buf);
}

double fmt_mm_value(double value) {
  if (!std::isfinite(value)) return value;
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.6f", value);
  return std::strtod(buf, nullptr) + 0.0;
}

std::string format_decimal4(double value) {
  if (!std::isfinite(value)) return non_finite_text(value);
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.4f", round4(value));
  return trim_fraction(buf);
}

std::string format_decimal6(double value) {
  if (!std::isfinite(value)) return non_finite_text(value);
  const double r = round6(value);
  char buf[400];
  const auto res = std::to_chars(buf, buf + sizeof buf, r, std::chars_format::fixed);
  return trim_fraction(std::string(buf, res.ptr));
}

double mm_to_mil(const nlohmann::json& value) {
  if (!value.is_number()) return 0.0;
  return round_scaled_signed(value.get<double>() / 0.0254, 100.0);
}

double normalize_angle(double degrees) {
  const double r = geo::wrap_180(degrees);
  return r == 0.0 ? 0.0 : r;
}

// A size is written to the nanometre: one written as 0 makes KiCad refuse a
// whole library for a pad of size 0, so the check judges the written number
// (a rounding of its own let 0.0000005 pass, which is written 0).
bool length_in_range(double mm, bool positive) {
  return std::fabs(mm) <= kBoardRangeMm && (!positive || fmt_mm_value(mm) > 0.0);
}

std::string length_range_problem(std::string_view key, double mm, bool positive) {
  const std::string k(key);
  if (!std::isfinite(mm)) return k + " must be a finite number";
  if (positive && mm > 0.0 && mm <= kBoardRangeMm)
    return k + " is below KiCad nanometre precision";
  return k + " is outside the supported board range";
}

CoreError length_range_error(std::string code, std::string_view key, double value, bool positive,
                             std::string_view unit) {
  CoreError error = core_error(std::move(code), length_range_problem(key, value, positive));
  if (!std::isfinite(value)) return error;
  // The smallest size is one nanometre, what KiCad's files hold.
  nlohmann::json range = {{"argument", std::string(key)},
                          {"given", value},
                          {"unit", std::string(unit)},
                          {"min", positive ? 0.000001 : -kBoardRangeMm},
                          {"max", kBoardRangeMm}};
  const double as_mm = round6(value * 0.0254);
  if (unit == "mm" && std::fabs(value) > kBoardRangeMm && length_in_range(as_mm, positive))
    range["givenAsMilInMm"] = as_mm;
  return with_reason(with_detail(std::move(error), "supportedRange", std::move(range)),
                     BoardReason::length_outside_range);
}

Result<double> mm_number(const nlohmann::json& value, std::string_view key, bool positive) {
  const std::string k(key);
  if (!value.is_number() || !std::isfinite(value.get<double>()))
    return core_error("invalid_geometry", k + " must be a finite number");
  const double v = value.get<double>();
  if (!length_in_range(v, positive)) return length_range_error("invalid_geometry", key, v, positive);
  const double rounded = round6(v);
  if (positive && rounded <= 0.0) return length_range_error("invalid_geometry", key, v, positive);
  return rounded;
}

// ---- UUIDs ----

namespace {

std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// SipHash-1-3 (one compression round, three finalisation rounds).
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, const unsigned char* data,
                        std::size_t len) {
  std::uint64_t v0 = k0 ^ 0x736f6d6570736575ULL, v1 = k1 ^ 0x646f72616e646f6dULL,
                v2 = k0 ^ 0x6c7967656e657261ULL, v3 = k1 ^ 0x7465646279746573ULL;
  auto round = [&] {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  auto load = [](const unsigned char* p, std::size_t n) {
    std::uint64_t m = 0;
    for (std::size_t i = 0; i < n; ++i) m |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return m;
  };
  std::size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    const std::uint64_t m = load(data + i, 8);
    v3 ^= m; round(); v0 ^= m;
  }
  const std::uint64_t last = load(data + i, len - i) | (static_cast<std::uint64_t>(len & 0xff) << 56);
  v3 ^= last; round(); v0 ^= last;
  v2 ^= 0xff;
  round(); round(); round();
  return v0 ^ v1 ^ v2 ^ v3;
}

struct ThreadKey {
  std::uint64_t k0 = 0, k1 = 0;
  bool ready = false;
};

// A key per hash: the thread's random key with its first half stepped each
// time, so no two hashes on a thread share one.
std::pair<std::uint64_t, std::uint64_t> next_key() {
  thread_local ThreadKey key;
  if (!key.ready) {
    std::uint64_t words[2] = {0, 0};
    if (!kplat::fill_random(words, sizeof words)) {  // no random source: still unique per process and time
      words[0] ^= static_cast<std::uint64_t>(
          std::chrono::steady_clock::now().time_since_epoch().count());
      words[1] ^= reinterpret_cast<std::uintptr_t>(&key) ^ static_cast<std::uint64_t>(kplat::process_id());
    }
    key.k0 = words[0];
    key.k1 = words[1];
    key.ready = true;
  }
  const auto k = std::make_pair(key.k0, key.k1);
  key.k0 += 1;
  return k;
}

void put_le(unsigned char* out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
}

std::atomic<std::uint64_t> g_uuid_counter{0};
std::atomic<bool> g_uuid_sequence{false};
std::atomic<std::uint64_t> g_uuid_seed{0};

}  // namespace

void use_uuid_sequence_for_tests(std::uint64_t seed) {
  g_uuid_seed = seed;
  g_uuid_counter = 0;
  g_uuid_sequence = true;
}

std::string kicad_item_id(std::string_view written) {
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  auto lower = [](std::string_view t) {
    std::string out(t);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  if (!written.empty() && written.size() <= 8 && std::all_of(written.begin(), written.end(), hex))
    return "00000000-0000-0000-0000-" + std::string(12 - written.size(), '0') + lower(written);
  if (written.size() == 36) {
    for (std::size_t i = 0; i < 36; ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash ? written[i] != '-' : !hex(written[i])) return std::string(written);
    }
    return lower(written);
  }
  return std::string(written);
}

std::string kicad_item_id(std::string_view head, std::string_view written) {
  return head == "tstamp" ? kicad_item_id(written) : std::string(written);
}

bool same_item_id(std::string_view stored, std::string_view asked) {
  return stored == asked || stored == kicad_item_id(asked);
}

std::string new_uuid() {
  const std::uint64_t counter = g_uuid_counter.fetch_add(1);
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns_signed = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  const unsigned __int128 ns = ns_signed < 0 ? 0 : static_cast<unsigned __int128>(ns_signed);
  const auto pid = kplat::process_id();
  int stack_marker = 0;
  const auto addr = reinterpret_cast<std::uintptr_t>(&stack_marker);

  unsigned char bytes[16];
  const bool sequence = g_uuid_sequence.load();
  for (std::uint64_t k = 0; k < 2 && sequence; ++k) {
    unsigned char msg[8 + 8];
    put_le(msg, counter, 8);
    put_le(msg + 8, k, 8);
    put_le(bytes + 8 * k, siphash13(g_uuid_seed.load(), 0, msg, sizeof msg), 8);
  }
  for (std::uint64_t k = 0; k < 2 && !sequence; ++k) {
    unsigned char msg[16 + 4 + 8 + 8 + 8];
    put_le(msg, static_cast<std::uint64_t>(ns), 8);
    put_le(msg + 8, static_cast<std::uint64_t>(ns >> 64), 8);
    put_le(msg + 16, pid, 4);
    put_le(msg + 20, counter, 8);
    put_le(msg + 28, k, 8);
    put_le(msg + 36, addr, 8);
    const auto [k0, k1] = next_key();
    put_le(bytes + 8 * k, siphash13(k0, k1, msg, sizeof msg), 8);
  }
  bytes[6] = static_cast<unsigned char>(0x40 | (bytes[6] & 0x0f));
  bytes[8] = static_cast<unsigned char>(0x80 | (bytes[8] & 0x3f));

  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0f]);
  }
  return out;
}

std::string new_identifier_message() {
  const std::string uuid = new_uuid();
  std::string out;
  out.push_back(static_cast<char>((1 << 3) | 2));  // field 1, length-delimited
  out.push_back(static_cast<char>(uuid.size()));   // 36 < 128: one varint byte
  out += uuid;
  return out;
}

}  // namespace kcore
