#pragma once
// SVG artwork: the filled shapes of an SVG document as closed point rings in
// the document's user space, every transform applied, curves flattened. The
// board import and the checks engine's import tool read through this one
// reader; where they want different things, SvgReadOptions says so.
//
// The document comes from an agent: no DTD is processed and no entity beyond
// XML's five and character references is expanded; size, nesting and the
// number of points are bounded.
//
// This folder is a library of its own (kicad_artwork) that the checks engine
// links too: it imports nothing of kicad-core, only kicad-platform.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kcore::artwork {

struct SvgPoint {
  double x = 0, y = 0;
};
using SvgRing = std::vector<SvgPoint>;  // implicitly closed

// The segment counts of flattened curves.
struct SvgCurveCounts {
  std::size_t curveMin = 4, curveMax = 96;     // cubic and quadratic Beziers, arcs
  std::size_t ellipseMin = 24, ellipseMax = 96;  // circles and ellipses
  std::size_t arcMax = 180;                    // an arc also takes one point per 0.2 rad, up to this
  // The engine's counts: a circle or ellipse by its perimeter against the
  // tolerance, a rounded corner as evenly spaced points of a quarter turn
  // (3 to 24 steps), a quadratic as the cubic it equals.
  bool perimeterRule = false;
  // The engine's rings: every point as flattened and every ring of three
  // points or more kept, coinciding points and flat rings too (a circle of
  // radius 0 is 16 equal points, a rectangle of no width four corners), and a
  // path's close leaves a ring too short to close open; otherwise points
  // closer than 1e-9 merge and rings of no area are dropped.
  bool keepEveryPoint = false;
};

struct SvgReadOptions {
  // Flattening tolerance on the board (scaled by the document's unit and the
  // shape's transform); toleranceUnits, when given, is in user units instead.
  double toleranceMm = 0.02;
  std::optional<double> toleranceUnits;
  SvgCurveCounts counts;
  // A document type declaration (where entities are declared) refuses the
  // document; otherwise it is skipped unread.
  bool refuseDoctype = true;
  // Malformed path data or transforms drop the element (listed in skipped);
  // otherwise the readable part is used and a bad transform is the identity.
  bool strictSyntax = false;
  // Only g, a and switch hold drawn children, and the document element must be
  // svg; otherwise every element passes its transform and fill on (a nested
  // svg is a group) and the first svg anywhere sets the scale.
  // Together with it, the root's own transform and display are not read and
  // only the root's width gives the document a physical size.
  bool knownContainersOnly = false;
  // Groups are read after the elements beside them, the last pushed first
  // (a stack walk: a shape in the root comes before a group's shapes, and of
  // two sibling groups the later one's); otherwise document order.
  bool groupsAfterSiblings = false;
  // Only fill "none" unfills and only visibility "hidden" hides; otherwise
  // "transparent" and "collapse" do too.
  bool exactPaintWords = false;
  std::size_t maxBytes = 8 * 1024 * 1024;
  int maxDepth = 200;
  std::size_t maxVertices = 2'000'000;  // points over all rings
};

enum class SvgSkipReason : std::uint8_t {
  NotImported,  // text, image, use, foreignObject: convert them to paths first
  NoArea,       // line
  Unfilled,     // fill none or transparent: a stroke draws nothing here
  BadPathData,  // strict syntax only
  BadTransform, // strict syntax only
  NotAShape,    // knownContainersOnly: an element that is neither shape nor group
};

struct SvgSkip {
  std::string element;  // the local name
  SvgSkipReason reason = SvgSkipReason::NotImported;
  std::optional<std::string> id;
  std::string detail;   // the syntax error, for BadPathData and BadTransform
  bool filled = true;   // what the element's fill said
};

struct SvgArtwork {
  std::vector<SvgRing> rings;  // user units after every transform, y down
  double unitMm = 25.4 / 96;   // millimetres per user unit
  bool sizeFromDocument = false;  // unitMm came from width, height or viewBox
  std::vector<SvgSkip> skipped;
  std::size_t vertices = 0;
};

enum class SvgFailureKind : std::uint8_t {
  Parse,     // the XML reader's message (with its byte offset)
  NoSvg,     // no svg element (knownContainersOnly: the root is not svg)
  Doctype,   // a DTD with refuseDoctype
  TooLarge,  // over maxBytes
  TooDeep,   // elements nest deeper than maxDepth
  TooManyVertices,
  NonFinite,  // a shape whose points are not finite numbers (a radius of 1e300, a huge transform)
};

struct SvgFailure {
  SvgFailureKind kind = SvgFailureKind::Parse;
  std::string message;
  std::size_t offset = 0;  // Parse: where the XML reader stopped
};

std::variant<SvgArtwork, SvgFailure> read_svg_artwork(std::string_view text, const SvgReadOptions& options);

// ---- the pieces, for the tests and the engine ----
// Every number in the text: 1-2 gives 1 and -2, 1.5.5 gives 1.5 and .5.
std::vector<double> svg_numbers(std::string_view text);
// A length in mm (mm, cm, in, pt, pc, px or none); none for another unit.
std::optional<double> svg_length_mm(std::string_view text);
// Path data into rings at the tolerance (user units); lenient: the readable
// commands are used. error, when given, receives the first syntax fault.
std::vector<SvgRing> flatten_path(std::string_view d, double tolerance, const SvgCurveCounts& counts = {},
                                  std::string* error = nullptr);
// The affine matrix [a b c d e f] of a transform list; error as above.
struct SvgMatrix {
  double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
  SvgMatrix operator*(const SvgMatrix& m) const;
  SvgPoint apply(SvgPoint p) const;
};
SvgMatrix parse_svg_transform(std::string_view text, std::string* error = nullptr);
double svg_ring_area(const SvgRing& ring);  // signed shoelace area

}  // namespace kcore::artwork
