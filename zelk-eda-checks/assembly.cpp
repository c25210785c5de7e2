// assembly_check: the cheapest JLCPCB assembly tier a board can go to unchanged.

#include "zelk-eda-checks/assembly.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "zelk-eda-checks/engine.h"
#include "zelk-eda-checks/helpers.h"
#include "zelk-eda-checks/input.h"

namespace edachecks {

using nlohmann::json;

namespace {

constexpr const char* kAssemblyHint =
    "service is the cheapest JLCPCB assembly tier every rule allows (null: fix what the rules "
    "mark false). Rotation: JLCPCB's part orientation can differ from the tool's for some "
    "packages; check every part in JLCPCB's placement preview after uploading the BOM and "
    "pick-and-place.";

constexpr TierAdvice kEngineAdvice{.panelTool = "panelize",
                                   .unreadStack = ": pass the stack",
                                   .addFiducials = "add 3 (board_features fiducials) or ship it in a panel with rails",
                                   .lcscNotChecked = "not checked: pass lcscMissing from the bridge's bom"};

struct TierLimits {
  double min_side, board_a, board_b;
  double chip_pitch, ic_pitch, bga_pitch;
  bool economic;
};

constexpr TierLimits kEconomicTier{10, 470, 500, 0.8, 0.4, 0.5, true};
constexpr TierLimits kStandardTier{70, 460, 500, 0.3, 0.35, 0.3, false};

json tier_rule(std::string text, json ok, std::string detail) {
  return {{"rule", std::move(text)}, {"ok", std::move(ok)}, {"detail", std::move(detail)}};
}

std::string mm_text(double v) { return shortest_number(round3(v)); }

std::string ref_or_dash(const json& measure) {
  const std::optional<std::string> ref = measure.is_object() ? text_at(measure, "ref") : std::nullopt;
  return ref.value_or("-");
}

std::optional<double> number_of(const json& measure, const char* key) {
  const json* v = measure.is_object() ? member(measure, key) : nullptr;
  return v && v->is_number() ? std::optional(v->get<double>()) : std::nullopt;
}

const json& measure_at(const json& measures, const char* key) {
  static const json kNull;
  const json* v = member(measures, key);
  return v ? *v : kNull;
}

// `pattern` when it is a text, else `footprint`.
std::string footprint_name(const json& part) {
  if (std::optional<std::string> p = text_at(part, "pattern")) return *p;
  return text_at(part, "footprint").value_or("");
}

bool names_tiny_package(const std::string& footprint) {
  const std::string up = ascii_upper(footprint);
  for (const char* tiny : {"0201", "01005", "0603M", "0402M"})
    if (up.find(tiny) != std::string::npos) return true;
  return false;
}

bool is_fiducial_part(const json& part) {
  if (ascii_upper(text_at(part, "ref").value_or("")).starts_with("FID")) return true;
  return ascii_upper(footprint_name(part)).find("FIDUCIAL") != std::string::npos;
}

}  // namespace

json measure_assembly(const json& board, AssemblyScope scope, TinyFootprintText tiny_text) {
  const json& pads = array_at(board, "pads");
  std::set<std::string, std::less<>> pad_refs, through_hole;
  std::map<std::string, std::vector<Point>> smd;  // visited in byte order of the reference
  std::int64_t fiducials = 0;
  for (const json& p : pads) {
    const std::optional<std::string> ref = text_at(p, "ref");
    if (ref) pad_refs.insert(*ref);
    const double drill = num_at(p, "drill");
    if (!ref || ref->empty()) {
      if (scope == AssemblyScope::Drawn && ascii_upper(str_field(p, "name")).starts_with("FID")) ++fiducials;
      continue;
    }
    if (drill > 0) through_hole.insert(*ref);
    else if (drill == 0) smd[*ref].push_back({num_at(p, "x"), num_at(p, "y")});
  }

  std::int64_t parts = 0;
  json bottom = json::array(), tiny = json::array();
  for (const json& c : array_at(board, "components")) {
    const std::optional<std::string> ref = text_at(c, "ref");
    const bool placed = ref && pad_refs.contains(*ref);
    if (placed) {
      ++parts;
      if (text_at(c, "side") == "bottom") bottom.push_back(*ref);
    }
    if (!placed && scope == AssemblyScope::Placed) continue;
    const std::string footprint = footprint_name(c);
    if (names_tiny_package(footprint)) {
      const json* r = member(c, "ref");
      const json* given = tiny_text == TinyFootprintText::Pattern ? member(c, "pattern") : member(c, "footprint");
      tiny.push_back({{"ref", r ? *r : json()}, {"footprint", given ? *given : json()}});
    }
    if (is_fiducial_part(c)) ++fiducials;
  }

  std::optional<std::pair<double, std::string>> finest, smallest;
  for (const auto& [ref, centres] : smd) {
    std::optional<double> d;
    for (std::size_t i = 0; i < centres.size(); ++i)
      for (std::size_t j = i + 1; j < centres.size(); ++j) {
        const double dist = std::hypot(centres[i].x - centres[j].x, centres[i].y - centres[j].y);
        // Stacked pads share a centre: they say nothing about the pitch.
        if (dist >= 0.01 && (!d || dist < *d)) d = dist;
      }
    if (!d) continue;
    auto& slot = centres.size() >= 3 ? finest : smallest;
    if (!slot || *d < slot->first) slot = std::make_pair(*d, ref);
  }

  return {{"parts", parts},
          {"bottomSideParts", std::move(bottom)},
          {"finestPitch", finest ? json{{"mm", round3(finest->first)}, {"ref", finest->second}} : json(nullptr)},
          {"smallestChip",
           smallest ? json{{"padCentresMm", round3(smallest->first)}, {"ref", smallest->second}} : json(nullptr)},
          {"tinyFootprints", std::move(tiny)},
          {"fiducials", fiducials},
          {"throughHoleParts", json(std::vector<std::string>(through_hole.begin(), through_hole.end()))}};
}

json assembly_tier(std::string_view tier, const json& measures, const TierInputs& in, const TierAdvice& advice) {
  const TierLimits& t = tier == "economic" ? kEconomicTier : kStandardTier;
  const std::string panel_tool(advice.panelTool);
  json rules = json::array();

  const double max_a = in.panel ? 250 : t.board_a, max_b = in.panel ? 250 : t.board_b;
  const double smaller = std::fmin(in.widthMm, in.heightMm), larger = std::fmax(in.widthMm, in.heightMm);
  const bool size_ok = t.min_side <= smaller && t.min_side <= larger && smaller <= max_a && larger <= max_b;
  std::string size_detail = mm_text(in.widthMm) + " x " + mm_text(in.heightMm) + " mm";
  if (!t.economic && !in.panel && !size_ok) size_detail += ": a panel (" + panel_tool + ") can bring it to 70 x 70";
  rules.push_back(tier_rule(std::string(in.panel ? "panel " : "board ") + shortest_number(t.min_side) + " x " +
                                shortest_number(t.min_side) + " to " + shortest_number(max_a) + " x " +
                                shortest_number(max_b) + " mm",
                            size_ok, std::move(size_detail)));

  if (t.economic) {
    const std::string unread(advice.unreadStack);
    if (in.thicknessMm)
      rules.push_back(tier_rule("board 0.8 to 1.6 mm thick",
                                *in.thicknessMm >= 0.799999 && *in.thicknessMm <= 1.600001,
                                mm_text(*in.thicknessMm) + " mm"));
    else
      rules.push_back(tier_rule("board 0.8 to 1.6 mm thick", nullptr, "thickness not read" + unread));
    if (in.copperLayers) {
      const std::int64_t n = *in.copperLayers;
      rules.push_back(tier_rule("2, 4 or 6 layers", n == 2 || n == 4 || n == 6, std::to_string(n) + " layers"));
    } else {
      rules.push_back(tier_rule("2, 4 or 6 layers", nullptr, "layers not read" + unread));
    }
    const json& bottom = measure_at(measures, "bottomSideParts");
    if (bottom.is_array() && !bottom.empty())
      rules.push_back(tier_rule("parts on one side only", false,
                                std::to_string(bottom.size()) + " part(s) on the bottom: " + bottom.dump()));
    else
      rules.push_back(tier_rule("parts on one side only", true, "all on top"));
  }

  const json& tiny = measure_at(measures, "tinyFootprints");
  const bool has_tiny = tiny.is_array() && !tiny.empty();
  const json& chip = measure_at(measures, "smallestChip");
  const std::optional<double> chip_mm = number_of(chip, "padCentresMm");
  std::string package_detail = "smallest two-pad part " + ref_or_dash(chip) + " (pad centres " +
                               mm_text(chip_mm.value_or(0)) + " mm)";
  if (has_tiny) package_detail += "; footprints named under 0402: " + tiny.dump();
  rules.push_back(tier_rule(t.economic ? "smallest package 0402" : "smallest package 01005",
                            (!t.economic || !has_tiny) && (!chip_mm || *chip_mm >= t.chip_pitch),
                            std::move(package_detail)));

  const json& pitch = measure_at(measures, "finestPitch");
  const std::optional<double> pitch_mm = number_of(pitch, "mm");
  rules.push_back(tier_rule("IC pin pitch " + shortest_number(t.ic_pitch) + " mm or more (BGA " +
                                shortest_number(t.bga_pitch) + " mm)",
                            !pitch_mm || *pitch_mm + 0.000001 >= t.ic_pitch,
                            "finest " + mm_text(pitch_mm.value_or(0)) + " mm on " + ref_or_dash(pitch)));

  if (!t.economic) {
    const json* n_json = member(measures, "fiducials");
    std::uint64_t n = 0;
    if (n_json && n_json->is_number_unsigned()) n = n_json->get<std::uint64_t>();
    else if (n_json && n_json->is_number_integer() && n_json->get<std::int64_t>() > 0)
      n = static_cast<std::uint64_t>(n_json->get<std::int64_t>());
    rules.push_back(tier_rule("fiducials and edge rails", in.panel || n >= 2,
                              in.panel ? "on the panel rails (" + panel_tool + " adds three)"
                                       : std::to_string(n) + " fiducial(s) on the board: " +
                                             std::string(advice.addFiducials)));
  }

  const char* lcsc = "every purchased part has an LCSC number";
  if (!in.linesWithoutLcsc)
    rules.push_back(tier_rule(lcsc, nullptr, std::string(advice.lcscNotChecked)));
  else if (*in.linesWithoutLcsc == 0)
    rules.push_back(tier_rule(lcsc, true, "all lines"));
  else
    rules.push_back(tier_rule(lcsc, false,
                              std::to_string(*in.linesWithoutLcsc) +
                                  " line(s) without one: find them (zelk-parts-search, zelk-jlcpcb) or consign them"));

  const bool ok = std::none_of(rules.begin(), rules.end(), [](const json& r) { return r["ok"] == json(false); });
  return {{"tier", tier}, {"ok", ok}, {"rules", std::move(rules)}};
}

json assembly_check(const json& input) {
  json board = board_of(input);
  if (is_failed_reply(board)) return board;
  const std::optional<Box> box = outline_bbox(board);
  if (!box) return fail("no_outline", "the board has no outline");
  static const json kNoArgs = json::object();
  const json* given = member(input, "args");
  const json& args = given && given->is_object() ? *given : kNoArgs;

  TierInputs in;
  const json* panel = member(args, "panelMm");
  if (panel && panel->is_array() && panel->size() == 2) {
    in.panel = true;
    in.widthMm = as_f64_or_zero((*panel)[0]);
    in.heightMm = as_f64_or_zero((*panel)[1]);
  } else {
    in.widthMm = box->max_x - box->min_x;
    in.heightMm = box->max_y - box->min_y;
  }
  if (std::optional<json> stack = stack_of(input)) {
    const json* total = member(*stack, "totalUm");
    if (total && total->is_number()) in.thicknessMm = as_f64_or_zero(*total) / 1000;
    const json* layers = member(*stack, "copperLayers");
    if (layers && layers->is_number_integer()) in.copperLayers = layers->get<std::int64_t>();
  }
  json lines_without = nullptr;
  if (const json* lcsc = member(args, "lcscMissing")) {
    if (lcsc->is_array()) {
      in.linesWithoutLcsc = lcsc->size();
      lines_without = *lcsc;
    } else if (lcsc->is_number_unsigned()) {
      in.linesWithoutLcsc = lcsc->get<std::uint64_t>();
    } else if (lcsc->is_number_integer() && lcsc->get<std::int64_t>() >= 0) {
      in.linesWithoutLcsc = static_cast<std::uint64_t>(lcsc->get<std::int64_t>());
    }
  }

  json measures = measure_assembly(board, AssemblyScope::Drawn, TinyFootprintText::Pattern);
  json economic = assembly_tier("economic", measures, in, kEngineAdvice);
  json standard = assembly_tier("standard", measures, in, kEngineAdvice);
  const json service = economic["ok"] == json(true)   ? json("economic")
                       : standard["ok"] == json(true) ? json("standard")
                                                      : json(nullptr);
  return {{"success", true},
          {"fab",
           {{"name", "JLCPCB"},
            {"source", "https://jlcpcb.com/capabilities/pcb-assembly-capabilities"},
            {"read", "2026-10-26"}}},
          {"service", service},
          {"economic", std::move(economic)},
          {"standard", std::move(standard)},
          {"board", std::move(measures)},
          {"linesWithoutLcsc", std::move(lines_without)},
          {"_hint", kAssemblyHint}};
}

}  // namespace edachecks
