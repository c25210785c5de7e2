#pragma once
// Whole boards made from a description: an outline, library parts placed at
// their origins and "Ref.Pad" nets, checked pin by pin after the build, and
// the careful write of the result over whatever stood at the path.

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kicad-core/base/util.h"
#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/kicad_env/lib_tables.h"

namespace kcore {

// ---- outline ----
// A rectangle in KiCad's frame (top < bottom), corner radius already clamped.
struct BuildRect {
  double x0 = 0, top = 0, x1 = 0, bottom = 0, radius = 0;
};
using BuildPolygon = std::vector<std::pair<double, double>>;  // 3 points or more, KiCad's frame
using BuildOutline = std::variant<BuildRect, BuildPolygon>;

struct OutlineSpec {
  std::vector<std::string> segments;  // one tab-indented Edge.Cuts item each, no line end
  double minX = 0, minY = 0, maxX = 0, maxY = 0;
};
OutlineSpec outline_spec(const BuildOutline& outline);
// Edge.Cuts items, 0.1 mm wide, each with a fresh uuid.
std::string edge_line_text(double x1, double y1, double x2, double y2);
std::string edge_arc_text(double x1, double y1, double xm, double ym, double x2, double y2);

// ---- parts ----
struct PartSpec {
  std::string ref;
  std::string libId;
  std::string footprintText;  // the whole .kicad_mod
  double x = 0, y = 0;        // mm, KiCad's frame: where the footprint's origin goes
  double rotation = 0;
  bool bottom = false;
  std::optional<std::string> value;
};

struct ResolvedFootprint {
  std::string libId;
  std::string text;
};

// Finds footprints by name for one board: a bare name in `libraryPath` (a
// .pretty folder), "Library:Name" through the project's and then the global
// footprint library table. The tables are read once. Errors are plain
// messages (code "footprint_not_found").
class PartFootprintResolver {
 public:
  PartFootprintResolver(const KicadPaths& paths, const std::filesystem::path& board_path,
                        std::optional<std::string> library_path);
  Result<ResolvedFootprint> resolve(std::string_view name) const;

 private:
  std::optional<std::string> library_path_;
  KicadPaths paths_;  // the lookup keeps a reference to it
  FootprintLibraryLookup tables_;
};

// ---- building ----
using BuildNets = std::map<std::string, std::vector<std::string>>;  // net name -> "Ref.Pad" pins

struct WrongPin {
  std::string pin, want, got;
  bool operator==(const WrongPin&) const = default;
};

struct BuildReport {
  std::size_t placed = 0;     // parts given, repeats of a ref included
  std::size_t padsWired = 0;  // pins whose pads took their net
  std::vector<WrongPin> wrongPins;
};

struct BuiltBoard {
  std::string text;
  BuildReport report;
};

// The template with the outline items and one footprint per part (a later
// part with the same ref replaces an earlier one), pads wired by the nets
// and read back. Pads match their number whether the library quotes it or
// not. Nets go by name on a board without a net table (KiCad 10), and get a
// code in the table of an older board. Wrong pins never fail the build;
// a part KiCad's text cannot make ("build_failed") or a result that is no
// board does.
Result<BuiltBoard> build_board_from_parts(std::string_view template_text,
                                          const std::vector<std::string>& outline_segments,
                                          const std::vector<PartSpec>& parts, const BuildNets& nets);

// ---- writing ----
struct BuiltBoardWrite {
  std::optional<std::string> backupPath;  // forward slashes; none for a new file
};

// A new file is written atomically. Over an existing board (`existing_text`:
// its text as read before the build) the replacement must find the file
// unchanged and not open in KiCad, and the old text is kept in
// "{board}.zelk-bak", or in "{board}.{n}.zelk-bak" with the first free n when
// that is taken, so an older backup is never replaced. Failures:
// "board_write_refused" (nothing replaced; its reason says why) and
// "write_failed".
Result<BuiltBoardWrite> write_built_board(const std::filesystem::path& board, std::string_view text,
                                          const std::optional<std::string>& existing_text);

}  // namespace kcore
