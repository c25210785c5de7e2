#pragma once
// Footprint files (.kicad_mod): the record verbs answer about one footprint,
// and the small tree helpers footprint edits are made of.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/sexpr/lossless_tree.h"
#include "kicad-core/base/util.h"

namespace kcore {

// The footprint record: name, version, layer, description, tags, attributes,
// properties, pads (padCount), layers, graphics counts per "layer kind",
// courtyard box and models. Reads the legacy (module …) root like
// (footprint …). Fails only on a text that does not parse or whose root is
// another keyword ("invalid_footprint").
Result<nlohmann::json> read_footprint_file(std::string_view text);

// The footprint file with its name (the root list's first argument) replaced
// by `name`, quoted; every other byte stays. Fails ("invalid_footprint") on a
// text that does not parse, with "not a footprint file (the top-level list is
// not footprint)" (an older (module …) file included), and on a footprint
// without a name.
Result<std::string> rename_footprint_text(std::string_view text, std::string_view name);

// (x, y) from {x, y} or [x, y, …] with numbers; none otherwise.
std::optional<std::pair<double, double>> point_from_json(const nlohmann::json* value);

std::vector<SexprNode>& footprint_children(SexprNode& root);
// The snippet as a child of the root: parsed and laid out at depth 1.
Result<SexprNode> parse_footprint_item(std::string_view snippet);
// After the last child whose keyword is in `after`; else before the first
// property, attr, fp_line or pad; else at the end.
std::size_t footprint_insert_index(const SexprNode& root, const std::vector<std::string>& after);
// Replaces the first child with that keyword (keeping its leading white
// space), or inserts the item where footprint_insert_index says.
Status upsert_footprint_item(SexprNode& root, std::string_view keyword, std::string_view snippet,
                             const std::vector<std::string>& after);

// A model's offset, scale or rotation from null, {x, y, z} or [x, y, z];
// missing parts take `fallback`.
Result<std::array<double, 3>> parse_xyz(const nlohmann::json* value, double fallback);
// "(xyz x y z)" in the file's number form.
std::string xyz_sexpr(const std::array<double, 3>& xyz);

}  // namespace kcore

// ---- building footprint items: pads, models, whole footprints ----
namespace kcore {

enum class FootprintSide : std::uint8_t { Front, Back };

// One pad as the footprint verbs describe it, checked.
struct PadSpec {
  std::string number;
  std::string type = "smd";
  std::string shape = "roundrect";
  double w = 0, h = 0;
  std::optional<std::pair<double, double>> drill;
  double x = 0, y = 0, rotation = 0;
  std::vector<std::string> layers;
  std::optional<double> roundrect_ratio;
};

// A pad from its JSON description ({number, type, shape, size, drill, at or
// position, rotation, layers, roundrectRatio}); fails ("invalid_pad") with a
// message naming the pad number. Numbers that KiCad cannot read (NaN,
// infinity) are refused here rather than at the write.
Result<PadSpec> parse_pad_spec(const nlohmann::json& value, FootprintSide side);
// Every element in order; the first failure stops the reading.
Result<std::vector<PadSpec>> collect_pad_specs(const nlohmann::json& list, FootprintSide side);
// The one-line (pad …) item, with a new UUID.
std::string pad_sexpr(const PadSpec& pad);
// The one-line (model …) clause from {path, offset, scale, rotate}; fails
// ("invalid_model") with the reason.
Result<std::string> parse_model_spec(const nlohmann::json& value);

// Why a footprint name cannot be a file name inside a .pretty folder: blank,
// a slash, backslash, colon or double quote, "..", or a control character.
std::optional<std::string> footprint_name_problem(std::string_view name);

// The file version a new footprint is written in.
enum class FootprintFormat : std::uint8_t { Kicad10, Kicad9 };
inline constexpr std::int64_t kKicad10FootprintVersion = 20260206;
inline constexpr std::int64_t kKicad9FootprintVersion = 20241229;

struct FootprintCreateSpec {
  std::string name;
  FootprintSide side = FootprintSide::Front;
  const nlohmann::json* pads = nullptr;  // an array of pad descriptions
  std::optional<std::pair<double, double>> body;
  double courtyard_margin = 0.25;
  bool silk = true;
  const nlohmann::json* graphics = nullptr;        // shapes replacing the generated outlines
  const nlohmann::json* courtyard_rect = nullptr;  // [x1, y1, x2, y2], with graphics only
  std::optional<std::string> attr;                 // smd, through_hole or unspecified
  std::optional<std::string> description;
  std::string tags;
  std::optional<std::string> reference, value, datasheet;
  const nlohmann::json* model = nullptr;
  FootprintFormat format = FootprintFormat::Kicad10;
};

struct FootprintCreated {
  std::string text;
  std::size_t pad_count = 0;
  std::string attr;
  std::array<double, 4> courtyard{};  // min x, min y, max x, max y
};

// The whole .kicad_mod text of a new footprint laid out as KiCad writes it:
// pads, fab body, silkscreen box clear of the pads with a pin-1 dot, and a
// courtyard with a margin. Fails ("invalid_footprint_spec") with the reason.
Result<FootprintCreated> build_footprint_text(const FootprintCreateSpec& spec);

// ---- editing a footprint file in place ----
// Each operation present runs, in this order; null pointers are absent keys.
struct FootprintEditOps {
  const nlohmann::json* pads = nullptr;
  const nlohmann::json* add_pads = nullptr;
  const nlohmann::json* renumber = nullptr;
  const nlohmann::json* graphics = nullptr;
  const nlohmann::json* metadata = nullptr;
  const nlohmann::json* models = nullptr;
};

struct FootprintEdited {
  std::string text;
  std::vector<std::string> changes;
};

// The footprint text with the operations applied; every byte outside the
// items they touch stays. Fails ("edit_refused") with the first failing
// operation's message; nothing is half-applied.
Result<FootprintEdited> edit_footprint_text(std::string_view text, const FootprintEditOps& ops);

// ---- plating drilled pads ----
struct PlatedPad {
  std::string number;
  std::string was;  // the pad type before
  std::vector<std::string> layers;
};
struct PadPlating {
  std::string text;
  std::size_t holes = 0;
  std::vector<PlatedPad> plated;
  std::vector<std::string> unplated;  // numbered np_thru_hole pads left alone
};
// Every drilled pad that is not a through-hole on all copper becomes
// thru_hole on "*.Cu" "*.Mask"; the other bytes stay. Fails
// ("invalid_footprint") when the text does not parse.
Result<PadPlating> plate_drilled_pads(std::string_view text, bool include_npth);

}  // namespace kcore
