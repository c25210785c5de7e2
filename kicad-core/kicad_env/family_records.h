#pragma once
// Small shared pieces that fix how the verb families write, order and pick
// the JSON records they pass around (parts, pins, findings, warnings).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/geometry/plane.h"

namespace kcore {

class TokenChildren;

// ---- records written as JSON ----

// An installation record: version, baseDir, binDir, kicadCli, cliVersion,
// source, perUser. Paths that are not valid UTF-8 get U+FFFD in their place.
nlohmann::json kicad_install_json(std::string_view version, const std::filesystem::path& base_dir,
                                  const std::filesystem::path& bin_dir,
                                  const std::filesystem::path& kicad_cli,
                                  std::string_view cli_version, std::string_view source,
                                  bool per_user);

struct PlacementRow {
  double x = 0;
  double y = 0;
  double rotation = 0;
  std::string side;
};
// The part whose `ref` equals `ref` ignoring the case of A to Z; else
// "part_not_found" (the verb words the advice).
Result<PlacementRow> placement_row(const nlohmann::json& parts, std::string_view ref);

// ---- orderings, for a stable sort ----

// `name` in byte order; absent counts as empty.
bool by_name(const nlohmann::json& a, const nlohmann::json& b);
// `number` in natural order: leading non-digits, then the digits as a
// number (none is 0), then the rest. A2 before A10.
bool by_pin_number(const nlohmann::json& a, const nlohmann::json& b);
// `padCount` descending (records without one last), then `name` ascending
// (records without one first).
bool by_pad_count_then_name(const nlohmann::json& a, const nlohmann::json& b);

// ---- selections over a list, in list order ----

// Text `footprint` values holding ":" (library-qualified names).
std::vector<std::string> library_qualified_footprints(const nlohmann::json& records);
// `ref` of records whose `attributes` hold exclude_from_bom,
// exclude_from_pos_files, dnp or board_only (exact case).
std::vector<std::string> excluded_part_refs(const nlohmann::json& records);
// Text `net` values.
std::vector<std::string> net_texts(const nlohmann::json& records);
// Text `ref` values.
std::vector<std::string> ref_texts(const nlohmann::json& records);
// Text elements, and the text `name` of record elements.
std::vector<std::string> element_names(const nlohmann::json& elements);
// `ref` of records whose footprint in the board text holds "(units".
std::vector<std::string> refs_with_units_in_board(const nlohmann::json& records,
                                                  std::string_view board_text);
// First record whose `kind` is not "footprint" or whose `name` is not one of `names`.
const nlohmann::json* first_not_footprint_or_unknown(const nlohmann::json& records,
                                                     const std::vector<std::string>& names);
// Records whose `bodyStyle` is absent, not an unsigned integer, or below 2.
std::vector<nlohmann::json> records_of_first_body_style(const nlohmann::json& records);
// Records whose `hidden` is not the boolean true.
std::vector<nlohmann::json> records_not_hidden(const nlohmann::json& records);
// Elements that are not texts, or texts equal to none of `names` (ignoring
// the case of A to Z).
std::vector<nlohmann::json> elements_not_named(const nlohmann::json& elements,
                                               const std::vector<std::string>& names);
// First record whose `severity` is "error".
const nlohmann::json* first_error_record(const nlohmann::json& records);
// First entry of an object whose key contains "SilkS".
std::optional<std::pair<std::string, nlohmann::json>> first_silk_entry(const nlohmann::json& map);
// The `code` of every warning of every package entry, as JSON texts.
nlohmann::json package_warning_codes(const nlohmann::json& packages);

// ---- tests over a list ----

bool any_xy_pair(const nlohmann::json& list);            // an array with numbers at 0 and 1
bool any_designator_height(const nlohmann::json& list);  // designator.heightMm is a number
bool any_second_item_number(const nlohmann::json& list); // an array with a number at 1
bool any_number(const nlohmann::json& list);
std::size_t count_code(const nlohmann::json& list, std::string_view code);

// ---- folder scans (unreadable entries are skipped; results sorted) ----

// Paths whose extension is exactly `ext` (no dot; case-sensitive).
std::vector<std::filesystem::path> files_with_extension(const std::filesystem::path& dir,
                                                        std::string_view ext);
// Regular files whose extension, lower-cased, is `ext` (no dot): library
// folders made on Windows may hold .KICAD_MOD files.
std::vector<std::filesystem::path> files_with_lowercase_extension(const std::filesystem::path& dir,
                                                                  std::string_view ext);
// Footprint names: file names ending in ".kicad_mod" (exact case), without it.
std::vector<std::string> footprint_names_in(const std::filesystem::path& dir);
// Stem and text of each *.kicad_mod file that reads as UTF-8 text.
std::vector<std::pair<std::string, std::string>> footprint_texts_in(const std::filesystem::path& dir);

// ---- other ----

// Resolves "Library:Footprint" to its file through a project's library
// tables; board editing supplies it, routines that look up footprints take it.
using LibIdResolver = std::function<std::optional<std::filesystem::path>(std::string_view lib_id)>;

// Reads `field` of a record as a number, or as SPICE text through `parse`.
// Fails with "{label} needs {field} (a number, or SPICE text like 100p)".
Result<double> spice_number_field(const nlohmann::json& record, std::string_view field,
                                  std::string_view label,
                                  const std::function<std::optional<double>(std::string_view)>& parse);

// ---- readers of the small records the checks and planners pass ----

// An array's first two items, else an object's "x" and "y"; anything missing
// or not a number is 0.
geo::Pt json_point_or_zero(const nlohmann::json& value);

struct RefPadBox {
  std::string ref, layer;
  geo::Box box;
};
// "bodyBox" [a, b, c, d] (corners in any order) when it has exactly four
// items; else the union of the boxes of the pads whose ref equals the
// component's "ref"; none when no pad has it.
std::optional<geo::Box> component_body_box(const nlohmann::json& component, const std::vector<RefPadBox>& pads);

// The first entry equal to `name` ignoring ASCII case, as the list spells it.
std::optional<std::string> lookup_alias_ci(const std::vector<std::string>& names, std::string_view name);

// A net asked for: the item's text, else its "name" text.
std::optional<std::string> net_request_name(const nlohmann::json& item);

struct NetExclusion {
  std::optional<std::int64_t> code;
  std::string name;
};
// True when no entry names the item: by equal non-zero net numbers, or by
// the exact net name.
bool not_excluded(const std::vector<NetExclusion>& exclusions, std::optional<std::int64_t> code,
                  const std::optional<std::string>& name);

struct NumberedPad {
  std::string number;
  geo::Pt at;
};
struct PadPosition {
  geo::Pt at;
  std::string layer;
};
// The first pad whose whole number equals `number` ignoring ASCII case.
std::optional<PadPosition> pad_position_by_number(const std::vector<NumberedPad>& pads, std::string_view number,
                                                  std::string_view layer);

// The next item from `cursor` whose first two elements are JSON numbers, as
// a point; the cursor moves past it (and past the items skipped).
std::optional<geo::Pt> next_number_pair(const nlohmann::json& items, std::size_t& cursor);

// Where a footprint sits: its origin and the sine and cosine of its turn.
struct PlacedFrame {
  double x = 0, y = 0, sin = 0, cos = 1;
};
// The next child list of `rest` headed `head` whose second and third atoms
// are numbers, turned into board coordinates with the placement; `rest` moves
// past it (and past the children skipped). None when the children run out.
std::optional<geo::Pt> next_placed_point(TokenChildren& rest, std::string_view head, const PlacedFrame& at);

}  // namespace kcore
