#pragma once
// What a part is, and what a capacitor's value text reads as, known from
// names and texts alone (no datasheets). The schematic model's design review
// and the checks engine's schematic review both ask this one library; where
// their rules differ, the difference is an option named below.
//
// This folder is a library of its own (kicad_part_rules) that the checks
// engine links too: it imports nothing of ours.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kcore::part_rules {

// A capacitor's value in farads; none when the text does not read. The text
// is lower-cased, "µ" and "μ" read as "u", it is cut at the first blank, "/"
// or ",", trailing "f" go, and one unit letter (m, n, p, u) is required; it
// stands for the decimal point when none came before it. So 100n, 100nF/50V,
// 0.1u, 4u7, 4.7uF 16V and 10µF read; 0.1, 10, 2u2u, 10 uF and C do not. The
// text is not trimmed: a leading blank leaves nothing to read. A number too
// long for a double reads as infinity.
std::optional<double> parse_capacitance(std::string_view value);

// A pin or net name made ready for matching: "~{" removed, then every "}",
// "~", "/", "#" and blank, then ASCII upper case. "~{RESET}" and "#RESET"
// give RESET, "ON/OFF" gives ONOFF, nRST gives NRST; underscores stay.
std::string pin_match_key(std::string_view name);

// A pad that needs no symbol pin: a mounting hole, mechanical or shield pad,
// exposed pad or tab. Its number, upper-cased, is empty, "0", or begins with
// MH, MP, SH, EP, PAD or TAB. The board-side and the engine's pin-to-pad
// checks both ask this.
bool is_mechanical_pad_name(std::string_view number);

enum class PartKind { Led, Capacitor, Resistor, Connector, Regulator, Ic, Other };

// One pin as the classifier sees it: its name and whether it is a supply
// output (KiCad's power_out).
struct KindPin {
  std::string_view name;
  bool supply_output = false;
};

// Where the two reviews' rules part.
struct KindRules {
  // The engine's review takes every part with the designator prefix LED for
  // an LED; the schematic model's review asks its library to say "led" too.
  bool led_by_prefix_alone = false;
};

// The first rule that holds, from the designator's leading letters (upper
// case), the library id (lower case), its symbol name (after the last ":")
// and the value (lower case): an LED (library "led" with prefix D or LED, or
// a symbol named led...), a capacitor (prefix C, symbol c, cp, c_..., cp_...),
// a resistor (prefix R, symbol r, r_...), a connector (prefix J, P, CN or a
// library connector...), a regulator (library regulator_... or holding
// "regulator", a value holding "ldo" or "1117"), for prefix U or IC a
// regulator when one pin is named VIN, VI or IN and a supply output VOUT, VO
// or OUT, else an IC; anything else is other.
PartKind classify_part(std::string_view reference, std::string_view lib_id, std::string_view value,
                       std::span<const KindPin> pins, KindRules rules = {});

}  // namespace kcore::part_rules
