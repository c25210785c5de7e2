// Board verbs for artwork: kicad_import_svg reads the SVG (text or file) and
// places it through the board family's live-or-file road.
#include "kicad-trelvo/families/board/handlers.h"

#include <cmath>
#include <variant>

#include <nlohmann/json.hpp>

#include "kicad-core/board_edit/svg_import.h"
#include "kicad-platform/files.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/shared/board/board_edit_road.h"
#include "kicad-trelvo/replies.h"

namespace trelvo {

using json = nlohmann::json;

namespace verbs_board_art {

// The request, or the reply that answers at once: a missing or unreadable
// SVG and a bad tolerance. A size or position that cannot be read waits on
// the request for the step that sizes or places the artwork.
std::variant<kcore::SvgImportRequest, json> svg_import_request(const json& args) {
  kcore::SvgImportRequest request;
  if (std::optional<std::string> svg = string_arg(args, "svg")) {
    request.svg = std::move(*svg);
  } else if (std::optional<std::string> path = string_arg(args, "svgPath")) {
    // One byte past the reader's bound is enough to refuse a larger file unread.
    if (std::optional<std::string> why =
            kplat::read_file_head(*path, kcore::artwork::SvgReadOptions{}.maxBytes + 1, request.svg))
      return error_reply("svg_not_found", "could not read " + *path + ": " + *why,
                         "Pass svgPath (absolute) or the SVG text as svg.");
  } else {
    return error_reply("missing_arg", "Pass svgPath or svg",
                       "svgPath is an absolute path on this machine; svg is the document text.");
  }
  if (const json* layer = kcore::arg_ptr(args, "layer"); layer && !layer->is_null())
    request.layer = layer->is_string() ? layer->get<std::string>() : std::string();
  if (const json* tol = kcore::arg_ptr(args, "toleranceMm"); tol && !tol->is_null()) {
    // A tolerance of 0 or less would flatten curves without end; it is
    // refused rather than swapped for the default behind the caller's back.
    if (!tol->is_number() || !std::isfinite(tol->get<double>()) || tol->get<double>() <= 0 || tol->get<double>() > 10)
      return error_reply("bad_args", "toleranceMm must be a number of millimetres above 0 and at most 10, not " + tol->dump(),
                         "Leave toleranceMm out for 0.02 mm, or raise it (0.05, 0.1) to simplify curved artwork.");
    request.toleranceMm = tol->get<double>();
  }
  const auto refused = [](const kcore::CoreError& e) { return kcore::with_detail(e, "mutated", false); };
  const kcore::Result<std::optional<double>> width = opt_mm_arg(args, "width");
  const kcore::Result<std::optional<double>> scale = width ? opt_mm_arg(args, "scale") : width;
  if (!scale) {
    request.sizeRefusal = refused(scale.error());
    return request;
  }
  request.width = *width, request.scale = *scale;
  const kcore::Result<double> x = mm_arg(args, "x");
  const kcore::Result<double> y = x ? mm_arg(args, "y") : x;
  if (!y) {
    request.placeRefusal = refused(y.error());
    return request;
  }
  request.x = *x, request.y = *y;
  request.center = string_arg(args, "anchor") == "center";
  if (const json* mirror = kcore::arg_ptr(args, "mirror"); mirror && mirror->is_boolean())
    request.mirror = mirror->get<bool>();
  if (const json* net = kcore::arg_ptr(args, "net"); net && !net->is_null()) request.net = net_ask(net);
  return request;
}

json import_svg(const json& args) {
  std::variant<kcore::SvgImportRequest, json> read = svg_import_request(args);
  if (json* reply = std::get_if<json>(&read)) return std::move(*reply);
  return routed_board_edit(args, {[request = std::move(std::get<kcore::SvgImportRequest>(read))](
                                      const kcore::BoardToEdit& board) { return kcore::import_svg_routine(request, board); }});
}

}  // namespace verbs_board_art

}  // namespace trelvo
