#pragma once
// The verb catalogue: one constant record per verb the server answers, plus
// one record per alias, made once on first use. A record's `run` is the
// function that serves the verb; a record without one answers
// "not_implemented".

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace trelvo {

struct CallContext;    // kicad-trelvo/road/road.h
struct StandardShape;  // kicad-trelvo/shared/standard_shapes/std_shapes.h
struct SheetEditOpRow;  // kicad-trelvo/shared/sheets/sch_edit_ops.h

// Serves one call: its context (row, caller, frame) and the agent's arguments
// (in KiCad's frame already for a row that takes `frame`).
using VerbHandler = nlohmann::json (*)(const CallContext& call, const nlohmann::json& args);

// The frame of points in a call that names no `frame` (or a text the verb
// does not refuse).
enum class Frame : std::uint8_t { Kicad = 0, Standard = 1 };

// How a verb reaches KiCad. The numeric order matters: below Ipc, no running
// KiCad is driven.
enum class Mechanism : std::uint8_t { Local = 0, Cli = 1, File = 2, Ipc = 3, Window = 4 };

// "local", "cli", "file", "ipc" or "window".
std::string_view mechanism_name(Mechanism mechanism);

// Ipc and Window verbs drive a running KiCad (and take the drive lock).
constexpr bool drives_kicad(Mechanism mechanism) { return mechanism >= Mechanism::Ipc; }

// What the request road does for a verb besides running it; a row's
// `traits` combines them.
enum VerbTrait : std::uint32_t {
  // Reads what KiCad shows without driving it: takes the drive lock but does
  // not count as activity for the taskbar indicator.
  kPassiveReader = 1u << 0,
  // A live-edit verb that accepts `frame`: standard-frame points are turned
  // into KiCad's frame before the family sees them.
  kTakesFrame = 1u << 1,
  // KiCad may show a modal dialog afterwards: a successful reply says how to
  // see and clear one.
  kModalHint = 1u << 2,
  // The standard's shape of a schematic verb: its points may come y-up.
  kStandardSheet = 1u << 3,
  // A board verb that takes the standard's coordinates.
  kStandardBoard = 1u << 4,
  // Takes the standard's argument names only, no coordinates.
  kStandardNamed = 1u << 5,
  // Opens or activates the document it names: a success records the caller
  // as its user even though the verb does not drive KiCad.
  kOpensDocument = 1u << 6,
  // Closes documents: never recorded as a use of them.
  kClosesDocument = 1u << 7,
  // Drives KiCad but takes the drive lock around each of its own steps, not
  // around the whole call.
  kLocksPerStep = 1u << 8,
  // A call naming a `job` (true or a non-empty text) only polls that job:
  // it takes no drive lock; a new run does.
  kPollsJob = 1u << 9,
  // Reports whether a modal dialog is up: its `_modalHint` says so either way.
  kReportsModals = 1u << 10,
  // A live edit that checks its items against the editor's board as read, so
  // a caller without expectedRevision is not refused.
  kRevisionFromLive = 1u << 11,
  // Its handler serves other rows too, on purpose: they answer alike or the
  // handler reads what sets them apart from the row.
  kSharedHandler = 1u << 12,
  // Window etiquette (the windows family): opens or raises KiCad windows, so
  // the focus etiquette sees it as raising; ...
  kRaisesWindow = 1u << 13,
  // ... the etiquette tidies KiCad's windows and dialogs after it; ...
  kTidiedAfter = 1u << 14,
  // ... runs outside the etiquette's guard (it mends focus or drawing itself); ...
  kUnguarded = 1u << 15,
  // ... raises a window that is slow to show: its guard runs on longer.
  kSlowWindow = 1u << 16,
  // Its handler refuses an argument it does not take (unknown_argument,
  // naming the key and the one meant): the road hands it every key, and
  // lists those the row does not declare as it does for any verb.
  kJudgesItsArgs = 1u << 17,
};

inline constexpr std::uint16_t kStandardShaped = kStandardSheet | kStandardBoard | kStandardNamed;

// An argument the standard names `from` that the native verb calls `to`.
struct ArgRename {
  std::string_view from;
  std::string_view to;
};

// What an argument holds, as the road judges it before the verb runs.
enum class ArgKind : std::uint8_t {
  Any,     // judged by the verb alone (a text or a list, an object or a number, ...)
  Text,
  Path,    // a path on this machine: trimmed, then refused unless absolute
  Flag,    // a boolean
  Number,
  List,
  Object,
};

// What else the road knows of an argument; an ArgDecl's `bits` combines them.
enum ArgBit : std::uint8_t {
  // The verb refuses a call without it (or one of its other names).
  kRequired = 1u << 0,
  // A flag whose reading of a value that is no boolean would write, install
  // or delete (on unless told false, or false as "drop what exists"): taken
  // only as a JSON boolean, as dryRun and its kin are on every verb.
  kSafety = 1u << 1,
  // Of its names, the first that holds a JSON string is the one used, blank
  // or not (an empty filePath beside a boardPath is a missing filePath);
  // without this bit the first holding a text that is not blank is used.
  kFirstText = 1u << 2,
};

// One argument a verb takes: its name, what it holds, and the other names
// the verb reads for it (space-separated, in the order the verb tries them).
// Of a text or a path sent under two of its names naming two things, the
// road keeps the one the verb uses and lists the other as ignored.
struct ArgDecl {
  std::string_view name{};
  ArgKind kind = ArgKind::Any;
  std::string_view aliases{};
  std::uint8_t bits = 0;
};

// The declarations rows are written with: takes::path("filePath", "boardPath", kFirstText).
namespace takes {
constexpr ArgDecl any(std::string_view name, std::string_view aliases = {}, std::uint8_t bits = 0) {
  return {name, ArgKind::Any, aliases, bits};
}
constexpr ArgDecl text(std::string_view name, std::string_view aliases = {}, std::uint8_t bits = 0) {
  return {name, ArgKind::Text, aliases, bits};
}
constexpr ArgDecl path(std::string_view name, std::string_view aliases = {}, std::uint8_t bits = 0) {
  return {name, ArgKind::Path, aliases, bits};
}
constexpr ArgDecl flag(std::string_view name, std::string_view aliases = {}, std::uint8_t bits = 0) {
  return {name, ArgKind::Flag, aliases, bits};
}
constexpr ArgDecl number(std::string_view name, std::string_view aliases = {}, std::uint8_t bits = 0) {
  return {name, ArgKind::Number, aliases, bits};
}
constexpr ArgDecl list(std::string_view name, std::string_view aliases = {}, std::uint8_t bits = 0) {
  return {name, ArgKind::List, aliases, bits};
}
constexpr ArgDecl object(std::string_view name, std::string_view aliases = {}, std::uint8_t bits = 0) {
  return {name, ArgKind::Object, aliases, bits};
}
}  // namespace takes

// Several lists of declarations as one, in order: a row's own beside those
// of a road it runs on (arg_list(shared_args::kBoardEdit, {takes::text("shape")})).
template <std::size_t... N>
constexpr std::array<ArgDecl, (N + ... + 0)> arg_list(const ArgDecl (&... lists)[N]) {
  std::array<ArgDecl, (N + ... + 0)> out{};
  std::size_t at = 0;
  const auto append = [&](const auto& list) {
    for (const ArgDecl& decl : list) out[at++] = decl;
  };
  (append(lists), ...);
  return out;
}

// The declaration of a row that takes no argument.
inline constexpr ArgDecl kNoArgsStorage[1] = {};
inline constexpr std::span<const ArgDecl> kNoArgs{kNoArgsStorage, 0};

// The arguments of the roads many rows run on, declared once and joined
// into each row's own list with arg_list.
namespace shared_args {
// The board edit road: the board (an empty filePath beside a boardPath is a
// missing one), the revision read, the road and what the edit does beside
// its own arguments.
inline constexpr ArgDecl kBoardEdit[] = {
    takes::path("filePath", "boardPath", kFirstText), takes::text("expectedRevision"), takes::flag("dryRun"),
    takes::flag("validate"), takes::text("source"), takes::flag("save"), takes::text("socketPath"),
    takes::number("ipcTimeoutMs")};
// A board read from the PCB editor when it serves it, else from its file.
inline constexpr ArgDecl kBoardSource[] = {takes::path("filePath"), takes::text("source"),
                                           takes::text("socketPath"), takes::number("ipcTimeoutMs")};
// The board the PCB editor serves on the IPC API.
inline constexpr ArgDecl kLiveBoard[] = {takes::path("filePath"), takes::text("socketPath"),
                                         takes::number("ipcTimeoutMs")};
// The sheet edit driver: the sheet, a dry run under either name, the revision read.
inline constexpr ArgDecl kSheetEdit[] = {takes::path("filePath", "schematicPath path", kRequired),
                                         takes::flag("dryRun", "dry_run"), takes::text("expectedRevision")};
}  // namespace shared_args

// Lists hold their entries first; the rest of the array stays empty.
using RelatedList = std::array<std::string_view, 6>;
using PitfallList = std::array<std::string_view, 8>;

// Pitfalls of the board edit road, shared by every row whose verb takes it;
// agents read them, so they stay word for word.
namespace edit_road_pitfall {
inline constexpr std::string_view kLiveOrFile =
    "Live when the PCB editor serves the board on the IPC API (one native Undo step; expectedRevision required, "
    "from kicad_routing_state, kicad_placement_state or the previous edit; KiCad's DRC on a snapshot first when "
    "copper changes), otherwise the closed file (atomic write, <board>.zelk-bak beside it, source:\"file\"); "
    "source:\"file\" or \"live\" forces one. dryRun:true changes nothing.";
inline constexpr std::string_view kBoardOpen =
    "A board open in KiCad without the IPC API is refused (board_open): the editor would overwrite a file edit. "
    "Turn the API on (kicad_ipc_api {\"enable\":true}, relaunch) or close the board.";
inline constexpr std::string_view kNoReplay =
    "Never replay a timed-out edit (mutation_outcome_unknown): read the board first.";
inline constexpr std::string_view kOlderBoardFields =
    "On boards saved by KiCad 6 and 7 a new footprint from a library is written in the board's own form: Reference, "
    "Value and shown fields as (fp_text reference|value|user …) with the library's position, layer and look, hidden "
    "fields as two-word (property \"Name\" \"value\"), so KiCad shows the designators; a field fp_text cannot hold "
    "answers field_needs_upgrade and writes nothing (kicad_format_upgrade brings the board to the current format).";
inline constexpr std::string_view kRevisionRequired =
    "expectedRevision is required: a stale one is refused (stale_board) and nothing changes.";
}  // namespace edit_road_pitfall

struct VerbSpec {
  std::string_view name{};
  std::string_view summary{};
  std::string_view risk{};  // read, write, process, input, config or exec
  std::string_view input{};
  std::string_view example{};
  std::string_view hint{};
  RelatedList related{};
  PitfallList pitfalls{};
  std::uint32_t timeoutSeconds = 0;
  Mechanism mechanism = Mechanism::Local;
  // Every argument the verb takes (the road's own, such as `caller`, aside):
  // the road hands the handler these alone and lists any other in the
  // reply's ignoredArgs.
  std::span<const ArgDecl> args{};
  std::uint32_t traits = 0;  // VerbTrait bits; alias records carry none
  // The progress phase whose timings estimate the verb ("show_symbol",
  // "export", ...); empty for none.
  std::string_view timingClass{};
  // The standard's argument names taken under the native ones, in the order
  // they apply.
  std::span<const ArgRename> renames{};
  // What else the standard's shape of the verb changes (batching, points,
  // its own argument and reply keys); null for none.
  const StandardShape* shape = nullptr;
  // The frame of a call that names none.
  Frame frame = Frame::Kicad;
  // The handler; null: the verb is catalogued but not served yet.
  VerbHandler run = nullptr;
  // The sheet edit the row runs, under the name a batch of sheet edits gives
  // it; null for a row that runs none.
  const SheetEditOpRow* sheetOp = nullptr;
};

constexpr bool has_trait(const VerbSpec& spec, std::uint32_t trait) { return (spec.traits & trait) != 0; }

// The filled entries of a record's lists.
std::span<const std::string_view> related_of(const VerbSpec& spec);
std::span<const std::string_view> pitfalls_of(const VerbSpec& spec);

// Advice for the caller only: the server never stops a slow verb.
constexpr bool is_long_running(const VerbSpec& spec) { return spec.timeoutSeconds > 60; }

// The whole view: each family's slice in family-table order (the core's own
// verbs first), then the alias records. The first call builds the alias records.
std::vector<const VerbSpec*> verb_catalogue();

// Core and family records only (335 entries).
std::vector<const VerbSpec*> build_verb_catalogue();

// First record in catalogue order whose name equals `name` byte for byte.
const VerbSpec* find_verb(std::string_view name);

// The alias records (made once; never freed).
std::span<const VerbSpec> alias_specs();

}  // namespace trelvo
