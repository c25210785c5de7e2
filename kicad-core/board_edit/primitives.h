#pragma once
// The shared pieces of every closed-board edit: the board's span tree, the
// edit result an edit routine hands to the write road (or the live road),
// insert and delete edits with KiCad's whitespace habits, footprint lookup by
// reference, and the replacement of whole footprints.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/board_edit/text_checks.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/sexpr/span_tree.h"
#include "kicad-core/base/util.h"

namespace kcore {

// One footprint state the write road verifies after writing.
struct PlacementCheck {
  bool checkPose = true;  // false: only presence and side are compared
  double x = 0, y = 0, rotation = 0;
  std::string reference;
  std::optional<std::string> side;  // "F.Cu" / "B.Cu"; none: not compared
  bool present = true;              // false: the footprint must be gone
};

// What an edit routine answers: the edited text, what the live road deletes
// and creates, what the file road verifies, and the record of what changed
// (the verb gives it to the caller).
struct TrackChange;

struct BoardEditResult {
  std::string text;
  // Instead of `text`, only under the file road (PreparedBoardSpans): the
  // edits of the board text, which its checks read around the change and
  // its write sends to the file piece by piece.
  std::optional<SplicedText> splices;
  std::vector<std::string> deletedIds;
  std::vector<std::string> createdItems;
  std::vector<PlacementCheck> placementChecks;
  std::string undoLabel;
  std::shared_ptr<const nlohmann::json> record;
  bool copperChanged = false;
  // The edit rewrote only what a KiCad 5 board's own (module …) form holds
  // (field texts, positions, sides), so such a board may take it; any other
  // edit of one is refused, as its text would be a newer form.
  bool legacyFormKept = false;
  // Tracks changed in place (their ids kept): the live road makes these
  // changes on KiCad's own items, as nothing is deleted or created.
  std::shared_ptr<const std::vector<TrackChange>> inPlaceTracks;

  const nlohmann::json& record_or_empty() const;
  void set_record(nlohmann::json value);
  // The edited text's size, and the bytes it shares with the routine's
  // `board` at its start, and at its end without reaching into `front`,
  // whichever form it came in.
  std::size_t edited_size() const;
  std::size_t shared_front(std::string_view board) const;
  std::size_t shared_back(std::string_view board, std::size_t front) const;
};

class PreparedBoardSpans;

// The board a routine edits: its text and, under the file road, the span
// tree and shape the road made of it in its one pass. A bare text (the live
// editor's, a second text) has none, and the routine parses it itself.
// Keep the text alive as long as the board and what its routine answers.
class BoardToEdit {
 public:
  // A bare text converts as it is: the live road, reads and tests pass theirs.
  BoardToEdit(const std::string& text) : text_(text) {}
  BoardToEdit(std::string_view text) : text_(text) {}
  BoardToEdit(const char* text) : text_(text) {}

  std::string_view text() const { return text_; }
  // The road's tree and shape of this very text; none for a bare text.
  const PreparedBoardSpans* prepared() const { return prepared_; }
  // What parse_board_spans(text()) answers, from the road's tree when there is one.
  Result<SpanDoc> spans() const;

 private:
  friend class PreparedBoardSpans;
  BoardToEdit(std::string_view text, const PreparedBoardSpans* prepared) : text_(text), prepared_(prepared) {}
  std::string_view text_;
  const PreparedBoardSpans* prepared_ = nullptr;
};

// The routine never touches a file; it sees the board (the closed file's or
// the live editor's) and edits its text. Its verb gave it its request.
using BoardEditRoutine = std::function<Result<BoardEditResult>(const BoardToEdit& board)>;

// Every failure of a closed-board edit says nothing was written.
CoreError unchanged_error(std::string code, std::string message);

// The doc reads the text in place: keep the text alive as long as the doc.
Result<SpanDoc> parse_board_spans(std::string_view text);
Result<SpanDoc> parse_board_spans(const char* text);
Result<SpanDoc> parse_board_spans(std::string&& text) = delete;  // would dangle
// The write road parses the board once, before it runs the routine: the
// span tree the routine edits, from the pass that also judges the board's
// shape. The routine gets it with board(). The text must outlive it.
class PreparedBoardSpans {
 public:
  explicit PreparedBoardSpans(std::string_view text);
  PreparedBoardSpans(const PreparedBoardSpans&) = delete;
  PreparedBoardSpans& operator=(const PreparedBoardSpans&) = delete;

  const Result<SpanDoc>& spans() const { return spans_; }
  // What board_text_shape(text) answers, from the same pass when it can.
  const BoardTextShape& shape() const { return shape_; }
  // The tree was built and the shape judged from it alone: a sound board,
  // around which an edit can be judged locally (edit_shape_run).
  bool sound() const { return sound_; }
  // The board a routine edits with this tree; under it the routine may
  // answer its edits instead of the whole text.
  BoardToEdit board() const { return BoardToEdit(text_, this); }

 private:
  std::string_view text_;
  Result<SpanDoc> spans_;
  BoardTextShape shape_;
  bool sound_ = false;
};

// Proves an edited text is still a board; check_board_pcb fails the same
// way without reading the board.
Result<Pcb> parse_board_pcb(std::string_view text);
Status check_board_pcb(std::string_view text);

// The text with every (uuid ...) / (tstamp ...) value replaced by a fresh
// quoted UUID. The error is a plain message.
Result<std::string> renew_uuids(std::string_view text);

// Puts a routine's edits of the whole board in `result`: as splices under
// the file road (a prepared board), else applied. Fails as apply_text_edits does, as "edit_failed".
Status set_board_edits(BoardEditResult& result, const BoardToEdit& board, std::vector<TextEdit> edits);
// A bare text would lose the road's tree unseen: the board is passed as it came.
Status set_board_edits(BoardEditResult& result, std::string_view board, std::vector<TextEdit> edits) = delete;

void push_insert_edit(std::vector<TextEdit>& edits, std::size_t offset, std::string text);
// Deletes the node together with the indentation and line break before it.
void push_delete_edit(std::vector<TextEdit>& edits, std::string_view text, std::size_t node_start,
                      std::size_t node_end);

// (at X Y) or (at X Y R), the rotation normalised into [0, 360).
std::string at_sexpr(double x, double y, double rotation);
double normalize_angle_deg(double degrees);

std::vector<const SpanNode*> collect_children_named(SpanList children,
                                                    std::string_view name);
int board_copper_layer_count(SpanList root_children);
std::vector<const SpanNode*> footprints_of_board(SpanList root_children);
std::string footprint_reference(SpanList fp_children);
// Every list that holds a footprint's field, in document order: each
// (property "Name" …), and for Reference and Value each (fp_text
// reference|value …), which boards before KiCad 8 write instead. Child 2 of
// each is the field's text. An edit changes them all, so KiCad sees it
// whichever one it reads, and adds none beside them.
std::vector<const SpanNode*> footprint_field_nodes(SpanList fp_children, std::string_view name);
// The fp_text kind of a field before KiCad 8 ("reference", "value"), else none.
std::optional<std::string_view> footprint_field_kind(std::string_view name);
// Whether the footprint keeps its fields as boards before KiCad 8 do: in
// (fp_text reference|value …) lists, user fields as two-word (property …).
bool footprint_fields_old_form(SpanList fp_children);
// The text to write over an atom: `value` bare where the old atom was bare
// and the value needs no quotes (KiCad 5 writes VAL** so), else quoted.
std::string atom_text_like(const SpanNode& old_atom, std::string_view value);
std::string footprint_layer(SpanList fp_children);
PlacementCheck placement_check_of_footprint(std::string_view footprint_text);
std::vector<std::string> board_references(SpanList root_children);

// Footprints in request order, references compared ignoring ASCII case.
Result<std::vector<const SpanNode*>> find_footprints_by_refs(
    SpanList root_children, const std::vector<std::string>& refs);

struct FootprintReplacement {
  const SpanNode* node;
  std::string text;
};
Result<BoardEditResult> plan_footprint_replacements(const BoardToEdit& board,
                                                    const std::vector<FootprintReplacement>& pairs,
                                                    std::string undo_label, nlohmann::json record,
                                                    bool copper_changed);
Result<BoardEditResult> plan_footprint_replacements(std::string_view board,
                                                    const std::vector<FootprintReplacement>& pairs,
                                                    std::string undo_label, const nlohmann::json& record,
                                                    bool copper_changed) = delete;  // as set_board_edits

// New child lines, one tab deep, before the ")" that ends at close_offset.
std::string insert_lines_before_close(std::string_view text, std::size_t close_offset,
                                      const std::vector<std::string>& lines);

// {n, text} for each (kind N "text") child; entries without a number are skipped.
nlohmann::json numbered_text_entries(SpanList children, std::string_view kind);

// Text of a node as it stands in the source.
inline std::string_view node_text(std::string_view source, const SpanNode& node) {
  return source.substr(node.start, node.end - node.start);
}

}  // namespace kcore
