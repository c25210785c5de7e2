#pragma once
// What a placed footprint holds beside its pads, read and edited on the copy
// inside the board: its graphics and 3D model entries (footprint-local mm,
// unrotated, as KiCad stores them), its primitives in board mils, and the
// comparison with its library footprint that updates it.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/board_edit/primitives.h"
#include "kicad-core/base/util.h"

namespace kcore {

// ---- lists shared by the listings and the library comparison ----
nlohmann::json footprint_graphics_list(SpanList fp_children);
nlohmann::json footprint_model_list(SpanList fp_children);

// ---- graphics ----
using LocalPoint = std::pair<double, double>;  // footprint-local mm

// What a graphic edit changes; nothing else when it removes the graphic.
struct GraphicChange {
  bool remove = false;
  // start, mid, end, center in that order, each as given.
  std::vector<std::pair<std::string, LocalPoint>> points;
  std::optional<std::vector<LocalPoint>> vertices;  // at least 2
  std::optional<double> width;
  std::optional<std::string> layer;
  std::optional<bool> fill;
  // The first unusable value as read, with the keys read before it (a points
  // list refused at a vertex is there, so the graphic is asked for points
  // first): answered once those keys have met the graphic.
  std::optional<CoreError> refusal;
};

// No uuid (or one that is no text): the footprint's graphics listed, on the
// edit road "nothing to change". A uuid's change removes the graphic or
// changes one thing at least.
struct FootprintGraphicsRequest {
  std::vector<std::string> refs;
  std::optional<std::string> uuid;
  GraphicChange change;
};

// ---- 3D models ----
using Triple = std::array<double, 3>;

struct ModelOp {
  std::string action;                  // "add", "replace" or "remove"
  std::optional<std::string> path;     // when a text; an add has one
  std::optional<std::uint64_t> index;  // when a non-negative whole number
  bool indexGiven = false;             // a replace by index takes path as the new path
  bool newPathGiven = false;           // even one that is no text: then path is not the new path
  std::optional<std::string> newPath;  // when a text
  // Absent: keep (replace) or default (add); null: the default.
  std::optional<std::optional<Triple>> offset, scale, rotate;
  std::optional<bool> hidden;  // the visible key was sent: hidden when it was false
  // The op's first unusable value: an unknown action, an add's path or
  // placement answered where the op is reached, a replace's placement once
  // its entry is picked. The ops after it are not read.
  std::optional<CoreError> refusal;
};

struct FootprintModelsRequest {
  std::vector<std::string> refs;
  std::optional<std::vector<ModelOp>> ops;  // none: a listing (on the edit road "nothing to change")
};

// An edit, or the listing when the request asks for no change.
using FootprintExtrasOutcome = std::variant<BoardEditResult, std::shared_ptr<const nlohmann::json>>;
Result<FootprintExtrasOutcome> edit_footprint_graphics(const BoardToEdit& board, const FootprintGraphicsRequest& request);
Result<FootprintExtrasOutcome> edit_footprint_models(const BoardToEdit& board, const FootprintModelsRequest& request);
// The edit road: a listing outcome is "missing_arg" "nothing to change".
Result<BoardEditResult> footprint_extras_edit(Result<FootprintExtrasOutcome> outcome);

// ---- primitives ----
// One placed footprint's lines, arcs, pads and texts in board mils (y down).
Result<nlohmann::json> footprint_primitives(const std::string& text, const std::string& designator);

// ---- update from library ----
// A library identifier to the library footprint's text, or why it was not found.
using LibraryResolver = std::function<Result<std::string>(const std::string& lib_id)>;
struct FootprintLibraryUpdateRequest {
  std::optional<std::vector<std::string>> refs;  // none: every footprint
};
// A request the arguments could not make answers its refusal once the board
// text has parsed, where the footprints would be looked up.
Result<BoardEditResult> update_footprints_from_library(const BoardToEdit& board,
                                                       const Result<FootprintLibraryUpdateRequest>& request,
                                                       const LibraryResolver& resolve);

}  // namespace kcore
