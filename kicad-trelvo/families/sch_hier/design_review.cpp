// The design review verb: the review rules over KiCad's own netlist of the
// saved sheets (through kicad-cli) or over the server's own compile of the
// sheet files, with a summary by severity and by check.
#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/schematic/netlist.h"
#include "kicad-core/schematic/sch_hier.h"
#include "kicad-core/schematic/sch_review.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/families/sch_hier/handlers.h"
#include "kicad-trelvo/families/sch_hier/sheet_frame.h"
#include "kicad-trelvo/replies.h"

namespace trelvo::verbs_sch_hier_review {

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// A finding's fix, worded here where it names the verbs that make it.
std::string review_fix_text(const kcore::ReviewFinding& f) {
  const std::string net = f.nets.empty() ? std::string() : f.nets.front();
  const std::string ref = f.refs.empty() ? std::string() : f.refs.front();
  switch (f.fix_kind) {
    case kcore::ReviewFix::AsWritten: return f.fix;
    case kcore::ReviewFix::PlaceDecoupling:
      return "Place a 100 nF ceramic from " + net + " to GND for each power pin group of " + ref +
             ", beside the pin on the board (kicad_sch_place_symbol Device:C, then kicad_sch_wire both ends).";
    case kcore::ReviewFix::PlacePullup:
      return "Add a resistor from " + net +
             " to the I/O rail (4.7k for 100 kHz, 2.2k for 400 kHz): kicad_sch_place_symbol Device:R and wire it, "
             "once per bus.";
    case kcore::ReviewFix::Renumber:
      return "Renumber one of them (kicad_sch_set_property {reference:\"" + ref +
             "\", name:\"Reference\", value:\"<free ref>\"} on its sheet), or re-annotate.";
    case kcore::ReviewFix::Annotate:
      return "Annotate (in the Schematic Editor: Tools > Annotate Schematic), or give it a reference with "
             "kicad_sch_set_property {name:\"Reference\"}.";
  }
  return f.fix;
}

constexpr std::array<std::string_view, 7> kReviewChecks = {
    "decoupling", "i2c_pullups", "reset_enable", "led_resistor", "regulator_caps", "bulk_capacitance", "annotation"};

constexpr const char* kKicadNetlistNote =
    "Compiled by kicad-cli. Duplicate references are folded into one part by the netlist, so the annotation check "
    "reads the sheet files.";

// The review input from KiCad's netlist, or the netlist error.
kcore::Result<kcore::CompiledNetlist> kicad_review_input(const fs::path& cli, const fs::path& root) {
  kcore::Result<kcore::KicadNetlist> netlist = kcore::kept_netlist_from_schematic(cli, root);
  if (!netlist) return netlist.error();
  // Each placed symbol keeps its own unit, so two symbols sharing a
  // reference stay two for the annotation check.
  kcore::Result<kcore::SheetTree> tree = kcore::load_sheet_tree(root);
  kcore::CompiledNetlist input = kcore::compiled_netlist_from_kicad(*netlist, tree ? &*tree : nullptr);
  input.source = "netlist";
  input.notes = {kKicadNetlistNote};
  return input;
}

}  // namespace

json design_review(const json& args) {
  sch_hier_frame::Or<fs::path> sheet = sch_hier_frame::sheet_arg(args, true);
  if (json* refused = std::get_if<json>(&sheet)) return std::move(*refused);

  std::optional<std::vector<std::string>> checks;
  if (const json* given = kcore::arg_ptr(args, "checks"); given && given->is_array()) {
    checks.emplace();
    for (const json& c : *given) {
      if (!c.is_string()) continue;
      const std::string name = c.get<std::string>();
      if (std::find(kReviewChecks.begin(), kReviewChecks.end(), name) == kReviewChecks.end()) {
        json reply = error_reply("bad_arg", "unknown check " + name, "Pick from `allowed`.");
        reply["allowed"] = kReviewChecks;
        return reply;
      }
      checks->push_back(name);
    }
  }
  std::string source = "auto";
  if (auto given = string_arg(args, "source")) source = kcore::ascii_lower(kcore::trim_ws(*given));
  if (source != "auto" && source != "netlist" && source != "file")
    return error_reply("bad_arg", "source " + source + " is not auto, netlist or file",
                       "auto picks kicad-cli's netlist when kicad-cli is installed, else the bridge's own compile.");

  sch_hier_frame::Or<std::optional<fs::path>> project_root = sch_hier_frame::project_root_arg(args);
  if (json* refused = std::get_if<json>(&project_root)) return std::move(*refused);
  const fs::path root = std::get<std::optional<fs::path>>(project_root).value_or(std::get<fs::path>(sheet));

  std::optional<fs::path> cli;
  if (const kcore::KicadDetection d = kcore::cached_kicad_install(); !d.installs.empty()) {
    std::error_code ec;
    if (fs::is_regular_file(fs::path(d.installs.front().kicadCli), ec)) cli = fs::path(d.installs.front().kicadCli);
  }

  std::optional<kcore::CompiledNetlist> input;
  std::optional<std::string> fallback_note;
  if (source == "netlist" && !cli) {
    json reply = error_reply("not_installed", "kicad-cli not found, so the netlist cannot be compiled",
                             "Use source:\"file\" (the bridge's own compile of the files) or source:\"auto\".");
    reply["alternatives"] = kicad_alternatives();
    return reply;
  }
  if (source != "file" && cli) {
    kcore::Result<kcore::CompiledNetlist> from_kicad = kicad_review_input(*cli, root);
    if (from_kicad) input = std::move(*from_kicad);
    else if (source == "netlist") return core_error_reply(from_kicad.error(), "Check the root sheet opens in KiCad.");
    else
      fallback_note = "kicad-cli netlist failed (" + from_kicad.error().code + ": " + from_kicad.error().message +
                      "); reviewed from the files instead";
  }
  if (!input) {
    kcore::Result<kcore::SheetTree> tree = kcore::load_sheet_tree(root);
    if (!tree)
      return error_reply("parse_failed", tree.error().message,
                         "The root sheet could not be read; run kicad_lint_schematic on it.");
    input = kcore::compile_netlist_from_files(*tree);
    input->source = "file";
  }

  std::vector<kcore::ReviewFinding> findings = kcore::run_design_review(*input, checks);
  for (kcore::ReviewFinding& f : findings) f.fix = review_fix_text(f);
  std::size_t errors = 0, warnings = 0, info = 0;
  json by_check = json::object();
  for (std::string_view c : kReviewChecks) by_check[std::string(c)] = 0;
  for (const kcore::ReviewFinding& f : findings) {
    (f.severity == "error" ? errors : f.severity == "warning" ? warnings : info) += 1;
    by_check[f.check] = by_check.value(f.check, 0) + 1;
  }
  json notes = input->notes;
  if (fallback_note) notes.push_back(*fallback_note);
  const bool from_files = input->source == "file";
  json listed = checks ? json(*checks) : json(kReviewChecks);
  return {{"success", true},
          {"path", kcore::to_forward_slashes(root)},
          {"source", from_files ? "file" : "netlist"},
          {"sheetsReviewed", from_files ? json(input->sheets_reviewed) : json(nullptr)},
          {"checks", std::move(listed)},
          {"summary",
           {{"errors", errors},
            {"warnings", warnings},
            {"info", info},
            {"byCheck", std::move(by_check)},
            {"parts", input->components.size()},
            {"nets", input->nets.size()}}},
          {"findings", kcore::review_findings_json(findings)},
          {"notes", std::move(notes)},
          {"output", std::to_string(errors) + " error(s), " + std::to_string(warnings) + " warning(s), " +
                         std::to_string(info) + " note(s) over " + std::to_string(input->components.size()) +
                         " part(s) (" + (from_files ? "bridge-compiled" : "kicad-cli") + " netlist)"},
          {"_hint", errors == 0 && warnings == 0
                        ? "No findings from these heuristics. kicad_run_erc checks the electrical rules; Varnoth covers "
                          "the board physics."
                        : "Each finding says why it matters and how to fix it; refs and nets point at the parts. Fix in "
                          "the schematic (kicad_sch_place_symbol, kicad_sch_wire) and review again."},
          {"_next", {"kicad_sch_place_symbol", "kicad_sch_wire", "kicad_run_erc"}}};
}

}  // namespace trelvo::verbs_sch_hier_review
