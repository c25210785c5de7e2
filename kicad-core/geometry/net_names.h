#pragma once
// What a net's or a part's name says about it: ground, supply, the letters of
// a reference, and the polarity suffixes that make two nets a differential
// pair. The tests are loose, by name alone. Where callers read a name by
// different rules, the rule is a parameter of the one test.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kcore::names {

// Two names equal but for the case of their ASCII letters.
bool same_ignoring_ascii_case(std::string_view a, std::string_view b);

// The part after the last "/" (the whole name when there is none).
std::string_view last_segment(std::string_view net);

// ---- ground and supplies ----
// One test each, under a rule that says which marks of a name count.
enum class GroundNames {
  // The last segment, ASCII upper-cased, contains GND, starts with VSS, is 0V
  // or ends with _VSS. The native placement tools (kicad_place_decoupling,
  // kicad_score_placement, the native fanout beside decoupling).
  LastSegment,
  // The same four tests on the whole name with its leading "/" dropped,
  // upper-cased with Latin, Greek and Cyrillic letters folded. The engine's
  // ground test (its place_decoupling and plan_fanout tools).
  WholeName,
  // Exactly GND, 0V, VSS, AGND, DGND, PGND, GNDA or GNDD (any case), or it
  // begins with GND_ or ends with _GND. The engine's ground-net test (its
  // placement_check score and the schematic review).
  Exact,
};
bool is_ground(std::string_view net, GroundNames rule);

// Each reads the last segment, upper-cased.
enum class SupplyNames {
  // It holds "+" or starts with "-"; a rail word (VCC, VDD, VBAT, VIN, VBUS,
  // VOUT, VREF, VSYS, VMOT, VM, PWR, POWER, VSUP) starts or ends it or
  // follows a "_"; a V follows a digit; or it starts with V3P or V1P.
  // kicad_place_decoupling.
  RailWords,
  // It begins with "+", or "-" and a digit, or a rail prefix (VCC, VDD, VBUS,
  // VBAT, VIN, VSYS, VREF, VIO, VAA, AVDD, DVDD, IOVDD, VMOT, VOUT, VREG), or,
  // its leading Vs dropped, with digits and a V (3V3, 12V, V5V). The engine's
  // power-rail test (placement_check, the schematic review).
  RailPrefix,
  // It begins with "+" or "V", holds VCC, VDD, VBAT, VIN, VBUS, PWR or
  // SUPPLY, or a digit followed by V (a capacitor's net, counted loosely).
  // The engine's place_decoupling tool.
  LooseWords,
};
bool is_supply(std::string_view net, SupplyNames rule);

// ---- references ----
// The leading ASCII letters, upper-cased (C12 gives C, ic3 gives IC).
std::string reference_letters(std::string_view ref);
// The leading ASCII letters as written.
std::string leading_letters(std::string_view ref);

// ---- differential pairs ----
struct PairSuffix {
  std::string_view pos, neg;
};
struct NamedPair {
  std::string name;  // what the pair is called
  std::string pos, neg;
};

// Net lengths: the first suffix pair in the order _P/_N, +/-, _DP/_DM,
// _D+/_D- whose positive suffix ends a name, when the name with the negative
// suffix in its place is a net too. The pair takes the name without its
// suffix, so USB_D+ and USB_D- make one pair, USB_D. `names` in byte order.
std::vector<NamedPair> length_pairs(const std::vector<std::string>& names);

// KiCad's router: two nets whose names differ only by +/-, _P/_N or P/N
// (families tried in that order, exact case). The key is the base and the
// family ("USB_D|+-").
struct RouterSuffix {
  std::string key;
  bool positive = true;
};
std::optional<RouterSuffix> router_pair_suffix(std::string_view name);
// One pair per key with both polarities (a later name replaces an earlier one
// of the same polarity), in the keys' byte order; named by the base with its
// trailing "_" removed.
std::vector<NamedPair> router_pairs(const std::vector<std::string>& names);

// Net classes: upper-cased names, suffixes _DP/_DN, _DP/_DM, DP/DN, DP/DM,
// _P/_N, +/- and P/N tried in that order on each name (in upper-case byte
// order, a suffix never the whole name), the pair named by the stem without
// trailing "_", each name once; pos and neg as the board spells them.
std::vector<NamedPair> class_pairs(const std::vector<std::string>& names);

}  // namespace kcore::names
