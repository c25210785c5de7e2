#include "kicad-core/freerouting/routed_copper.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "kicad-core/base/rounding.h"
#include "kicad-core/board_edit/new_items.h"
#include "kicad-core/ipc/copper_commit.h"
#include "kicad-core/ipc/drive_turn.h"
#include "kicad-core/ipc/live_checks.h"
#include "kicad-core/ipc/revision_gate.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/routing/file_copper.h"
#include "kicad-core/server_state/progress.h"

namespace kcore {

using nlohmann::json;

namespace {

struct RoutedCell {
  std::int64_t x = 0, y = 0;
  bool operator==(const RoutedCell&) const = default;
};
struct RoutedCellHash {
  std::size_t operator()(const RoutedCell& c) const {
    return std::hash<std::int64_t>()(c.x * 1000003 ^ (c.y << 1));
  }
};

RoutedCell routed_cell(double x, double y) {
  return {static_cast<std::int64_t>(std::floor(x / kRoutedPointTolerance)),
          static_cast<std::int64_t>(std::floor(y / kRoutedPointTolerance))};
}

bool routed_near(double ax, double ay, double bx, double by) {
  // The grid's own rounding must not split a point that is exactly on the
  // tolerance, hence the nanometre of slack.
  return std::abs(ax - bx) <= kRoutedPointTolerance + 1e-9 && std::abs(ay - by) <= kRoutedPointTolerance + 1e-9;
}

// The board's segments with both ends and a layer, by the cell of their start.
class ExistingCopperIndex {
 public:
  explicit ExistingCopperIndex(const Pcb& pcb) : pcb_(pcb) {
    for (std::size_t i = 0; i < pcb.segments.size(); ++i) {
      const PcbSegment& s = pcb.segments[i];
      if (s.start && s.end && s.layer) by_start_[routed_cell(s.start->x, s.start->y)].push_back(i);
    }
    for (std::size_t i = 0; i < pcb.vias.size(); ++i) {
      const PcbVia& v = pcb.vias[i];
      if (v.at) vias_[routed_cell(v.at->x, v.at->y)].push_back(i);
    }
  }

  bool has_segment(const geo::Pt& p, const geo::Pt& q, const std::string& layer) const {
    return has_directed(p, q, layer) || has_directed(q, p, layer);
  }

  bool has_via(double x, double y) const {
    const RoutedCell c = routed_cell(x, y);
    for (std::int64_t dx = -1; dx <= 1; ++dx)
      for (std::int64_t dy = -1; dy <= 1; ++dy) {
        auto it = vias_.find({c.x + dx, c.y + dy});
        if (it == vias_.end()) continue;
        for (std::size_t i : it->second)
          if (routed_near(pcb_.vias[i].at->x, pcb_.vias[i].at->y, x, y)) return true;
      }
    return false;
  }

 private:
  bool has_directed(const geo::Pt& a, const geo::Pt& b, const std::string& layer) const {
    const RoutedCell c = routed_cell(a.x, a.y);
    for (std::int64_t dx = -1; dx <= 1; ++dx)
      for (std::int64_t dy = -1; dy <= 1; ++dy) {
        auto it = by_start_.find({c.x + dx, c.y + dy});
        if (it == by_start_.end()) continue;
        for (std::size_t i : it->second) {
          const PcbSegment& s = pcb_.segments[i];
          if (*s.layer == layer && routed_near(s.start->x, s.start->y, a.x, a.y) &&
              routed_near(s.end->x, s.end->y, b.x, b.y))
            return true;
        }
      }
    return false;
  }

  const Pcb& pcb_;
  std::unordered_map<RoutedCell, std::vector<std::size_t>, RoutedCellHash> by_start_;
  std::unordered_map<RoutedCell, std::vector<std::size_t>, RoutedCellHash> vias_;
};

}  // namespace

std::size_t RoutedPlan::segments() const {
  std::size_t n = 0;
  for (const NetCopper& c : nets) n += c.tracks.size();
  return n;
}

std::size_t RoutedPlan::vias() const {
  std::size_t n = 0;
  for (const NetCopper& c : nets) n += c.vias.size();
  return n;
}

RoutedPlan plan_routed_copper(const SessionRoutes& session, const Pcb& pcb, const RouteRules& rules,
                              const RoutedCopperRequest& request) {
  RoutedPlan plan;
  plan.routedNets = request.routedNets;
  plan.planeLayers = request.planeLayers;
  std::set<std::string, std::less<>> board_nets;
  for (const PcbNet& n : pcb.nets) board_nets.insert(n.name);
  const std::optional<std::vector<std::string>>* filter = request.nets;
  auto routable = [&](const std::string& name) {
    if (name.empty() || !board_nets.contains(name)) return false;
    if (!filter || !*filter) return true;
    return std::find((*filter)->begin(), (*filter)->end(), name) != (*filter)->end();
  };
  const std::vector<std::string> copper = copper_layer_names(pcb.layers);
  const ExistingCopperIndex existing(pcb);
  std::map<std::string, std::size_t, std::less<>> record_of;
  auto record = [&](const std::string& net) -> NetCopper& {
    auto [it, added] = record_of.try_emplace(net, plan.nets.size());
    if (added) {
      NetCopper fresh;
      fresh.net = net;
      plan.nets.push_back(std::move(fresh));
    }
    return plan.nets[it->second];
  };
  for (const SessionWire& wire : session.wires) {
    if (!routable(wire.net) || std::find(copper.begin(), copper.end(), wire.layer) == copper.end()) continue;
    NetCopper& rec = record(wire.net);
    const NetRouteRule rule = rules_for_net(rules, wire.net);
    for (std::size_t i = 0; i + 1 < wire.points.size(); ++i) {
      const geo::Pt& p = wire.points[i];
      const geo::Pt& q = wire.points[i + 1];
      if (std::abs(p.x - q.x) < kRoutedPointTolerance && std::abs(p.y - q.y) < kRoutedPointTolerance) continue;
      if (existing.has_segment(p, q, wire.layer)) {
        rec.skippedExisting += 1;
        continue;
      }
      double width = wire.width;
      if (rule.trackWidth > wire.width + kWiderClassTolerance) {
        width = rule.trackWidth;
        rec.widened += 1;
      }
      rec.tracks.push_back(PlannedSegment{
          .layer = wire.layer, .startX = p.x, .startY = p.y, .endX = q.x, .endY = q.y, .width = width});
    }
  }
  for (const SessionVia& via : session.vias) {
    if (!routable(via.net)) continue;
    NetCopper& rec = record(via.net);
    if (existing.has_via(via.x, via.y)) {
      rec.skippedExisting += 1;
      continue;
    }
    const NetRouteRule rule = rules_for_net(rules, via.net);
    PlannedVia planned;
    planned.x = via.x;
    planned.y = via.y;
    planned.size = via.size.value_or(rule.viaDiameter);
    planned.drill = via.drill.value_or(rule.viaDrill);
    if (planned.drill >= planned.size) planned.drill = round6(planned.size / 2);
    rec.vias.push_back(std::move(planned));
  }
  std::erase_if(plan.nets, [](const NetCopper& c) { return c.tracks.empty() && c.vias.empty(); });
  return plan;
}

json routed_json(const RoutedPlan& plan) {
  json nets = json::array();
  json per_net = json::array();
  std::size_t skipped = 0, widened = 0, on_planes = 0;
  std::set<std::string, std::less<>> named;
  for (const NetCopper& c : plan.nets) {
    nets.push_back(c.net);
    named.insert(c.net);
    skipped += c.skippedExisting;
    widened += c.widened;
    for (const PlannedSegment& s : c.tracks)
      if (std::find(plan.planeLayers.begin(), plan.planeLayers.end(), s.layer) != plan.planeLayers.end())
        on_planes += 1;
    per_net.push_back({{"net", c.net}, {"segments", c.tracks.size()}, {"vias", c.vias.size()}, {"widened", c.widened}});
  }
  json unrouted = json::array();
  for (const std::string& n : plan.routedNets)
    if (!named.contains(n)) unrouted.push_back(n);
  return {{"nets", std::move(nets)},
          {"netCount", plan.nets.size()},
          {"segments", plan.segments()},
          {"vias", plan.vias()},
          {"skippedExisting", skipped},
          {"unroutedNets", std::move(unrouted)},
          {"widened", widened},
          {"segmentsOnPlaneLayers", on_planes},
          {"planeLayers", plan.planeLayers},
          {"perNet", std::move(per_net)}};
}

void uncount_routed_net(json& routed, const std::string& net) {
  json& nets = routed["nets"];
  if (!nets.is_array()) return;
  const auto it = std::find(nets.begin(), nets.end(), json(net));
  if (it == nets.end()) return;
  nets.erase(it);
  routed["netCount"] = nets.size();
  routed["unroutedNets"].push_back(net);
}

json routed_copper_json(const RoutedPlan& plan) {
  json out = json::array();
  for (const NetCopper& c : plan.nets) {
    json tracks = json::array();
    for (const PlannedSegment& s : c.tracks)
      tracks.push_back({{"start", {s.startX, s.startY}}, {"end", {s.endX, s.endY}}, {"layer", s.layer}, {"width", s.width}});
    json vias = json::array();
    for (const PlannedVia& v : c.vias)
      vias.push_back({{"at", {v.x, v.y}}, {"layers", {v.layers[0], v.layers[1]}}, {"size", v.size}, {"drill", v.drill}});
    out.push_back({{"net", c.net},
                   {"segments", std::move(tracks)},
                   {"vias", std::move(vias)},
                   {"skippedExisting", c.skippedExisting},
                   {"widened", c.widened}});
  }
  return out;
}

Result<json> apply_routed_copper_file(const RoutedPlan& plan, const LoadedBoard& board, bool backup) {
  std::vector<std::string> items;
  for (const NetCopper& c : plan.nets) {
    Result<NetChoice> net = resolve_net_name(board.pcb, net_named(c.net));
    if (!net) return net.error();
    for (const PlannedSegment& s : c.tracks)
      items.push_back(segment_sexpr(s.startX, s.startY, s.endX, s.endY, s.width, s.layer, *net));
    for (const PlannedVia& v : c.vias)
      items.push_back(via_sexpr(v.x, v.y, v.size, v.drill, {v.layers[0], v.layers[1]}, *net));
  }
  Result<std::optional<std::string>> written = write_board_items(board, items, backup);
  if (!written) return written.error();
  return json{{"applied", "file"},
              {"backup", *written ? json(**written) : json(nullptr)},
              {"reloaded", false},
              {"source", "file"}};
}

namespace {

std::unique_lock<ipc::DriveLock> maybe_lock(ipc::DriveLock* m) {
  return m ? std::unique_lock<ipc::DriveLock>(*m) : std::unique_lock<ipc::DriveLock>();
}

CoreError live_apply_stopped(CoreError error, const std::string& net, const json& committed, std::size_t undo_steps) {
  const json& detail = error.detail_or_empty();
  // Nets already landed changed the board, whatever this step's outcome; an
  // unknown outcome stays unknown.
  json mutated = detail.contains("mutated") ? detail["mutated"] : json(false);
  if (undo_steps > 0 && !mutated.is_null()) mutated = true;
  error = with_detail(std::move(error), "mutated", mutated);
  error = with_detail(std::move(error), "netsCommitted", committed);
  error = with_detail(std::move(error), "stoppedAtNet", net);
  return with_detail(std::move(error), "undoSteps", undo_steps);
}

}  // namespace

Result<json> apply_routed_copper_live(const RoutedPlan& plan, const LiveApplyRequest& request) {
  std::unique_lock<ipc::DriveLock> drive = maybe_lock(request.driveLock);
  json committed = json::array();
  std::size_t undo_steps = 0;
  Result<ipc::IpcSession> session = ipc::open_live_board(request.target, request.dirs);
  const std::string first_net = plan.nets.empty() ? std::string() : plan.nets.front().net;
  if (!session) return live_apply_stopped(session.error(), first_net, committed, undo_steps);
  std::string expected = request.expectedRevision;
  std::size_t created = 0;
  std::map<std::string, std::string> net_of_id;
  for (const NetCopper& c : plan.nets) {
    PlannedCopper copper;
    copper.netName = c.net;
    copper.segments = c.tracks;
    copper.vias = c.vias;
    // One Undo step per net, however many batches carry its items.
    Result<std::vector<std::string>> ids =
        ipc::commit_created_copper(*session, expected, {&copper}, "Freerouting " + c.net, kLiveBatchItems);
    if (!ids) return live_apply_stopped(ids.error(), c.net, committed, undo_steps);
    undo_steps += 1;
    created += ids->size();
    for (const std::string& id : *ids) net_of_id[id] = c.net;
    if (Result<std::string> after = ipc::live_board_revision(*session)) expected = *after;
    committed.push_back(c.net);
  }
  // KiCad hands copper that touches another net's pad that net on commit:
  // such a net is named and is not routed.
  json changed = json::array();
  if (Result<ipc::LiveBoard> back = ipc::read_live_board(*session); back && back->pcb.nets_by_name) {
    std::map<std::string, std::set<std::string>> moved;
    auto note = [&](const std::optional<std::string>& uuid, const std::string& now_on) {
      if (!uuid) return;
      auto it = net_of_id.find(*uuid);
      if (it != net_of_id.end() && it->second != now_on) moved[it->second].insert(now_on);
    };
    for (const PcbSegment& s : back->pcb.segments) note(s.uuid, s.net_name);
    for (const PcbVia& v : back->pcb.vias) note(v.uuid, v.net_name);
    for (const auto& [net, to] : moved) changed.push_back({{"net", net}, {"netChanged", true}, {"movedTo", to}});
    expected = back->revision;
  }
  return json{{"applied", "ipc"},     {"backup", nullptr},    {"undoSteps", undo_steps},
              {"netsCommitted", committed}, {"itemIds", created}, {"revision", expected},
              {"source", "live-editor"}, {"saved", false},     {"netsChanged", std::move(changed)}};
}

json drc_after_file_apply(const std::optional<std::filesystem::path>& kicad_cli, const std::filesystem::path& board) {
  std::error_code ec;
  if (!kicad_cli || !std::filesystem::exists(*kicad_cli, ec))
    return {{"available", false}, {"reason", "no local kicad-cli"}};
  CheckRun run = run_check_report(*kicad_cli, CheckKind::Drc, board, {}, std::chrono::seconds(180));
  if (!run.report) {
    if (run.run.timedOut) return {{"available", false}, {"reason", "kicad-cli DRC timed out"}};
    return {{"available", false},
            {"reason", "kicad-cli exit " + std::to_string(run.run.exitCode) + ": " +
                           truncate_chars(run.run.stderr_text, 300)}};
  }
  json drc = summarize_drc_erc_report(*run.report);
  drc["available"] = true;
  drc["elapsedMs"] = run.run.elapsedMs;
  return drc;
}

json drc_after_live_apply(const LiveTarget& target, const ipc::LiveKicadDirs& dirs, ipc::DriveLock* drive_lock) {
  std::unique_lock<ipc::DriveLock> drive = maybe_lock(drive_lock);
  Result<ipc::LiveRoutingCheck> check = ipc::routing_validate_live(target, dirs);
  if (!check) {
    return {{"available", false}, {"reason", check.error().message}, {"errorCode", check.error().code}};
  }
  const json& summary = check->summary ? *check->summary : json::object();
  auto pick = [&](const char* key) { return summary.contains(key) ? summary[key] : json(nullptr); };
  return {{"available", true},        {"source", "live-editor-snapshot"},
          {"errors", pick("errors")}, {"warnings", pick("warnings")},
          {"unconnected", pick("unconnected")}, {"clean", pick("clean")},
          {"summary", summary},       {"revision", check->revision}};
}

}  // namespace kcore
