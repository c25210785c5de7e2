#pragma once
// The Morvane Standard's call shapes: standard-shaped calls turned into native
// ones before they run, and the native replies given the standard's keys back.

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "kicad-trelvo/catalog.h"

namespace trelvo {

// A list in a standard call that becomes one kicad_sch_batch call: each item
// of `key` runs the op `op`, with `itemRename` applied to it first.
struct BatchList {
  std::string_view key{};
  std::string_view op{};
  ArgRename itemRename{};
};

// What a verb's standard shape changes beyond its renames: a catalogue row's
// `shape`. Facts are data where they can be; a rule of one verb is a
// function named for it (below, in std_shape).
struct StandardShape {
  // The verb the call runs instead when its arguments say so; empty: itself.
  std::string_view (*redirect)(const nlohmann::json& args) = nullptr;
  // Its own argument rewrites, after the renames.
  void (*rewriteArgs)(nlohmann::json& args) = nullptr;
  // A call under a name ending so refuses to replace what exists unless
  // overwrite:true; the native name replaces it.
  std::string_view refusingName{};
  // In the y-up frame: the points and the box of a board verb that flip,
  // and a rule of its own.
  std::array<std::string_view, 2> flipPoints{};
  std::string_view flipBox{};
  void (*flipBoard)(nlohmann::json& args) = nullptr;
  // Keys moved into the native arguments, after the flips.
  void (*moveArgs)(nlohmann::json& args) = nullptr;
  // A list that becomes one batch call, or a rule of its own that makes the
  // ops (none: the call stays as it is).
  BatchList batch{};
  std::optional<nlohmann::json> (*batchOps)(const nlohmann::json& args) = nullptr;
  // Its own keys added to the native reply.
  void (*replyKeys)(nlohmann::json& reply) = nullptr;
};

// The rules of single verbs' shapes, each named by its verb's row.
namespace std_shape {
void sch_items_args(nlohmann::json& args);
void sch_reset_fields_args(nlohmann::json& args);
void sch_create_args(nlohmann::json& args);
void export_ipc2581_args(nlohmann::json& args);
void edit_footprint_args(nlohmann::json& args);
void fp_edit_args(nlohmann::json& args);
void align_footprints_flip(nlohmann::json& args);
void import_svg_move(nlohmann::json& args);
void copy_routing_move(nlohmann::json& args);
std::optional<nlohmann::json> junction_batch(const nlohmann::json& args);
std::string_view edit_footprint_redirect(const nlohmann::json& args);
std::string_view sch_label_redirect(const nlohmann::json& args);
void render_board_reply(nlohmann::json& reply);
void make_part_project_reply(nlohmann::json& reply);
void sch_pins_reply(nlohmann::json& reply);
void sch_items_reply(nlohmann::json& reply);
}  // namespace std_shape

// A standard-shaped call turned into a native one.
struct StandardRewrite {
  std::string verb;                         // the native verb to run
  std::optional<std::string> standardTool;  // "sch_place_part", ... for the four sheet tools
  double sheetHeightMm = 0.0;               // grid-snapped paper height; with standardTool only
  double sheetWidthMm = 0.0;                // paper width; sch_place_part only (0: unknown)
  std::shared_ptr<nlohmann::json> args;           // the native arguments; never null
  std::shared_ptr<nlohmann::json> standardArgs;   // the caller's arguments (sheet tools); never null
  bool sheetFrameStandard = false;  // a schematic verb called in the y-up frame
  bool batched = false;             // turned into one kicad_sch_batch call
  bool boardFrameStandard = false;  // a board verb called in the y-up frame
  bool refuseExisting = false;      // the verb must not replace what exists (the call context's)
};

// What the front does with a call: answer it at once (a malformed standard
// call), run it as sent, or run the rewrite and rewrite its reply.
struct StandardCallOutcome {
  enum class Kind { Reply, Pass, Rewrite };
  Kind kind = Kind::Pass;
  std::shared_ptr<nlohmann::json> reply;     // Kind::Reply
  std::shared_ptr<StandardRewrite> rewrite;  // Kind::Rewrite
};

// An outcome that answers at once with `reply`.
StandardCallOutcome reply_outcome(nlohmann::json reply);

// `sent` is the name with its "kicad_" prefix, before the alias table;
// `resolved` is after it. `args` is not changed.
StandardCallOutcome normalize_standard_call(std::string_view sent, std::string_view resolved,
                                            const nlohmann::json& args);

// Whether a name and arguments are a call of one of the four standard sheet
// tools (place, swap, connect, edit a part in mils).
bool is_standard_sheet_call(std::string_view verb, const nlohmann::json& args);

// The sheet tools alone: Kind::Pass means the call is not one of them.
StandardCallOutcome standard_sheet_call(std::string_view sent, const nlohmann::json& args);

// Adds the standard's keys to a rewritten call's reply, in place; runs before
// the front adds its own keys. Never changes success or the error keys.
void rewrite_standard_reply(const StandardRewrite& rewrite, nlohmann::json& reply);

// Every known point of a reply from KiCad's y-down frame to y up, recursively.
void flip_reply_points(nlohmann::json& value);

// `id` and `ids` beside `uuid` and `uuids`, recursively.
void add_id_aliases(nlohmann::json& value);

// ---- sheets, paper and mils ----

// The sheet height in mm, snapped down to the 1.27 mm grid, of the sheet file
// (A4 when there is none, it cannot be read, or it names no paper).
double paper_size(const std::optional<std::filesystem::path>& sheet_file);

// The same for a sheet's text.
double paper_height_of_sheet_text(std::string_view sheet_text);
// The paper's width in mm (not snapped) of a sheet's text, A4 as above.
double paper_width_of_sheet_text(std::string_view sheet_text);

// Standard mils (from the sheet's lower-left grid point, y up) to sheet mm
// (top-left origin, y down), snapped to the grid.
std::array<double, 2> mil_point_to_sheet_mm(double x_mil, double y_mil, double sheet_height_mm);

// A sheet point [x, y] in mm to standard mils; null for anything else.
nlohmann::json point_to_standard_mil(const nlohmann::json& point, double sheet_height_mm);

// Turns `library` and `symbol` of an argument object into `libId` (and
// `libraryPath` for a library file), in place. Answers null, or the error
// reply when the pair does not name a symbol.
nlohmann::json resolve_library_symbol(nlohmann::json& args);

// A text that holds a slash or backslash or ends in .kicad_sch or .kicad_pro.
bool looks_like_design_path(std::string_view text);

// Whether the verb takes a standard shape (its catalogue row says so).
bool is_standard_shaped_verb(std::string_view verb);

}  // namespace trelvo
