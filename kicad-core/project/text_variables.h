#pragma once
// A project's text variables (the "text_variables" object of the .kicad_pro,
// shown as ${NAME} in title blocks and texts): which project file a sheet's
// variables belong to, KiCad's lock files for it, and a change planned on the
// parsed file and written once, if the file still holds what was read.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kicad-core/base/util.h"

namespace kcore {

// The project file beside a sheet: the one named after the sheet's
// hierarchy root (the sheet itself when it has none beside it), else the only
// .kicad_pro in the folder; none when the folder holds none. Fails
// ("ambiguous_project") when several are there and none is named so.
Result<std::optional<std::filesystem::path>> project_file_for_sheet(const std::filesystem::path& sheet);

// The lock files KiCad keeps while the project is open (~<stem>.kicad_pro.lck,
// ~<stem>.kicad_pcb.lck, ~<stem>.kicad_sch.lck, in that order) that exist,
// forward slashes.
std::vector<std::string> project_lock_files(const std::filesystem::path& project);

struct TextVariableChange {
  std::filesystem::path project;
  std::string read_text;  // the file as read: the write refuses if it no longer holds it
  std::string new_text;   // the whole file with the variables set
  std::vector<std::string> stored;                // the names set, in the order given
  std::map<std::string, std::string> variables;   // every variable after the change
};

// Reads and parses the project file ("project_unreadable",
// "project_unparsable": such a file is never written) and sets each
// variable, making "text_variables" an object when it is not one. Values
// that are not texts are read as their JSON text.
Result<TextVariableChange> plan_text_variables(const std::filesystem::path& project,
                                               const std::vector<std::pair<std::string, std::string>>& set);

// Writes the planned text with "<project>.zelk-bak" beside it, refusing
// ("file_changed") a file changed since it was read. Answers the backup path.
Result<std::string> write_text_variables(const TextVariableChange& change);

}  // namespace kcore
