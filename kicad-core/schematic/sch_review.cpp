#include "kicad-core/schematic/sch_review.h"

#include <algorithm>
#include <optional>
#include <tuple>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/part_rules/sort_orders.h"
#include "kicad-core/part_rules/part_rules.h"
#include "kicad-core/schematic/designators.h"
#include "kicad-core/schematic/review_model.h"
#include "kicad-core/schematic/sch_model.h"
#include "kicad-core/sexpr/numbers.h"

namespace kcore {

using nlohmann::json;

namespace {

struct CompiledSheet {
  std::size_t entry = 0;
  SchReviewModel review;
  NetModel nets;
  std::size_t base = 0;
};

struct Candidate {
  int cls = 0;
  std::size_t depth = 0;
  std::string name;
  bool operator<(const Candidate& o) const { return std::tie(cls, depth, name) < std::tie(o.cls, o.depth, o.name); }
};

}  // namespace

CompiledNetlist compile_netlist_from_files(const SheetTree& tree) {
  CompiledNetlist out;
  out.notes.push_back(kCompiledNetlistNote);

  // 1. per sheet
  std::vector<CompiledSheet> sheets;
  std::vector<std::optional<std::size_t>> compiled_of(tree.entries.size());
  std::size_t total = 0;
  for (std::size_t e = 0; e < tree.entries.size(); ++e) {
    const SexprNode* doc = sheet_document(tree, e);
    if (doc == nullptr) continue;
    CompiledSheet cs;
    cs.entry = e;
    cs.review = read_review_model(*doc, tree.entries[e].path);
    cs.nets = build_net_model(cs.review);
    cs.base = total;
    total += cs.nets.nets.size();
    compiled_of[e] = sheets.size();
    sheets.push_back(std::move(cs));
  }
  DisjointSet ds(total);

  // 2. global names
  std::map<std::string, std::size_t> globals;
  for (const CompiledSheet& cs : sheets)
    for (std::size_t n = 0; n < cs.nets.nets.size(); ++n)
      for (const NetLabel& l : cs.nets.nets[n].labels) {
        if (l.first != "power" && l.first != "global") continue;
        if (l.first == "power") out.power_nets.insert(l.second);
        const auto [it, fresh] = globals.emplace(l.second, cs.base + n);
        if (!fresh) ds.join(it->second, cs.base + n);
      }

  // 3. hierarchical labels to the sheet pins of their sheet symbol
  for (const CompiledSheet& child : sheets) {
    const SheetEntry& e = tree.entries[child.entry];
    if (!e.uuid || !e.parent || !compiled_of[*e.parent]) continue;
    const CompiledSheet& parent = sheets[*compiled_of[*e.parent]];
    const auto& pins = parent.nets.sheet_pins;
    for (std::size_t li = 0; li < child.review.labels.size(); ++li) {
      const ReviewLabel& label = child.review.labels[li];
      if (label.kind != "hierarchical") continue;
      for (std::size_t pi = 0; pi < pins.size(); ++pi) {
        // The label's text is read with KiCad's escapes replaced; the pin's
        // name must be too, or "A{slash}B" never meets "A/B".
        if (pins[pi].sheet_uuid != *e.uuid || unescape_label_text(pins[pi].name) != label.text) continue;
        const std::size_t a = child.base + child.nets.net_of.at({MemberKind::Label, li});
        const std::size_t b = parent.base + parent.nets.net_of.at({MemberKind::SheetPin, pi});
        ds.join(a, b);
        break;
      }
    }
  }

  // 4. names from labels
  std::unordered_map<std::size_t, Candidate> best;
  for (const CompiledSheet& cs : sheets) {
    const SheetEntry& e = tree.entries[cs.entry];
    for (std::size_t n = 0; n < cs.nets.nets.size(); ++n)
      for (const NetLabel& l : cs.nets.nets[n].labels) {
        Candidate c;
        c.depth = e.depth;
        if (l.first == "power" || l.first == "global") {
          c.cls = 0;
          c.name = l.second;
        } else if (l.first == "local") {
          c.cls = 1;
          c.name = e.sheet_path + l.second;
        } else if (l.first == "hierarchical") {
          c.cls = 2;
          c.name = e.sheet_path + l.second;
        } else {
          continue;
        }
        const std::size_t root = ds.find(cs.base + n);
        auto it = best.find(root);
        if (it == best.end() || c < it->second) best[root] = std::move(c);
      }
  }

  // 5. pins of joined nets, each as KiCad may name its net after it
  std::unordered_map<std::size_t, std::vector<NetNamingPin>> pins_of;
  for (const CompiledSheet& cs : sheets)
    for (std::size_t i = 0; i < cs.review.pins.size(); ++i)
      if (const std::optional<NetNamingPin>& pin = cs.nets.naming[i])
        pins_of[ds.find(cs.base + cs.nets.net_of.at({MemberKind::Pin, i}))].push_back(*pin);
  std::unordered_map<std::size_t, std::string> name_cache;
  // Nets are kept apart by connectivity: a name another net already holds
  // (two symbols of one unannotated reference) gets a number after it.
  std::unordered_map<std::string, std::size_t> root_of_name;
  auto net_name = [&](std::size_t root) -> std::string {
    if (auto it = name_cache.find(root); it != name_cache.end()) return it->second;
    std::string name;
    if (auto b = best.find(root); b != best.end()) name = b->second.name;
    else name = kicad_pin_net_name(pins_of[root]);
    if (!root_of_name.emplace(name, root).second)
      for (std::size_t n = 2;; ++n)
        if (std::string numbered = name + "_" + std::to_string(n); root_of_name.emplace(numbered, root).second) {
          name = std::move(numbered);
          break;
        }
    name_cache.emplace(root, name);
    return name;
  };

  // 6. components
  std::unordered_map<std::string, std::size_t> component_of;
  for (const CompiledSheet& cs : sheets) {
    const SheetEntry& e = tree.entries[cs.entry];
    std::unordered_map<std::string, std::vector<std::size_t>> pins_by_symbol;
    for (std::size_t i = 0; i < cs.review.pins.size(); ++i) pins_by_symbol[cs.review.pins[i].symbol_uuid].push_back(i);
    for (const ReviewSymbol& s : cs.review.symbols) {
      if (s.power || !s.on_board) continue;
      out.symbol_units.push_back({s.reference, s.unit, e.sheet_path + " " + s.uuid});
      auto [it, fresh] = component_of.emplace(s.reference, out.components.size());
      if (fresh) out.components.emplace_back(s.reference, s.value, s.lib_id, s.footprint, s.description);
      CompiledComponent& comp = out.components[it->second];
      const auto found = pins_by_symbol.find(s.uuid);
      if (found == pins_by_symbol.end()) continue;
      for (std::size_t i : found->second) {
        const ReviewPin& p = cs.review.pins[i];
        if (std::any_of(comp.pins.begin(), comp.pins.end(), [&](const CompiledPin& c) { return c.number == p.number; }))
          continue;
        const std::size_t root = ds.find(cs.base + cs.nets.net_of.at({MemberKind::Pin, i}));
        comp.pins.push_back({p.number, p.name, p.electrical_type, net_name(root)});
      }
    }
  }

  // 8. notes
  std::vector<std::string> missing;
  for (const SheetEntry& e : tree.entries)
    if (e.problem) missing.push_back(e.sheet_path + ": " + *e.problem);
  if (!missing.empty()) {
    std::string joined;
    for (const std::string& m : missing) joined += (joined.empty() ? "" : "; ") + m;
    out.notes.push_back("Sheets not reviewed: " + joined);
  }
  // 9. nets
  for (std::size_t c = 0; c < out.components.size(); ++c)
    for (std::size_t p = 0; p < out.components[c].pins.size(); ++p)
      out.nets[out.components[c].pins[p].net].emplace_back(c, p);
  out.sheets_reviewed = sheets.size();
  return out;
}

json compiled_netlist_json(const CompiledNetlist& netlist) {
  json nets = json::object();
  for (const auto& [name, pins] : netlist.nets) {
    json list = json::array();
    for (const auto& [c, p] : pins)
      list.push_back(netlist.components[c].reference + "." + netlist.components[c].pins[p].number);
    nets[name] = list;
  }
  json components = json::array();
  for (const CompiledComponent& c : netlist.components) {
    json pins = json::array();
    for (const CompiledPin& p : c.pins)
      pins.push_back({{"number", p.number}, {"name", p.name}, {"electricalType", p.electrical_type}, {"net", p.net}});
    components.push_back({{"reference", c.reference},
                          {"value", c.value},
                          {"libId", c.lib_id},
                          {"footprint", c.footprint},
                          {"description", c.description},
                          {"pins", pins}});
  }
  return {{"nets", nets},
          {"components", components},
          {"notes", netlist.notes},
          {"source", netlist.source},
          {"powerNets", netlist.power_nets},
          {"sheetsReviewed", netlist.sheets_reviewed}};
}

}  // namespace kcore

// ---- design review ----

namespace kcore {

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool key_in(std::string_view key, std::initializer_list<std::string_view> keys) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Digits, "V", then only letters, digits and underscores: 3V3, 5V, 12V_AUX.
bool digits_v_rail(std::string_view base) {
  std::size_t i = 0;
  while (i < base.size() && base[i] == 'V') ++i;
  const std::size_t digits = i;
  while (i < base.size() && is_ascii_digit(base[i])) ++i;
  if (i == digits || i >= base.size() || base[i] != 'V') return false;
  for (++i; i < base.size(); ++i)
    if (!is_ascii_letter(base[i]) && !is_ascii_digit(base[i]) && base[i] != '_') return false;
  return true;
}

const std::vector<std::pair<std::size_t, std::size_t>> kNoPins;

}  // namespace

std::string pin_match_key(std::string_view name) { return part_rules::pin_match_key(name); }

std::string net_base_name(std::string_view net) {
  const std::size_t slash = net.rfind('/');
  return ascii_upper(slash == std::string_view::npos ? net : net.substr(slash + 1));
}

bool is_ground_name(std::string_view net) {
  const std::string base = net_base_name(net);
  static constexpr std::string_view kGrounds[] = {"GND",  "GNDA", "GNDD", "GNDPWR", "GNDREF", "AGND",  "DGND",
                                                  "PGND", "SGND", "VSS",  "VSSA",   "0V",     "EARTH", "CHASSIS"};
  if (std::find(std::begin(kGrounds), std::end(kGrounds), base) != std::end(kGrounds)) return true;
  return base.starts_with("GND") || base.ends_with("GND");
}

PartClass classify_part(const CompiledComponent& c) {
  std::vector<part_rules::KindPin> pins;
  pins.reserve(c.pins.size());
  for (const CompiledPin& p : c.pins) pins.push_back({p.name, p.electrical_type == "power_out"});
  switch (part_rules::classify_part(c.reference, c.lib_id, c.value, pins)) {
    case part_rules::PartKind::Led: return PartClass::Led;
    case part_rules::PartKind::Capacitor: return PartClass::Capacitor;
    case part_rules::PartKind::Resistor: return PartClass::Resistor;
    case part_rules::PartKind::Connector: return PartClass::Connector;
    case part_rules::PartKind::Regulator: return PartClass::Regulator;
    case part_rules::PartKind::Ic: return PartClass::Ic;
    case part_rules::PartKind::Other: break;
  }
  return PartClass::Other;
}

std::set<std::string> rail_nets(const CompiledNetlist& netlist) {
  static constexpr std::string_view kRailPrefixes[] = {"VCC",  "VDD",  "VBUS",  "VBAT", "VIN", "VSYS", "VREF", "VIO",
                                                       "VAA",  "AVDD", "DVDD",  "IOVDD", "VMOT", "VOUT", "VREG"};
  std::set<std::string> rails;
  for (const auto& [name, pins] : netlist.nets) {
    if (is_ground_name(name)) continue;
    const std::string base = net_base_name(name);
    bool rail = netlist.power_nets.count(name) > 0 || contains_text(base, "+") ||
                (contains_text(base, "-") && base.size() > 1 && is_ascii_digit(base[1])) || digits_v_rail(base);
    for (std::string_view p : kRailPrefixes) rail = rail || base.starts_with(p);
    for (const auto& [c, p] : pins)
      rail = rail || netlist.components[c].pins[p].electrical_type == "power_out";
    if (rail) rails.insert(name);
  }
  return rails;
}

CapReading parse_capacitance(std::string_view value) {
  CapReading out;
  if (const std::optional<double> farads = part_rules::parse_capacitance(value)) {
    out.known = true;
    out.farads = *farads;
  }
  return out;
}

std::string format_capacitance(double farads) {
  if (farads >= 1e-6) return format_decimal4(farads / 1e-6) + "u";
  if (farads >= 1e-9) return format_decimal4(farads / 1e-9) + "n";
  return format_decimal4(farads / 1e-12) + "p";
}

const std::vector<std::pair<std::size_t, std::size_t>>& net_pins(const CompiledNetlist& netlist, std::string_view net) {
  const auto it = netlist.nets.find(std::string(net));
  return it == netlist.nets.end() ? kNoPins : it->second;
}

bool is_single_pin_net(const CompiledNetlist& netlist, std::string_view net) {
  return net.starts_with("unconnected-") || net_pins(netlist, net).size() < 2;
}

std::vector<std::pair<std::size_t, std::string>> bridging_parts(const CompiledNetlist& netlist, std::string_view net,
                                                                PartClass cls) {
  std::vector<std::pair<std::size_t, std::string>> out;
  for (const auto& [c, p] : net_pins(netlist, net)) {
    const CompiledComponent& comp = netlist.components[c];
    if (comp.pins.size() != 2 || classify_part(comp) != cls) continue;
    const std::string& other = comp.pins[1 - p].net;
    if (other != net) out.emplace_back(c, other);
  }
  return out;
}

std::vector<CapReading> ground_capacitors(const CompiledNetlist& netlist, std::string_view net) {
  std::vector<CapReading> out;
  for (const auto& [c, other] : bridging_parts(netlist, net, PartClass::Capacitor)) {
    if (!is_ground_name(other)) continue;
    CapReading r = parse_capacitance(netlist.components[c].value);
    r.component = c;
    out.push_back(r);
  }
  return out;
}

namespace {

std::vector<std::string> pin_nets(const CompiledComponent& c, bool output) {
  std::vector<std::string> out;
  for (const CompiledPin& p : c.pins) {
    const std::string key = pin_match_key(p.name);
    const bool wanted = output ? (p.electrical_type == "power_out" || key_in(key, {"VOUT", "VO", "OUT"}))
                               : (p.electrical_type == "power_in" || key_in(key, {"VIN", "VI", "IN"}));
    if (!wanted || p.net.starts_with("unconnected-")) continue;
    if (!output && is_ground_name(p.net)) continue;
    out.push_back(p.net);
  }
  return out;
}

}  // namespace

std::vector<std::string> regulator_input_nets(const CompiledComponent& c) { return pin_nets(c, false); }
std::vector<std::string> regulator_output_nets(const CompiledComponent& c) { return pin_nets(c, true); }

namespace {

bool is_reset_or_enable(const std::string& key) {
  if (key_in(key, {"RESET", "RST", "NRST", "RESETN", "RSTN", "NRESET", "MCLR", "EN", "ENABLE", "CE", "CHIP_EN",
                   "CHIPEN", "SHDN", "NSHDN", "SHDNN", "PWRDN", "ON", "ONOFF", "RUN"}))
    return true;
  return key.starts_with("RESET") || key.starts_with("NRST") || key.starts_with("RST");
}

class Reviewer {
 public:
  Reviewer(const CompiledNetlist& n) : n_(n), rails_(rail_nets(n)) {
    for (const CompiledComponent& c : n.components) classes_.push_back(classify_part(c));
  }

  std::vector<ReviewFinding> run(const std::optional<std::vector<std::string>>& checks) {
    auto selected = [&](std::string_view name) {
      return !checks || std::find(checks->begin(), checks->end(), name) != checks->end();
    };
    if (selected("decoupling")) decoupling();
    if (selected("i2c_pullups")) i2c_pullups();
    if (selected("reset_enable")) reset_enable();
    if (selected("led_resistor")) led_resistor();
    if (selected("regulator_caps")) regulator_caps();
    if (selected("bulk_capacitance")) bulk_capacitance();
    if (selected("annotation")) annotation();
    return std::move(out_);
  }

 private:
  void add(std::string check, std::string severity, std::vector<std::string> refs, std::vector<std::string> nets,
           std::string message, std::string why, std::string fix) {
    out_.push_back({std::move(check), std::move(severity), std::move(refs), std::move(nets), std::move(message),
                    std::move(why), std::move(fix), ReviewFix::AsWritten});
  }
  void add(std::string check, std::string severity, std::vector<std::string> refs, std::vector<std::string> nets,
           std::string message, std::string why, ReviewFix fix) {
    add(std::move(check), std::move(severity), std::move(refs), std::move(nets), std::move(message), std::move(why),
        std::string());
    out_.back().fix_kind = fix;
  }

  const std::string& ref(std::size_t c) const { return n_.components[c].reference; }

  void decoupling() {
    for (std::size_t c = 0; c < n_.components.size(); ++c) {
      if (classes_[c] != PartClass::Ic) continue;
      std::map<std::string, std::vector<std::string>> groups;
      for (const CompiledPin& p : n_.components[c].pins)
        if (p.electrical_type == "power_in" && !is_ground_name(p.net) && !p.net.starts_with("unconnected-"))
          groups[p.net].push_back(p.number + " " + p.name);
      for (const auto& [net, pins] : groups) {
        if (!ground_capacitors(n_, net).empty()) continue;
        std::string list;
        for (const std::string& d : pins) list += (list.empty() ? "" : ", ") + d;
        add("decoupling", "warning", {ref(c)}, {net},
            ref(c) + " power pin(s) " + list + " on " + net + " have no decoupling capacitor to ground",
            "An IC draws its switching current in fast edges; without a local capacitor that current comes through "
            "the rail's inductance and the supply at the pin droops and rings.",
            ReviewFix::PlaceDecoupling);
      }
    }
  }

  void i2c_pullups() {
    for (const auto& [net, pins] : n_.nets) {
      const std::string base = net_base_name(net);
      bool i2c = false;
      std::string piece;
      for (std::size_t i = 0; i <= base.size(); ++i) {
        if (i < base.size() && (is_ascii_letter(base[i]) || is_ascii_digit(base[i]))) {
          piece.push_back(base[i]);
          continue;
        }
        i2c = i2c || piece.starts_with("SDA") || piece.starts_with("SCL");
        piece.clear();
      }
      for (const auto& [c, p] : pins)
        i2c = i2c || key_in(pin_match_key(n_.components[c].pins[p].name), {"SDA", "SCL", "I2C_SDA", "I2C_SCL"});
      if (!i2c || is_single_pin_net(n_, net)) continue;
      bool pulled = false;
      for (const auto& [c, other] : bridging_parts(n_, net, PartClass::Resistor)) pulled = pulled || rails_.count(other);
      if (pulled) continue;
      std::set<std::string> refs;
      for (const auto& [c, p] : pins) refs.insert(ref(c));
      const std::string line = contains_text(base, "SCL") ? "SCL" : "SDA";
      add("i2c_pullups", "warning", {refs.begin(), refs.end()}, {net},
          "I2C line " + net + " has no pull-up resistor to a supply rail",
          "I2C drivers are open drain: they only pull low. Without a pull-up, " + line +
              " never returns high and the bus does not work (unless the pull-up sits on another board, which the "
              "schematic should say).",
          ReviewFix::PlacePullup);
    }
  }

  void reset_enable() {
    for (std::size_t c = 0; c < n_.components.size(); ++c) {
      if (classes_[c] != PartClass::Regulator && classes_[c] != PartClass::Ic) continue;
      for (const CompiledPin& p : n_.components[c].pins) {
        if (!is_reset_or_enable(pin_match_key(p.name))) continue;
        if (key_in(p.electrical_type, {"output", "power_out", "no_connect"})) continue;
        if (is_single_pin_net(n_, p.net)) {
          add("reset_enable", "error", {ref(c)}, {p.net}, ref(c) + "." + p.number + " " + p.name + " is floating",
              "A floating " + p.name + " input picks up noise: the part may never start, or reset and shut down at "
                                       "random.",
              "Tie " + ref(c) + "." + p.number +
                  " to its active state (to the supply for an enable that should always be on, or through a 10k "
                  "pull-up with a 100 nF to ground for a reset), or drive it from a GPIO.");
          continue;
        }
        if (rails_.count(p.net) || is_ground_name(p.net)) continue;
        bool set = false;
        for (const auto& [oc, op] : net_pins(n_, p.net)) {
          const CompiledPin& other = n_.components[oc].pins[op];
          const bool drives = ref(oc) != ref(c) && key_in(other.electrical_type, {"output", "bidirectional",
                                                                                   "open_collector", "open_emitter",
                                                                                   "power_out", "tri_state"});
          const bool defines = classes_[oc] == PartClass::Resistor || classes_[oc] == PartClass::Connector;
          if (drives || defines) {
            set = true;
            break;
          }
        }
        if (set) continue;
        add("reset_enable", "warning", {ref(c)}, {p.net},
            "Nothing sets the level of " + ref(c) + "." + p.number + " " + p.name + " (net " + p.net + ")",
            "The net reaches the pin but no driver, pull resistor, rail or connector defines it, so it floats like an "
            "open pin.",
            "Add a pull resistor on " + p.net + " to the inactive level, or drive it from a GPIO or a supervisor.");
      }
    }
  }

  void led_resistor() {
    for (std::size_t c = 0; c < n_.components.size(); ++c) {
      if (classes_[c] != PartClass::Led) continue;
      bool resistor = false;
      std::vector<std::string> nets;
      for (const CompiledPin& p : n_.components[c].pins) {
        nets.push_back(p.net);
        for (const auto& [oc, op] : net_pins(n_, p.net))
          resistor = resistor || (oc != c && classes_[oc] == PartClass::Resistor);
      }
      if (resistor) continue;
      add("led_resistor", "warning", {ref(c)}, nets, "LED " + ref(c) + " has no series resistor on either side",
          "An LED's current rises steeply above its forward voltage: across a rail it draws whatever the supply gives "
          "and burns out (or overloads the driving pin).",
          "Put a resistor in series with " + ref(c) +
              ": R = (Vsupply - Vf) / I, for example 330R to 1k at 3.3 V; skip only if a constant-current driver "
              "feeds it.");
    }
  }

  void regulator_caps() {
    for (std::size_t c = 0; c < n_.components.size(); ++c) {
      if (classes_[c] != PartClass::Regulator) continue;
      const std::vector<std::string> in_list = regulator_input_nets(n_.components[c]);
      const std::vector<std::string> out_list = regulator_output_nets(n_.components[c]);
      const std::set<std::string> ins(in_list.begin(), in_list.end()), outs(out_list.begin(), out_list.end());
      for (const std::string& net : ins) {
        if (outs.count(net) || !ground_capacitors(n_, net).empty()) continue;
        add("regulator_caps", "warning", {ref(c)}, {net}, "Regulator " + ref(c) + " has no input capacitor on " + net,
            "A regulator's input needs a low-impedance local source; with long supply wiring the input rings and the "
            "regulator can oscillate or drop out on load steps.",
            "Add the input capacitor the datasheet asks for (typically 1 uF to 10 uF ceramic) from " + net +
                " to GND beside " + ref(c) + ".");
      }
      for (const std::string& net : outs) {
        const std::vector<CapReading> caps = ground_capacitors(n_, net);
        if (caps.empty()) {
          add("regulator_caps", "warning", {ref(c)}, {net},
              "Regulator " + ref(c) + " has no output capacitor on " + net,
              "Most LDOs are only stable with a minimum output capacitance (often 1 uF or more, sometimes with an ESR "
              "window); without it the output can oscillate.",
              "Add the datasheet's output capacitor (typically 1 uF to 10 uF ceramic) from " + net + " to GND beside " +
                  ref(c) + ".");
          continue;
        }
        if (std::any_of(caps.begin(), caps.end(), [](const CapReading& r) { return !r.known; })) continue;
        double largest = 0;
        for (const CapReading& r : caps) largest = std::max(largest, r.farads);
        if (largest >= 9.9e-7) continue;
        add("regulator_caps", "warning", {ref(c)}, {net},
            "Regulator " + ref(c) + " output " + net + " has only " + format_capacitance(largest) + " of capacitance",
            "Small decoupling capacitors elsewhere on the rail do not meet an LDO's stability minimum, which is "
            "usually 1 uF or more at the output pin.",
            "Add a 1 uF to 10 uF ceramic from " + net + " to GND beside " + ref(c) +
                " (check the datasheet's minimum and ESR range).");
      }
    }
  }

  void bulk_capacitance() {
    for (const std::string& rail : rails_) {
      std::size_t loads = 0;
      for (const auto& [c, p] : net_pins(n_, rail))
        if (n_.components[c].pins[p].electrical_type == "power_in" &&
            (classes_[c] == PartClass::Regulator || classes_[c] == PartClass::Ic))
          ++loads;
      if (loads == 0) continue;
      const std::vector<CapReading> caps = ground_capacitors(n_, rail);
      bool bulk = false;
      double largest = 0;
      std::vector<std::string> refs;
      for (const CapReading& r : caps) {
        if (!r.known || r.farads >= 4.653e-6) {
          bulk = true;
          break;
        }
        largest = std::max(largest, r.farads);
        refs.push_back(ref(r.component));
      }
      if (bulk) continue;
      add("bulk_capacitance", "info", refs, {rail},
          caps.empty() ? "Rail " + rail + " has no capacitance to ground at all"
                       : "Rail " + rail + " has no bulk capacitor (largest is " + format_capacitance(largest) + ")",
          "Decoupling capacitors handle fast edges; a rail also needs bulk capacitance (about 4.7 uF to 100 uF where "
          "it enters or is generated) for load steps and to keep the source impedance low.",
          "Add a 10 uF (or larger) capacitor from " + rail + " to GND where the rail enters the board or leaves its "
                                                             "regulator.");
    }
  }

  void annotation() {
    std::set<std::string> unannotated;
    std::map<std::pair<std::string, std::uint32_t>, std::size_t> placements;
    for (const SymbolUnit& u : n_.symbol_units) {
      if (u.reference.empty() || contains_text(u.reference, "?")) unannotated.insert(u.reference);
      else ++placements[{u.reference, u.unit}];
    }
    for (const std::string& r : unannotated)
      add("annotation", "error", {r}, {}, (r.empty() ? std::string("A symbol") : r) + " is not annotated",
          "An unannotated reference cannot become a footprint on the board; the netlist and BOM drop or merge it.",
          ReviewFix::Annotate);
    std::vector<std::pair<std::string, std::uint64_t>> duplicates;
    for (const auto& [key, count] : placements)
      if (count > 1) duplicates.emplace_back(key.first, count);
    std::stable_sort(duplicates.begin(), duplicates.end(), text_number_order);
    duplicates.erase(std::unique(duplicates.begin(), duplicates.end()), duplicates.end());
    for (const auto& [r, count] : duplicates)
      add("annotation", "error", {r}, {}, "Reference " + r + " is used by " + std::to_string(count) + " different symbols",
          "Two parts with one reference become one footprint on the board: one of them silently disappears and their "
          "nets merge in the netlist.",
          ReviewFix::Renumber);
  }

  const CompiledNetlist& n_;
  std::set<std::string> rails_;
  std::vector<PartClass> classes_;
  std::vector<ReviewFinding> out_;
};

}  // namespace

std::vector<ReviewFinding> run_design_review(const CompiledNetlist& netlist,
                                             const std::optional<std::vector<std::string>>& checks) {
  return Reviewer(netlist).run(checks);
}

json review_findings_json(const std::vector<ReviewFinding>& findings) {
  json out = json::array();
  for (const ReviewFinding& f : findings)
    out.push_back({{"check", f.check},
                   {"severity", f.severity},
                   {"refs", f.refs},
                   {"nets", f.nets},
                   {"message", f.message},
                   {"why", f.why},
                   {"fix", f.fix}});
  return out;
}

}  // namespace kcore
