#include "tests/support/doctored_sheets.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

#include "kicad-core/schematic/review_model.h"
#include "kicad-core/schematic/sheet_edits.h"
#include "kicad-core/schematic/sheet_file.h"
#include "kicad-core/schematic/wiring.h"
#include "kicad-core/schematic/sheet_writes.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/files.h"

namespace trelvo_test {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct SheetPinAt {
  std::string ref, number, type, power_net;
  kcore::SchPoint at;
  std::size_t wires = 0, labels = 0, flags = 0, junctions = 0;
  std::vector<std::string> wire_uuids;
};

bool same_place(double ax, double ay, double bx, double by) { return std::hypot(ax - bx, ay - by) < 1e-3; }

// The placed pins of a sheet with what ends on each of them.
std::vector<SheetPinAt> pins_with_wiring(const kcore::SchReviewModel& m) {
  std::vector<SheetPinAt> out;
  for (const kcore::ReviewPin& p : m.pins) {
    if (p.hidden && !p.of_power_symbol) continue;
    SheetPinAt s{p.reference, p.number, p.electrical_type, p.power_net.value_or(""), {p.x, p.y}, 0, 0, 0, 0, {}};
    for (const kcore::ReviewWire& w : m.wires)
      if (same_place(w.x1, w.y1, p.x, p.y) || same_place(w.x2, w.y2, p.x, p.y)) {
        ++s.wires;
        s.wire_uuids.push_back(w.uuid);
      }
    for (const kcore::ReviewLabel& l : m.labels) s.labels += same_place(l.x, l.y, p.x, p.y);
    for (const kcore::ReviewPoint& n : m.no_connects) s.flags += same_place(n.x, n.y, p.x, p.y);
    for (const kcore::ReviewPoint& j : m.junctions) s.junctions += same_place(j.x, j.y, p.x, p.y);
    out.push_back(std::move(s));
  }
  return out;
}

// A place right of everything on the sheet, on the 1.27 mm grid.
kcore::SchPoint free_place(const kcore::SchReviewModel& m) {
  double x = 0, y = 1e9;
  for (const kcore::ReviewWire& w : m.wires) {
    x = std::max({x, w.x1, w.x2});
    y = std::min({y, w.y1, w.y2});
  }
  for (const kcore::ReviewPin& p : m.pins) x = std::max(x, p.x);
  return {std::ceil(x / 1.27) * 1.27 + 25.4, std::ceil(y / 1.27) * 1.27};
}

std::optional<SheetPinAt> first_pin(const kcore::SchReviewModel& m, const std::function<bool(const SheetPinAt&)>& wanted) {
  for (SheetPinAt& p : pins_with_wiring(m))
    if (!p.ref.starts_with("#") && wanted(p)) return p;
  return std::nullopt;
}

using Doctor = std::function<json(kcore::SchematicSheet&, const kcore::SchReviewModel&)>;

// Cuts the only wire off the first pin of `type` wired by nothing else.
Doctor cut_off(std::string type) {
  return [type](kcore::SchematicSheet& sheet, const kcore::SchReviewModel& m) -> json {
    // A pin that also stands in another unit stays wired there.
    std::map<std::string, int> uses;
    for (const kcore::ReviewPin& p : m.pins) ++uses[p.reference + "." + p.number];
    auto p = first_pin(m, [&](const SheetPinAt& p) {
      return p.type == type && p.wires == 1 && p.labels == 0 && p.flags == 0 && p.junctions == 0 &&
             uses[p.ref + "." + p.number] == 1;
    });
    if (!p || !kcore::remove_item_by_uuid(sheet.doc.root, "wire", p->wire_uuids[0])) return nullptr;
    return p->ref + "." + p->number;
  };
}

// Puts one local label `text` on two pins `wanted` picks.
Doctor label_two(std::string text, std::function<bool(const SheetPinAt&, const std::vector<SheetPinAt>&)> wanted) {
  return [text, wanted](kcore::SchematicSheet& sheet, const kcore::SchReviewModel& m) -> json {
    std::vector<SheetPinAt> picked;
    for (SheetPinAt& p : pins_with_wiring(m))
      if (picked.size() < 2 && wanted(p, picked)) picked.push_back(p);
    if (picked.size() < 2) return nullptr;
    for (const SheetPinAt& p : picked)
      if (!kcore::add_label(sheet.doc.root, text, kcore::LabelKind::Local, p.at.x, p.at.y, 0)) return nullptr;
    json pins = json::array();
    for (const SheetPinAt& p : picked) pins.push_back(p.ref + "." + p.number);
    json names = json::array();
    for (const SheetPinAt& p : picked)
      if (!p.power_net.empty()) names.push_back(p.power_net);
    return names.empty() ? json{{"pins", pins}} : json{{"names", names}};
  };
}

}  // namespace

const std::vector<DoctoredFault>& doctored_faults() {
  const fs::path interf = "interf_u/interf_u.kicad_sch";
  static const std::vector<DoctoredFault> faults = {
      {"an input pin cut off its wire", "unconnected_pin", "pin_not_connected", interf, cut_off("input")},
      {"a power input cut off its wire", "unconnected_pin", "power_pin_not_driven", "pic_programmer/pic_programmer.kicad_sch",
       cut_off("power_in")},
      {"two outputs joined by a label", "outputs_together", "pin_to_pin", interf,
       label_two("DOCTOR_OUTS", [](const SheetPinAt& p, const std::vector<SheetPinAt>& got) {
         return p.type == "output" && p.flags == 0 && (got.empty() || got[0].ref + got[0].number != p.ref + p.number);
       })},
      {"a no-connect flag on a wired pin", "no_connect_connected", "no_connect_connected", interf,
       [](kcore::SchematicSheet& sheet, const kcore::SchReviewModel& m) -> json {
         // A pin wired straight to another part's pin: ERC counts the pins
         // the flag's own wiring reaches, not those of the whole net.
         std::vector<SheetPinAt> pins = pins_with_wiring(m);
         auto wired = first_pin(m, [&](const SheetPinAt& p) {
           if (p.type != "passive" || p.wires != 1 || p.flags || p.labels || p.junctions) return false;
           for (const kcore::ReviewWire& w : m.wires) {
             if (w.uuid != p.wire_uuids[0]) continue;
             const kcore::SchPoint far = same_place(w.x1, w.y1, p.at.x, p.at.y) ? kcore::SchPoint{w.x2, w.y2} : kcore::SchPoint{w.x1, w.y1};
             for (const SheetPinAt& q : pins)
               if (!q.ref.starts_with("#") && q.ref != p.ref && same_place(q.at.x, q.at.y, far.x, far.y)) return true;
           }
           return false;
         });
         if (!wired || !kcore::add_no_connects(sheet.doc.root, {{std::nullopt, wired->at}})) return nullptr;
         return wired->ref + "." + wired->number;
       }},
      {"two power names on one wire", "shorted_nets", "multiple_net_names", interf,
       label_two("DOCTOR_PWR", [](const SheetPinAt& p, const std::vector<SheetPinAt>& got) {
         return !p.power_net.empty() && (got.empty() || got[0].power_net != p.power_net);
       })},
      {"a dangling wire", "dangling_wire_end", "wire_dangling", interf,
       [](kcore::SchematicSheet& sheet, const kcore::SchReviewModel& m) -> json {
         const kcore::SchPoint a = free_place(m), b{a.x + 10.16, a.y};
         if (!kcore::add_wires(sheet.doc.root, {a, b})) return nullptr;
         return json::array({a.x, a.y});
       }},
      {"a floating label", "floating_label", "label_dangling", interf,
       [](kcore::SchematicSheet& sheet, const kcore::SchReviewModel& m) -> json {
         const kcore::SchPoint a = free_place(m);
         if (!kcore::add_label(sheet.doc.root, "DOCTOR_FLOAT", kcore::LabelKind::Local, a.x, a.y + 12.7, 0)) return nullptr;
         return json::array({a.x, a.y + 12.7});
       }},
  };
  return faults;
}

std::string doctor_copy(const DoctoredFault& fault, const fs::path& dir, json& target) {
  fs::create_directories(dir);
  trelvo_test::copy_project(kDemos9 / fault.demo.parent_path(), dir / fault.demo.parent_path());
  target = nullptr;
  auto edited = kcore::edit_schematic_file(dir / fault.demo, [&](kcore::SchematicSheet& sheet) {
    target = fault.doctor(sheet, kcore::read_review_model(sheet.doc.root));
    return kcore::ok_status();
  });
  if (!edited) return "the edit failed: " + edited.error().message;
  if (target.is_null()) return "no place for the fault on the sheet";
  return "";
}

json pin_nets(const json& netlist) {
  json out = json::object();
  for (const auto& [net, members] : netlist["nets"].items())
    for (const json& m : members)
      if (m.is_string()) out[m.get<std::string>()] = net;
  return out;
}

bool names_target(const json& f, const json& target, const json& nets_of_pins) {
  if (target.is_string()) return f.value("pin", "") == target.get<std::string>();
  if (target.is_array() && target.size() == 2 && target[0].is_number())
    return f.contains("at") && std::hypot(f["at"][0].get<double>() - target[0].get<double>(),
                                          f["at"][1].get<double>() - target[1].get<double>()) <= 0.011;
  if (target.is_object() && target.contains("pins")) {  // outputs on one net
    for (const json& p : target["pins"])
      if (!nets_of_pins.contains(p.get<std::string>()) || nets_of_pins[p.get<std::string>()] != f.value("net", "")) return false;
    return true;
  }
  if (target.is_object() && target.contains("names")) {
    for (const json& n : target["names"])
      if (std::find(f["names"].begin(), f["names"].end(), n) == f["names"].end()) return false;
    return true;
  }
  return false;
}

}  // namespace trelvo_test
