#pragma once
// How numbers are read from and written into KiCad files, which lengths a
// board edit accepts, and how new item UUIDs are made.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"

namespace kcore {

// The number-text rule shared by all three s-expression trees: the whole text
// is a decimal literal (optional sign, digits with an optional point and
// fraction, optional exponent) or inf/infinity/nan in any case with an
// optional sign. Anything else (spaces, hex, "1,5") is no number. Literals
// too large for a double read as infinity.
//
// parse_number_into is the rule itself: true with the value in `out`, false
// (out untouched) for no number. The optional form is built where it is
// called, since one made in the parser and handed back costs a stalled
// reload of its parts on every number of a pour.
bool parse_number_into(std::string_view text, double& out);
inline std::optional<double> parse_number_text(std::string_view text) {
  double v;
  if (!parse_number_into(text, v)) return std::nullopt;
  return v;
}

// parse_number_into for the word from `p` up to the first ASCII white space
// or parenthesis before `end`, which `p` is then moved to: the common word
// is read in the one pass that finds its end.
bool parse_number_word(const char*& p, const char* end, double& out);

// Six decimals, trailing zeros and point trimmed; never "-0". Board,
// footprint and zone text.
std::string fmt_mm(double value);
// The number fmt_mm writes for a finite value, read back: six decimals by
// decimal rounding of the exact binary value, so 0.0000005 (stored just
// below the half) is 0. A check of a length that is written judges this.
double fmt_mm_value(double value);
// Rounded half away from zero to four decimals, trimmed; schematic text.
std::string format_decimal4(double value);
// Rounded half away from zero to six decimals, shortest round-trip form
// without exponent; panels and built boards.
std::string format_decimal6(double value);

// Millimetres to mils with two decimals; 0 for a JSON value that is no number.
double mm_to_mil(const nlohmann::json& value);
// Degrees into (-180, 180], zero always positive.
double normalize_angle(double degrees);

// The one range check of every length written into a board, footprint or
// symbol: finite and within kBoardRangeMm of the origin; with `positive` a
// size, at least 1 nm as fmt_mm writes it. `length_range_problem` words a
// refusal naming `key`.
bool length_in_range(double mm, bool positive = false);
std::string length_range_problem(std::string_view key, double mm, bool positive = false);
// That refusal as an error under `code`, with the range it must fall in as
// the reply key `supportedRange` ({argument, given, unit, min, max}, and
// `givenAsMilInMm` when a length too large in mm would fit read as mil), so
// a caller who meant another unit sees which one is read. Its reason
// (BoardReason::length_outside_range) lets the verb word the same facts.
// `unit` is what the number is read in: "mm", or "degrees" for an angle
// held to the same range.
CoreError length_range_error(std::string code, std::string_view key, double value, bool positive = false,
                             std::string_view unit = "mm");

// A length in mm: finite, |v| <= kBoardRangeMm, rounded to 1 nm; with
// `positive` it must be > 0 before and after rounding. Errors are
// "invalid_geometry" naming the key.
Result<double> mm_number(const nlohmann::json& value, std::string_view key, bool positive);

// The children an item's identity is read from, in KiCad's order: its
// (uuid …), else the (tstamp …) that KiCad 5 to 7 wrote instead.
inline constexpr std::string_view kItemIdHeads[] = {"uuid", "tstamp"};
// An identity as KiCad reads it from a (tstamp …): a legacy timestamp of one
// to eight hex digits is the KIID 00000000-0000-0000-0000-0000XXXXXXXX
// (zero-padded, lowercase), a UUID in capitals is lowercased, anything else
// stays as written. So a KiCad 5 (tstamp 5C4E5D1B) and the editor's KIID
// name the same item. A (uuid …), which only KiCad 8 and later write, is
// taken as written.
std::string kicad_item_id(std::string_view written);
// The identity of an item whose child `head` (one of kItemIdHeads) holds `written`.
std::string kicad_item_id(std::string_view head, std::string_view written);
// Whether an item read with `stored` is the one a caller names `asked`
// (as read back from us, or as written in a KiCad 5 file).
bool same_item_id(std::string_view stored, std::string_view asked);

// A new random (version 4, variant 10) UUID in lowercase 8-4-4-4-12 form.
// Thread-safe and never blocking.
std::string new_uuid();
// Tests only: from now on new_uuid() answers a fixed sequence derived from
// `seed` and a counter, so recorded replies and files repeat run to run.
void use_uuid_sequence_for_tests(std::uint64_t seed);
// Protocol-buffer bytes of a message whose field 1 (length-delimited) holds
// a fresh UUID text: how KiCad's IPC messages carry an item identifier.
std::string new_identifier_message();

}  // namespace kcore
