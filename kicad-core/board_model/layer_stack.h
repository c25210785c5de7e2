#pragma once
// A board's physical stack-up (copper layers top to bottom with the
// dielectric below each) and its layer table, read from the .kicad_pcb text.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/sexpr/lossless_tree.h"
#include "kicad-core/base/util.h"
#include "kicad-core/board_model/model.h"
#include "kicad-core/sexpr/token_tree.h"

namespace kcore {

// One record of (setup (stackup …)), its sublayers summed.
struct StackLayer {
  std::string name;
  std::string type;
  std::optional<std::string> material;  // distinct materials joined with " + "
  double thicknessMm = 0;
  bool hasEpsilon = false;
  double epsilon = 0;  // thickness-weighted mean; only with hasEpsilon
};

// The stack-up records of the board text as written (no defaults).
std::vector<StackLayer> read_stackup_records(std::string_view board_text);

// The LayerStack: copper layers with copperUm, the dielectric below each
// (dielectricUm, dk1000, material, dielectricKinds), plane nets, masks,
// totals; from 35 µm copper and FR4 defaults when the board has no stack-up
// with copper. Fails ("board_unparsable") only on a text that does not pass
// the board validation.
Result<nlohmann::json> read_layer_stack(std::string_view board_text);
// The same from the validated board's tree and, when the caller has it, the
// model of that tree (otherwise read from the tree when a plane needs a net).
nlohmann::json layer_stack_of(TokenTree root, const BoardModel* model);

// Every entry of (layers …) with id, name, kind, copper, userName and
// displayed (null without a list of displayed layers).
Result<nlohmann::json> read_layer_table(std::string_view board_text,
                                        const std::optional<std::vector<std::string>>& displayed_layers);

// The board's lossless tree; "not a board (the top-level list is not
// kicad_pcb)" for another root.
Result<SexprDoc> read_board_sexpr(std::string_view board_text);

}  // namespace kcore
