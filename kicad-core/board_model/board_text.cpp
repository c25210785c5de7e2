// The roads from a board text to its model, snapshot and revision: one
// validation and one parse each.
#include <nlohmann/json.hpp>

#include "kicad-core/board_model/board_facts.h"
#include "kicad-core/board_model/reader.h"
#include "kicad-core/board_model/revision.h"
#include "kicad-core/board_model/snapshot.h"
#include "kicad-core/board_model/text_validation.h"

namespace kcore {

namespace {
constexpr const char* kRepairWhy =
    "KiCad 9 wrote (curved_edges no)filter_ratio 0.9) without the opening parenthesis; KiCad's own reader "
    "accepts it, so this read does too. Saving the board in KiCad 10 rewrites it correctly.";
}  // namespace

std::variant<ParsedBoard, std::string> parse_board_text(std::string_view text) {
  auto valid = validate_board_text(text);
  if (auto* msg = std::get_if<std::string>(&valid)) return std::move(*msg);
  const ValidatedBoard& board = std::get<ValidatedBoard>(valid);
  return ParsedBoard{parse_board_model(board.root()), board.repairs};
}

std::variant<nlohmann::json, std::string> read_board_snapshot(std::string_view text,
                                                              const std::optional<std::string>& file,
                                                              bool standard, BoardSummaryFacts* summary) {
  ParsedBoard board;
  {  // the tree and the reading go before the snapshot is built
    auto valid = validate_board_text(text);
    if (auto* msg = std::get_if<std::string>(&valid)) return std::move(*msg);
    const ValidatedBoard& validated = std::get<ValidatedBoard>(valid);
    board.repairs = validated.repairs;
    const Pcb pcb = read_pcb(validated.root(), std::string(), PcbDetail::Geometry);
    if (summary) {
      if (std::optional<nlohmann::json> title = read_title_block(text, validated))
        summary->titleBlock = std::make_shared<const nlohmann::json>(std::move(*title));
      if (std::optional<nlohmann::json> box = board_extents(pcb, standard))
        summary->extents = std::make_shared<const nlohmann::json>(std::move(*box));
    }
    board.model = read_board_model(pcb);
  }
  nlohmann::json snap = build_board_snapshot(board.model, file, standard_revision(board.model), standard);
  if (board.repairs != 0)
    snap["repairedOnRead"] = {{"teardropFilterRatio", board.repairs}, {"why", kRepairWhy}};
  return snap;
}

Result<std::string> standard_revision_of_text(std::string_view text) {
  auto parsed = parse_board_text(text);
  if (auto* msg = std::get_if<std::string>(&parsed)) return core_error("board_unparsable", std::move(*msg));
  return standard_revision(std::get<ParsedBoard>(parsed).model);
}

}  // namespace kcore
