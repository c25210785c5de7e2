#include "kicad-core/geometry/orientation.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>

#include "kicad-core/geometry/ratsnest.h"

namespace kcore::geo {

namespace orientation_file {

// 0.001 mm, half away from zero, never -0.
double mm3(double v) {
  const double r = std::round(v * 1000) / 1000;
  return r == 0 ? 0.0 : r;
}

bool same_ascii_letters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (low(a[i]) != low(b[i])) return false;
  }
  return true;
}

Pt turned(Pt p, Pt c, double cs, double sn) {
  return {c.x + cs * (p.x - c.x) - sn * (p.y - c.y), c.y + sn * (p.x - c.x) + cs * (p.y - c.y)};
}

Box turned_box(const Box& b, Pt c, double cs, double sn) {
  Box out{INFINITY, INFINITY, -INFINITY, -INFINITY};
  for (const Pt& p : {Pt{b.min_x, b.min_y}, Pt{b.max_x, b.min_y}, Pt{b.min_x, b.max_y}, Pt{b.max_x, b.max_y}}) {
    const Pt q = turned(p, c, cs, sn);
    out.min_x = std::min(out.min_x, q.x), out.max_x = std::max(out.max_x, q.x);
    out.min_y = std::min(out.min_y, q.y), out.max_y = std::max(out.max_y, q.y);
  }
  return out;
}

// The same-side neighbours the turned box runs into where the present box
// did not reach. A box is coarse for a notched courtyard, so a part already
// inside a neighbour's box may only turn within the room it takes now.
std::vector<std::string> turn_collisions(const PartRoom& self, const std::vector<PartRoom>& rooms, const Box& turned) {
  std::vector<std::string> out;
  const Box& now = self.box;
  for (const PartRoom& other : rooms) {
    if (other.ref == self.ref || other.bottom != self.bottom) continue;
    const Box& o = other.box;
    if (!boxes_overlap(turned, o, 0)) continue;
    const Box meet{std::max(turned.min_x, o.min_x), std::max(turned.min_y, o.min_y), std::min(turned.max_x, o.max_x),
                   std::min(turned.max_y, o.max_y)};
    const double e = 1e-6;
    const bool within_now = meet.min_x >= now.min_x - e && meet.max_x <= now.max_x + e && meet.min_y >= now.min_y - e &&
                            meet.max_y <= now.max_y + e;
    if (!within_now) out.push_back(other.ref);
  }
  return out;
}

double suggested_rotation(double rotation, double turn) {
  double s = std::fmod(rotation + turn, 360.0);
  if (s < 0) s += 360;
  return s == 0 ? 0.0 : s;  // no negative zero on the wire
}

}  // namespace orientation_file

AirlineNets airline_nets(std::vector<AirlinePad> pads, std::size_t plane_net_pads, SharedNetScore shared) {
  AirlineNets out;
  out.plane_net_pads = plane_net_pads;
  out.shared = shared;
  for (std::size_t i = 0; i < pads.size(); ++i)
    if (!pads[i].net.empty()) out.nets[pads[i].net].push_back(i);
  out.pads = std::move(pads);
  return out;
}

double airline_score(const AirlineNets& ctx, const std::vector<MovedPad>& moved) {
  auto moved_at = [&](std::size_t pad) -> const Pt* {
    for (const MovedPad& m : moved)
      if (m.pad == pad) return &m.at;
    return nullptr;
  };
  auto nearest_staying = [&](const std::vector<std::size_t>& members, Pt p) {
    double best = std::numeric_limits<double>::infinity();
    for (std::size_t k : members)
      if (!moved_at(k)) best = std::min(best, std::hypot(ctx.pads[k].at.x - p.x, ctx.pads[k].at.y - p.y));
    return std::isfinite(best) ? best : 0.0;
  };
  double total = 0;
  if (ctx.shared == SharedNetScore::EachPad) {
    for (const MovedPad& m : moved) {
      if (m.pad >= ctx.pads.size()) continue;
      auto net = ctx.nets.find(ctx.pads[m.pad].net);
      if (net == ctx.nets.end()) continue;
      std::vector<Pt> others;
      for (std::size_t k : net->second)
        if (!moved_at(k)) others.push_back(ctx.pads[k].at);
      if (others.empty()) continue;
      if (others.size() < ctx.plane_net_pads) {
        others.push_back(m.at);
        total += mst_length(others);
      } else {
        total += nearest_staying(net->second, m.at);
      }
    }
    return total;
  }
  std::vector<std::string> touched;
  for (const MovedPad& m : moved)
    if (m.pad < ctx.pads.size() && ctx.nets.count(ctx.pads[m.pad].net)) touched.push_back(ctx.pads[m.pad].net);
  std::sort(touched.begin(), touched.end());
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  for (const std::string& name : touched) {
    const std::vector<std::size_t>& members = ctx.nets.at(name);
    if (members.size() <= ctx.plane_net_pads) {
      std::vector<Pt> pts;
      for (std::size_t i : members) {
        const Pt* m = moved_at(i);
        pts.push_back(m ? *m : ctx.pads[i].at);
      }
      total += mst_length(pts);
      continue;
    }
    for (std::size_t i : members)
      if (const Pt* m = moved_at(i)) total += nearest_staying(members, *m);
  }
  return total;
}

TurnReport advise_turns(const AirlineNets& nets, const std::vector<TurnablePart>& parts, const TurnRules& rules) {
  using namespace orientation_file;
  std::map<std::string, std::vector<std::size_t>> pads_of;
  for (std::size_t i = 0; i < nets.pads.size(); ++i) pads_of[nets.pads[i].ref].push_back(i);
  auto room_of = [&](const std::string& ref) -> const PartRoom* {
    if (!rules.rooms) return nullptr;
    for (const PartRoom& r : *rules.rooms)
      if (same_ascii_letters(r.ref, ref)) return &r;
    return nullptr;
  };

  TurnReport report;
  std::map<std::string, PartRoom> turned_to;  // the room each suggested turn gives its part
  for (const TurnablePart& part : parts) {
    auto own = pads_of.find(part.ref);
    if (own == pads_of.end() || own->second.size() != 2) continue;
    ++report.checked;
    auto score = [&](double turn) {
      const double a = turn * std::numbers::pi / 180, cs = std::cos(a), sn = std::sin(a) * rules.turn_sign;
      std::vector<MovedPad> moved;
      for (std::size_t p : own->second) moved.push_back({p, turned(nets.pads[p].at, part.origin, cs, sn)});
      return airline_score(nets, moved);
    };
    auto room_turned = [&](const PartRoom& self, double turn) {
      const double a = turn * std::numbers::pi / 180;
      return turned_box(self.box, part.origin, std::cos(a), std::sin(a) * rules.turn_sign);
    };
    const double now = score(0);
    const PartRoom* self = room_of(part.ref);
    // A turn into a neighbour is left out; the best such turn that would
    // have won is listed apart so the caller sees why.
    double best = now;
    int turn = 0;
    std::optional<HeldTurn> held;
    for (const int t : {90, 180, 270}) {
      const double s = score(t);
      if (!(s < best - 1e-9)) continue;
      std::vector<std::string> hits = self ? turn_collisions(*self, *rules.rooms, room_turned(*self, t)) : std::vector<std::string>{};
      if (!hits.empty()) {
        if (now - s >= rules.min_gain_mm && (!held || s < held->then_mm - 1e-9))
          held = HeldTurn{part.ref, suggested_rotation(part.rotation, t), s, std::move(hits)};
        continue;
      }
      best = s, turn = t;
    }
    if (held && held->then_mm < best - 1e-9) {
      held->then_mm = mm3(held->then_mm);
      report.held.push_back(std::move(*held));
    }
    if ((turn == 0 && !rules.list_unturned) || !(now - best >= rules.min_gain_mm)) continue;
    if (self) turned_to[part.ref] = {self->ref, self->bottom, room_turned(*self, turn)};
    report.suggestions.push_back({part.ref, part.rotation, suggested_rotation(part.rotation, turn), turn, mm3(now),
                                  mm3(best), mm3(now - best)});
  }
  std::stable_sort(report.suggestions.begin(), report.suggestions.end(),
                   [](const TurnAdvice& a, const TurnAdvice& b) { return b.saves_mm < a.saves_mm; });
  if (!rules.rooms) return report;
  // Two neighbours may each turn into the space the other's turn takes: the
  // larger saving keeps its turn.
  std::vector<TurnAdvice> kept;
  std::vector<std::pair<std::string, PartRoom>> taken;
  for (TurnAdvice& s : report.suggestions) {
    auto mine = turned_to.find(s.ref);
    std::vector<std::string> hits;
    if (mine != turned_to.end()) {
      for (const auto& [other, room] : taken)
        if (room.bottom == mine->second.bottom && boxes_overlap(room.box, mine->second.box, 0)) hits.push_back(other);
      if (hits.empty()) taken.emplace_back(s.ref, mine->second);
    }
    if (hits.empty()) kept.push_back(std::move(s));
    else report.held.push_back({s.ref, s.suggested, s.then_mm, std::move(hits)});
  }
  report.suggestions = std::move(kept);
  return report;
}

}  // namespace kcore::geo
