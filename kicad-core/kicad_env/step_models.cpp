#include "kicad-core/kicad_env/step_models.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/kicad_env/model_paths.h"
#include "kicad-core/sexpr/footprint_field.h"
#include "kicad-core/sexpr/token_tree.h"

namespace kcore {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct FootprintModel {
  std::string ref;
  std::string model;  // as the board writes it
};

bool is_vrml(std::string_view model) {
  const std::string lower = ascii_lower(model);
  return lower.ends_with(".wrl") || lower.ends_with(".wrz");
}

std::vector<FootprintModel> shown_models(std::string_view board_text) {
  std::vector<FootprintModel> out;
  const TokenDoc doc = parse_token_tree(board_text);
  for (TokenTree fp : doc.root().children()) {
    const std::optional<std::string_view> head = token_tree_head(fp);
    if (!head || (*head != "footprint" && *head != "module")) continue;
    const std::string ref(footprint_field_text(fp, "Reference").value_or(""));
    for (TokenTree m : fp.children()) {
      if (!token_tree_has_head(m, "model")) continue;
      bool hidden = false;
      for (TokenTree c : m.children()) {
        if (c.is_atom() && c.text() == "hide") hidden = true;
        if (token_tree_has_head(c, "hide") && token_tree_atom_at(c, 1) != std::optional<std::string_view>("no"))
          hidden = true;
      }
      if (!hidden) out.push_back({ref, std::string(token_tree_atom_at(m, 1).value_or(""))});
    }
  }
  return out;
}

// KiCad's own folders and kicad_common.json's variables of the primary
// installation: the only values a model path may take (never the process
// environment).
std::map<std::string, std::string> model_path_vars() {
  std::map<std::string, std::string> vars;
  const KicadDetection detection = cached_kicad_install();
  if (detection.installs.empty()) return vars;
  for (auto& [name, dir] : stock_library_dirs(kicad_user_paths(detection.installs.front()))) vars.emplace(name, dir);
  return vars;
}

// The model's file with ${VAR} and $(VAR) expanded (KIPRJMOD is the board's
// folder); none when a variable is unknown.
std::optional<fs::path> resolve_model(std::string_view model, const fs::path& board,
                                      const std::map<std::string, std::string>& vars) {
  const std::optional<std::string> out =
      expand_model_path(model, std::nullopt, board.has_parent_path() ? board.parent_path() : fs::path("."), vars);
  if (!out) return std::nullopt;
  fs::path p(*out);
  if (p.is_relative() && board.has_parent_path()) p = board.parent_path() / p;
  return p;
}

// The STEP or IGES model kicad-cli puts in a VRML model's place, if any.
std::optional<fs::path> substitute_of(const fs::path& vrml) {
  for (const char* ext : {".stp", ".step", ".stpz", ".igs", ".iges", ".STP", ".STEP", ".IGS", ".IGES"}) {
    fs::path candidate = vrml;
    candidate.replace_extension(ext);
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

}  // namespace

bool step_failed_only_on_vrml(const CliRun& run, bool step_written) {
  if (run.exitCode == 0 || run.timedOut || !step_written) return false;
  const std::string all = run.stdout_text + "\n" + run.stderr_text;
  return all.find("Cannot use VRML models when exporting to non-mesh formats") != std::string::npos ||
         all.find("Cannot load any VRML model for this export") != std::string::npos;
}

json step_model_report(const fs::path& board, std::string_view board_text, const CliRun& run) {
  std::set<std::string> not_found;
  for (const std::string* out : {&run.stdout_text, &run.stderr_text})
    for (const std::string& line : split_lines(*out)) {
      constexpr std::string_view kNotFound = "File not found: ";
      if (line.starts_with(kNotFound)) not_found.insert(trim_ws(line.substr(kNotFound.size())));
    }
  json substituted = json::array(), skipped = json::array();
  std::optional<std::map<std::string, std::string>> vars;  // looked up once, when a VRML model needs it
  for (const FootprintModel& m : shown_models(board_text)) {
    if (not_found.count(m.model)) {
      skipped.push_back({{"ref", m.ref}, {"model", m.model}, {"reason", "file not found"}});
      continue;
    }
    if (!is_vrml(m.model)) continue;
    if (!vars) vars = model_path_vars();
    const std::optional<fs::path> file = resolve_model(m.model, board, *vars);
    const std::optional<fs::path> with = file ? substitute_of(*file) : std::nullopt;
    if (with) {
      substituted.push_back({{"ref", m.ref}, {"model", m.model}, {"with", to_forward_slashes(*with)}});
    } else {
      skipped.push_back({{"ref", m.ref},
                         {"model", m.model},
                         {"reason", file ? "a VRML model cannot go into a STEP file, and no STEP or IGES model "
                                           "of the same name lies beside it"
                                         : "a VRML model cannot go into a STEP file; its folder variable is "
                                           "unknown here, so kicad-cli used a STEP or IGES model of the same "
                                           "name only if one lies beside it"}});
    }
  }
  return {{"substituted", substituted}, {"skipped", skipped}};
}

}  // namespace kcore
