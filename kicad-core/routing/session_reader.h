#pragma once
// Reading a Specctra session file (.ses), the answer of an autorouter: the
// routed wires and vias in millimetres in KiCad's frame (y down).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kicad-core/base/util.h"
#include "kicad-core/geometry/plane.h"
#include "kicad-core/sexpr/token_tree.h"

namespace kcore {

// The largest session the server reads: far above what a router writes for
// a real board, and held with its tree well within the server's memory.
inline constexpr std::size_t kMaxSessionBytes = 64u << 20;

struct SessionWire {
  std::string net;
  std::string layer;            // as the session names it
  std::vector<geo::Pt> points;  // two or more, no two in a row equal
  double width = 0;
};

struct SessionVia {
  std::string net;
  std::string padstack;
  double x = 0, y = 0;
  std::optional<double> size, drill;
};

struct SessionRoutes {
  std::vector<SessionWire> wires;  // file order
  std::vector<SessionVia> vias;
};

// Any Specctra text (a session or a design file) read strictly as a tree:
// whitespace is Unicode's, a bare "string_quote" makes the character after it
// the quote from then on, quoted atoms have no escapes. Fails
// ("ses_unreadable") with "unbalanced '('", "unbalanced ')'", "unterminated
// quoted string", "nesting too deep" (past the trees' depth) or "empty
// session"; several top-level nodes become one list.
Result<TokenDoc> parse_specctra(std::string_view text);

// The session text read strictly: unbalanced parentheses, an unterminated
// string, a file that is no session, a missing routes or network_out section
// and a unit or resolution that would not give real lengths all fail
// ("ses_unreadable") with nothing returned. Entries lacking what a wire or
// via needs are skipped.
Result<SessionRoutes> read_session(std::string_view text);

}  // namespace kcore
