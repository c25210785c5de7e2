#pragma once
// The caller's analyses as SPICE analysis cards: a ready card as text, or an
// object {type: op, dc, ac, tran, noise or raw, and its fields}. A noise
// analysis's net names are matched to the node words the circuit uses, so
// "out" finds the node KiCad calls "/out".

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"

namespace kcore {

// The key's value when it is a JSON number, else "analysis <type> needs <key>".
std::variant<double, std::string> required_number(const nlohmann::json& analysis, std::string_view key);

// One step over the analyses: the next card, or the message of the first
// analysis that cannot become one (the caller stops there), or none at the
// end. A card always is one line: one holding CR, LF or NUL is refused.
struct AnalysisCardStep {
  std::optional<std::string> card;
  std::optional<std::string> error;
};
AnalysisCardStep next_analysis_card(const nlohmann::json& analyses, std::size_t& pos, std::string_view circuit_text);

// Every card of a list of analyses (a single analysis counts as a list of
// one); the first failure is "bad_args" with its message.
Result<std::vector<std::string>> analysis_cards(const nlohmann::json& analysis, std::string_view circuit_text);

}  // namespace kcore
