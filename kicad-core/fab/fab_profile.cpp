// The built-in fab profiles and what a board's custom rules and the caller
// add to them.
#include "kicad-core/fab/fab_profile.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "kicad-core/sexpr/token_tree.h"

namespace kcore {

namespace {

constexpr std::string_view kProfileNames[] = {"generic", "jlcpcb"};

std::string_view trim_blank(std::string_view t) {
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\r' || t.front() == '\n')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\r' || t.back() == '\n')) t.remove_suffix(1);
  return t;
}

// A rule bound in mm: "0.2mm", "6mil", "0.01in", "200um" or a bare number.
std::optional<double> dru_bound_mm(std::string_view text) {
  text = trim_blank(text);
  double scale = 1;
  for (const auto& [unit, factor] : {std::pair<std::string_view, double>{"mm", 1}, {"mil", 0.0254}, {"in", 25.4}, {"um", 0.001}}) {
    if (text.ends_with(unit)) {
      text.remove_suffix(unit.size());
      scale = factor;
      break;
    }
  }
  text = trim_blank(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v * scale;
}

}  // namespace

std::span<const std::string_view> builtin_fab_profile_names() { return kProfileNames; }

std::optional<FabProfile> builtin_fab_profile(std::string_view name) {
  if (name == "generic") {
    FabProfile p;
    p.name = "generic";
    for (std::uint32_t n = 1; n <= 32; ++n) p.layerCounts.push_back(n);
    p.source = {"built-in generic profile (6 mil track and space, 0.3 mm drill, 0.13 mm ring, 0.3 mm copper to edge)"};
    p.minTrackMm = 0.15;
    p.minSpaceMm = 0.15;
    p.minDrillMm = 0.3;
    p.minAnnularMm = 0.13;
    p.minEdgeClearanceMm = 0.3;
    return p;
  }
  if (name == "jlcpcb") {
    FabProfile p;
    p.name = "jlcpcb";
    p.layerCounts = {1, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20};
    p.source = {"built-in JLCPCB standard-process approximation (5 mil track and space, 0.3 mm drill, 0.075 mm via "
                "ring, 0.3 mm copper to edge)"};
    p.minTrackMm = 0.127;
    p.minSpaceMm = 0.127;
    p.minDrillMm = 0.3;
    p.minAnnularMm = 0.075;
    p.minEdgeClearanceMm = 0.3;
    return p;
  }
  return std::nullopt;
}

DruTightening apply_dru_minimums(FabProfile& profile, std::string_view text, std::string_view path_label) {
  DruTightening out;
  std::string kept;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string_view lead = trim_blank(line);
    if (!lead.starts_with('#')) {
      if (!kept.empty()) kept += '\n';
      kept += line;
    }
    start = end + 1;
  }
  const TokenDoc doc = parse_token_tree("(dru " + kept + ")");
  const TokenTree root = doc.root();
  if (!root.is_list()) return out;
  // The token tree never fails: an unclosed list or a stray ")" means a text
  // KiCad would refuse, so it is no rules file here either.
  const TokenTreeFacts& facts = doc.facts();
  if (!facts.rootEnd || *facts.rootEnd != kept.size() + 6) return out;
  out.parsed = true;

  std::map<std::string, double, std::less<>> minimums;
  for (TokenTree rule : token_tree_children_named(root, "rule")) {
    if (token_tree_find(rule, "condition")) {
      const std::string name(token_tree_atom_at(rule, 1).value_or(""));
      bool gives_min = false;
      for (TokenTree c : token_tree_children_named(rule, "constraint")) gives_min |= token_tree_find(c, "min").present();
      if (gives_min && std::find(out.conditionalRulesSkipped.begin(), out.conditionalRulesSkipped.end(), name) ==
                           out.conditionalRulesSkipped.end())
        out.conditionalRulesSkipped.push_back(name);
      continue;
    }
    for (TokenTree c : token_tree_children_named(rule, "constraint")) {
      const std::optional<std::string_view> type = token_tree_atom_at(c, 1);
      const std::optional<std::string_view> bound = token_tree_atom_at(token_tree_find(c, "min"), 1);
      if (!type || !bound) continue;
      const std::optional<double> mm = dru_bound_mm(*bound);
      if (!mm) continue;
      auto [it, fresh] = minimums.emplace(std::string(*type), *mm);
      if (!fresh) it->second = std::min(it->second, *mm);
    }
  }
  const std::pair<std::string_view, double FabProfile::*> fields[] = {
      {"track_width", &FabProfile::minTrackMm},   {"clearance", &FabProfile::minSpaceMm},
      {"hole_size", &FabProfile::minDrillMm},     {"annular_width", &FabProfile::minAnnularMm},
      {"edge_clearance", &FabProfile::minEdgeClearanceMm}};
  for (const auto& [key, field] : fields) {
    const auto it = minimums.find(key);
    if (it == minimums.end()) continue;
    profile.*field = it->second;
    ++out.copied;
  }
  if (out.copied > 0)
    profile.source.push_back(std::to_string(out.copied) + " minimum(s) from " + std::string(path_label));
  return out;
}

Status apply_fab_overrides(FabProfile& profile, const FabOverrides& overrides) {
  const std::tuple<const char*, const std::optional<double>*, double FabProfile::*> fields[] = {
      {"minTrack", &overrides.minTrack, &FabProfile::minTrackMm},
      {"minSpace", &overrides.minSpace, &FabProfile::minSpaceMm},
      {"minDrill", &overrides.minDrill, &FabProfile::minDrillMm},
      {"minAnnular", &overrides.minAnnular, &FabProfile::minAnnularMm},
      {"minEdgeClearance", &overrides.minEdgeClearance, &FabProfile::minEdgeClearanceMm}};
  for (const auto& [key, value, field] : fields)
    if (*value && !(**value > 0)) return core_error("bad_arg", std::string(key) + " must be positive (mm)");
  std::string applied;
  for (const auto& [key, value, field] : fields) {
    if (!*value) continue;
    profile.*field = **value;
    applied += (applied.empty() ? "" : ", ") + std::string(key);
  }
  if (!applied.empty()) profile.source.push_back("arguments: " + applied);
  return ok_status();
}

nlohmann::json fab_capability_record(const FabProfile& profile, std::string_view vendor) {
  return {{"vendor", vendor},
          {"process", "built-in " + profile.name + " profile"},
          {"minTraceWidth", {{"mm", profile.minTrackMm}}},
          {"minSpacing", {{"mm", profile.minSpaceMm}}},
          {"minDrill", {{"mm", profile.minDrillMm}}},
          {"minVia", {{"drillMm", profile.minDrillMm}}},
          {"annularRing", {{"viaMm", profile.minAnnularMm}}},
          {"copperToBoardEdge", {{"mm", profile.minEdgeClearanceMm}}},
          {"sources", nlohmann::json::array({{{"url", profile.source.empty() ? std::string() : profile.source.front()},
                                             {"dateRead", nullptr}}})}};
}

}  // namespace kcore
