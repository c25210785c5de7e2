// The engine's view of the shared SVG artwork reader: its own bounds and
// strictness, and its own words for what it skipped.

#include <string>
#include <vector>

#include "kicad-core/artwork/svg_artwork.h"
#include "zelk-eda-checks/writers/svgart.h"

namespace edachecks::svgart {

using nlohmann::json;

namespace {

namespace art = kcore::artwork;

// The engine's import: a syntax fault drops the element and says so, only
// groups hold drawn children and are read after what stands beside them,
// only "none" and "hidden" hide paint, a doctype is skipped unread, and curves
// take their points by the engine's own counts, none merged or dropped but
// rings of fewer than three.
art::SvgReadOptions engine_svg_options(double tolerance) {
  art::SvgReadOptions o;
  o.toleranceUnits = tolerance;
  o.counts = {.curveMin = 2, .curveMax = 200, .ellipseMin = 16, .ellipseMax = 360, .arcMax = 360,
              .perimeterRule = true, .keepEveryPoint = true};
  o.refuseDoctype = false;
  o.strictSyntax = true;
  o.knownContainersOnly = true;
  o.groupsAfterSiblings = true;
  o.exactPaintWords = true;
  return o;
}

std::string engine_skip_why(const art::SvgSkip& s) {
  switch (s.reason) {
    case art::SvgSkipReason::NotImported:
      if (s.element == "text") return "text: convert it to paths first";
      if (s.element == "image") return "a bitmap image";
      return "not imported";
    case art::SvgSkipReason::NoArea: return "a line has no area";
    case art::SvgSkipReason::Unfilled: return "no fill (stroke only): give the SVG filled shapes";
    case art::SvgSkipReason::BadPathData: return "path data not read: " + s.detail;
    case art::SvgSkipReason::BadTransform: return "transform not read: " + s.detail;
    case art::SvgSkipReason::NotAShape: return "not a shape this import reads";
  }
  return "not imported";
}

}  // namespace

std::variant<SvgShapes, std::string> read_svg_shapes(std::string_view text, double tolerance) {
  auto read = art::read_svg_artwork(text, engine_svg_options(tolerance));
  if (auto* f = std::get_if<art::SvgFailure>(&read)) {
    switch (f->kind) {
      case art::SvgFailureKind::Parse: return "not an SVG: " + f->message + " at offset " + std::to_string(f->offset);
      case art::SvgFailureKind::NoSvg: return f->message;
      default: return "not an SVG: " + f->message;
    }
  }
  art::SvgArtwork& art_out = std::get<art::SvgArtwork>(read);
  SvgShapes out;
  out.size_known = art_out.sizeFromDocument;
  out.mm_per_unit = art_out.unitMm;
  out.rings.reserve(art_out.rings.size());
  for (const art::SvgRing& ring : art_out.rings) {
    Polygon p;
    p.reserve(ring.size());
    for (const art::SvgPoint& q : ring) p.push_back({q.x, q.y});
    out.rings.push_back(std::move(p));
  }
  for (const art::SvgSkip& s : art_out.skipped) {
    json entry = {{"element", s.element}, {"why", engine_skip_why(s)}};
    if (s.reason == art::SvgSkipReason::Unfilled) entry["id"] = s.id ? json(*s.id) : json();
    out.skipped.push_back(std::move(entry));
  }
  return out;
}

}  // namespace edachecks::svgart
