// Verbs of the route_edit family: existing tracks changed in place.
#include "kicad-trelvo/families/route_edit/handlers.h"

#include <nlohmann/json.hpp>

#include "kicad-core/board_edit/track_changes.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/board_reads.h"
#include "kicad-trelvo/replies.h"

namespace trelvo {
namespace route_edit_family {

using nlohmann::json;

// {x, y} or [x, y] in mm.
std::optional<std::pair<double, double>> route_edit_point(const json& v) {
  if (v.is_array() && v.size() >= 2 && v[0].is_number() && v[1].is_number()) return std::pair{v[0].get<double>(), v[1].get<double>()};
  if (v.is_object() && v.contains("x") && v.contains("y") && v["x"].is_number() && v["y"].is_number())
    return std::pair{v["x"].get<double>(), v["y"].get<double>()};
  return std::nullopt;
}

json modify_track(const json& args) {
  std::vector<kcore::TrackChange> changes;
  if (const json* list = kcore::arg_ptr(args, "changes"); list && list->is_array()) {
    for (const json& c : *list) {
      if (!c.is_object() || !c.value("id", json()).is_string())
        return error_reply("invalid_args", "every change needs an id", "[{id, width?, layer?, start?, end?}]; kicad_routing_state gives the ids.");
      kcore::TrackChange change{c["id"].get<std::string>()};
      if (c.contains("width") && c["width"].is_number()) change.width = c["width"].get<double>();
      if (c.contains("layer") && c["layer"].is_string()) change.layer = c["layer"].get<std::string>();
      if (c.contains("start")) change.start = route_edit_point(c["start"]);
      if (c.contains("end")) change.end = route_edit_point(c["end"]);
      changes.push_back(std::move(change));
    }
  } else if (const json* ids = kcore::arg_ptr(args, "itemIds"); ids && ids->is_array()) {
    const json* width = kcore::arg_ptr(args, "width");
    for (const json& id : *ids)
      if (id.is_string())
        changes.push_back({id.get<std::string>(), width && width->is_number() ? std::optional<double>(width->get<double>()) : std::nullopt});
  }
  if (changes.empty())
    return error_reply("missing_arg", "changes is required", "[{id, width?, layer?, start?, end?}]; kicad_routing_state gives the ids.");
  return routed_board_edit(args, [changes](const std::string& text) { return kcore::track_changes_routine(changes, text); });
}

}  // namespace route_edit_family

}  // namespace trelvo
