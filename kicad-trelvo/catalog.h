#pragma once
// The verb catalogue: one constant record per verb the server answers, plus
// one record per alias, made once on first use.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace trelvo {

// How a verb reaches KiCad. The numeric order matters: below Ipc, no running
// KiCad is driven.
enum class Mechanism : std::uint8_t { Local = 0, Cli = 1, File = 2, Ipc = 3, Window = 4 };

// "local", "cli", "file", "ipc" or "window".
std::string_view mechanism_name(Mechanism mechanism);

// Ipc and Window verbs drive a running KiCad (and take the drive lock).
constexpr bool drives_kicad(Mechanism mechanism) { return mechanism >= Mechanism::Ipc; }

// What the request road does for a verb besides running it; a row's
// `traits` combines them.
enum VerbTrait : std::uint16_t {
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
};

inline constexpr std::uint16_t kStandardShaped = kStandardSheet | kStandardBoard | kStandardNamed;

// An argument the standard names `from` that the native verb calls `to`.
struct ArgRename {
  std::string_view from;
  std::string_view to;
};

// Lists hold their entries first; the rest of the array stays empty.
using RelatedList = std::array<std::string_view, 6>;
using PitfallList = std::array<std::string_view, 8>;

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
  std::uint16_t traits = 0;  // VerbTrait bits; alias records carry none
  // The progress phase whose timings estimate the verb ("show_symbol",
  // "export", ...); empty for none.
  std::string_view timingClass{};
  // The standard's argument names taken under the native ones, in the order
  // they apply.
  std::span<const ArgRename> renames{};
};

constexpr bool has_trait(const VerbSpec& spec, std::uint16_t trait) { return (spec.traits & trait) != 0; }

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

// The 15 verbs the core serves itself (the first family's slice).
std::span<const VerbSpec> core_catalogue();

// One slice per family, named after the family.
std::span<const VerbSpec> netlist_catalogue();
std::span<const VerbSpec> lint_catalogue();
std::span<const VerbSpec> libraries_catalogue();
std::span<const VerbSpec> maint_catalogue();
std::span<const VerbSpec> schematic_catalogue();
std::span<const VerbSpec> sch_edit_catalogue();
std::span<const VerbSpec> sch_hier_catalogue();
std::span<const VerbSpec> misc_catalogue();
std::span<const VerbSpec> install_catalogue();
std::span<const VerbSpec> routing_catalogue();
std::span<const VerbSpec> standard_catalogue();
std::span<const VerbSpec> board_catalogue();
std::span<const VerbSpec> placement_catalogue();
std::span<const VerbSpec> windows_catalogue();
std::span<const VerbSpec> show_catalogue();
std::span<const VerbSpec> fab_catalogue();
std::span<const VerbSpec> project_catalogue();
std::span<const VerbSpec> libedit_catalogue();
std::span<const VerbSpec> rules_catalogue();
std::span<const VerbSpec> route_edit_catalogue();
std::span<const VerbSpec> place_helpers_catalogue();
std::span<const VerbSpec> pcb_sync_catalogue();
std::span<const VerbSpec> demo_catalogue();
std::span<const VerbSpec> composite_catalogue();
std::span<const VerbSpec> checks_catalogue();
std::span<const VerbSpec> checks_native_catalogue();
std::span<const VerbSpec> report_catalogue();
std::span<const VerbSpec> order_catalogue();
std::span<const VerbSpec> land_pattern_catalogue();
std::span<const VerbSpec> library_views_catalogue();
std::span<const VerbSpec> sim_catalogue();
std::span<const VerbSpec> app_catalogue();
std::span<const VerbSpec> build_catalogue();
std::span<const VerbSpec> interop_catalogue();
std::span<const VerbSpec> std_more_catalogue();
std::span<const VerbSpec> unsupported_catalogue();

}  // namespace trelvo
