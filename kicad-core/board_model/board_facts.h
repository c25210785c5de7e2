#pragma once
// Two facts of a board summary that the snapshot does not hold: the title
// block as written, and the box around everything placed on the board.

#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kcore {

struct Pcb;

// {title, date, rev, company} (those present) and comments [{n, text}] in
// file order (only numbered ones with a text); {} without a title block;
// none when the text does not read as an s-expression.
std::optional<nlohmann::json> read_title_block(std::string_view board_text);

struct ValidatedBoard;
// The same answer from a board text already read: only the title block's own
// bytes are read again (by the rules read_title_block reads with), unless the
// reading leaves a doubt, when the whole text is.
std::optional<nlohmann::json> read_title_block(std::string_view board_text, const ValidatedBoard& board);

// The box (mm, 6 decimals) around the outline's box, every footprint's box
// (courtyard, else its pads' box grown by 0.25 mm), both ends of every track
// segment and every via: {x0, y0, x1, y1, widthMm, heightMm, frame}. In the
// y-up frame y is negated. None when nothing is placed.
std::optional<nlohmann::json> board_extents(const Pcb& pcb, bool yup);

}  // namespace kcore
