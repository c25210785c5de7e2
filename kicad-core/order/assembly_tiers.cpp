// JLCPCB's two assembly tiers: the board measured as the tiers see it, and
// one tier's published limits turned into rule records.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "kicad-core/base/rounding.h"
#include "kicad-core/board_edit/silk_text.h"
#include "kicad-core/kicad_env/family_records.h"
#include "kicad-core/order/order_model.h"

namespace kcore {

using nlohmann::json;

namespace {

struct TierLimits {
  double min_side, board_a, board_b;
  double chip_pitch, ic_pitch, bga_pitch;
  bool economic;
};

constexpr TierLimits kEconomic{10, 470, 500, 0.8, 0.4, 0.5, true};
constexpr TierLimits kStandard{70, 460, 500, 0.3, 0.35, 0.3, false};

std::string num(double v) { return shortest_decimal(v); }

std::string text_or_dash(const json& obj, const char* key) {
  const json* v = obj.is_object() ? arg_ptr(obj, key) : nullptr;
  return v && v->is_string() ? v->get<std::string>() : "-";
}

std::optional<double> number_in(const json& obj, const char* key) {
  const json* v = obj.is_object() ? arg_ptr(obj, key) : nullptr;
  return v && v->is_number() ? std::optional<double>(v->get<double>()) : std::nullopt;
}

const json& member_or_null(const json& obj, const char* key) {
  static const json kNull;
  const json* v = obj.is_object() ? arg_ptr(obj, key) : nullptr;
  return v ? *v : kNull;
}

std::string footprint_name(const json& c) {
  if (const json* p = arg_ptr(c, "pattern"); p && p->is_string()) return p->get<std::string>();
  if (const json* f = arg_ptr(c, "footprint"); f && f->is_string()) return f->get<std::string>();
  return {};
}

bool is_tiny_package(const std::string& name) {
  const std::string n = ascii_upper(name);
  return n.find("0201") != std::string::npos || n.find("01005") != std::string::npos ||
         n.find("0603M") != std::string::npos || n.find("0402M") != std::string::npos;
}

bool is_fiducial(const json& c) {
  const json* ref = arg_ptr(c, "ref");
  if (ref && ref->is_string() && ascii_upper(ref->get<std::string>()).starts_with("FID")) return true;
  return ascii_upper(footprint_name(c)).find("FIDUCIAL") != std::string::npos;
}

std::string ref_text(const json& item) {
  const json* r = arg_ptr(item, "ref");
  return r && r->is_string() ? r->get<std::string>() : std::string();
}

}  // namespace

json tier_rule(std::string_view rule, std::optional<bool> ok, std::string_view detail) {
  return {{"rule", rule}, {"ok", ok ? json(*ok) : json(nullptr)}, {"detail", detail}};
}

json measure_assembly_board(const json& snapshot) {
  static const json kEmpty = json::array();
  const json* comps_p = arg_ptr(snapshot, "components");
  const json* pads_p = arg_ptr(snapshot, "pads");
  const json& comps = comps_p && comps_p->is_array() ? *comps_p : kEmpty;
  const json& pads = pads_p && pads_p->is_array() ? *pads_p : kEmpty;

  const std::vector<std::string> excluded_refs = excluded_part_refs(comps);
  const std::set<std::string> excluded(excluded_refs.begin(), excluded_refs.end());
  auto kept = [&](const json& item) {
    const json* ref = arg_ptr(item, "ref");
    return !(ref && ref->is_string() && excluded.contains(ref->get<std::string>()));
  };

  std::set<std::string> pad_refs, through_hole;
  std::map<std::string, std::vector<std::pair<double, double>>> smd;  // bytewise by reference
  for (const json& p : pads) {
    if (!kept(p)) continue;
    const std::string ref = ref_text(p);
    if (const json* r = arg_ptr(p, "ref"); r && r->is_string()) pad_refs.insert(ref);
    const double drill = as_f64_or_zero(arg_ptr(p, "drill"));
    if (ref.empty()) continue;
    if (drill > 0) through_hole.insert(ref);
    else if (drill == 0) smd[ref].emplace_back(as_f64_or_zero(arg_ptr(p, "x")), as_f64_or_zero(arg_ptr(p, "y")));
  }

  std::uint64_t parts = 0, fiducials = 0;
  json bottom = json::array(), tiny = json::array();
  for (const json& c : comps) {
    const json* ref = arg_ptr(c, "ref");
    if (!kept(c) || !ref || !ref->is_string() || !pad_refs.contains(ref->get<std::string>())) continue;
    ++parts;
    if (const json* side = arg_ptr(c, "side"); side && *side == "bottom") bottom.push_back(*ref);
    if (is_tiny_package(footprint_name(c)))
      tiny.push_back({{"ref", c.value("ref", json())}, {"footprint", member_or_null(c, "footprint")}});
    if (is_fiducial(c)) ++fiducials;
  }

  std::optional<std::pair<double, std::string>> finest, smallest;
  for (const auto& [ref, centres] : smd) {
    std::optional<double> d;
    for (std::size_t i = 0; i < centres.size(); ++i)
      for (std::size_t j = i + 1; j < centres.size(); ++j) {
        const double dist =
            std::hypot(centres[i].first - centres[j].first, centres[i].second - centres[j].second);
        // Stacked pads share a centre: they say nothing about the pitch.
        if (dist >= 0.01 && (!d || dist < *d)) d = dist;
      }
    if (!d) continue;
    auto& slot = centres.size() >= 3 ? finest : smallest;
    if (!slot || *d < slot->first) slot = std::make_pair(*d, ref);
  }

  json through = json::array();
  for (const std::string& r : through_hole) through.push_back(r);
  return {{"parts", parts},
          {"bottomSideParts", std::move(bottom)},
          {"finestPitch", finest ? json{{"mm", round3(finest->first)}, {"ref", finest->second}} : json(nullptr)},
          {"smallestChip",
           smallest ? json{{"padCentresMm", round3(smallest->first)}, {"ref", smallest->second}} : json(nullptr)},
          {"tinyFootprints", std::move(tiny)},
          {"fiducials", fiducials},
          {"throughHoleParts", std::move(through)}};
}

json assembly_tier_check(std::string_view tier, const json& board, const TierInputs& in) {
  const TierLimits& t = tier == "economic" ? kEconomic : kStandard;
  json rules = json::array();

  const double max_a = in.panel ? 250 : t.board_a, max_b = in.panel ? 250 : t.board_b;
  const double smaller = std::min(in.widthMm, in.heightMm), larger = std::max(in.widthMm, in.heightMm);
  const bool size_ok = t.min_side <= smaller && t.min_side <= larger && smaller <= max_a && larger <= max_b;
  std::string size_detail = num(round3(in.widthMm)) + " x " + num(round3(in.heightMm)) + " mm";
  if (!t.economic && !in.panel && !size_ok) size_detail += ": a panel (" + std::string(in.panelTool) + ") can bring it to 70 x 70";
  rules.push_back(tier_rule(std::string(in.panel ? "panel" : "board") + " " + num(t.min_side) + " x " +
                                num(t.min_side) + " to " + num(max_a) + " x " + num(max_b) + " mm",
                            size_ok, size_detail));

  if (t.economic) {
    if (in.thicknessMm)
      rules.push_back(tier_rule("board 0.8 to 1.6 mm thick", *in.thicknessMm >= 0.799999 && *in.thicknessMm <= 1.600001,
                                num(round3(*in.thicknessMm)) + " mm"));
    else
      rules.push_back(tier_rule("board 0.8 to 1.6 mm thick", std::nullopt, "thickness not read"));
    if (in.copperLayers) {
      const std::int64_t n = *in.copperLayers;
      rules.push_back(tier_rule("2, 4 or 6 layers", n == 2 || n == 4 || n == 6, std::to_string(n) + " layers"));
    } else {
      rules.push_back(tier_rule("2, 4 or 6 layers", std::nullopt, "layers not read"));
    }
    const json& bottom = member_or_null(board, "bottomSideParts");
    if (bottom.is_array() && !bottom.empty())
      rules.push_back(tier_rule("parts on one side only", false,
                                std::to_string(bottom.size()) + " part(s) on the bottom: " + bottom.dump()));
    else
      rules.push_back(tier_rule("parts on one side only", true, "all on top"));
  }

  const json& tiny = member_or_null(board, "tinyFootprints");
  const bool has_tiny = tiny.is_array() && !tiny.empty();
  const json& chip = member_or_null(board, "smallestChip");
  const std::optional<double> chip_mm = number_in(chip, "padCentresMm");
  const bool package_ok = (!t.economic || !has_tiny) && (!chip_mm || *chip_mm >= t.chip_pitch);
  std::string package_detail = "smallest two-pad part " + text_or_dash(chip, "ref") + " (pad centres " +
                               num(round3(chip_mm.value_or(0))) + " mm)";
  if (has_tiny) package_detail += "; footprints named under 0402: " + tiny.dump();
  rules.push_back(tier_rule(t.economic ? "smallest package 0402" : "smallest package 01005", package_ok, package_detail));

  const json& pitch = member_or_null(board, "finestPitch");
  const std::optional<double> pitch_mm = number_in(pitch, "mm");
  rules.push_back(tier_rule("IC pin pitch " + num(t.ic_pitch) + " mm or more (BGA " + num(t.bga_pitch) + " mm)",
                            !pitch_mm || *pitch_mm + 0.000001 >= t.ic_pitch,
                            "finest " + num(round3(pitch_mm.value_or(0))) + " mm on " + text_or_dash(pitch, "ref")));

  if (!t.economic) {
    const std::uint64_t n = json_as_u64(arg_ptr(board, "fiducials")).value_or(0);
    rules.push_back(tier_rule("fiducials and edge rails", in.panel || n >= 2,
                              in.panel ? "on the panel rails (" + std::string(in.panelTool) + " adds three)"
                                       : std::to_string(n) +
                                             " fiducial(s) on the board: add 3 or ship it in a panel with rails (" +
                                             std::string(in.panelTool) + ")"));
  }

  if (!in.lcscChecked)
    rules.push_back(tier_rule("every purchased part has an LCSC number", std::nullopt,
                              "not checked: no schematic or BOM read"));
  else if (in.linesWithoutLcsc == 0)
    rules.push_back(tier_rule("every purchased part has an LCSC number", true, "all lines"));
  else
    rules.push_back(tier_rule("every purchased part has an LCSC number", false,
                              std::to_string(in.linesWithoutLcsc) +
                                  " line(s) without one: find them (zelk-parts-search, zelk-jlcpcb) or consign them"));

  const bool ok = std::none_of(rules.begin(), rules.end(), [](const json& r) { return r["ok"] == json(false); });
  return {{"tier", tier}, {"ok", ok}, {"rules", std::move(rules)}};
}

}  // namespace kcore
