#pragma once
// Design variants (assembly options such as a lite and a full build): the
// variant list of the project file (/schematic/variants) and the per-part
// differences KiCad keeps in the sheets, on each placed symbol's instance
// path as (variant (name "V") (dnp yes) (field (name "F") (value "X")) ...).
// Reads both into one description per variant, and edits the sheets: mark a
// part not fitted, drop a part's entry, drop a variant everywhere.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/sexpr/lossless_tree.h"

namespace kcore {

struct LoadedSheetFile;

struct ProjectVariant {
  std::string name, description;
};

// One (variant ...) entry of one instance path. Flags: true for exactly
// "yes", false for any other value, none when the child is absent.
struct VariantEntry {
  std::string designator;  // the path's (reference ...), not the Reference property
  std::vector<std::pair<std::string, std::string>> fields;
  std::optional<bool> dnp, inBom, onBoard, inPosFiles, excludeFromSim;
};

struct VariantAlternate {
  std::string designator;
  std::vector<std::pair<std::string, std::string>> fields;  // by name, the later of a repeated name
};

struct VariantDescription {
  std::string name, description;
  std::vector<std::string> notFitted;  // sorted, each once
  std::vector<VariantAlternate> alternates;
  std::vector<VariantEntry> flags;  // entries that set inBom, onBoard, inPosFiles or excludeFromSim
  bool inProject = false;
};

// The project file's variants with a text name, in array order.
std::vector<ProjectVariant> project_variants(const nlohmann::json& project);
// The project's variants in its order, then names only the sheets use (byte
// order), each with the entries the sheet files give it.
std::vector<VariantDescription> collect_variants(const nlohmann::json& project,
                                                 const std::vector<LoadedSheetFile>& files);
// [{name, description, notFitted, alternates, flags, inProject}, ...].
nlohmann::json variants_json(const std::vector<VariantDescription>& variants);

// Calls `edit` with every (path ...) of every (project ...) of every placed
// symbol's (instances ...), in file order.
void for_each_symbol_instance(SexprNode& root, const std::function<void(SexprNode& path)>& edit);

// Per-path edits; each adds what it did to `counter`.
// Removes the path's (variant ...) entries of that name when the path's
// reference is the designator.
void unset_variant_for_part(SexprNode& path, std::string_view designator, std::string_view variant,
                            std::size_t& counter);
// Sets (dnp yes) in the path's entry of that variant, adding the entry when
// there is none, when the path's reference is the designator.
void mark_not_fitted(SexprNode& path, std::string_view designator, std::string_view variant, std::size_t& counter);
// Removes every (variant ...) entry of that name.
void drop_variant(SexprNode& path, std::string_view variant, std::size_t& counter);

// The project's variant array without the objects named `name` (objects
// without a text name stay).
nlohmann::json project_variants_without(const nlohmann::json& variants, std::string_view name);

}  // namespace kcore
