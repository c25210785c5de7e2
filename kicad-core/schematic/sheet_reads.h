#pragma once
// What the sheet-reading verbs report: the placed symbols grouped into parts,
// and for each pin what touches it and which nets and pins it reaches. Pin
// connectivity comes from the sheet's net model, so it agrees with KiCad's
// own netlist (a pin on the middle of a wire is not on it; a wire end on the
// middle of another wire joins it only at a junction).

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kicad-core/base/util.h"
#include "kicad-core/schematic/symbols.h"
#include "kicad-core/schematic/wiring.h"
#include "kicad-core/sexpr/lossless_tree.h"

namespace kcore {

// One part: the root indices of its placed units, in file order. Every
// unannotated symbol ("R?") is a part of its own.
struct ComponentGroup {
  std::string reference;
  std::vector<std::size_t> units;
};
// With a filter, only references equal to one of its texts.
std::vector<ComponentGroup> group_components(const SexprNode& root, const std::vector<std::string>& filter);
// The unit count of the definition a placed symbol uses, when the sheet has it.
std::optional<std::uint32_t> placed_unit_count(const SexprNode& root, const SexprNode& symbol);

// The pins of every placed symbol, grouped by reference (units in file
// order), read in one pass; a reference whose definition is missing holds
// that error.
std::map<std::string, Result<std::vector<SymbolPin>>> pins_by_reference(const SexprNode& root);

struct WireTouch {
  std::string uuid;
  SchPoint from, to;
  bool atEnd = false;
};
struct PinLinks {
  std::vector<WireTouch> wires;
  std::vector<LabelRecord> labels;
  bool noConnect = false;
  std::optional<std::string> junction;
  std::vector<std::string> nets;           // sorted, each once
  std::vector<std::string> connectedPins;  // Ref.Number, in the sheet's pin order
};

// Built once per sheet, then asked per pin.
class SheetConnectivity {
 public:
  explicit SheetConnectivity(const SexprNode& root);
  ~SheetConnectivity();
  SheetConnectivity(const SheetConnectivity&) = delete;
  SheetConnectivity& operator=(const SheetConnectivity&) = delete;
  PinLinks links(const SymbolPin& pin) const;

 private:
  struct Model;
  std::unique_ptr<Model> model_;
};

}  // namespace kcore
