// The schematic review: the tables every check reads (pin to net, pins with
// their types, parts with their kinds, supply rails), the part checks, the
// pin and net checks, the merged names and the report.
#include "zelk-eda-checks/schreview/schreview.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/geometry/net_names.h"
#include "kicad-core/part_rules/part_rules.h"
#include "zelk-eda-checks/engine.h"
#include "zelk-eda-checks/helpers.h"
#include "zelk-eda-checks/input.h"

namespace edachecks {

using nlohmann::json;
namespace part_rules = kcore::part_rules;

namespace {

// The last segment of a hierarchical net name, upper-cased.
std::string net_last_segment_upper(std::string_view net) { return ascii_upper(kcore::names::last_segment(net)); }

constexpr const char* kReviewHint =
    "errors stop a board (a power pin on no net, two outputs on one net, a floating reset or enable, a designator "
    "unannotated or used twice); warnings deserve a look (pins on no net, one-pin nets, inputs nothing drives, an IC "
    "supply with no capacitor to ground, I2C with no pull-up, an LED with no resistor, a regulator without its "
    "capacitors, a no-connect flag on a wired pin, two names on one net); infos are gaps (a rail with no bulk "
    "capacitor). Each design finding has message and fix. Pin types come from the symbols: a passive pin is never "
    "'undriven'. Fix on the sheets (sch_connect, sch_place_part), then update_pcb.";

// A regulator output below this has too little capacitance; a capacitor of
// at least the bulk size counts as bulk. Both sit a little under the round
// values so that 1 uF and 4.7 uF read as enough.
constexpr double kRegulatorOutputMinF = 9.9e-7;
constexpr double kBulkMinF = 4.653e-6;

struct ReviewPinRow {
  std::string ref, number, name, type;
};

struct ReviewPartRow {
  std::string ref, lib, value;
  std::vector<const ReviewPinRow*> pins;  // in pin-table key order
  part_rules::PartKind kind = part_rules::PartKind::Other;
};

struct ReviewFindingRow {
  std::string severity;
  json body;
};

struct ReviewTables {
  const json* nets = nullptr;                      // an object (possibly empty)
  std::map<std::string, std::string> pin_net;      // member in upper case -> net
  std::map<std::string, ReviewPinRow> pins;        // pin key -> pin
  std::map<std::string, ReviewPartRow> parts;      // designator -> part
  std::set<std::string> rails;
};

// The first of the keys whose value is a non-empty text.
std::string first_text_of(const json& part, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys)
    if (std::optional<std::string> t = text_at(part, k); t && !t->empty()) return *t;
  return {};
}

bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool review_one_of(std::string_view v, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

bool usable_designator(std::string_view d) { return !d.empty() && d.find('?') == std::string_view::npos; }

// (ref, pin) of the net's members that are texts with a ".", in array order.
std::vector<std::pair<std::string, std::string>> net_members(const ReviewTables& t, const std::string& net) {
  const json* list = member(*t.nets, net);
  return list ? split_pin_id(*list) : std::vector<std::pair<std::string, std::string>>{};
}

std::optional<std::string> net_of_pin(const ReviewTables& t, std::string_view ref, std::string_view number) {
  const auto it = t.pin_net.find(ascii_upper(std::string(ref) + "." + std::string(number)));
  if (it == t.pin_net.end()) return std::nullopt;
  return it->second;
}

const ReviewPinRow* pin_of_member(const ReviewTables& t, std::string_view ref, std::string_view pin) {
  const auto it = t.pins.find(ascii_upper(std::string(ref) + "." + std::string(pin)));
  return it == t.pins.end() ? nullptr : &it->second;
}

const ReviewPartRow* part_of_pin(const ReviewTables& t, const ReviewPinRow* pin) {
  if (!pin) return nullptr;
  const auto it = t.parts.find(pin->ref);
  return it == t.parts.end() ? nullptr : &it->second;
}

std::size_t member_count(const ReviewTables& t, const std::optional<std::string>& net) {
  return net ? net_members(t, *net).size() : 0;
}

// (designator, other net) of every two-pin part of the kind with one pin on the net.
std::vector<std::pair<std::string, std::string>> two_pin_neighbours(const ReviewTables& t, const std::string& net,
                                                                    part_rules::PartKind kind) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [ref, part] : t.parts) {
    if (part.kind != kind || part.pins.size() != 2) continue;
    const std::optional<std::string> a = net_of_pin(t, ref, part.pins[0]->number);
    const std::optional<std::string> b = net_of_pin(t, ref, part.pins[1]->number);
    if (!a || !b) continue;
    if (*a == net) out.emplace_back(ref, *b);
    else if (*b == net) out.emplace_back(ref, *a);
  }
  return out;
}

struct GroundCap {
  std::string ref;
  std::optional<double> farads;
};

std::vector<GroundCap> capacitors_to_ground(const ReviewTables& t, const std::string& net) {
  std::vector<GroundCap> out;
  for (auto& [ref, other] : two_pin_neighbours(t, net, part_rules::PartKind::Capacitor))
    if (kcore::names::is_ground(other, kcore::names::GroundNames::Exact))
      out.push_back({ref, review_capacitance(t.parts.at(ref).value)});
  return out;
}

// ---- the tables ----

std::optional<json> build_review_tables(const std::vector<json>& parts, const json& nets, ReviewTables& t) {
  t.nets = &nets;
  for (const auto& [name, list] : nets.items()) {
    if (!list.is_array()) continue;
    for (const json& m : list)
      if (m.is_string()) t.pin_net[ascii_upper(m.get<std::string>())] = name;
  }
  for (const json& part : parts) {
    if (!sheet_part_has_pins(part)) continue;
    const std::string designator = text_at(part, "designator").value_or("");
    for (const json& p : array_at(part, "pins")) {
      ReviewPinRow row{designator, text_at(p, "number").value_or(""), text_at(p, "name").value_or(""),
                       review_pin_type(member(p, "electrical"))};
      t.pins.emplace(ascii_upper(designator + "." + row.number), std::move(row));
    }
  }
  for (const auto& [key, pin] : t.pins) t.parts[pin.ref].pins.push_back(&pin);
  for (const json& part : parts) {
    const std::optional<std::string> designator = text_at(part, "designator");
    if (!designator) continue;
    const auto it = t.parts.find(*designator);
    if (it == t.parts.end()) continue;
    if (it->second.lib.empty()) it->second.lib = first_text_of(part, {"libRef", "libId", "lib", "symbol", "library"});
    if (it->second.value.empty()) it->second.value = first_text_of(part, {"value", "comment"});
  }
  for (auto& [ref, part] : t.parts) {
    part.ref = ref;
    std::vector<part_rules::KindPin> kind_pins;
    for (const ReviewPinRow* p : part.pins) kind_pins.push_back({p->name, p->type == "supply"});
    part.kind = part_rules::classify_part(ref, part.lib, part.value, kind_pins, {.led_by_prefix_alone = true});
    if (part.kind != part_rules::PartKind::Capacitor) continue;
    // An infinite value would win every comparison of sizes.
    if (std::optional<double> f = review_capacitance(part.value); f && !std::isfinite(*f)) {
      const std::string shown = part.value.size() > 40 ? part.value.substr(0, 40) + "..." : part.value;
      return fail("bad_args", "sheetParts: the value " + shown + " of " + ref + " is not a finite capacitance");
    }
  }
  for (const auto& [name, list] : nets.items()) {
    if (kcore::names::is_ground(name, kcore::names::GroundNames::Exact)) continue;
    bool rail = kcore::names::is_supply(name, kcore::names::SupplyNames::RailPrefix);
    for (const auto& [ref, pin] : net_members(t, name)) {
      if (rail) break;
      const ReviewPinRow* p = pin_of_member(t, ref, pin);
      rail = p && p->type == "supply";
    }
    if (rail) t.rails.insert(name);
  }
  return std::nullopt;
}

// A netlist node must name a part of the sheets: a netlist of another design
// would otherwise pass for a clean one.
std::optional<json> check_node_references(const std::vector<json>& parts, const json& nets) {
  std::set<std::string> designators;
  for (const json& part : parts)
    if (std::optional<std::string> d = text_at(part, "designator"); d && !d->empty()) designators.insert(ascii_upper(*d));
  for (const auto& [name, list] : nets.items()) {
    if (!list.is_array()) continue;
    for (const json& m : list) {
      if (!m.is_string()) continue;
      const std::string& s = m.get_ref<const std::string&>();
      const std::size_t dot = s.find('.');
      if (dot == std::string::npos || designators.count(ascii_upper(s.substr(0, dot)))) continue;
      return fail("bad_args", "netlist: the node " + s + " of net " + name + " names " + s.substr(0, dot) +
                                  ", which no part of sheetParts has; pass the parts and the netlist of the same design");
    }
  }
  return std::nullopt;
}

// ---- the part checks ----

void push_finding(std::vector<ReviewFindingRow>& out, const char* severity, const char* check, json refs, json nets,
                  std::string message, std::string fix, const json& extra = json::object()) {
  json f = {{"check", check}, {"refs", std::move(refs)}, {"nets", std::move(nets)},
            {"message", std::move(message)}, {"fix", std::move(fix)}};
  for (const auto& [k, v] : extra.items()) f[k] = v;
  out.push_back({severity, std::move(f)});
}

bool is_reset_or_enable(const std::string& key) {
  if (review_one_of(key, {"RESET", "RST", "NRST", "RESETN", "RSTN", "NRESET", "MCLR", "EN", "ENABLE", "CE", "CHIP_EN",
                          "CHIPEN", "SHDN", "NSHDN", "SHDNN", "PWRDN", "ON", "ONOFF", "RUN"}))
    return true;
  return key.starts_with("RESET") || key.starts_with("NRST") || key.starts_with("RST");
}

void i2c_pullups(const ReviewTables& t, std::vector<ReviewFindingRow>& out) {
  for (const auto& [net, list] : t.nets->items()) {
    const std::string base = net_last_segment_upper(net);
    bool i2c = false;
    for (std::size_t i = 0; i < base.size() && !i2c;) {
      std::size_t j = i;
      while (j < base.size() && ascii_alnum(base[j])) ++j;
      const std::string_view piece = std::string_view(base).substr(i, j - i);
      i2c = piece.starts_with("SDA") || piece.starts_with("SCL");
      i = j + 1;
    }
    const auto members = net_members(t, net);
    for (const auto& [ref, pin] : members) {
      if (i2c) break;
      const ReviewPinRow* p = pin_of_member(t, ref, pin);
      i2c = p && review_one_of(part_rules::pin_match_key(p->name), {"SDA", "SCL", "I2C_SDA", "I2C_SCL"});
    }
    if (!i2c || members.size() < 2) continue;
    bool pulled = false;
    for (const auto& [ref, other] : two_pin_neighbours(t, net, part_rules::PartKind::Resistor))
      pulled = pulled || t.rails.count(other) > 0;
    if (pulled) continue;
    std::set<std::string> refs;
    for (const auto& [ref, pin] : members) refs.insert(ref);
    push_finding(out, "warning", "i2c_pullups", refs, {net}, "I2C line " + net + " has no pull-up resistor to a supply rail",
                 "I2C drivers only pull low: add a resistor from " + net +
                     " to the I/O rail (4.7k for 100 kHz, 2.2k for 400 kHz), once per bus, unless the pull-up is on "
                     "another board.");
  }
}

void reset_enable(const ReviewTables& t, std::vector<ReviewFindingRow>& out) {
  for (const auto& [ref, part] : t.parts) {
    if (part.kind != part_rules::PartKind::Regulator && part.kind != part_rules::PartKind::Ic) continue;
    for (const ReviewPinRow* p : part.pins) {
      if (!is_reset_or_enable(part_rules::pin_match_key(p->name))) continue;
      if (review_one_of(p->type, {"output", "supply", "not_connected"})) continue;
      const std::string label = p->ref + "." + p->number;
      const std::optional<std::string> net = net_of_pin(t, ref, p->number);
      if (!net || member_count(t, net) < 2) {
        push_finding(out, "error", "reset_enable", {ref}, net ? json{*net} : json::array(),
                     label + " " + p->name + " is floating",
                     "Tie " + label +
                         " to its active state (the supply for an enable that is always on, or a 10k pull-up with 100 "
                         "nF to ground for a reset), or drive it from a GPIO.",
                     {{"pin", label}, {"floating", true}});
        continue;
      }
      if (t.rails.count(*net) || kcore::names::is_ground(*net, kcore::names::GroundNames::Exact)) continue;
      bool set = false;
      for (const auto& [mref, mpin] : net_members(t, *net)) {
        const ReviewPinRow* other = pin_of_member(t, mref, mpin);
        if (!other) continue;
        const ReviewPartRow* owner = part_of_pin(t, other);
        const bool drives = other->ref != p->ref &&
                            review_one_of(other->type, {"output", "io", "open_collector", "open_emitter", "supply", "hiz"});
        const bool pulls = owner && (owner->kind == part_rules::PartKind::Resistor ||
                                     owner->kind == part_rules::PartKind::Connector);
        if (drives || pulls) {
          set = true;
          break;
        }
      }
      if (set) continue;
      push_finding(out, "warning", "reset_enable", {ref}, {*net},
                   "Nothing sets the level of " + label + " " + p->name + " (net " + *net + ")",
                   "Add a pull resistor on " + *net + " to the inactive level, or drive it from a GPIO or a supervisor.",
                   {{"pin", label}});
    }
  }
}

void led_resistor(const ReviewTables& t, std::vector<ReviewFindingRow>& out) {
  for (const auto& [ref, part] : t.parts) {
    if (part.kind != part_rules::PartKind::Led) continue;
    std::vector<std::string> nets;
    for (const ReviewPinRow* p : part.pins)
      if (std::optional<std::string> n = net_of_pin(t, ref, p->number)) nets.push_back(*n);
    bool resistor = false;
    for (const std::string& n : nets)
      for (const auto& [mref, mpin] : net_members(t, n)) {
        const ReviewPartRow* owner = part_of_pin(t, pin_of_member(t, mref, mpin));
        resistor = resistor || (owner && owner->ref != ref && owner->kind == part_rules::PartKind::Resistor);
      }
    if (resistor) continue;
    push_finding(out, "warning", "led_resistor", {ref}, nets, "LED " + ref + " has no series resistor on either side",
                 "Put a resistor in series with " + ref +
                     ": R = (Vsupply - Vf) / I, for example 330R to 1k at 3.3 V; skip it only if a constant-current "
                     "driver feeds the LED.");
  }
}

void regulator_caps(const ReviewTables& t, std::vector<ReviewFindingRow>& out) {
  for (const auto& [ref, part] : t.parts) {
    if (part.kind != part_rules::PartKind::Regulator) continue;
    std::set<std::string> outputs, inputs;
    for (const ReviewPinRow* p : part.pins) {
      const std::string key = part_rules::pin_match_key(p->name);
      if (p->type == "supply" || review_one_of(key, {"VOUT", "VO", "OUT"}))
        if (std::optional<std::string> n = net_of_pin(t, ref, p->number)) outputs.insert(*n);
    }
    for (const ReviewPinRow* p : part.pins) {
      const std::string key = part_rules::pin_match_key(p->name);
      if (p->type != "power" && !review_one_of(key, {"VIN", "VI", "IN"})) continue;
      const std::optional<std::string> n = net_of_pin(t, ref, p->number);
      if (n && !kcore::names::is_ground(*n, kcore::names::GroundNames::Exact) && !outputs.count(*n)) inputs.insert(*n);
    }
    for (const std::string& net : inputs) {
      if (!capacitors_to_ground(t, net).empty()) continue;
      push_finding(out, "warning", "regulator_caps", {ref}, {net}, "Regulator " + ref + " has no input capacitor on " + net,
                   "Add the input capacitor the datasheet asks for (typically 1 uF to 10 uF ceramic) from " + net +
                       " to ground beside " + ref + ".");
    }
    for (const std::string& net : outputs) {
      const std::vector<GroundCap> caps = capacitors_to_ground(t, net);
      if (caps.empty()) {
        push_finding(out, "warning", "regulator_caps", {ref}, {net},
                     "Regulator " + ref + " has no output capacitor on " + net,
                     "Most LDOs need a minimum output capacitance to be stable: add the datasheet's (typically 1 uF to "
                     "10 uF ceramic) from " + net + " to ground beside " + ref + ".");
        continue;
      }
      double largest = 0;
      bool readable = true;
      for (const GroundCap& c : caps) {
        readable = readable && c.farads.has_value();
        if (c.farads) largest = std::max(largest, *c.farads);
      }
      if (!readable || largest >= kRegulatorOutputMinF) continue;
      push_finding(out, "warning", "regulator_caps", {ref}, {net},
                   "Regulator " + ref + " output " + net + " has only " + capacitance_text(largest) + " of capacitance",
                   "Add a 1 uF to 10 uF ceramic from " + net + " to ground beside " + ref +
                       " (check the datasheet's minimum and ESR range).");
    }
  }
}

void bulk_capacitance(const ReviewTables& t, std::vector<ReviewFindingRow>& out) {
  for (const std::string& rail : t.rails) {
    std::size_t count = 0;
    for (const auto& [ref, pin] : net_members(t, rail)) {
      const ReviewPinRow* p = pin_of_member(t, ref, pin);
      const ReviewPartRow* owner = part_of_pin(t, p);
      if (p && p->type == "power" && owner &&
          (owner->kind == part_rules::PartKind::Regulator || owner->kind == part_rules::PartKind::Ic))
        ++count;
    }
    if (count == 0) continue;
    const std::vector<GroundCap> caps = capacitors_to_ground(t, rail);
    double largest = 0;
    bool enough = false;
    json refs = json::array();
    for (const GroundCap& c : caps) {
      enough = enough || !c.farads || *c.farads >= kBulkMinF;
      if (c.farads) largest = std::max(largest, *c.farads);
      refs.push_back(c.ref);
    }
    if (enough) continue;
    const std::string head = "Rail " + rail + " feeds " + std::to_string(count) + " IC pin(s) but has no ";
    push_finding(out, "info", "bulk_capacitance", refs, {rail},
                 caps.empty() ? head + "capacitance to ground"
                              : head + "bulk capacitor (largest is " + capacitance_text(largest) + ")",
                 "Add a 10 uF (or larger) capacitor from " + rail +
                     " to ground where the rail enters the board or leaves its regulator.");
  }
}

void annotation(const std::vector<json>& parts, std::vector<ReviewFindingRow>& out) {
  std::set<std::string> unannotated;
  std::map<std::pair<std::string, std::string>, std::size_t> unit_uses;
  std::map<std::string, std::vector<std::set<std::string>>> pin_sets;
  for (const json& part : parts) {
    const std::string d = text_at(part, "designator").value_or("");
    if (d.empty()) {
      unannotated.insert("A symbol");
      continue;
    }
    if (d.find('?') != std::string::npos) {
      unannotated.insert(d);
      continue;
    }
    const std::string unit = first_text_of(part, {"unit", "partId", "subpart"});
    if (!unit.empty()) {
      ++unit_uses[{d, unit}];
      continue;
    }
    std::set<std::string> numbers;
    for (const json& p : array_at(part, "pins"))
      if (std::optional<std::string> n = text_at(p, "number")) numbers.insert(*n);
    pin_sets[d].push_back(std::move(numbers));
  }
  for (const std::string& name : unannotated)
    push_finding(out, "error", "annotation", {name}, json::array(), name + " is not annotated",
                 "Annotate the schematic, or give the part a designator, before updating the board: an unannotated "
                 "part never becomes a footprint.");
  std::map<std::string, std::size_t> repeated;
  for (const auto& [key, uses] : unit_uses)
    if (uses > 1) repeated[key.first] = uses;  // the unit that sorts last gives the count
  for (const auto& [d, sets] : pin_sets) {
    bool shared = false;
    for (std::size_t i = 0; i < sets.size() && !shared; ++i)
      for (std::size_t k = i + 1; k < sets.size() && !shared; ++k)
        for (const std::string& n : sets[i])
          if (sets[k].count(n)) {
            shared = true;
            break;
          }
    if (shared) repeated[d] = sets.size();
  }
  for (const auto& [d, count] : repeated)
    push_finding(out, "error", "annotation", {d}, json::array(),
                 "Reference " + d + " is used by " + std::to_string(count) + " different symbols",
                 "Renumber one of them or re-annotate: two parts with one designator become one footprint and their "
                 "nets merge.");
}

// `flagged`: pins the drawing shows under a no-connect flag, marked so
// although the netlist gives their symbol's type.
void no_connect_connected(const ReviewTables& t, const std::set<std::string>& flagged,
                          std::vector<ReviewFindingRow>& out) {
  for (const auto& [key, p] : t.pins) {
    if (p.type != "not_connected" && !flagged.count(key)) continue;
    const auto it = t.pin_net.find(key);
    if (it == t.pin_net.end() || net_members(t, it->second).size() < 2) continue;
    push_finding(out, "warning", "no_connect_connected", {p.ref}, {it->second},
                 "No-connect flag on " + p.ref + "." + p.number + " " + p.name + " but the pin is wired to " + it->second,
                 "Either remove the no-connect flag or the wire: the pin is marked unused but carries a net.",
                 {{"pin", p.ref + "." + p.number}});
  }
}

// ---- the pin and net checks ----

json net_checks(const ReviewTables& t, const std::vector<ReviewFindingRow>& part_findings) {
  json errors = json::array(), warnings = json::array(), infos = json::array();
  auto place = [&](const std::string& severity, json body) {
    if (severity == "error") errors.push_back(std::move(body));
    else if (severity == "warning") warnings.push_back(std::move(body));
    else infos.push_back(std::move(body));
  };
  std::set<std::string> floating_resets;
  for (const ReviewFindingRow& f : part_findings) {
    place(f.severity, f.body);
    if (f.body.value("check", "") == "reset_enable" && f.body.value("floating", false))
      floating_resets.insert(ascii_upper(f.body.value("pin", "")));
  }

  for (const auto& [key, p] : t.pins) {
    if (t.pin_net.count(key) || floating_resets.count(key) || p.type == "not_connected") continue;
    const std::string upper = ascii_upper(p.name);
    if (review_one_of(upper, {"NC", "N/C", "DNC", "NO CONNECT"}) || upper.starts_with("NC_")) continue;
    place(p.type == "power" ? "error" : "warning",
          {{"check", "unconnected_pin"}, {"pin", p.ref + "." + p.number}, {"name", p.name}, {"type", p.type}});
  }

  for (const auto& [net, list] : t.nets->items()) {
    if (!list.is_array()) continue;
    if (list.size() == 1) place("warning", {{"check", "single_pin_net"}, {"net", net}, {"pin", list[0]}});
    std::size_t known = 0, outputs = 0, inputs = 0;
    for (const json& m : list) {
      if (!m.is_string()) continue;
      const auto it = t.pins.find(ascii_upper(m.get<std::string>()));
      if (it == t.pins.end()) continue;
      ++known;
      outputs += it->second.type == "output";
      inputs += it->second.type == "input";
    }
    if (outputs >= 2) place("error", {{"check", "outputs_together"}, {"net", net}, {"outputs", outputs}});
    if (!list.empty() && known > 0 && inputs == known)
      place("warning", {{"check", "undriven_input"}, {"net", net}, {"inputs", known}});
  }

  std::map<std::string, std::set<std::string>> capacitor_nets;
  std::map<std::string, std::set<std::string>> ic_supply_nets;
  for (const auto& [key, p] : t.pins) {
    const auto it = t.pin_net.find(key);
    if (it == t.pin_net.end()) continue;
    const std::string prefix = kcore::names::reference_letters(p.ref);
    if (prefix == "C") capacitor_nets[p.ref].insert(it->second);
    if (p.type == "power" && (prefix == "U" || prefix == "IC") &&
        !kcore::names::is_ground(it->second, kcore::names::GroundNames::Exact))
      ic_supply_nets[it->second].insert(p.ref);
  }
  std::map<std::string, std::vector<std::string>> decoupling_caps;
  for (const auto& [cap, nets] : capacitor_nets) {
    if (std::none_of(nets.begin(), nets.end(),
                     [](const std::string& n) { return kcore::names::is_ground(n, kcore::names::GroundNames::Exact); }))
      continue;
    for (const std::string& n : nets)
      if (!kcore::names::is_ground(n, kcore::names::GroundNames::Exact)) decoupling_caps[n].push_back(cap);
  }
  json decoupling = json::array();
  std::vector<json> no_decoupling;
  for (const auto& [net, ics] : ic_supply_nets) {
    const std::vector<std::string>& caps = decoupling_caps[net];
    bool switch_node = false;
    if (const json* list = member(*t.nets, net); list && list->is_array())
      for (const json& m : *list) {
        if (!m.is_string()) continue;
        const std::string& s = m.get_ref<const std::string&>();
        switch_node = switch_node || kcore::names::reference_letters(s.substr(0, s.find('.'))) == "L";
      }
    decoupling.push_back({{"net", net}, {"ics", ics}, {"capacitors", caps},
                          {"ok", !caps.empty() || switch_node}, {"switchNode", switch_node}});
    if (caps.empty() && !switch_node) place("warning", {{"check", "no_decoupling"}, {"net", net}, {"ics", ics}});
  }
  const bool ok = errors.empty();
  return {{"errors", std::move(errors)}, {"warnings", std::move(warnings)}, {"infos", std::move(infos)},
          {"decoupling", std::move(decoupling)}, {"ok", ok}, {"pins", t.pins.size()}, {"nets", t.nets->size()}};
}

void merged_names(json& report, const json& netlist) {
  const json* names = member(netlist, "names");
  if (!names || !names->is_object()) return;
  for (const auto& [net, list] : names->items()) {
    if (!list.is_array()) continue;
    std::set<std::string> texts;
    for (const json& n : list)
      if (n.is_string()) texts.insert(n.get<std::string>());
    if (texts.size() < 2) continue;
    std::string joined;
    for (const std::string& n : texts) joined += (joined.empty() ? "" : " and ") + n;
    report["warnings"].push_back({{"check", "shorted_nets"}, {"refs", json::array()}, {"nets", {net}}, {"names", texts},
                                  {"message", joined + " name the same net"},
                                  {"fix", "If they are meant to be one net, keep one name; if not, a wire or label joins "
                                          "two nets by mistake: find it and split them."}});
  }
}

}  // namespace

bool sheet_part_has_pins(const json& part) {
  const std::optional<std::string> designator = text_at(part, "designator");
  if (!designator || !usable_designator(*designator)) return false;
  const json& pins = array_at(part, "pins");
  if (pins.empty()) return true;
  for (const json& p : pins)
    if (std::optional<std::string> n = text_at(p, "number"); n && !trim_space(*n).empty()) return true;
  return false;
}

std::optional<double> review_capacitance(std::string_view value) {
  return part_rules::parse_capacitance(trim_space(value));
}

std::string capacitance_text(double farads) {
  if (farads >= 1e-6) return shortest_number(round3(farads / 1e-6)) + "u";
  if (farads >= 1e-9) return shortest_number(round3(farads / 1e-9)) + "n";
  return shortest_number(round3(farads / 1e-12)) + "p";
}

std::string review_pin_type(const json* electrical) {
  static constexpr const char* kByNumber[] = {"input", "io", "output", "open_collector",
                                              "passive", "hiz", "open_emitter", "power"};
  if (!electrical) return "unknown";
  if (electrical->is_number()) {
    const double v = electrical->get<double>();
    if (v >= 0 && v <= 7 && v == std::floor(v)) return kByNumber[static_cast<int>(v)];
    return "unknown";
  }
  if (!electrical->is_string()) return "unknown";
  std::string s = ascii_lower(electrical->get<std::string>());
  std::replace(s.begin(), s.end(), '-', '_');
  std::replace(s.begin(), s.end(), ' ', '_');
  static const std::map<std::string, std::string, std::less<>> kAliases = {
      {"bidirectional", "io"}, {"bidi", "io"},       {"i/o", "io"},          {"pwr", "power"},
      {"sup", "supply"},       {"nc", "not_connected"}, {"oc", "open_collector"}, {"opencollector", "open_collector"},
      {"pas", "passive"},      {"tri", "hiz"},       {"tristate", "hiz"},    {"3state", "hiz"},
      {"in", "input"},         {"out", "output"},    {"power_in", "power"},  {"power_out", "supply"},
      {"tri_state", "hiz"},    {"no_connect", "not_connected"}, {"unconnected", "not_connected"},
      {"unspecified", "unknown"}, {"free", "unknown"}};
  const auto it = kAliases.find(s);
  return it == kAliases.end() ? s : it->second;
}

json schematic_review(const json& input) {
  json failure;
  const std::optional<std::vector<json>> parts = required_sheet_components(input, kNoSheetParts, failure);
  if (!parts) return failure;
  if (std::optional<json> failed = failed_companion(input, "netlist")) return std::move(*failed);
  const std::optional<json> netlist = arg_payload(input, "netlist");
  if (!netlist) return fail("bad_args", "pass the compiled netlist ({nets: {net: [\"U1.8\", ...]}}) as netlist");
  if (std::optional<json> failed = failed_companion(input, "sheetDrawing")) return std::move(*failed);

  const json* nets_value = netlist->is_object() && netlist->contains("nets") ? &(*netlist)["nets"] : &*netlist;
  const json nets = nets_value->is_object() ? *nets_value : json::object();
  if (std::optional<json> bad = check_node_references(*parts, nets)) return std::move(*bad);

  ReviewTables tables;
  if (std::optional<json> bad = build_review_tables(*parts, nets, tables)) return std::move(*bad);

  // The drawing is read before any finding is made: a position that is not
  // finite refuses the whole call.
  const std::optional<json> drawing = arg_payload(input, "sheetDrawing");
  json drawing_findings = json::array();
  std::set<std::string> flagged;
  if (drawing) {
    drawing_findings = drawing_checks(*drawing, &flagged);
    if (is_failed_reply(drawing_findings)) return drawing_findings;
  }

  std::vector<ReviewFindingRow> part_findings;
  i2c_pullups(tables, part_findings);
  reset_enable(tables, part_findings);
  led_resistor(tables, part_findings);
  regulator_caps(tables, part_findings);
  bulk_capacitance(tables, part_findings);
  annotation(*parts, part_findings);
  no_connect_connected(tables, flagged, part_findings);

  json report = net_checks(tables, part_findings);
  merged_names(report, *netlist);
  if (drawing) {
    for (json& f : drawing_findings) report["warnings"].push_back(std::move(f));
    report["drawingChecked"] = true;
  } else {
    report["drawingChecked"] = false;
    report["unread"] = {"dangling_wire_end", "floating_label", "overlap"};
  }
  report["success"] = true;
  report["_hint"] = kReviewHint;
  return report;
}

}  // namespace edachecks
