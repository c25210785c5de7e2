#pragma once
// The order family's handlers: the bill of materials with its order files,
// and JLCPCB's assembly tiers for a board or panel.

#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/order/order_model.h"
#include "kicad-trelvo/shared/board/board_source.h"

namespace trelvo {

namespace verbs_order {

nlohmann::json bom(const nlohmann::json& args);
nlohmann::json assembly_check(const nlohmann::json& args);
nlohmann::json jlcpcb_order(const nlohmann::json& args);

// The board argument every order verb shares: filePath, else pcbPath, else
// projectPath's .kicad_pcb, written into `args` as filePath with forward
// slashes; the finished failure reply when there is none.
std::optional<nlohmann::json> order_board_args(nlohmann::json& args);

// The order model of the board source, with KiCad's netlist of the
// schematic when one is named or lies beside the board; or the failure reply.
std::variant<kcore::OrderModel, nlohmann::json> read_order_model(const nlohmann::json& args,
                                                                 const BoardSource& source);
// The same from the board already read once (its y-up snapshot and the board
// that parse read), so the board is not parsed again.
std::variant<kcore::OrderModel, nlohmann::json> read_order_model(const nlohmann::json& args,
                                                                 const nlohmann::json& snapshot,
                                                                 const kcore::Pcb& pcb);

}  // namespace verbs_order

}  // namespace trelvo
