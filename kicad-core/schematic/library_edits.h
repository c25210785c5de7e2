#pragma once
// Edits that tie placed symbols to library definitions: pointing a part at
// another library symbol, refreshing the sheet's embedded definitions from
// the libraries, and putting fields back where the library draws them.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kicad-core/base/util.h"
#include "kicad-core/schematic/wiring.h"
#include "kicad-core/sexpr/lossless_tree.h"

namespace kcore {

struct SymbolReplaceRequest {
  std::string reference, libId;
  // The library's definition (named by its item) when the sheet does not
  // embed libId yet; null otherwise.
  const SexprNode* libraryDefinition = nullptr;
  bool force = false;      // replace even when wired pins would be lost
  bool joinMoved = false;  // wire each moved pin back to where it was
};
struct JoinedPin {
  std::string pin, wire;  // the pin number and the wire drawn back
  SchPoint from, to;
};
struct SymbolReplacement {
  std::string oldLibId;
  std::vector<std::string> units, pinsAdded, pinsRemoved;
  bool libSymbolAdded = false, oldEntryPruned = false;
  std::vector<JoinedPin> pinsJoined;
};
// Errors: "not_found", "unit_missing", "pins_lost", "symbol_not_found",
// "edit_failed", and add_wires' own while joining.
Result<SymbolReplacement> replace_symbol(SexprNode& root, const SymbolReplaceRequest& request);

struct LibraryUpdateChange {
  std::string libId;
  std::vector<std::string> pinsAdded, pinsRemoved;
};
struct LibraryUpdateMiss {
  std::string libId, error;
};
struct LibraryUpdate {
  std::vector<LibraryUpdateChange> changed;
  std::vector<std::string> unchanged;
  std::vector<LibraryUpdateMiss> notFound, refused;
};
// The library's definition of an id (named by its item), or why not.
using LibraryLookup = std::function<Result<SexprNode>(std::string_view lib_id)>;
// Every named id (all embedded ones when `ids` is empty). Errors:
// "not_found" for an id the sheet does not embed (nothing changes then).
Result<LibraryUpdate> update_from_library(SexprNode& root, const std::vector<std::string>& ids, bool force,
                                          const LibraryLookup& lookup);

struct FieldsReset {
  std::string reference;
  std::vector<std::string> reset;  // "<unit>:<field>"
};
// Errors: "not_found", "lib_symbol_missing".
Result<std::vector<FieldsReset>> reset_fields(SexprNode& root, const std::vector<std::string>& references,
                                              const std::vector<std::string>& fields);

}  // namespace kcore
