#include "kicad-core/sim/spice_export.h"

#include <algorithm>
#include <future>
#include <memory>
#include <set>

#include <nlohmann/json.hpp>

#include "kicad-core/base/hashing.h"
#include "kicad-core/schematic/inputs_memo.h"
#include "kicad-core/schematic/netlist.h"
#include "kicad-core/schematic/sheet_edit.h"
#include "kicad-core/sim/circuit_text.h"
#include "kicad-core/sim/script_filter.h"
#include "kicad-platform/files.h"

namespace kcore {

namespace {

using json = nlohmann::json;

std::string trimmed_stderr(const CoreError& error) {
  const json& detail = error.detail_or_empty();
  const json* text = arg_ptr(detail, "stderr");
  return text && text->is_string() ? trim_ws(text->get<std::string>()) : std::string();
}

// An export of unchanged files, by the digest of what kicad-cli read (and
// the format), with the stamp of the model files its include lines name.
struct KeptSpice {
  std::string text;
  std::string includes;
};

InputsMemo<std::shared_ptr<const KeptSpice>, 8>& spice_memo() {
  static InputsMemo<std::shared_ptr<const KeptSpice>, 8> memo;
  return memo;
}

// KiCad reads the model libraries it names in include lines: one that changed
// may change the export although no sheet did.
std::string includes_stamp(std::string_view text, const std::filesystem::path& schematic) {
  Sha256 digest;
  for (const std::filesystem::path& file : included_files(circuit_lines(text), schematic.parent_path())) {
    std::string body;
    const bool missing = kplat::read_file(file, body).has_value();
    digest.update(file.generic_string());
    digest.update(std::string_view("\0", 1));
    digest.update(missing ? std::string("missing") : sha256_hex(body));
    digest.update(std::string_view("\0", 1));
  }
  return digest.finish_hex();
}

}  // namespace

Result<std::string> export_spice_text(const std::filesystem::path& kicad_cli, const std::filesystem::path& schematic,
                                      std::string_view format, std::chrono::milliseconds time_limit) {
  if (Result<std::optional<std::uint64_t>> checked = check_sch_file(schematic); !checked) return checked.error();
  const std::string key = sheet_inputs_digest(kicad_cli, schematic) + "|" + std::string(format);
  if (std::optional<std::shared_ptr<const KeptSpice>> kept = spice_memo().find(key))
    if ((*kept)->includes == includes_stamp((*kept)->text, schematic)) return (*kept)->text;
  Result<std::string> text = export_netlist_cli(kicad_cli, schematic, format, time_limit);
  if (text) {
    // Kept only when nothing changed while kicad-cli read it.
    if (sheet_inputs_digest(kicad_cli, schematic) + "|" + std::string(format) == key)
      spice_memo().keep(key, std::make_shared<const KeptSpice>(KeptSpice{*text, includes_stamp(*text, schematic)}));
    return text;
  }
  const CoreError& e = text.error();
  if (e.code == "cli_timeout")
    return core_error("export_failed", "kicad-cli could not export the netlist (rc -2): kicad-cli timed out");
  if (e.code != "cli_failed") return e;
  const json* rc = arg_ptr(e.detail_or_empty(), "exitCode");
  const std::string code = rc && rc->is_number_integer() ? std::to_string(rc->get<long long>()) : std::string("-1");
  return core_error("export_failed", "kicad-cli could not export the netlist (rc " + code + "): " + trimmed_stderr(e));
}

json spice_netlist_summary(std::string_view text) {
  const std::vector<std::string> lines = circuit_lines(text);
  json title = nullptr;
  std::size_t elements = 0;
  for (const std::string& line : lines) {
    const std::string t = trim_ws(line);
    if (title.is_null() && t.starts_with(".title")) title = trim_ws(std::string_view(t).substr(6));
    elements += is_element_line(line) ? 1 : 0;
  }
  json analyses = json::array(), includes = json::array();
  std::size_t pos = 0;
  while (std::optional<std::string> a = next_analysis_line(lines, pos)) analyses.push_back(*a);
  pos = 0;
  while (std::optional<std::string> i = next_include_line(lines, pos)) includes.push_back(*i);
  // A text ending in a line feed has no line after it.
  const std::size_t count = lines.size() - (!lines.empty() && lines.back().empty() ? 1 : 0);
  return {{"title", title}, {"analyses", analyses}, {"includes", includes}, {"elements", elements}, {"lines", count}};
}

NotSimulated not_simulated_parts(const KicadNetlist* netlist, std::string_view spice_text) {
  NotSimulated out;
  if (!netlist) return out;
  const auto broken = [](const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; };
  out.fieldLineBreaks = false;
  for (const NetlistComponent& c : netlist->components) {
    out.fieldLineBreaks = out.fieldLineBreaks || broken(c.value);
    for (const auto& [name, text] : c.fields) out.fieldLineBreaks = out.fieldLineBreaks || broken(text);
    for (const auto& [name, text] : c.properties) out.fieldLineBreaks = out.fieldLineBreaks || broken(text);
  }
  std::vector<std::string> candidates;
  std::size_t pos = 0;
  while (std::optional<std::string> ref = next_sim_candidate_reference(netlist->components, pos))
    candidates.push_back(std::move(*ref));
  out.candidates = candidates.size();

  std::set<std::string> elements;
  for (const std::string& line : circuit_lines(strip_marker_lines(spice_text).text))
    if (std::optional<std::string> name = first_spice_element(line)) elements.insert(std::move(*name));
  for (const std::string& ref : candidates) {
    const std::string upper = ascii_upper(ref);
    bool simulated = elements.contains(upper);
    for (auto it = elements.begin(); !simulated && it != elements.end(); ++it)
      simulated = it->size() == upper.size() + 1 && it->ends_with(upper);
    if (!simulated) out.references.push_back(ref);
  }
  return out;
}

Result<SpiceExport> export_spice_with_parts(const std::filesystem::path& kicad_cli,
                                            const std::filesystem::path& schematic, std::string_view format) {
  // Two kicad-cli runs that read the same files and write their own: side by
  // side, the call costs one.
  std::future<Result<KicadNetlist>> compiled = std::async(
      std::launch::async, [&kicad_cli, &schematic] { return kept_netlist_from_schematic(kicad_cli, schematic); });
  Result<std::string> text = export_spice_text(kicad_cli, schematic, format);
  const Result<KicadNetlist> netlist = compiled.get();
  if (!text) return text.error();
  SpiceExport out;
  out.notSimulated = not_simulated_parts(netlist ? &*netlist : nullptr, *text);
  out.text = std::move(*text);
  return out;
}

}  // namespace kcore
