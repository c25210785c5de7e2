#pragma once
// The gate in front of every board-model read: a damaged .kicad_pcb text gets
// one clear sentence instead of a silently truncated board, and the one fault
// KiCad 9 writes into boards (a teardrop ")filter_ratio 0.9)" that lost its
// opening parenthesis) is repaired in memory. The file itself is never touched.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kicad-core/sexpr/token_tree.h"

namespace kcore {

// KiCad refuses a board cut short; reading the part that is there would
// answer for a smaller board. Every board reader refuses it in these words.
inline constexpr std::string_view kBoardNeverCloses =
    "the board's kicad_pcb list never closes: the file is cut short or damaged (open it in KiCad, or "
    "restore a backup)";

// Whether a board's tree shows its first list cut short (the text ended
// inside it): every reader that builds its own tree refuses such a text in
// kBoardNeverCloses's words before it reads anything from it.
inline bool board_list_never_closes(const TokenDoc& doc) { return doc.root().is_list() && !doc.facts().rootEnd; }

struct EarlyRootClose {
  std::size_t end_index = 0;  // byte index just after the closing ")"
  std::uint64_t line = 0;     // 1-based line of that ")"
};

struct RootCloseScan {
  std::optional<EarlyRootClose> early;  // closed with more than white space after it
  bool never_closes = false;            // the text ends inside the first list
};
RootCloseScan scan_root_close(std::string_view text);

// None when the text passes: the first top-level list closes only at the end
// (trailing white space allowed) or never closes. Otherwise where it closed.
std::optional<EarlyRootClose> find_early_root_close(std::string_view text);

struct FilterRatioRepair {
  std::string text;         // every ")filter_ratio " made ")(filter_ratio "
  std::uint64_t count = 0;  // how many were replaced
};

// Only when the root closes early and the KiCad 9 fault string is present:
// the repaired text. A sound text is never copied.
std::optional<FilterRatioRepair> repair_filter_ratio(std::string_view text);

struct ValidatedBoard {
  TokenDoc doc;               // owns the tree; its root is a list headed kicad_pcb
  std::uint64_t repairs = 0;  // ")filter_ratio " occurrences repaired
  TokenTree root() const { return doc.root(); }
};

// The root tree of the (possibly repaired) board text, or a message. The tree
// reads a sound text where it lies: keep the text alive as long as the result.
// `prune` leaves lists the caller never reads out of the tree; the verdict is
// the same, for a pruned list is still scanned.
std::variant<ValidatedBoard, std::string> validate_board_text(std::string_view text,
                                                              const TokenTreePrune* prune = nullptr);

}  // namespace kcore
