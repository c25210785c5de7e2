#pragma once
// The parameters (fields) of a design's placed parts: the inventory of which
// names the parts carry, and writing named fields onto every unit of given
// designators. A sheet used by several sheet symbols places its parts once
// per use, each use under its own designators (the symbol's instance
// references), so a project is read use by use; one sheet alone goes by its
// Reference fields.

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kicad-core/base/util.h"
#include "kicad-core/schematic/sch_hier.h"

namespace kcore {

// One sheet read as a design of its own (its sheets not followed): one entry
// whose instance path is the sheet's own. Errors as read_schematic.
Result<SheetTree> load_single_sheet(const std::filesystem::path& sheet);

struct PartRecord {
  std::string sheet;                          // where it was first met, forward slashes
  std::map<std::string, std::string> params;  // the first value met for a name stays
};
// By designator, in byte order ("R10" before "R2"). Power symbols and flags
// (designators beginning with "#") are left out; a part of several units is
// one part.
using PartTable = std::map<std::string, PartRecord>;

// Every property of every placed symbol, Reference (the designator of that
// use), Value, Footprint and Datasheet included, in tree order.
PartTable part_table(const SheetTree& tree);

struct ParameterChange {
  std::string designator, name, value;
  std::optional<std::string> previous;  // on the first unit; none when the field was new
  std::size_t units = 0;                // placed units of the designator on the sheet
  std::string sheet;                    // forward slashes
  // Other designators of the same symbols: a sheet used several times shares
  // its fields between its uses.
  std::vector<std::string> shared_with;
};
struct ParameterWrite {
  std::vector<ParameterChange> changes;
  std::vector<std::string> not_found;  // in the order given
  std::size_t found = 0;               // distinct designators found
};

// Sets each parameter on every unit of each designator, in every file of the
// tree that places it; a missing field is added hidden. Files whose text
// changes are marked changed in the tree.
ParameterWrite set_part_parameters(SheetTree& tree, const std::vector<std::string>& designators,
                                   const std::vector<std::pair<std::string, std::string>>& params);

}  // namespace kcore
