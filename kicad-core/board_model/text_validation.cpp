#include "kicad-core/board_model/text_validation.h"

#include <utility>

#include "kicad-core/sexpr/scan.h"
#include "kicad-core/base/util.h"

namespace kcore {

namespace {

constexpr std::string_view kFault = ")filter_ratio ";
constexpr std::string_view kMended = ")(filter_ratio ";

std::uint64_t replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::uint64_t count = 0;
  std::string out;
  out.reserve(text.size() + 64);
  std::size_t pos = 0;
  for (std::size_t hit = text.find(from); hit != std::string::npos;
       hit = text.find(from, pos)) {
    out.append(text, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
    ++count;
  }
  out.append(text, pos, std::string::npos);
  text = std::move(out);
  return count;
}

}  // namespace

RootCloseScan scan_root_close(std::string_view text) {
  // Byte-wise is enough: every byte that matters here is ASCII, and UTF-8
  // continuation bytes never are.
  std::uint64_t line = 1;
  bool in_string = false;
  bool escaped = false;
  std::int64_t depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') ++line;
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (depth == 0) continue;  // a stray ")" before any list is not a close
      if (--depth == 0) {
        if (trim_ws(text.substr(i + 1)).empty()) return {};
        return {EarlyRootClose{i + 1, line}, false};
      }
    }
  }
  return {std::nullopt, depth > 0};
}

std::optional<EarlyRootClose> find_early_root_close(std::string_view text) {
  return scan_root_close(text).early;
}

std::optional<FilterRatioRepair> repair_filter_ratio(std::string_view text) {
  if (text.find(kFault) == std::string_view::npos || !find_early_root_close(text))
    return std::nullopt;
  FilterRatioRepair r{std::string(text), 0};
  r.count = replace_all(r.text, kFault, kMended);
  return r;
}

std::variant<ValidatedBoard, std::string> validate_board_text(std::string_view text, const TokenTreePrune* prune) {
  auto tree_of = [prune](std::string owned) {
    return prune ? parse_token_tree(std::move(owned), *prune) : parse_token_tree(std::move(owned));
  };
  auto tree_in_place = [prune](std::string_view source) {
    return prune ? parse_token_tree_in_place(source, *prune) : parse_token_tree_in_place(source);
  };
  // A sound board is judged from the one pass that builds its tree: that
  // pass sees the strings and lists the byte-wise scan sees, unless a word
  // holds a quote, and it notes the teardrop fault outside strings (inside
  // one it changes no verdict). Any doubt, and every fault, takes the scans
  // below for their exact verdict.
  {
    TokenDoc doc = tree_in_place(text);
    const TokenTreeFacts& facts = doc.facts();
    const bool closes_at_end = !facts.rootEnd || trim_ws(text.substr(*facts.rootEnd)).empty();
    if (!doc.nesting_too_deep() && doc.root() && doc.root().is_list() && !facts.quoteInWord &&
        !facts.filterRatioAfterClose && closes_at_end) {
      if (!token_tree_has_head(doc.root(), "kicad_pcb")) return std::string("not a .kicad_pcb (no kicad_pcb root)");
      if (!facts.rootEnd) return std::string(kBoardNeverCloses);
      return ValidatedBoard{std::move(doc), 0};
    }
  }
  std::optional<FilterRatioRepair> repair = repair_filter_ratio(text);
  const std::string_view in_use = repair ? std::string_view(repair->text) : text;
  const std::uint64_t repairs = repair ? repair->count : 0;
  const RootCloseScan scan = scan_root_close(in_use);
  if (scan.early)
    return "the board's parentheses close the kicad_pcb list at line " +
           std::to_string(scan.early->line) +
           ", before the end of the file: the file is damaged (open and save it in KiCad, or "
           "restore a backup)";
  TokenDoc doc = repair ? tree_of(std::move(repair->text)) : tree_in_place(text);
  if (doc.nesting_too_deep())
    return "the board's lists nest deeper than " + std::to_string(sexpr_scan::kMaxDepth) +
           " levels: the file is damaged";
  if (!doc.root()) return std::string("empty board text");
  if (!token_tree_has_head(doc.root(), "kicad_pcb"))
    return std::string("not a .kicad_pcb (no kicad_pcb root)");
  // KiCad refuses a board cut short; reading the part that is there would
  // report a smaller board as sound.
  if (scan.never_closes) return std::string(kBoardNeverCloses);
  return ValidatedBoard{std::move(doc), repairs};
}

}  // namespace kcore
