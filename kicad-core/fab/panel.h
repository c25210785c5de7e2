#pragma once
// Manufacturing panels: rows x cols copies of a board with a rectangular
// outline (nets renamed per copy, fresh UUIDs), separated by V-score lines or
// mouse-bite tabs, inside a frame with rails, tooling holes and fiducials.
// Pure text in, text out: nothing here reads or writes a file.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"

namespace kcore {

// The most boards one panel holds.
inline constexpr std::uint64_t kPanelMaxBoards = 200;
// The largest panel text built: the board text times the copies must stay
// under it, checked before any copy is made.
inline constexpr std::uint64_t kPanelTextCapBytes = 256ull << 20;

struct PanelOptions {
  std::uint64_t rows = 1;
  std::uint64_t cols = 2;
  double railMm = 5;
  double gapMm = 0;  // used with tabs only
  bool toolingHoles = true;
  bool fiducials = true;
  bool tabs = false;  // false: V-score
  std::uint64_t textCapBytes = kPanelTextCapBytes;
};

// What JLCPCB's panel rules judge, as the panel was built (mm).
struct PanelRuleInputs {
  bool tabs = false;
  double boardWidth = 0, boardHeight = 0, panelWidth = 0, panelHeight = 0;
  double gap = 0, rail = 0;
  std::optional<double> thickness{}, nearestCopper{};
  std::uint64_t cutsX = 0, cutsY = 0;  // V-score lines each way
};

struct PanelResult {
  std::string text;
  // boards, rows, cols, boardSizeMm, boardMm, railMm, nearestCopperToEdge,
  // netsRenamed, panelSizeMm, panelMm, boardsAt, toolingHoles, fiducials,
  // separation, and gapMm (tabs) or vCuts with vCutLayer (V-score).
  std::shared_ptr<const nlohmann::json> plan;
  PanelRuleInputs ruled;
  // The board's named nets, each once, in the order they were renamed.
  std::vector<std::string> netNames;
};

// Error codes: "panel_failed" (counts, not a board, no or unreadable outline,
// text that does not parse), "not_rectangular" (an outline that is not one
// axis-aligned rectangle, or curved), "bad_args" (a tab gap under 1.2 mm, or
// a panel text over the cap; detail estimatedBytes).
Result<PanelResult> build_panel(std::string_view board_text, const PanelOptions& options);

// The counts and the text cap alone, as build_panel checks them first: a
// caller may ask before reading a board of that many bytes.
Status check_panel_size(std::uint64_t board_bytes, const PanelOptions& options);

// "B{copy}-{name}" for copy 1, 2, ...
std::string panel_net_name(std::uint64_t copy, std::string_view name);

// The board's project settings for the panel: every explicit net class
// assignment repeated for each copy's renamed net, and each net class pattern
// repeated with a "B*-" prefix, so each copy keeps its source nets' classes.
// The object is returned unchanged when it holds no net settings.
nlohmann::json panel_project_json(const nlohmann::json& project, const std::vector<std::string>& net_names,
                                  std::uint64_t copies);

}  // namespace kcore
