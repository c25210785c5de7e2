#include "kicad-core/sim/spice_export.h"

#include <algorithm>
#include <future>
#include <memory>
#include <set>

#include <nlohmann/json.hpp>

#include "kicad-core/base/hashing.h"
#include "kicad-core/kicad_env/inputs_memo.h"
#include "kicad-core/schematic/designators.h"
#include "kicad-core/schematic/netlist.h"
#include "kicad-core/schematic/review_model.h"
#include "kicad-core/schematic/sch_hier.h"
#include "kicad-core/schematic/symbols.h"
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
                                      std::string_view format, std::chrono::milliseconds time_limit,
                                      const EarlyNetlist& complete) {
  // No look at the file's head first: a file that is no schematic is named
  // by kicad-cli's own refusal, as every other sheet it cannot load.
  const std::string key = sheet_inputs_digest(kicad_cli, schematic) + "|" + std::string(format);
  if (std::optional<std::shared_ptr<const KeptSpice>> kept = spice_memo().find(key))
    if ((*kept)->includes == includes_stamp((*kept)->text, schematic)) return (*kept)->text;
  Result<std::string> text = export_netlist_cli(kicad_cli, schematic, format, time_limit, complete);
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

std::vector<NetlistComponent> netlist_parts_of_design(const SheetTree& tree) {
  std::vector<std::size_t> sheets;
  for (std::size_t e = 0; e < tree.entries.size(); ++e)
    if (sheet_document(tree, e)) sheets.push_back(e);
  std::stable_sort(sheets.begin(), sheets.end(), [&](std::size_t a, std::size_t b) {
    return designator_order(upper_designator_sort_key(tree.entries[a].page.value_or("")),
                            upper_designator_sort_key(tree.entries[b].page.value_or("")));
  });
  // A sheet kept out of simulation keeps out every part below it.
  std::vector<bool> sheet_excluded(tree.entries.size(), false);
  for (std::size_t e = 0; e < tree.entries.size(); ++e) {
    const SheetEntry& entry = tree.entries[e];
    if (!entry.parent || !entry.uuid) continue;
    bool excluded = sheet_excluded[*entry.parent];
    if (const SexprNode* parent = sheet_document(tree, *entry.parent))
      for (const SexprNode& child : sexpr_children(*parent))
        if (sexpr_head_is(child, "sheet") && node_uuid(child) == entry.uuid)
          excluded = excluded || flag_value(child, "exclude_from_sim", false);
    sheet_excluded[e] = excluded;
  }
  struct Placed {
    std::string reference, uuid;
    const SexprNode* node = nullptr;
  };
  std::vector<NetlistComponent> out;
  std::set<std::string> seen;
  for (const std::size_t e : sheets) {
    const std::string& path = tree.entries[e].path;
    std::vector<Placed> placed;
    for (const SexprNode& child : sexpr_children(*sheet_document(tree, e))) {
      if (!is_placed_symbol(child)) continue;
      std::optional<std::string> ref;
      if (const SexprNode* record = symbol_instance_record(child, path)) ref = sexpr_child_value(*record, "reference");
      if (!ref) ref = property_value(child, "Reference");
      placed.push_back({ref.value_or(""), node_uuid(child).value_or(""), &child});
    }
    // KiCad keeps one symbol per reference on a sheet, the one of the least
    // uuid, and orders them by reference, ignoring case.
    std::stable_sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) {
      const DesignatorKey ka = upper_designator_sort_key(a.reference), kb = upper_designator_sort_key(b.reference);
      if (designator_order(ka, kb)) return true;
      if (designator_order(kb, ka)) return false;
      return a.uuid < b.uuid;
    });
    for (std::size_t i = 0; i < placed.size(); ++i) {
      const Placed& p = placed[i];
      if (i > 0 && ascii_upper(placed[i - 1].reference) == ascii_upper(p.reference)) continue;
      if (p.reference.starts_with("#") || !seen.insert(p.reference).second) continue;
      if (!flag_value(*p.node, "on_board", true)) continue;
      NetlistComponent c;
      c.ref = p.reference;
      c.value = property_value(*p.node, "Value").value_or("");
      for (const SexprNode& field : sexpr_children(*p.node))
        if (sexpr_head_is(field, "property"))
          c.fields.emplace_back(sexpr_arg(field, 0).value_or(""), sexpr_arg(field, 1).value_or(""));
      if (sheet_excluded[e] || flag_value(*p.node, "exclude_from_sim", false)) c.properties.emplace_back("exclude_from_sim", "");
      out.push_back(std::move(c));
    }
  }
  return out;
}

NotSimulated not_simulated_parts(const std::vector<NetlistComponent>* parts, std::string_view spice_text) {
  NotSimulated out;
  if (!parts) return out;
  const auto broken = [](const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; };
  out.fieldLineBreaks = false;
  for (const NetlistComponent& c : *parts) {
    out.fieldLineBreaks = out.fieldLineBreaks || broken(c.value);
    for (const auto& [name, text] : c.fields) out.fieldLineBreaks = out.fieldLineBreaks || broken(text);
    for (const auto& [name, text] : c.properties) out.fieldLineBreaks = out.fieldLineBreaks || broken(text);
  }
  std::vector<std::string> candidates;
  std::size_t pos = 0;
  while (std::optional<std::string> ref = next_sim_candidate_reference(*parts, pos))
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
                                            const std::filesystem::path& schematic, std::string_view format,
                                            const EarlySpice& early) {
  // The sheets are read while kicad-cli writes the text.
  std::future<Result<SheetTree>> loaded =
      std::async(std::launch::async, [&schematic] { return load_sheet_tree(schematic); });
  // Read once, by the thread that waits for kicad-cli, for the early text
  // and the final one.
  bool read = false;
  std::optional<std::vector<NetlistComponent>> parts;
  auto read_parts = [&] {
    if (read) return;
    read = true;
    if (const Result<SheetTree> tree = loaded.get(); tree) parts.emplace(netlist_parts_of_design(*tree));
  };
  auto with_parts = [&](std::string text) {
    read_parts();
    SpiceExport out;
    out.notSimulated = not_simulated_parts(parts ? &*parts : nullptr, text);
    out.text = std::move(text);
    return out;
  };
  EarlyNetlist complete;
  if (early) complete = [&](std::string_view text) { early(with_parts(std::string(text))); };
  Result<std::string> text = export_spice_text(kicad_cli, schematic, format, kSpiceExportLimit, complete);
  read_parts();
  if (!text) return text.error();
  return with_parts(std::move(*text));
}

}  // namespace kcore
