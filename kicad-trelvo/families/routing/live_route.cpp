// kicad_route_net, kicad_remove_route and kicad_ripup_nets on a board open
// in KiCad's PCB editor.
#include "kicad-trelvo/families/routing/live_route.h"

#include <functional>

#include <nlohmann/json.hpp>

#include "kicad-core/ipc/copper_commit.h"
#include "kicad-core/ipc/revision_gate.h"
#include "kicad-core/ipc/route_remove.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/board_edit_args.h"
#include "kicad-trelvo/replies.h"

namespace trelvo {
namespace verbs_live_route_file {

using nlohmann::json;
namespace ipc = kcore::ipc;

bool validate_arg(const json& args) {
  const json* v = kcore::arg_ptr(args, "validate");
  return !(v && v->is_boolean() && !v->get<bool>());
}

std::optional<double> number(const json& args, const char* key, std::optional<std::string>& bad) {
  const json* v = kcore::arg_ptr(args, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_number()) {
    bad = std::string(key) + " must be a number of millimetres";
    return std::nullopt;
  }
  return v->get<double>();
}

kcore::RouteWaypoint waypoint(const json& p) {
  kcore::RouteWaypoint w;
  auto coordinate = [&](const json& v, std::optional<double>& out) {
    if (v.is_number()) out = v.get<double>();
    else w.bad = "x and y must be numbers of millimetres";
  };
  if (p.is_array()) {
    if (p.size() < 2 || p.size() > 3) {
      w.bad = "a point list is [x, y] or [x, y, layer]";
      return w;
    }
    coordinate(p[0], w.x);
    coordinate(p[1], w.y);
    if (p.size() == 3) {
      if (p[2].is_string()) w.layer = p[2].get<std::string>();
      else w.bad = "layer must be a layer name";
    }
    return w;
  }
  if (!p.is_object()) {
    w.bad = "a point is {x, y, layer?}, {pad: \"U1.7\"} or [x, y]";
    return w;
  }
  if (const json* pad = kcore::arg_ptr(p, "pad"); pad && !pad->is_null()) {
    if (pad->is_string()) w.pad = pad->get<std::string>();
    else w.bad = "pad must be a pad name such as U1.7";
  } else {
    const json* x = kcore::arg_ptr(p, "x");
    const json* y = kcore::arg_ptr(p, "y");
    if (!x || !y) w.bad = "a point needs x and y, or a pad";
    else coordinate(*x, w.x), coordinate(*y, w.y);
  }
  if (const json* layer = kcore::arg_ptr(p, "layer"); layer && !layer->is_null()) {
    if (layer->is_string()) w.layer = layer->get<std::string>();
    else w.bad = "layer must be a layer name";
  }
  return w;
}

kcore::RouteRequest route_request(const json& args, std::optional<std::string>& bad_number) {
  kcore::RouteRequest r;
  if (const json* net = kcore::arg_ptr(args, "net"); net && net->is_string()) r.net = net->get<std::string>();
  r.width = number(args, "width", bad_number);
  r.viaSize = number(args, "viaSize", bad_number);
  r.viaDrill = number(args, "viaDrill", bad_number);
  if (auto layer = string_arg(args, "layer")) r.layer = kcore::trim_ws(*layer);
  const json* paths = kcore::arg_ptr(args, "paths");
  const json* points = kcore::arg_ptr(args, "points");
  if (paths && !paths->is_null()) {
    if (!paths->is_array()) {
      r.pathsError = "paths must be a list of paths, each a list of points";
      return r;
    }
    for (const json& path : *paths) {
      if (!path.is_array()) {
        r.pathsError = "paths must be a list of paths, each a list of points";
        return r;
      }
      std::vector<kcore::RouteWaypoint> ws;
      for (const json& p : path) ws.push_back(waypoint(p));
      r.paths.push_back(std::move(ws));
    }
  } else if (points && !points->is_null()) {
    if (!points->is_array()) {
      r.pathsError = "points must be a list of points";
      return r;
    }
    std::vector<kcore::RouteWaypoint> ws;
    for (const json& p : *points) ws.push_back(waypoint(p));
    r.paths.push_back(std::move(ws));
  }
  return r;
}

}  // namespace verbs_live_route_file

nlohmann::json with_board_revision(
    const nlohmann::json& args, const kcore::ipc::LiveKicadDirs& dirs,
    const std::function<kcore::Result<nlohmann::json>(const std::optional<std::string>& expected)>& run) {
  using nlohmann::json;
  namespace ipc = kcore::ipc;
  kcore::Result<std::optional<std::string>> revision = expected_revision_arg(args);
  if (!revision) return core_error_reply(revision.error(), "");
  const kcore::LiveTarget target = live_target_arg(args);
  kcore::Result<ipc::TranslatedRevision> translated = ipc::translate_standard_revision(target, *revision, dirs);
  if (!translated) return ipc_error_reply(translated.error());
  kcore::Result<json> reply = run(translated->expected);
  if (!reply) return ipc_error_reply(reply.error());
  if (translated->replaced && reply->value("success", false))
    if (std::optional<ipc::LiveRevisions> now = ipc::read_live_revisions(target, dirs)) {
      (*reply)["kicadRevision"] = now->kicadRevision;
      (*reply)["revision"] = now->standardRevision;
    }
  return *reply;
}

nlohmann::json live_route_net(const nlohmann::json& args, const kcore::ipc::LiveKicadDirs& dirs) {
  using namespace verbs_live_route_file;
  std::optional<std::string> bad_number;
  const kcore::RouteRequest request = route_request(args, bad_number);
  if (bad_number)
    return core_error_reply(kcore::with_detail(kcore::core_error("invalid_geometry", *bad_number), "mutated", false),
                            "width, viaSize and viaDrill are millimetres (defaults 0.25, 0.6, 0.3).");
  return with_board_revision(args, dirs, [&](const std::optional<std::string>& expected) {
    ipc::LiveEditSwitches switches;
    switches.validate = validate_arg(args);
    switches.dryRun = bool_arg(args, "dryRun");
    switches.save = bool_arg(args, "save");
    switches.expectedRevision = expected;
    return ipc::route_net_live(live_target_arg(args), dirs, switches, request);
  });
}

nlohmann::json live_remove_route(const nlohmann::json& args, const kcore::ipc::LiveKicadDirs& dirs) {
  using namespace verbs_live_route_file;
  ipc::RemoveRouteRequest request;
  request.target = live_target_arg(args);
  const json* list = kcore::arg_ptr(args, "itemIds");
  if (list && list->is_array() && !list->empty() && list->size() <= ipc::kMaxRemoveIds &&
      std::all_of(list->begin(), list->end(), [](const json& e) { return e.is_string(); }))
    request.itemIds = list->get<std::vector<std::string>>();
  request.dryRun = bool_arg(args, "dryRun");
  request.validate = validate_arg(args);
  return with_board_revision(args, dirs, [&](const std::optional<std::string>& expected) {
    request.expectedRevision = expected;
    return ipc::remove_route_live(request, dirs);
  });
}

nlohmann::json live_ripup_nets(const nlohmann::json& args, const kcore::ipc::LiveKicadDirs& dirs) {
  using namespace verbs_live_route_file;
  ipc::RipupRequest request;
  request.target = live_target_arg(args);
  const json* nets = kcore::arg_ptr(args, "nets");
  if (nets && nets->is_array()) {
    for (const json& n : *nets)
      if (n.is_string()) request.nets.push_back(n.get<std::string>());
  } else if (nets && nets->is_string()) {
    const std::string text = nets->get<std::string>();
    std::size_t from = 0;
    while (from <= text.size()) {
      const std::size_t comma = std::min(text.find(',', from), text.size());
      std::string piece = kcore::trim_ws(std::string_view(text).substr(from, comma - from));
      if (!piece.empty()) request.nets.push_back(std::move(piece));
      from = comma + 1;
    }
  }
  // A repeated name is one entry.
  std::vector<std::string> unique;
  for (std::string& n : request.nets)
    if (std::find(unique.begin(), unique.end(), n) == unique.end()) unique.push_back(std::move(n));
  request.nets = std::move(unique);
  request.dryRun = bool_arg(args, "dryRun");
  request.validate = validate_arg(args);
  if (request.nets.empty())
    return core_error_reply(kcore::with_detail(kcore::core_error("missing_arg", "nets is required: [\"GND\", \"/SDA\"]"),
                                               "mutated", false),
                            "Name the nets as kicad_list_nets spells them.");
  return with_board_revision(args, dirs, [&](const std::optional<std::string>& expected) {
    request.expectedRevision = expected;
    return ipc::ripup_nets_live(request, dirs);
  });
}

}  // namespace trelvo
