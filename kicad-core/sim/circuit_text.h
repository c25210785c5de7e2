#pragma once
// The lines of a SPICE circuit as text: which lines are elements, analyses,
// includes and markers, the simulator's vector names for the caller's probes,
// the schematic parts that take part in simulation, and Monte Carlo draws.
//
// The operations named next_* are steps of a forward walk: each call moves
// `pos` past what it consumed and answers the next item that qualifies, or
// none at the end.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kcore {

struct NetlistComponent;

// The analysis command words, lower case, in the order messages list them.
// ".sens" follows ngspice's nine: a raw ".sens" card is an analysis too.
inline constexpr std::string_view kAnalysisWords[] = {".tran", ".ac", ".dc", ".op", ".noise",
                                                      ".tf",   ".disto", ".pz", ".sp", ".sens"};

// SPICE's white space (space, tab, CR, LF, VT, FF), the text without it at
// the start, and the words it separates.
bool is_spice_space(char c);
std::string_view trim_spice_start(std::string_view text);
std::vector<std::string> spice_words(std::string_view text);

// Lines at "\n", a trailing "\r" removed from each.
std::vector<std::string> circuit_lines(std::string_view text);

// Trimmed, not empty, and not starting with ".", "*" or "+".
bool is_element_line(std::string_view line);
// Leading white space removed and lower-cased, the line is an analysis word
// alone or followed by a space: ".tran 1u 1m" is one, ".transient" is not.
bool is_analysis_command(std::string_view line);

// The second word of every ".model" line (any case), in line order.
std::vector<std::string> spice_model_names(std::string_view text);
// The first word of the first element line, ASCII upper-cased.
std::optional<std::string> first_spice_element(std::string_view text);

// Lines other than ".temp" lines, as stored.
std::optional<std::string> next_non_temp_line(const std::vector<std::string>& lines, std::size_t& pos);
// ".include" and ".lib" lines (any case), trimmed.
std::optional<std::string> next_include_line(const std::vector<std::string>& lines, std::size_t& pos);
// Analysis lines, trimmed.
std::optional<std::string> next_analysis_line(const std::vector<std::string>& lines, std::size_t& pos);
// Dot commands as stored, except ".end" and the title and include lines.
std::optional<std::string> next_dot_command_line(const std::vector<std::string>& lines, std::size_t& pos);

// A marker line is two words, the second starting with "__", the first not
// starting with ".", "*" or "+": KiCad marks parts it left out that way.
struct StrippedMarkers {
  std::string text;                // the other lines, each ended by "\n"
  std::vector<std::string> names;  // the marked elements in order
};
StrippedMarkers strip_marker_lines(std::string_view text);

// Every word of the element lines in text order (names, nodes, values,
// models alike). `pos` walks the lines, `word` the words of the current one.
struct ElementWordWalk {
  std::vector<std::string> lines;
  std::size_t line = 0;
  std::vector<std::string> words;
  std::size_t word = 0;
};
ElementWordWalk element_word_walk(std::string_view text);
std::optional<std::string> next_element_line_word(ElementWordWalk& walk);

// v(out) gives "out", i(Vin) gives "vin#branch", a plain net its lower name.
std::string spice_vector_name(std::string_view probe);
// Probes are strings, {"net": ...} or {"current": ...}; others are skipped.
std::optional<std::string> next_probe_vector_name(const nlohmann::json& probes, std::size_t& pos);

// References of the parts that take part in simulation: not "#" power
// symbols and without an "exclude_from_sim" property.
std::optional<std::string> next_sim_candidate_reference(const std::vector<NetlistComponent>& components,
                                                        std::size_t& pos);

// One part whose value a Monte Carlo run may draw again.
struct ToleranceCandidate {
  std::string name;
  std::string tolerance_key;  // where its percentage is in the tolerance object
  double nominal = 0;
};
// The next candidate with a positive tolerance and its drawn value: uniform
// over [-t, t), or Gaussian with t as three standard deviations (clamped),
// t the tolerance as a fraction. One random number per uniform draw, two per
// Gaussian one; skipped candidates take none.
std::optional<std::pair<std::string, double>> sample_tolerance_value(
    const std::vector<ToleranceCandidate>& candidates, std::size_t& pos, const nlohmann::json& tolerances,
    bool gaussian, std::uint64_t& state);

}  // namespace kcore
