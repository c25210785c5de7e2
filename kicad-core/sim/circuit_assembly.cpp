#include "kicad-core/sim/circuit_assembly.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "kicad-core/kicad_env/family_records.h"
#include "kicad-core/sim/circuit_text.h"
#include "kicad-core/sim/spice_values.h"
#include "kicad-platform/files.h"
#include "kicad-platform/machine.h"
#include "kicad-platform/ngspice.h"

namespace kcore {

namespace fs = std::filesystem;

namespace {

CoreError bad_card(std::string message) { return core_error("bad_args", std::move(message)); }

std::string analysis_word_list() {
  std::string out;
  for (std::string_view word : kAnalysisWords) {
    if (!out.empty()) out += ", ";
    out += word;
  }
  return out;
}

bool is_end_line(std::string_view line) { return ascii_lower(trim_ws(line)) == ".end"; }

}  // namespace

Result<RunFolder> RunFolder::make() {
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  if (ec) return core_error("run_folder_failed", "no temporary folder: " + ec.message());
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // The process id and the time do not tell two calls in one millisecond
  // apart: the private folder adds a unique part of its own.
  const std::string prefix = "zelk-kicad-sim-" + std::to_string(kplat::process_id()) + "-" +
                             std::to_string(ms < 0 ? 0 : ms) + "-";
  std::string error;
  fs::path made = kplat::make_private_dir(temp, prefix, &error);
  if (made.empty())
    return core_error("run_folder_failed", "cannot make a run folder in " + to_forward_slashes(temp) + ": " + error);
  return RunFolder(std::move(made));
}

RunFolder::RunFolder(RunFolder&& other) noexcept : path_(std::exchange(other.path_, fs::path())) {}

RunFolder& RunFolder::operator=(RunFolder&& other) noexcept {
  if (this != &other) {
    RunFolder old(std::move(*this));
    path_ = std::exchange(other.path_, fs::path());
  }
  return *this;
}

RunFolder::~RunFolder() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);  // a removal that fails is not reported
}

Result<AssembledCircuit> assemble_circuit_lines(std::string_view netlist_text, const std::vector<std::string>& cards,
                                                const fs::path& schematic_folder, const fs::path& run_folder) {
  AssembledCircuit out;
  StrippedMarkers stripped = strip_marker_lines(netlist_text);
  out.marked = std::move(stripped.names);
  std::vector<std::string> lines = circuit_lines(stripped.text);
  while (!lines.empty() && trim_ws(lines.back()).empty()) lines.pop_back();  // blank lines at the end

  // Caller cards are checked before any include is copied.
  std::vector<std::string> own_cards;
  for (const std::string& card : cards) {
    std::string t = trim_ws(card);
    const std::string quoted = json_text(nlohmann::json(t));
    if (t.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return bad_card("an analysis card is one line: " + quoted + " holds a line break or a NUL character");
    if (!is_analysis_command(t)) return bad_card(quoted + " is not an analysis: give one of " + analysis_word_list());
    own_cards.push_back(std::move(t));
  }

  Result<FilteredCircuit> filtered = filter_circuit(lines, schematic_folder, run_folder);
  if (!filtered) return filtered.error();
  out.control_removed = std::move(filtered->removed);

  bool has_analysis = false;
  for (std::string& line : filtered->lines) {
    if (is_end_line(line)) continue;
    const std::string t = trim_ws(line);
    if (is_analysis_command(t)) {
      has_analysis = true;
      // The schematic's own analysis stays visible but does not run.
      if (!own_cards.empty()) {
        out.lines.push_back("* replaced by the call: " + t);
        continue;
      }
    }
    out.lines.push_back(std::move(line));
  }
  if (own_cards.empty() && !has_analysis)
    return bad_card(
        "the schematic carries no analysis and none was given: pass analysis, e.g. \".tran 10u 5m\" or \".ac dec 20 "
        "10 1meg\"");
  for (std::string& card : own_cards) out.lines.push_back(std::move(card));
  out.lines.push_back(".end");
  return out;
}

std::vector<std::string> run_lines(const std::vector<std::string>& base, std::optional<double> temperature) {
  if (!temperature) return base;
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (std::optional<std::string> line = next_non_temp_line(base, pos)) out.push_back(std::move(*line));
  auto last_end = std::find_if(out.rbegin(), out.rend(), [](const std::string& l) { return is_end_line(l); });
  const std::string temp = ".temp " + spice_number_text(*temperature);
  if (last_end == out.rend()) out.push_back(temp);
  else out.insert(std::prev(last_end.base()), temp);
  return out;
}

Result<NgspiceLocation> locate_ngspice(const fs::path& kicad_cli) {
  const std::vector<fs::path> candidates = kplat::ngspice_library_candidates(kicad_cli);
  NgspiceLocation out;
  for (const fs::path& candidate : candidates) {
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) {
      out.dll = candidate;
      break;
    }
  }
  if (out.dll.empty()) {
    std::string message = candidates.empty() ? std::string("ngspice's library") : to_forward_slashes(candidates[0]);
    message += " is not there";
    for (std::size_t i = 1; i < candidates.size(); ++i)
      message += (i == 1 ? ", nor " : ", ") + to_forward_slashes(candidates[i]);
    return core_error("ngspice_missing", message);
  }
  for (const fs::path& folder : kplat::ngspice_codemodel_folders(kicad_cli, out.dll)) {
    for (const fs::path& model : files_with_extension(folder, "cm")) out.codemodels.push_back(to_forward_slashes(model));
    if (!out.codemodels.empty()) break;
  }
  std::sort(out.codemodels.begin(), out.codemodels.end());
  return out;
}

}  // namespace kcore

namespace kcore {

std::vector<std::string> code_model_kinds(const std::vector<std::string>& lines, const fs::path& run_folder) {
  std::vector<std::vector<std::string>> texts{lines};
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(run_folder / "include", ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::string text;
    if (it->is_regular_file(ec) && !kplat::read_file(it->path(), text)) texts.push_back(circuit_lines(text));
  }
  std::vector<std::string> used;  // model names of A elements, lower case
  std::vector<std::pair<std::string, std::string>> types;  // model name, type
  for (const auto& text : texts) {
    for (const std::string& line : text) {
      const std::vector<std::string> words = spice_words(line);
      if (words.empty()) continue;
      if (is_element_line(line) && (words[0][0] == 'a' || words[0][0] == 'A') && words.size() >= 2)
        used.push_back(ascii_lower(words.back()));
      if (words.size() >= 3 && ascii_lower(words[0]) == ".model") {
        std::string type = words[2].substr(0, words[2].find('('));
        types.emplace_back(ascii_lower(words[1]), ascii_lower(type));
      }
    }
  }
  std::vector<std::string> kinds;
  for (const std::string& model : used) {
    std::string kind = model;
    for (const auto& [name, type] : types)
      if (name == model && !type.empty()) {
        kind = type;
        break;
      }
    if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) kinds.push_back(kind);
  }
  return kinds;
}

}  // namespace kcore
