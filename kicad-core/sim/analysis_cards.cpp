#include "kicad-core/sim/analysis_cards.h"

#include <cmath>
#include <cstdint>
#include <set>

#include <nlohmann/json.hpp>

#include "kicad-core/sim/circuit_text.h"
#include "kicad-core/sim/spice_values.h"

namespace kcore {

namespace {

using json = nlohmann::json;

std::string type_of(const json& analysis) {
  const json* type = arg_ptr(analysis, "type");
  return type && type->is_string() ? type->get<std::string>() : std::string();
}

const std::string* string_member(const json& object, std::string_view key) {
  const json* v = arg_ptr(object, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// Fractions cut off; negative values and NaN 0; past the range its end.
std::uint64_t saturating_u64(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(v);
}

std::string points_text(const json& value) { return std::to_string(saturating_u64(value.get<double>())); }

bool is_sweep_name(const std::string* sweep) { return *sweep == "dec" || *sweep == "oct" || *sweep == "lin"; }

bool iequal(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

// A noise net name as the circuit's element lines spell it.
std::string circuit_node_word(const std::set<std::string>& words, std::string_view given) {
  const std::string name = trim_ws(given);
  if (words.contains(name)) return name;
  std::string_view bare = name;
  while (bare.starts_with('/')) bare.remove_prefix(1);
  const std::string alt = "/" + std::string(bare);
  if (words.contains(alt)) return alt;
  for (const std::string& word : words)
    if (iequal(word, name) || iequal(word, alt)) return word;
  return name;
}

std::set<std::string> element_words(std::string_view circuit_text) {
  std::set<std::string> words;
  ElementWordWalk walk = element_word_walk(circuit_text);
  while (std::optional<std::string> word = next_element_line_word(walk)) words.insert(std::move(*word));
  return words;
}

std::string json_quoted(const std::string& text) { return json_text(json(text)); }

// The card of one analysis, or the message of why it cannot be one.
std::variant<std::string, std::string> card_of(const json& analysis) {
  using Out = std::variant<std::string, std::string>;
  auto fail = [](std::string message) { return Out(std::in_place_index<1>, std::move(message)); };
  auto card = [](std::string text) { return Out(std::in_place_index<0>, std::move(text)); };
  if (analysis.is_string()) return card(trim_ws(analysis.get_ref<const std::string&>()));

  const std::string type = type_of(analysis);
  std::string out;
  auto append_numbers = [&](std::initializer_list<std::string_view> keys) -> std::optional<std::string> {
    for (std::string_view key : keys) {
      auto n = required_number(analysis, key);
      if (auto* message = std::get_if<std::string>(&n)) return *message;
      out += " " + spice_number_text(std::get<double>(n));
    }
    return std::nullopt;
  };
  if (type == "op") return card(".op");
  if (type == "raw") {
    const std::string* text = string_member(analysis, "text");
    if (!text) return fail("a raw analysis carries its SPICE text in text");
    return card(trim_ws(*text));
  }
  if (type == "dc") {
    const std::string* source = string_member(analysis, "source");
    if (!source) return fail("a dc analysis names its source");
    out = ".dc " + *source;
    if (auto e = append_numbers({"start", "stop", "step"})) return fail(*e);
    return card(out);
  }
  if (type == "ac") {
    const std::string* sweep = string_member(analysis, "sweep");
    const std::string sweep_word = sweep ? *sweep : "dec";
    if (sweep && !is_sweep_name(sweep)) return fail("an ac sweep is dec, oct or lin");
    auto points = required_number(analysis, "points");
    if (auto* message = std::get_if<std::string>(&points)) return fail(*message);
    out = ".ac " + sweep_word + " " + std::to_string(saturating_u64(std::get<double>(points)));
    if (auto e = append_numbers({"start", "stop"})) return fail(*e);
    return card(out);
  }
  if (type == "tran") {
    const json* start = arg_ptr(analysis, "start");
    out = ".tran";
    if (auto e = append_numbers({"step", "stop"})) return fail(*e);
    if (start && start->is_number()) out += " " + spice_number_text(start->get<double>());
    return card(out);
  }
  if (type == "noise") {
    const std::string* sweep = string_member(analysis, "sweep");
    if (sweep && !is_sweep_name(sweep)) return fail("a noise sweep is dec, oct or lin");
    const std::string* output = string_member(analysis, "output");
    if (!output) return fail("a noise analysis names its output net");
    const json* points = arg_ptr(analysis, "points");
    const std::string points_word = points && points->is_number() ? points_text(*points) : "10";
    const std::string* source = string_member(analysis, "source");
    if (!source) return fail("a noise analysis names its input source");
    const std::string* reference = string_member(analysis, "reference");
    const bool plain = !reference || reference->empty() || *reference == "0";
    out = ".noise v(" + *output + (plain ? std::string() : "," + *reference) + ") " + *source + " " +
          (sweep ? *sweep : "dec") + " " + points_word;
    if (auto e = append_numbers({"start", "stop"})) return fail(*e);
    return card(out);
  }
  return fail("analysis type " + json_quoted(type) + " is not op, dc, ac, tran, noise or raw");
}

}  // namespace

std::variant<double, std::string> required_number(const json& analysis, std::string_view key) {
  const json* v = arg_ptr(analysis, key);
  if (v && v->is_number()) return v->get<double>();
  const json* type = arg_ptr(analysis, "type");
  const std::string type_text = type && type->is_string() ? type->get<std::string>() : "?";
  return "analysis " + type_text + " needs " + std::string(key);
}

AnalysisCardStep next_analysis_card(const json& analyses, std::size_t& pos, std::string_view circuit_text) {
  if (!analyses.is_array() || pos >= analyses.size()) return {};
  json analysis = analyses[pos++];
  if (analysis.is_object() && type_of(analysis) == "noise") {
    std::optional<std::set<std::string>> words;
    for (const char* key : {"output", "reference"}) {
      const std::string* given = string_member(analysis, key);
      if (!given) continue;
      if (!words) words = element_words(circuit_text);
      analysis[key] = circuit_node_word(*words, *given);
    }
  }
  auto built = card_of(analysis);
  if (built.index() == 1) return {std::nullopt, std::get<1>(built)};
  std::string card = std::get<0>(std::move(built));
  // One card is one line of the circuit: a line break or NUL in it would let
  // a caller's text start lines of its own (a .control block).
  if (card.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    return {std::nullopt, "an analysis card is one line: " + json_quoted(card) +
                              " holds a line break or a NUL character"};
  return {std::move(card), std::nullopt};
}

Result<std::vector<std::string>> analysis_cards(const json& analysis, std::string_view circuit_text) {
  const json list = analysis.is_array() ? analysis : json::array({analysis});
  std::vector<std::string> cards;
  std::size_t pos = 0;
  while (true) {
    AnalysisCardStep step = next_analysis_card(list, pos, circuit_text);
    if (step.error) return core_error("bad_args", *step.error);
    if (!step.card) return cards;
    cards.push_back(std::move(*step.card));
  }
}

}  // namespace kcore
