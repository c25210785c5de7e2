// The compact JSON text of the replies, byte for byte what nlohmann's dump
// writes, without its Grisu2 run for the numbers a board is made of.
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/base/json_splice.h"
#include "kicad-core/base/util.h"
#include "kicad-platform/speed_machinery.h"

namespace kcore {

using nlohmann::json;

namespace {

constexpr std::uint64_t kMicro = 1000000;
// The subtype that marks a binary node as JSON text to splice.
constexpr std::uint64_t kSplicedText = 0x4a534f4e;

// A board's numbers are decimals of at most six places (nanometres shown in
// millimetres, tenths of degrees). Below 1e9 the double read from such a
// decimal has a rounding interval narrower than 1e-6, so the decimal is the
// only shortest text in it, and Grisu2 finds it whenever it lies inside the
// interval Grisu2 narrows by two units of 2^-62 (under 0.004 ulp; 0.01 ulp is
// kept here). Powers of two, whose interval is lopsided, small numbers that
// print with an exponent, and everything else go to nlohmann's own routine.
char* write_board_decimal(char* out, double magnitude) {
  if (!(magnitude >= 1e-4 && magnitude < 1e9)) return nullptr;
  const auto micro = static_cast<std::uint64_t>(magnitude * 1e6 + 0.5);
  const auto bits = std::bit_cast<std::uint64_t>(magnitude);
  const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
  if (fraction == 0) return nullptr;
  const std::uint64_t significand = fraction | (std::uint64_t{1} << 52);
  // magnitude = significand * 2^exponent with exponent in [-66, -23] here.
  const int shift = 1075 - static_cast<int>(bits >> 52);
  const unsigned __int128 decimal_side = static_cast<unsigned __int128>(micro) << shift;
  const unsigned __int128 binary_side = static_cast<unsigned __int128>(significand) * kMicro;
  const unsigned __int128 gap = decimal_side > binary_side ? decimal_side - binary_side : binary_side - decimal_side;
  // gap / 10^6 is the decimal's distance from the double, in units in the last
  // place; under half a unit it is also the decimal the double was read from.
  if (gap > 490000) return nullptr;

  // Three independent pairs rather than a chain of six divisions.
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  // A number under 100 without a leading zero.
  const auto leading_pair = [&out](std::uint64_t v) {
    if (v < 10) {
      *out++ = static_cast<char>('0' + v);
    } else {
      std::memcpy(out, kPairs + 2 * v, 2);
      out += 2;
    }
  };
  // A board's millimetres mostly stay under 10000: up to two pairs, no loop.
  const std::uint64_t whole = micro / kMicro;
  if (whole < 100) {
    leading_pair(whole);
  } else if (whole < 10000) {
    leading_pair(whole / 100);
    std::memcpy(out, kPairs + 2 * (whole % 100), 2);
    out += 2;
  } else {
    out = std::to_chars(out, out + 24, whole).ptr;
  }
  *out++ = '.';
  const std::uint64_t places = micro % kMicro;
  if (places == 0) {
    *out++ = '0';
    return out;
  }
  const std::uint64_t high = places / 10000;
  const std::uint64_t low = places % 10000;
  const std::uint64_t middle = low / 100;
  const std::uint64_t last = low % 100;
  std::memcpy(out, kPairs + 2 * high, 2);
  std::memcpy(out + 2, kPairs + 2 * middle, 2);
  std::memcpy(out + 4, kPairs + 2 * last, 2);
  // The trailing zeros from the pairs' values, not read back from the text.
  const std::uint64_t final_pair = last != 0 ? last : middle != 0 ? middle : high;
  const int length = (last != 0 ? 6 : middle != 0 ? 4 : 2) - (final_pair % 10 == 0 ? 1 : 0);
  return out + length;
}

// Texts of printable ASCII without quote or backslash are written as they
// stand; everything else (escapes, UTF-8, invalid bytes to replace) goes to
// nlohmann's serializer.
bool plain_ascii(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x80 || byte == '"' || byte == '\\') return false;
  }
  return true;
}

class CompactWriter {
 public:
  explicit CompactWriter(std::string& out)
      : out_(out), nlohmann_(nlohmann::detail::output_adapter<char>(out), ' ', json::error_handler_t::replace) {}
  // Spliced texts of `from` bytes or more are taken out of the value into
  // `parts` instead of copied: the value is one the caller may change.
  CompactWriter(std::string& out, JsonTextParts& parts, std::size_t from) : CompactWriter(out) {
    parts_ = &parts;
    take_from_ = from;
  }

  void value(const json& node) {
    switch (node.type()) {
      case json::value_t::object: {
        const auto& members = node.get_ref<const json::object_t&>();
        out_.push_back('{');
        bool first = true;
        for (const auto& [key, member] : members) {
          if (!first) out_.push_back(',');
          first = false;
          text(key);
          out_.push_back(':');
          value(member);
        }
        out_.push_back('}');
        return;
      }
      case json::value_t::array: {
        const auto& items = node.get_ref<const json::array_t&>();
        out_.push_back('[');
        bool first = true;
        for (const json& item : items) {
          if (!first) out_.push_back(',');
          first = false;
          value(item);
        }
        out_.push_back(']');
        return;
      }
      case json::value_t::string:
        text(node.get_ref<const json::string_t&>(), &node);
        return;
      case json::value_t::number_float: {
        char buffer[64];
        out_.append(buffer, json_number_text(buffer, node.get<double>()));
        return;
      }
      case json::value_t::number_integer: {
        char buffer[24];
        const auto end = std::to_chars(buffer, buffer + sizeof buffer, node.get<std::int64_t>()).ptr;
        out_.append(buffer, end);
        return;
      }
      case json::value_t::number_unsigned: {
        char buffer[24];
        const auto end = std::to_chars(buffer, buffer + sizeof buffer, node.get<std::uint64_t>()).ptr;
        out_.append(buffer, end);
        return;
      }
      case json::value_t::boolean:
        out_.append(node.get<bool>() ? "true" : "false");
        return;
      case json::value_t::null:
        out_.append("null");
        return;
      case json::value_t::binary: {
        const auto& bytes = node.get_binary();
        if (bytes.has_subtype() && bytes.subtype() == kSplicedText) {
          if (parts_ && bytes.size() >= take_from_) {
            // The value is the caller's own, not const (json_text_parts).
            auto& taken = const_cast<json::binary_t&>(bytes);
            parts_->taken.push_back({out_.size(), std::move(static_cast<std::vector<std::uint8_t>&>(taken))});
            return;
          }
          out_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
          return;
        }
        nlohmann_.dump(node, false, false, 0);
        return;
      }
      default:
        nlohmann_.dump(node, false, false, 0);
        return;
    }
  }

 private:
  // A key or a string value (`node`, when it is one): plain ASCII as it
  // stands, anything else escaped by nlohmann's serializer.
  void text(const std::string& s, const json* node = nullptr) {
    if (plain_ascii(s)) {
      out_.push_back('"');
      out_.append(s);
      out_.push_back('"');
    } else {
      nlohmann_.dump(node ? *node : json(s), false, false, 0);
    }
  }

  std::string& out_;
  nlohmann::detail::serializer<json> nlohmann_;
  JsonTextParts* parts_ = nullptr;
  std::size_t take_from_ = 0;
};

}  // namespace

std::size_t json_number_text(char* buffer, double value) {
  if (!std::isfinite(value)) {
    std::memcpy(buffer, "null", 4);
    return 4;
  }
  char* out = buffer;
  if (std::signbit(value)) *out++ = '-';
  const double magnitude = std::fabs(value);
  if (magnitude == 0) {
    std::memcpy(out, "0.0", 3);
    return static_cast<std::size_t>(out + 3 - buffer);
  }
  if (char* end = kplat::machinery_on(kplat::Machinery::Numbers) ? write_board_decimal(out, magnitude) : nullptr)
    return static_cast<std::size_t>(end - buffer);
  return static_cast<std::size_t>(nlohmann::detail::to_chars(buffer, buffer + 64, value) - buffer);
}

json spliced_json(std::string text) {
  // From byte pointers of one type the copy is one memmove; from the
  // string's own iterators it went a byte at a time, over tens of MB.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  return spliced_json(std::vector<std::uint8_t>(bytes, bytes + text.size()));
}

json spliced_json(std::vector<std::uint8_t> bytes) { return json::binary(std::move(bytes), kSplicedText); }

void unsplice_json(json& value) {
  if (value.is_binary()) {
    const auto& bytes = value.get_binary();
    if (bytes.has_subtype() && bytes.subtype() == kSplicedText)
      value = json::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    return;
  }
  if (value.is_object() || value.is_array())
    for (json& member : value) unsplice_json(member);
}

void append_json_string(std::string& out, std::string_view text) {
  if (plain_ascii(text)) {
    out.push_back('"');
    out.append(text);
    out.push_back('"');
    return;
  }
  nlohmann::detail::serializer<json> escapes(nlohmann::detail::output_adapter<char>(out), ' ',
                                             json::error_handler_t::replace);
  escapes.dump(json(std::string(text)), false, false, 0);
}

namespace {

// The bytes of the spliced texts under `node` shorter than `below`: a reply
// of tens of MB is then written into a string sized once, not grown by
// copying it.
std::size_t spliced_bytes(const json& node, std::size_t below) {
  if (node.is_binary()) {
    const auto& bytes = node.get_binary();
    return bytes.has_subtype() && bytes.subtype() == kSplicedText && bytes.size() < below ? bytes.size() : 0;
  }
  std::size_t total = 0;
  if (node.is_object() || node.is_array())
    for (const json& member : node) total += spliced_bytes(member, below);
  return total;
}

void reserve_for_spliced(std::string& out, const json& value, std::size_t below) {
  constexpr std::size_t kSizedFrom = std::size_t{1} << 20;
  if (const std::size_t spliced = spliced_bytes(value, below); spliced >= kSizedFrom)
    out.reserve(spliced + spliced / 16 + 65536);  // the rest of the reply is small beside its spliced parts
}

}  // namespace

std::string json_text(const json& value, int indent) {
  if (indent >= 0) return value.dump(indent, ' ', false, json::error_handler_t::replace);
  std::string out;
  reserve_for_spliced(out, value, static_cast<std::size_t>(-1));
  CompactWriter(out).value(value);
  return out;
}

JsonTextParts json_text_parts(json& value, std::size_t take_from) {
  JsonTextParts parts;
  reserve_for_spliced(parts.text, value, take_from);
  CompactWriter(parts.text, parts, take_from).value(value);
  return parts;
}

}  // namespace kcore
