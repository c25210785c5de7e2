#pragma once
// A project's text variables (the "text_variables" object of the .kicad_pro,
// shown as ${NAME} in title blocks and texts): which project file a sheet's
// variables belong to, and setting them through the project rules cycle
// (read, parse, KiCad's lock, write if unchanged with its backup).

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kicad-core/base/util.h"
#include "kicad-core/project/project_rules.h"

namespace kcore {

// The project file beside a sheet: the one named after the sheet's
// hierarchy root (the sheet itself when it has none beside it), else the only
// .kicad_pro in the folder; none when the folder holds none. Fails
// ("ambiguous_project") when several are there and none is named so.
Result<std::optional<std::filesystem::path>> project_file_for_sheet(const std::filesystem::path& sheet);

struct TextVariablesOutcome {
  ProjectRulesOutcome rules;                     // stage, backup, locks
  std::vector<std::string> stored;               // the names set, in the order given
  std::map<std::string, std::string> variables;  // every variable after the change (as planned on a dry run)
};

// Sets each variable (none: only reads them), making "text_variables" an
// object when it is not one; values that are not texts read as their JSON
// text. Failures are run_project_rules' ("project_unreadable",
// "project_unparsable": such a file is never written; "project_open" while
// KiCad holds the project and allow_open is off; "file_changed").
Result<TextVariablesOutcome> set_text_variables(const std::filesystem::path& project,
                                                const std::vector<std::pair<std::string, std::string>>& set,
                                                bool dry_run, bool allow_open,
                                                const KicadProcessProbe& probe = {});

}  // namespace kcore
