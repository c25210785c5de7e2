#pragma once
// The board snapshot (StandardBoard): the whole board as one JSON object in
// millimetres, with its revision and a copper connectivity analysis.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/board_model/model.h"

namespace kplat {
class FileText;
}

namespace kcore {

// The snapshot without `repairedOnRead`; cannot fail. `standard` picks the
// y-up frame, else KiCad's y-down frame.
nlohmann::json build_board_snapshot(const BoardModel& model, const std::optional<std::string>& file,
                                    const std::string& revision, bool standard);

// The snapshot's "frame", "revision", "nets", "copperLayers", "pads" and
// "components", built as the snapshot builds them: what a read of the parts
// needs, without the copper connectivity, tracks and pours.
nlohmann::json board_parts_of(const BoardModel& model, const std::string& revision, bool standard);

// The snapshot's "counts" object and its "outline" and "outlineEdges"
// members (as an object of those two keys), built as the snapshot builds them.
nlohmann::json snapshot_counts(const BoardModel& model);
// The snapshot's "nets": every net name the parts use, sorted.
nlohmann::json snapshot_nets(const BoardModel& model);
nlohmann::json snapshot_outline(const BoardModel& model, bool standard);

// A board text read once: its model and how many KiCad 9 teardrop faults
// were repaired in memory.
struct ParsedBoard {
  BoardModel model;
  std::uint64_t repairs = 0;
};
// Validates and parses; the validation message when the text is unusable.
std::variant<ParsedBoard, std::string> parse_board_text(std::string_view text);
// What read_board_snapshot answers for a board already parsed, with its
// standard revision.
nlohmann::json board_snapshot_of(const ParsedBoard& board, const std::optional<std::string>& file,
                                 const std::string& revision, bool standard);
// The same, its revision hashed beside the snapshot's building.
nlohmann::json board_snapshot_beside_revision(const ParsedBoard& board, const std::optional<std::string>& file,
                                              bool standard);

// What a board summary adds to the snapshot, from the same reading: as
// read_title_block and board_extents (in the snapshot's frame) answer.
// None where those answer none.
struct BoardSummaryFacts {
  std::shared_ptr<const nlohmann::json> titleBlock;
  std::shared_ptr<const nlohmann::json> extents;
};

// The summary read: the board_summary query's answer (as
// standard_board_query answers it on the snapshot) with the snapshot's
// "revision" and "frame" beside it, from one parse and without building the
// snapshot's part arrays; and the summary's facts from that parse. A file
// read again as it stood takes its revision from the read before.
std::variant<nlohmann::json, std::string> read_board_summary(const kplat::FileText& text,
                                                             const std::optional<std::string>& file, bool standard,
                                                             BoardSummaryFacts& facts);

// What the board read (the whole board for an agent) answers from one parse:
// the snapshot's frame, revision, nets, copperLayers, counts, outline and
// outlineEdges as the snapshot has them; the part arrays it asks for
// (components; tracks, arcs, vias, pads and polygons for the copper), each
// its first `limit` records, as text spliced into the reply (spliced_json);
// and the layers_in_use answer on the same snapshot (when asked).
struct BoardReadWants {
  bool components = true, copper = true, occupancy = true;
  std::size_t limit = static_cast<std::size_t>(-1);
};
struct BoardReadout {
  nlohmann::json snap;
  // Each part array's whole length, before the limit.
  std::vector<std::pair<std::string, std::size_t>> sizes;
  nlohmann::json layersInUse;
};
std::variant<BoardReadout, std::string> read_board_readout(std::string_view text,
                                                           bool standard, const BoardReadWants& wants);
// The same for a file's bytes (standard_revision_of_read).
std::variant<BoardReadout, std::string> read_board_readout(const kplat::FileText& text, bool standard,
                                                           const BoardReadWants& wants);

// Validate, parse once, revision, and board_parts_of that parse; the
// validation message when the text is unusable.
std::variant<nlohmann::json, std::string> read_board_parts(std::string_view text, bool standard);

// read_board_snapshot (in the frame `standard` picks) and read_layer_stack
// from one parse: {"board": the snapshot, "stack": the stack-up}; or the
// validation message.
std::variant<nlohmann::json, std::string> read_board_and_stack(std::string_view text,
                                                               const std::optional<std::string>& file,
                                                               bool standard);

// The board checks' inputs from one parse: {"board": the snapshot, "stack":
// the stack-up, "pours": the pours with geometry}, as read_board_snapshot,
// read_layer_stack and pour_state answer them in the standard frame; or the
// validation message.
std::variant<nlohmann::json, std::string> read_board_for_checks(std::string_view text,
                                                                const std::optional<std::string>& file);

// Validate, parse once, revision, snapshot. The message of the validation
// when the text is unusable (the verbs answer it as "board_unparsable").
// With `summary`, also the summary's facts from that one parse.
std::variant<nlohmann::json, std::string> read_board_snapshot(std::string_view text,
                                                              const std::optional<std::string>& file,
                                                              bool standard, BoardSummaryFacts* summary = nullptr);

struct Pcb;
// The same, and the board that one parse read (PcbDetail::Geometry, labelled
// with `file`) into `pcb`, for a read that measures the board beside its
// snapshot.
std::variant<nlohmann::json, std::string> read_board_snapshot_and_pcb(std::string_view text,
                                                                      const std::optional<std::string>& file,
                                                                      bool standard, Pcb& pcb);
// read_board_and_stack, and the board that one parse read (as
// read_board_snapshot_and_pcb gives it) into `pcb`.
std::variant<nlohmann::json, std::string> read_board_and_stack_and_pcb(std::string_view text,
                                                                       const std::optional<std::string>& file,
                                                                       bool standard, Pcb& pcb);

}  // namespace kcore
