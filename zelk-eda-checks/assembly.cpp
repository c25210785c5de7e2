// assembly_check: the cheapest JLCPCB assembly tier a board can go to unchanged.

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

struct Measures {
  double w = 0, h = 0;
  bool panel = false;
  std::optional<double> thickness;
  std::optional<std::int64_t> layers;
  json bottom = json::array();
  json finest;    // null or {mm, ref}
  json smallest;  // null or {padCentresMm, ref}
  json tiny = json::array();
  std::int64_t fiducials = 0;
  std::optional<std::int64_t> lcsc_missing;
};

json rule(std::string text, json ok, std::string detail) {
  return {{"rule", std::move(text)}, {"ok", std::move(ok)}, {"detail", std::move(detail)}};
}

bool size_fits(double w, double h, double min, double a, double b) {
  const double s = std::fmin(w, h), l = std::fmax(w, h);
  return min <= s && min <= l && s <= std::fmin(a, b) && l <= std::fmax(a, b);
}

std::string n(double v) { return shortest_number(v); }

std::string size_text(const Measures& m) {
  return n(round3(m.w)) + " x " + n(round3(m.h)) + " mm";
}

std::string smallest_detail(const Measures& m) {
  const std::string ref = m.smallest.is_null() ? "-" : m.smallest["ref"].get<std::string>();
  const double mm = m.smallest.is_null() ? 0 : m.smallest["padCentresMm"].get<double>();
  std::string d = "smallest two-pad part " + ref + " (pad centres " + n(mm) + " mm)";
  if (!m.tiny.empty()) d += "; footprints named under 0402: " + m.tiny.dump();
  return d;
}

std::string pitch_detail(const Measures& m) {
  const std::string ref = m.finest.is_null() ? "-" : m.finest["ref"].get<std::string>();
  const double mm = m.finest.is_null() ? 0 : m.finest["mm"].get<double>();
  return "finest " + n(mm) + " mm on " + ref;
}

bool pitch_ok(const Measures& m, double limit) {
  return m.finest.is_null() || m.finest["mm"].get<double>() + 0.000001 >= limit;
}

json lcsc_rule(const Measures& m) {
  const std::string text = "every purchased part has an LCSC number";
  if (!m.lcsc_missing) return rule(text, nullptr, "not checked: pass lcscMissing from the bridge's bom");
  if (*m.lcsc_missing == 0) return rule(text, true, "all lines");
  return rule(text, false,
              std::to_string(*m.lcsc_missing) +
                  " line(s) without one: find them (zelk-parts-search, zelk-jlcpcb) or consign them");
}

json tier(const char* name, json rules) {
  bool ok = true;
  for (const json& r : rules)
    if (r["ok"].is_boolean() && !r["ok"].get<bool>()) ok = false;
  return {{"tier", name}, {"ok", ok}, {"rules", std::move(rules)}};
}

json economic_tier(const Measures& m) {
  json rules = json::array();
  const bool fits = size_fits(m.w, m.h, 10, m.panel ? 250 : 470, m.panel ? 250 : 500);
  rules.push_back(rule(m.panel ? "panel 10 x 10 to 250 x 250 mm" : "board 10 x 10 to 470 x 500 mm",
                       fits, size_text(m)));
  if (m.thickness) {
    const double t = round3(*m.thickness);
    rules.push_back(rule("board 0.8 to 1.6 mm thick", 0.799999 <= *m.thickness && *m.thickness <= 1.600001,
                         n(t) + " mm"));
  } else {
    rules.push_back(rule("board 0.8 to 1.6 mm thick", nullptr, "thickness not read: pass the stack"));
  }
  if (m.layers) {
    const std::int64_t l = *m.layers;
    rules.push_back(rule("2, 4 or 6 layers", l == 2 || l == 4 || l == 6, std::to_string(l) + " layers"));
  } else {
    rules.push_back(rule("2, 4 or 6 layers", nullptr, "layers not read: pass the stack"));
  }
  rules.push_back(rule("parts on one side only", m.bottom.empty(),
                       m.bottom.empty() ? std::string("all on top")
                                        : std::to_string(m.bottom.size()) +
                                              " part(s) on the bottom: " + m.bottom.dump()));
  const bool chip_ok = m.tiny.empty() && (m.smallest.is_null() ||
                                          m.smallest["padCentresMm"].get<double>() >= 0.8);
  rules.push_back(rule("smallest package 0402", chip_ok, smallest_detail(m)));
  rules.push_back(rule("IC pin pitch 0.4 mm or more (BGA 0.5 mm)", pitch_ok(m, 0.4), pitch_detail(m)));
  rules.push_back(lcsc_rule(m));
  return tier("economic", std::move(rules));
}

json standard_tier(const Measures& m) {
  json rules = json::array();
  const bool fits = size_fits(m.w, m.h, 70, m.panel ? 250 : 460, m.panel ? 250 : 500);
  std::string size = size_text(m);
  if (!m.panel && !fits) size += ": a panel (panelize) can bring it to 70 x 70";
  rules.push_back(rule(m.panel ? "panel 70 x 70 to 250 x 250 mm" : "board 70 x 70 to 460 x 500 mm",
                       fits, size));
  const bool chip_ok = m.smallest.is_null() || m.smallest["padCentresMm"].get<double>() >= 0.3;
  rules.push_back(rule("smallest package 01005", chip_ok, smallest_detail(m)));
  rules.push_back(rule("IC pin pitch 0.35 mm or more (BGA 0.3 mm)", pitch_ok(m, 0.35), pitch_detail(m)));
  rules.push_back(rule("fiducials and edge rails", m.fiducials >= 2 || m.panel,
                       m.panel ? std::string("on the panel rails (panelize adds three)")
                               : std::to_string(m.fiducials) +
                                     " fiducial(s) on the board: add 3 (board_features fiducials) "
                                     "or ship it in a panel with rails"));
  rules.push_back(lcsc_rule(m));
  return tier("standard", std::move(rules));
}

}  // namespace

json assembly_check(const json& input) {
  json board = board_of(input);
  if (is_failed_reply(board)) return board;
  const std::optional<Box> box = outline_bbox(board);
  if (!box) return fail("no_outline", "the board has no outline");
  const json* args = member(input, "args");
  const json no_args = json::object();
  if (!args) args = &no_args;

  Measures m;
  const json* panel = member(*args, "panelMm");
  if (panel && panel->is_array() && panel->size() == 2) {
    m.panel = true;
    m.w = as_f64_or_zero((*panel)[0]);
    m.h = as_f64_or_zero((*panel)[1]);
  } else {
    m.w = box->max_x - box->min_x;
    m.h = box->max_y - box->min_y;
  }
  if (std::optional<json> stack = stack_of(input)) {
    const json* total = member(*stack, "totalUm");
    if (total && total->is_number()) m.thickness = as_f64_or_zero(*total) / 1000;
    const json* layers = member(*stack, "copperLayers");
    if (layers && layers->is_number_integer()) m.layers = layers->get<std::int64_t>();
  }

  const json& pads = array_at(board, "pads");
  const json& comps = array_at(board, "components");
  auto has_pad = [&](const json& comp) {
    const json* ref = member(comp, "ref");
    if (!ref) return false;
    for (const json& p : pads) {
      const json* pr = member(p, "ref");
      if (pr && *pr == *ref) return true;
    }
    return false;
  };

  std::int64_t parts = 0;
  for (const json& c : comps) {
    const bool placed = has_pad(c);
    if (placed) ++parts;
    if (placed && text_at(c, "side") == "bottom") m.bottom.push_back(*member(c, "ref"));
    const std::string pattern_up = ascii_upper(str_field(c, "pattern"));
    for (const char* tiny : {"0201", "01005", "0603M", "0402M"}) {
      if (pattern_up.find(tiny) != std::string::npos) {
        const json* ref = member(c, "ref");
        m.tiny.push_back({{"ref", ref ? *ref : json()}, {"footprint", str_field(c, "pattern")}});
        break;
      }
    }
    if (ascii_upper(str_field(c, "ref")).starts_with("FID") ||
        pattern_up.find("FIDUCIAL") != std::string::npos)
      ++m.fiducials;
  }

  std::map<std::string, std::vector<Point>> groups;
  std::set<std::string> through_hole;
  for (const json& p : pads) {
    const std::string ref = str_field(p, "ref");
    const double drill = num_at(p, "drill");
    if (ref.empty() && ascii_upper(str_field(p, "name")).starts_with("FID")) ++m.fiducials;
    if (ref.empty()) continue;
    if (drill == 0) groups[ref].push_back({num_at(p, "x"), num_at(p, "y")});
    if (drill > 0) through_hole.insert(ref);
  }
  std::optional<double> best3, best2;
  for (const auto& [ref, pts] : groups) {
    std::optional<double> pitch;
    for (std::size_t i = 0; i < pts.size(); ++i)
      for (std::size_t j = i + 1; j < pts.size(); ++j) {
        const double d = std::hypot(pts[i].x - pts[j].x, pts[i].y - pts[j].y);
        if (d > 0.01 && (!pitch || d < *pitch)) pitch = d;
      }
    if (!pitch) continue;
    if (pts.size() >= 3 && (!best3 || *best3 > *pitch)) {
      best3 = *pitch;
      m.finest = {{"mm", round3(*pitch)}, {"ref", ref}};
    } else if (pts.size() == 2 && (!best2 || *best2 > *pitch)) {
      best2 = *pitch;
      m.smallest = {{"padCentresMm", round3(*pitch)}, {"ref", ref}};
    }
  }

  json lines_without = nullptr;
  if (const json* lcsc = member(*args, "lcscMissing")) {
    if (lcsc->is_array()) {
      m.lcsc_missing = static_cast<std::int64_t>(lcsc->size());
      lines_without = *lcsc;
    } else if (lcsc->is_number_unsigned()) {
      m.lcsc_missing = static_cast<std::int64_t>(std::min<std::uint64_t>(lcsc->get<std::uint64_t>(), INT64_MAX));
    } else if (lcsc->is_number_integer() && lcsc->get<std::int64_t>() >= 0) {
      m.lcsc_missing = lcsc->get<std::int64_t>();
    }
  }

  json measures = {{"parts", parts},
                   {"bottomSideParts", m.bottom},
                   {"finestPitch", m.finest},
                   {"smallestChip", m.smallest},
                   {"tinyFootprints", m.tiny},
                   {"fiducials", m.fiducials},
                   {"throughHoleParts", json(std::vector<std::string>(through_hole.begin(), through_hole.end()))}};
  json economic = economic_tier(m);
  json standard = standard_tier(m);
  json service = nullptr;
  if (economic["ok"].get<bool>()) {
    service = "economic";
  } else if (standard["ok"].get<bool>()) {
    service = "standard";
  }
  return {{"success", true},
          {"fab",
           {{"name", "JLCPCB"},
            {"source", "https://jlcpcb.com/capabilities/pcb-assembly-capabilities"},
            {"read", "2026-10-26"}}},
          {"service", service},
          {"economic", std::move(economic)},
          {"standard", std::move(standard)},
          {"board", std::move(measures)},
          {"linesWithoutLcsc", lines_without},
          {"_hint", kAssemblyHint}};
}

}  // namespace edachecks
