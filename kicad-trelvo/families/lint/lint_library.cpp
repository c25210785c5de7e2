// kicad_lint_library: the library's files checked as text with an inventory,
// KiCad's own verdict on every symbol library, then the maker's content
// rules through the checks engine, folded into one report and one verdict.
#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/schematic/library_lint.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/families/lint/handlers.h"
#include "kicad-trelvo/replies.h"
#include "zelk-eda-checks/engine.h"

namespace trelvo::verbs_lint {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr const char* kWarnSign = "\xE2\x9A\xA0\xEF\xB8\x8F  ";
constexpr const char* kNoSign = "\xE2\x9D\x8C ";
constexpr const char* kYesSign = "\xE2\x9C\x85 ";

std::string n(std::uint64_t v) { return std::to_string(v); }

std::uint64_t summary_count(const json& summary, const char* key) {
  return summary.contains(key) && summary[key].is_number_unsigned() ? summary[key].get<std::uint64_t>() : 0;
}

// The verdict of the structural stage, worded for the agent.
std::string structural_hint(const json& data, const json& verdicts) {
  const json& summary = data["summary"];
  const std::uint64_t symbols = summary_count(summary, "symbolCount");
  const std::uint64_t footprints = summary_count(summary, "footprintCount");
  const std::uint64_t sym_errors = summary_count(summary, "symFileErrorCount");
  const std::uint64_t mod_errors = summary_count(summary, "modFileErrorCount");

  std::vector<std::string> refusals, unknown, warnings;
  std::uint64_t kicad_files = 0, kicad_symbols = 0;
  bool all_available = !verdicts.empty();
  // A file our own check already failed is told as a file error, not as a
  // refusal of a file the check passed.
  std::set<std::string> broken;
  for (const json& file : data["symbols"])
    if (file.contains("_error")) broken.insert(file.value("path", ""));
  for (const json& v : verdicts) {
    const std::string file = kcore::file_name_or_path(fs::path(v.value("path", "")));
    all_available = all_available && v.value("available", false);
    if (kcore::is_kicad_refusal(v) && !broken.count(v.value("path", "")))
      refusals.push_back(file + ": " + v.value("error", ""));
    else if (v.value("available", false) && !v["ok"].is_boolean()) unknown.push_back(file + ": " + v.value("error", ""));
    if (v.value("available", false) && v["ok"] == true) {
      ++kicad_files;
      kicad_symbols += v["symbols"].size();
    }
  }
  for (const char* list : {"symbols", "footprints"})
    for (const json& file : data[list])
      for (const json& w : file.value("_warnings", json::array()))
        warnings.push_back(kcore::file_name_or_path(fs::path(file.value("path", ""))) + ": " + w.get<std::string>());
  auto first_three = [](const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size() && i < 3; ++i) out += (i ? "; " : "") + items[i];
    return out;
  };

  if (!refusals.empty())
    return kNoSign + std::string("KICAD REFUSES ") + n(refusals.size()) +
           " symbol file(s) that the bridge's structural check passed: " + first_three(refusals) +
           ". KiCad lists such a library EMPTY, and one malformed symbol does that to the whole file. DO NOT install. "
           "Fix the file until `kicad-cli sym export svg` accepts it (common: bare `hide yes` inside (effects ...) "
           "instead of `(hide yes)`).";
  if (sym_errors + mod_errors > 0)
    return kNoSign + n(sym_errors) + " symbol file(s) + " + n(mod_errors) +
           " footprint file(s) failed to parse. Inspect data.symbols[]._error and data.footprints[]._error for "
           "specifics. Common causes: file truncated "
           "mid-write, wrong file type renamed with .kicad_sym extension, file from a much newer KiCad than "
           "installed. DO NOT install via kicad_install_library / kicad_install_symbol / kicad_install_footprint: the "
           "install will land broken files.";
  if (!unknown.empty())
    return kWarnSign + std::string("KiCad's verdict is unavailable for ") + n(unknown.size()) +
           " symbol file(s): " + first_three(unknown) +
           ". The bridge's structural check passed, but only KiCad can say a library loads: this is not a refusal "
           "and not a pass. Run kicad_lint_library again, or check the install with kicad_list_versions.";
  if (!warnings.empty())
    return kWarnSign + n(warnings.size()) + " warning(s) in files KiCad loads: " + first_three(warnings) +
           ". Rename or remove the duplicates before installing, or KiCad will silently show only one of them.";
  if (!summary["olderThanKicad8"].empty()) {
    std::vector<std::uint64_t> old = summary["olderThanKicad8"].get<std::vector<std::uint64_t>>();
    std::string ages;
    for (const json& a : summary["formatAges"])
      if (std::find(old.begin(), old.end(), a["fileVersion"].get<std::uint64_t>()) != old.end())
        ages += (ages.empty() ? "" : ", ") + n(a["fileVersion"].get<std::uint64_t>()) + " is " +
                a["label"].get<std::string>();
    return kWarnSign + n(symbols) + " symbol(s) + " + n(footprints) +
           " footprint(s) parsed cleanly, BUT file-format version(s) " + kcore::bracket_number_list(old) +
           " predate KiCad 8 (" + ages +
           "). KiCad 10 can read these but will silently upgrade them on first save. To migrate proactively, call "
           "kicad_format_upgrade (or just run `kicad-cli sym/fp upgrade` manually). OK to proceed with install but "
           "expect a one-time format change.";
  }
  const std::vector<std::uint64_t> all = summary["fileFormatVersions"].get<std::vector<std::uint64_t>>();
  const std::string versions = all.empty() ? "unspecified" : kcore::bracket_number_list(all);
  if (all_available)
    return kYesSign + std::string("KiCad's own parser loads ") + n(kicad_symbols) + " symbol(s) from " +
           n(kicad_files) + " file(s) (kicadParser); the bridge's structural check counts " + n(symbols) +
           " symbol(s) + " + n(footprints) + " footprint(s), format version(s) " + versions +
           ". Safe to install via kicad_install_library / kicad_install_symbol / kicad_install_footprint.";
  if (footprints == 0 || !verdicts.empty() || symbols != 0)
    return kYesSign + n(symbols) + " symbol(s) + " + n(footprints) + " footprint(s) balanced by the BRIDGE's reader, "
           "format version(s) " + versions +
           ". KiCad's own parser was NOT consulted (kicad-cli not found), so this is a structural check only, not "
           "KiCad's verdict.";
  return kYesSign + n(footprints) + " footprint(s) balanced by the BRIDGE's reader, format version(s) " + versions +
         ". KiCad's own parser has no footprint verdict to give (kicad-cli checks symbol libraries), so footprints "
         "are a structural check by design, not a missing tool. Safe to install via kicad_install_footprint.";
}

// The verdict once the content rules have spoken: a clean structure with
// content errors is no "safe to install".
std::string final_hint(const std::string& structural, const json& engine, const json& findings) {
  const std::uint64_t errors = summary_count(engine, "errors"), warnings = summary_count(engine, "warnings");
  const std::uint64_t infos = summary_count(engine, "infos");
  const json unread = engine.value("unread", json::array());
  const std::string counts = n(errors) + " error(s), " + n(warnings) + " warning(s), " + n(infos) + " info(s)";
  if (structural.starts_with(kNoSign)) return structural + " Content rules: " + counts + ".";
  std::set<std::string> rules;
  for (const json& f : findings)
    if (f.value("severity", "") == (errors > 0 ? "error" : "warning") && f.contains("rule") && f["rule"].is_string())
      rules.insert(f["rule"].get<std::string>());
  std::string top;
  for (const std::string& r : rules) top += (top.empty() ? "" : ", ") + r;
  if (errors > 0 || (unread.is_array() && !unread.empty()))
    return kNoSign + std::string("The maker's content rules find ") + counts +
           (top.empty() ? "" : " (" + top + ")") +
           (unread.is_array() && !unread.empty() ? "; " + n(unread.size()) + " part(s) could not be read (unread)" : "") +
           ". A part with an error does not work as placed: fix findings[] before installing. Structure: " +
           structural;
  if (warnings > 0 && structural.starts_with(kYesSign))
    return kWarnSign + std::string("The maker's content rules find ") + counts + " (" + top +
           "): usually mistakes worth fixing before installing; read findings[]. Structure: " + structural;
  return structural + " Content rules: " + counts + ".";
}

}  // namespace

json lint_library(const json& args) {
  const std::optional<std::string> given = first_string_arg(args, {"libraryPath", "filePath"});
  if (!given)
    return error_reply("missing_arg", "libraryPath is required",
                       "Pass {\"libraryPath\":\"<absolute path to .kicad_sym / .kicad_mod / .pretty dir>\"}.");
  // Absolute, so that no argument of kicad-cli can read as an option; a
  // trailing separator would hide a folder's name and extension.
  std::error_code ec;
  fs::path library = fs::absolute(fs::path(*given), ec).lexically_normal();
  if (!library.has_filename() && library.has_parent_path()) library = library.parent_path();

  const kcore::KicadDetection detection = kcore::cached_kicad_install();
  std::optional<fs::path> cli;
  std::optional<kcore::KicadInstall> primary;
  if (!detection.installs.empty()) {
    primary = detection.installs.front();
    cli = kcore::kicad_cli_in_dir(primary->kicadCli, primary->binDir);
  }
  kcore::Result<json> structural = kcore::lint_library_files(library, cli);
  if (!structural) return core_error_reply(structural.error(), "Pass a .kicad_sym, .kicad_mod or .pretty directory.");
  json& data = *structural;

  const kcore::LintLibraryInput input =
      kcore::lint_library_input(data, library, kcore::kicad_path_context(primary));
  json verdicts = data["kicadParser"];
  data.erase("kicadParser");
  std::uint64_t refusals = 0, timed_out = 0;
  for (const json& v : verdicts) {
    refusals += kcore::is_kicad_refusal(v) ? 1 : 0;
    timed_out += v.value("timedOut", false) ? 1 : 0;
  }
  const json& summary = data["summary"];
  const std::uint64_t file_errors =
      summary_count(summary, "symFileErrorCount") + summary_count(summary, "modFileErrorCount");
  std::string output = "Lint: " + n(summary_count(summary, "symbolCount")) + " symbol(s), " +
                       n(summary_count(summary, "footprintCount")) + " footprint(s), " + n(file_errors) +
                       " file error(s)";
  if (refusals > 0) output += ", KiCad refuses " + n(refusals) + " file(s)";
  if (timed_out > 0)
    output += ", KiCad did not answer in time for " + n(timed_out) + " file(s) (its verdict is unknown, not a refusal)";
  const std::string structural_verdict = structural_hint(data, verdicts);

  json engine_args = json::object();
  if (const json* names = kcore::arg_ptr(args, "names"); names && names->is_array()) engine_args["names"] = *names;
  json engine = edachecks::engine::run("lint_library", {{"library", *input.library}, {"args", engine_args}});
  if (!engine.is_object()) engine = json::object();

  json findings = engine.value("findings", json::array());
  json checked = engine.value("checked", json());
  json errors = engine.value("errors", json()), warnings = engine.value("warnings", json());
  json infos = engine.value("infos", json());
  bool engine_ok = engine.value("ok", false) == true;
  if (!input.referenced.empty()) {
    // Linked footprints are read for the pin-to-pad rules only: what the
    // rules say about those footprints themselves is another library's.
    const std::set<std::string> referenced(input.referenced.begin(), input.referenced.end());
    json kept = json::array();
    for (const json& f : findings)
      if (!(f.value("kind", "") == "footprint" && f.contains("name") && f["name"].is_string() &&
            referenced.count(f["name"].get<std::string>())))
        kept.push_back(f);
    findings = std::move(kept);
    errors = kcore::count_with_severity(findings, "error");
    warnings = kcore::count_with_severity(findings, "warning");
    infos = kcore::count_with_severity(findings, "info");
    const json unread = engine.value("unread", json::array());
    engine_ok = errors.get<std::size_t>() == 0 && !(unread.is_array() && !unread.empty());
    const std::uint64_t was = checked.is_number_unsigned() ? checked.get<std::uint64_t>() : 0;
    checked = was > referenced.size() ? was - referenced.size() : 0;
  }
  const bool structural_ok = file_errors == 0 && refusals == 0;
  json counted = {{"errors", errors}, {"warnings", warnings}, {"infos", infos}, {"unread", engine.value("unread", json::array())}};
  json reply = {{"success", true},
                {"ok", structural_ok && engine_ok},
                {"kicadParser", verdicts.empty() ? json(nullptr) : verdicts.size() == 1 ? verdicts[0] : verdicts},
                {"output", output + "; " + errors.dump() + " error(s), " + warnings.dump() + " warning(s), " +
                               infos.dump() + " info(s) by the standard's rules"},
                {"data", std::move(data)},
                {"findings", findings},
                {"checked", checked},
                {"errors", errors},
                {"warnings", warnings},
                {"infos", infos},
                {"unread", engine.value("unread", json::array())},
                {"rules", engine.value("rules", json())},
                {"engine", engine.value("engine", json())},
                {"footprintsReferenced", input.referenced},
                {"_hint", final_hint(structural_verdict, counted, findings)}};
  return reply;
}

}  // namespace trelvo::verbs_lint
