#include "kicad-core/sim/circuit_text.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <nlohmann/json.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/schematic/netlist.h"
#include "kicad-core/schematic/sch_random.h"

namespace kcore {

namespace {

std::string_view trim_both(std::string_view text) {
  text = trim_spice_start(text);
  while (!text.empty() && is_spice_space(text.back())) text.remove_suffix(1);
  return text;
}

bool starts_with_any(std::string_view text, std::string_view chars) {
  return !text.empty() && chars.find(text.front()) != std::string_view::npos;
}

// The uniform step a Monte Carlo draw takes: the SplitMix64 step the
// schematic's variant sampler already uses, never a second generator.
double next_uniform(std::uint64_t& state) { return splitmix64_unit(state); }

}  // namespace

bool is_spice_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim_spice_start(std::string_view text) {
  while (!text.empty() && is_spice_space(text.front())) text.remove_prefix(1);
  return text;
}

std::vector<std::string> spice_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_spice_space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_spice_space(text[i])) ++i;
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

std::vector<std::string> circuit_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

bool is_element_line(std::string_view line) {
  const std::string_view t = trim_both(line);
  return !t.empty() && !starts_with_any(t, ".*+");
}

bool is_analysis_command(std::string_view line) {
  const std::string lower = ascii_lower(trim_spice_start(line));
  for (std::string_view word : kAnalysisWords) {
    if (lower == word) return true;
    if (lower.size() > word.size() && lower.starts_with(word) && lower[word.size()] == ' ') return true;
  }
  return false;
}

std::vector<std::string> spice_model_names(std::string_view text) {
  std::vector<std::string> names;
  for (const std::string& line : circuit_lines(text)) {
    const std::vector<std::string> words = spice_words(line);
    if (words.size() >= 2 && ascii_lower(words[0]) == ".model") names.push_back(words[1]);
  }
  return names;
}

std::optional<std::string> first_spice_element(std::string_view text) {
  for (const std::string& line : circuit_lines(text)) {
    const std::string_view t = trim_spice_start(line);
    if (t.empty() || starts_with_any(t, ".*+")) continue;
    return ascii_upper(spice_words(t).front());
  }
  return std::nullopt;
}

std::optional<std::string> next_non_temp_line(const std::vector<std::string>& lines, std::size_t& pos) {
  while (pos < lines.size()) {
    const std::string& line = lines[pos++];
    if (!ascii_lower(trim_both(line)).starts_with(".temp")) return line;
  }
  return std::nullopt;
}

std::optional<std::string> next_include_line(const std::vector<std::string>& lines, std::size_t& pos) {
  while (pos < lines.size()) {
    const std::string_view t = trim_both(lines[pos++]);
    const std::string lower = ascii_lower(t);
    if (lower.starts_with(".include") || lower.starts_with(".lib")) return std::string(t);
  }
  return std::nullopt;
}

std::optional<std::string> next_analysis_line(const std::vector<std::string>& lines, std::size_t& pos) {
  while (pos < lines.size()) {
    const std::string_view t = trim_both(lines[pos++]);
    if (is_analysis_command(t)) return std::string(t);
  }
  return std::nullopt;
}

std::optional<std::string> next_dot_command_line(const std::vector<std::string>& lines, std::size_t& pos) {
  while (pos < lines.size()) {
    const std::string& line = lines[pos++];
    if (!line.starts_with(".")) continue;
    const std::string lower = ascii_lower(line);
    if (lower == ".end" || lower.starts_with(".title") || lower.starts_with(".include")) continue;
    return line;
  }
  return std::nullopt;
}

StrippedMarkers strip_marker_lines(std::string_view text) {
  StrippedMarkers out;
  for (const std::string& line : circuit_lines(text)) {
    const std::vector<std::string> words = spice_words(line);
    if (words.size() == 2 && !starts_with_any(words[0], ".*+") && words[1].starts_with("__")) {
      out.names.push_back(words[0]);
      continue;
    }
    out.text += line;
    out.text += '\n';
  }
  return out;
}

ElementWordWalk element_word_walk(std::string_view text) {
  ElementWordWalk walk;
  walk.lines = circuit_lines(text);
  return walk;
}

std::optional<std::string> next_element_line_word(ElementWordWalk& walk) {
  while (walk.word >= walk.words.size()) {
    if (walk.line >= walk.lines.size()) return std::nullopt;
    const std::string& line = walk.lines[walk.line++];
    walk.words = is_element_line(line) ? spice_words(line) : std::vector<std::string>{};
    walk.word = 0;
  }
  return walk.words[walk.word++];
}

std::string spice_vector_name(std::string_view probe) {
  const std::string p = ascii_lower(trim_ws(probe));
  if (p.size() >= 3 && p.ends_with(')')) {
    if (p.starts_with("v(")) return p.substr(2, p.size() - 3);
    if (p.starts_with("i(")) return p.substr(2, p.size() - 3) + "#branch";
  }
  return p;
}

std::optional<std::string> next_probe_vector_name(const nlohmann::json& probes, std::size_t& pos) {
  if (!probes.is_array()) return std::nullopt;
  while (pos < probes.size()) {
    const nlohmann::json& probe = probes[pos++];
    if (probe.is_string()) return spice_vector_name(probe.get_ref<const std::string&>());
    if (!probe.is_object()) continue;
    if (const nlohmann::json* net = arg_ptr(probe, "net"); net && net->is_string())
      return ascii_lower(trim_ws(net->get_ref<const std::string&>()));
    if (const nlohmann::json* current = arg_ptr(probe, "current"); current && current->is_string())
      return ascii_lower(trim_ws(current->get_ref<const std::string&>())) + "#branch";
  }
  return std::nullopt;
}

std::optional<std::string> next_sim_candidate_reference(const std::vector<NetlistComponent>& components,
                                                        std::size_t& pos) {
  while (pos < components.size()) {
    const NetlistComponent& c = components[pos++];
    if (c.ref.starts_with("#")) continue;
    bool excluded = false;
    for (const auto& [name, value] : c.properties) excluded = excluded || name == "exclude_from_sim";
    if (!excluded) return c.ref;
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, double>> sample_tolerance_value(
    const std::vector<ToleranceCandidate>& candidates, std::size_t& pos, const nlohmann::json& tolerances,
    bool gaussian, std::uint64_t& state) {
  while (pos < candidates.size()) {
    const ToleranceCandidate& c = candidates[pos++];
    const nlohmann::json* tol = tolerances.is_object() ? arg_ptr(tolerances, c.tolerance_key) : nullptr;
    if (!tol || !tol->is_number()) continue;
    const double percent = tol->get<double>();
    if (!(percent > 0)) continue;
    const double t = percent / 100.0;
    const double u1 = next_uniform(state);
    double d = t * (2.0 * u1 - 1.0);
    if (gaussian) {
      const double u2 = next_uniform(state);
      const double z = std::sqrt(-2.0 * std::log(std::max(u1, 1e-12))) * std::cos(2.0 * std::numbers::pi * u2);
      d = std::clamp(z * t / 3.0, -t, t);
    }
    return std::make_pair(c.name, c.nominal * (1.0 + d));
  }
  return std::nullopt;
}

}  // namespace kcore
