#include "tests/support/planner_boards.h"

#include <cmath>

#include "kicad-core/board_edit/new_items.h"
#include "kicad-core/board_edit/routines.h"
#include "kicad-core/board_model/layer_stack.h"
#include "kicad-core/board_model/snapshot.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/sexpr/span_tree.h"
#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"

namespace trelvo_test {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

json project_classes(const fs::path& board_file) {
  fs::path pro = board_file;
  pro.replace_extension(".kicad_pro");
  const json p = json::parse(read_file(pro), nullptr, false);
  if (!p.is_object()) return json::array();
  return p.value("/net_settings/classes"_json_pointer, json::array());
}

kcore::NetChoice net_of(const std::string& text, const std::string& name) {
  auto pcb = kcore::parse_pcb(text, "board");
  if (!pcb) return {std::nullopt, name, true};
  auto net = kcore::resolve_net_name(*pcb, kcore::net_named(name));
  return net ? *net : kcore::NetChoice{std::nullopt, name, pcb->nets_by_name};
}

}  // namespace

json planner_input(const fs::path& board_file, const std::string& text) {
  auto snap = kcore::read_board_snapshot(text, board_file.string(), true);
  json board = std::holds_alternative<json>(snap) ? std::get<json>(snap) : json();
  json rules = json::array();
  for (const json& c : project_classes(board_file)) {
    const bool all = c.value("name", "") == "Default";
    if (all) {
      rules.push_back({{"kind", "width"}, {"preferredMm", c.value("track_width", 0.25)}});
      rules.push_back({{"kind", "via"}, {"sizeMm", c.value("via_diameter", 0.6)}, {"drillMm", c.value("via_drill", 0.3)}});
    }
    json row = {{"kind", "clearance"}, {"clearanceMm", c.value("clearance", 0.2)}};
    if (!all) row["scope1"] = c.value("name", "");
    rules.push_back(row);
  }
  auto stack = kcore::read_layer_stack(text);
  return {{"board", board}, {"rules", {{"rules", rules}}}, {"stack", stack ? *stack : json()}};
}

double project_max_clearance(const fs::path& board_file) {
  double best = 0.2;
  bool any = false;
  for (const json& c : project_classes(board_file)) {
    const double v = c.value("clearance", 0.0);
    best = any ? std::max(best, v) : v;
    any = true;
  }
  return best;
}

std::string without_net_copper(const std::string& text, const json& snapshot, const std::string& net) {
  kcore::RemoveItemsRequest request;
  // The snapshot is y-up; the routine works in KiCad's y-down frame.
  const auto point = [](const json& p) {
    return p.is_object() ? kcore::BoardPoint{p["x"].get<double>(), -p["y"].get<double>()}
                         : kcore::BoardPoint{p[0].get<double>(), -p[1].get<double>()};
  };
  for (const char* kind : {"tracks", "arcs"})
    for (const json& t : snapshot[kind])
      if (t.value("net", "") == net)
        request.tracks.push_back({point(t["start"]), point(t["end"]), t["layer"].get<std::string>()});
  for (const json& v : snapshot["vias"])
    if (v.value("net", "") == net) request.vias.push_back(point(v["position"]));
  if (request.tracks.empty() && request.vias.empty()) return text;
  auto out = kcore::remove_items_routine(request, text);
  return out ? out->text : text;
}

std::vector<std::string> route_net_items(const std::string& text, const json& route_net, const json& snapshot) {
  const kcore::NetChoice net = net_of(text, route_net["net"]);
  const double width = route_net["width"];
  std::vector<std::string> items;
  for (const json& path : route_net["paths"]) {
    struct P {
      double x, y;
      std::string layer;
    };
    std::vector<P> pts;
    for (const json& p : path) {
      if (p.contains("pad")) {
        for (const json& pad : snapshot["pads"])
          if (pad["ref"].get<std::string>() + "." + pad["name"].get<std::string>() == p["pad"])
            pts.push_back({pad["x"], pad["y"], ""});
        continue;
      }
      pts.push_back({p["x"], p["y"], p["layer"]});
    }
    // A pad point takes the layer of its neighbour in the path.
    for (std::size_t i = 0; i < pts.size(); ++i)
      if (pts[i].layer.empty())
        pts[i].layer = i == 0 ? (pts.size() > 1 ? pts[1].layer : route_net["layer"].get<std::string>())
                              : pts[i - 1].layer;
    if (pts.size() == 2 && pts[0].layer.empty()) pts[0].layer = pts[1].layer = route_net["layer"];
    for (std::size_t i = 0; i + 1 < pts.size(); ++i) {
      const P &a = pts[i], &b = pts[i + 1];
      if (a.layer != b.layer) {
        items.push_back(kcore::via_sexpr(a.x, -a.y, route_net["viaSize"], route_net["viaDrill"], {"F.Cu", "B.Cu"}, net));
        continue;
      }
      if (a.x == b.x && a.y == b.y) continue;
      items.push_back(kcore::segment_sexpr(a.x, -a.y, b.x, -b.y, width, a.layer, net));
    }
  }
  return items;
}

std::vector<std::string> place_vias_items(const std::string& text, const json& apply) {
  std::vector<std::string> items;
  for (const json& v : apply["args"]["vias"])
    items.push_back(kcore::via_sexpr(v["x"], -v["y"].get<double>(), v["size"], v["drill"], {"F.Cu", "B.Cu"},
                                     net_of(text, v["net"])));
  return items;
}

int unconnected_on_net(const json& report, const std::string& net) {
  int n = 0;
  if (!report.is_object()) return -1;
  for (const json& u : report.value("unconnected_items", json::array()))
    for (const json& item : u.value("items", json::array()))
      if (item.value("description", "").find("[" + net + "]") != std::string::npos) {
        ++n;
        break;
      }
  return n;
}

}  // namespace trelvo_test
