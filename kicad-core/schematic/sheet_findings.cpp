#include "kicad-core/schematic/sheet_findings.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "kicad-core/base/rounding.h"
#include "kicad-core/schematic/sch_check.h"
#include "kicad-core/schematic/sch_hier.h"
#include "kicad-core/sexpr/numbers.h"

namespace kcore {

namespace {

namespace fs = std::filesystem;

bool near_point(double ax, double ay, double bx, double by) {
  return std::fabs(ax - bx) <= 0.001 && std::fabs(ay - by) <= 0.001;
}

bool power_or_flag(const ReviewPin& p) {
  return p.of_power_symbol || p.reference.starts_with("#PWR") || p.reference.starts_with("#FLG");
}
bool power_or_flag(const ReviewSymbol& s) {
  return s.power || s.reference.starts_with("#PWR") || s.reference.starts_with("#FLG");
}

SheetFinding finding(std::string_view check, std::string_view severity) {
  SheetFinding f;
  f.check = check;
  f.severity = severity;
  return f;
}

void dangling_ends(const SchReviewModel& review, std::vector<SheetFinding>& out) {
  for (const DanglingEnd& end : find_dangling_wire_ends(review)) {
    const ReviewWire& wire = review.wires[end.segment];
    SheetFinding f = finding("dangling_wire_end", "warning");
    f.at = {round4(end.x), round4(end.y)};
    f.uuid = wire.uuid;
    const std::string at = point_text(end.x, end.y);
    if (const std::optional<ConnectionTarget> near = nearest_connection_target(review, end.x, end.y, 1.27, wire.uuid)) {
      const double d = std::hypot(near->x - end.x, near->y - end.y);
      f.message = "Wire end at " + at + " connects to nothing; " + near->description + " is " + format_decimal4(d) +
                  " mm away at " + point_text(near->x, near->y);
      f.fix = SheetFix::SnapNearMiss;
    } else {
      f.message = "Wire end at " + at + " connects to nothing";
      f.fix = SheetFix::ExtendOrDeleteStub;
      f.fix_subject = wire.uuid;
    }
    out.push_back(std::move(f));
  }
}

void floating_labels(const SchReviewModel& review, const NetModel& nets, std::vector<SheetFinding>& out) {
  for (const ReviewLabel& l : review.labels) {
    bool attached = point_taken(l.x, l.y, nets.sheet_pins);
    for (const ReviewWire& w : review.wires)
      attached = attached || near_point(l.x, l.y, w.x1, w.y1) || near_point(l.x, l.y, w.x2, w.y2) ||
                 net_point_on_segment(l.x, l.y, w.x1, w.y1, w.x2, w.y2);
    for (const ReviewPin& p : review.pins) attached = attached || near_point(l.x, l.y, p.x, p.y);
    if (attached) continue;
    SheetFinding f = finding("floating_label", "error");
    f.at = {round4(l.x), round4(l.y)};
    f.uuid = l.uuid;
    f.nets = {l.text};
    f.message = l.kind + " label " + l.text + " at " + point_text(l.x, l.y) + " touches no wire or pin, so it names nothing";
    f.fix = SheetFix::MoveLabelOntoWire;
    out.push_back(std::move(f));
  }
}

void pin_checks(const SchReviewModel& review, const NetModel& nets, std::vector<SheetFinding>& out) {
  for (std::size_t i = 0; i < review.pins.size(); ++i) {
    const ReviewPin& p = review.pins[i];
    if (p.hidden || power_or_flag(p)) continue;
    const bool flagged = std::any_of(review.no_connects.begin(), review.no_connects.end(),
                                     [&](const ReviewPoint& n) { return near_point(n.x, n.y, p.x, p.y); });
    bool connected = point_is_connected(review, p.x, p.y, false) || point_taken(p.x, p.y, nets.sheet_pins);
    for (const ReviewLabel& l : review.labels) connected = connected || near_point(l.x, l.y, p.x, p.y);
    for (std::size_t j = 0; j < review.pins.size() && !connected; ++j)
      connected = j != i && near_point(review.pins[j].x, review.pins[j].y, p.x, p.y);
    const std::string pin = pin_label_text(p);
    if (!connected && !flagged && p.electrical_type != "passive" && p.electrical_type != "no_connect") {
      SheetFinding f = finding("unconnected_pin", "error");
      f.at = {round4(p.x), round4(p.y)};
      f.uuid = p.symbol_uuid;
      f.refs = {p.reference};
      f.message = pin + " (" + p.electrical_type + ") is not connected";
      const bool input = p.electrical_type == "input" || p.electrical_type == "power_in";
      f.fix = input ? SheetFix::WireOpenInput : SheetFix::WireOrFlagPin;
      if (input) f.fix_subject = p.reference + "." + p.number;
      out.push_back(std::move(f));
    } else if (connected && flagged) {
      SheetFinding f = finding("no_connect_connected", "warning");
      f.at = {round4(p.x), round4(p.y)};
      f.refs = {p.reference};
      f.message = pin + " is wired but also carries a no-connect flag";
      f.fix = SheetFix::DeleteFlagOrWire;
      out.push_back(std::move(f));
    }
  }
}

void net_checks(const SchReviewModel& review, const NetModel& nets, SheetCheckResult& result) {
  for (std::size_t n = 0; n < nets.nets.size(); ++n) {
    const Net& net = nets.nets[n];
    std::vector<const ReviewPin*> pins;
    bool flag = false, wired = false;
    for (const NetMember& m : net.members) {
      if (m.first == MemberKind::Pin && !power_or_flag(review.pins[m.second])) pins.push_back(&review.pins[m.second]);
      flag = flag || m.first == MemberKind::NoConnect;
      wired = wired || m.first == MemberKind::Wire || m.first == MemberKind::Label;
    }
    if (pins.size() == 1 && !flag && wired) {
      if (has_nonlocal_label(net.labels)) {
        ++result.cross_sheet_skipped;
      } else {
        const std::string name = net_display_name(nets, review, n);
        SheetFinding f = finding("single_pin_net", "warning");
        f.at = {round4(pins[0]->x), round4(pins[0]->y)};
        f.refs = {pins[0]->reference};
        f.nets = {name};
        f.message = "Net " + name + " reaches only " + pin_label_text(*pins[0]) +
                    ": a missing counterpart, an orphan label or a stub";
        f.fix = SheetFix::WireOrFlagStub;
        result.findings.push_back(std::move(f));
      }
    }
    std::set<std::string> names, rails;
    std::string listed;
    for (const NetLabel& l : net.labels) {
      if (l.first == "sheet_pin") continue;
      names.insert(l.second);
      if (l.first == "power" || l.first == "global") rails.insert(l.second);
      listed += (listed.empty() ? "" : ", ") + l.second + " (" + l.first + ")";
    }
    if (names.size() < 2) continue;
    const bool error = rails.size() >= 2;
    SheetFinding f = finding("shorted_nets", error ? "error" : "warning");
    for (const NetMember& m : net.members)
      if (m.first == MemberKind::Label) {
        f.at = {round4(review.labels[m.second].x), round4(review.labels[m.second].y)};
        break;
      }
    if (!f.at && !pins.empty()) f.at = {round4(pins[0]->x), round4(pins[0]->y)};
    for (const ReviewPin* p : pins) f.refs.push_back(p->reference + "." + p->number);
    f.nets.assign(names.begin(), names.end());
    f.message = "One net carries " + std::to_string(names.size()) + " names: " + listed +
                (error ? "; two power or global rails are shorted" : "; eeschema keeps one and warns (multiple_net_names)");
    f.fix = error ? SheetFix::BreakShortedRails : SheetFix::KeepOneName;
    result.findings.push_back(std::move(f));
  }
}

struct CheckText {
  std::string description, category, uuid;
  std::optional<std::string> owner;
  CheckBox box;
};

void overlap_checks(const SchReviewModel& review, std::vector<SheetFinding>& out) {
  std::vector<const ReviewSymbol*> bodies;
  for (const ReviewSymbol& s : review.symbols)
    if (s.has_body) bodies.push_back(&s);
  auto box_of = [](const ReviewSymbol& s) { return CheckBox{s.body_min_x, s.body_min_y, s.body_max_x, s.body_max_y}; };
  auto centre = [](const CheckBox& b) {
    return std::pair{round4(0.5 * (b.min_x + b.max_x)), round4(0.5 * (b.min_y + b.max_y))};
  };
  for (std::size_t i = 0; i < bodies.size(); ++i)
    for (std::size_t j = i + 1; j < bodies.size(); ++j) {
      const ReviewSymbol& a = *bodies[i];
      const ReviewSymbol& b = *bodies[j];
      if (a.reference == b.reference) continue;
      const std::optional<CheckBox> cut = box_intersection_inset(box_of(a), box_of(b), 0.25);
      if (!cut) continue;
      SheetFinding f = finding("overlap", power_or_flag(a) || power_or_flag(b) ? "info" : "warning");
      f.at = centre(*cut);
      f.refs = {a.reference, b.reference};
      f.message = a.reference + " and " + b.reference + " overlap (bodies and pins share " +
                  format_decimal4(cut->max_x - cut->min_x) + " x " + format_decimal4(cut->max_y - cut->min_y) + " mm)";
      f.fix = SheetFix::MoveSymbolClear;
      f.fix_subject = b.reference;
      f.bodies = {box_of(a), box_of(b)};
      out.push_back(std::move(f));
    }

  std::vector<CheckText> texts;
  for (const ReviewLabel& l : review.labels) {
    const TextBox t = text_box(l.x, l.y, l.text, l.size, l.angle, false, l.kind == "local" ? 0 : 1.5 * l.size);
    texts.push_back({l.kind + " label " + l.text, "label", l.uuid, std::nullopt, {t.min_x, t.min_y, t.max_x, t.max_y}});
  }
  for (const ReviewText& t : review.texts) {
    const bool field = t.kind == "field";
    texts.push_back({field ? "field " + t.name + " of " + t.owner.value_or("") : "text " + t.text, field ? "field" : "text",
                     t.uuid, field ? t.owner : std::nullopt, {t.box.min_x, t.box.min_y, t.box.max_x, t.box.max_y}});
  }
  for (const CheckText& t : texts)
    for (const ReviewSymbol* s : bodies) {
      if (power_or_flag(*s) || (t.owner && *t.owner == s->reference)) continue;
      const std::optional<CheckBox> cut = box_intersection_inset(t.box, box_of(*s), 0.15);
      if (!cut) continue;
      SheetFinding f = finding("overlap", t.category == "field" ? "info" : "warning");
      f.at = centre(*cut);
      f.uuid = t.uuid;
      f.refs = {s->reference};
      f.message = t.description + " runs over the body of " + s->reference;
      f.fix = SheetFix::MoveTextOffSymbol;
      out.push_back(std::move(f));
    }
  for (std::size_t i = 0; i < texts.size(); ++i)
    for (std::size_t j = i + 1; j < texts.size(); ++j) {
      if (texts[i].owner && texts[j].owner && *texts[i].owner == *texts[j].owner) continue;
      const std::optional<CheckBox> cut = box_intersection_inset(texts[i].box, texts[j].box, 0.15);
      if (!cut) continue;
      SheetFinding f = finding("overlap", "info");
      f.at = centre(*cut);
      for (const CheckText* t : {&texts[i], &texts[j]})
        if (t->owner) f.refs.push_back(*t->owner);
      f.message = texts[i].description + " and " + texts[j].description + " overlap";
      f.fix = SheetFix::MoveOneOfTwoTexts;
      out.push_back(std::move(f));
    }
}

}  // namespace

SheetCheckResult check_sheet(const SchReviewModel& review, const NetModel& nets, bool overlaps) {
  SheetCheckResult result;
  dangling_ends(review, result.findings);
  floating_labels(review, nets, result.findings);
  pin_checks(review, nets, result.findings);
  net_checks(review, nets, result);
  if (overlaps) overlap_checks(review, result.findings);
  return result;
}

Result<SheetConnectivityModel> load_sheet_connectivity(const fs::path& sheet, const std::optional<fs::path>& root) {
  Result<SchematicSheet> read = read_schematic(sheet);
  if (!read) return read.error();
  SheetConnectivityModel out;
  out.sheet = std::move(*read);
  std::optional<std::string> instance;
  if (Result<SheetContext> located = locate_sheet_in_hierarchy(sheet, root); located) {
    for (const SheetEntry& e : located->tree.entries)
      if (e.file_index && *e.file_index == located->edited) {
        instance = e.path;
        break;
      }
  }
  out.review = read_review_model(out.sheet.doc.root, instance);
  out.nets = build_net_model(out.review);
  return out;
}

std::vector<WireEndSnap> plan_wire_end_snaps(const SchReviewModel& review, double tolerance) {
  const std::vector<DanglingEnd> ends = find_dangling_wire_ends(review);
  const std::size_t n = ends.size();
  std::vector<std::optional<ConnectionTarget>> target(n);
  std::vector<std::optional<std::size_t>> onto_end(n);  // the target is that dangling end
  for (std::size_t k = 0; k < n; ++k) {
    target[k] = nearest_connection_target(review, ends[k].x, ends[k].y, tolerance, review.wires[ends[k].segment].uuid);
    if (!target[k]) continue;
    for (std::size_t o = 0; o < n; ++o)
      if (o != k && ends[o].segment != ends[k].segment && near_point(ends[o].x, ends[o].y, target[k]->x, target[k]->y))
        onto_end[k] = o;
  }
  // Two dangling ends that reach for each other join: the later one in file
  // order moves, the earlier stays. Moving both would swap them.
  enum class Fate { Free, Stays, Moved };
  std::vector<Fate> fate(n, Fate::Free);
  for (std::size_t k = 0; k < n; ++k)
    if (onto_end[k] && *onto_end[k] > k && onto_end[*onto_end[k]] == k) fate[k] = Fate::Stays;
  std::vector<WireEndSnap> out;
  for (std::size_t k = 0; k < n; ++k) {
    if (fate[k] == Fate::Stays) continue;  // the other end joins it
    const DanglingEnd& end = ends[k];
    WireEndSnap snap;
    snap.wire_uuid = review.wires[end.segment].uuid;
    snap.from_x = end.x;
    snap.from_y = end.y;
    std::optional<ConnectionTarget> near = target[k];
    // A dangling end that has already moved away is no longer there to join.
    if (near && onto_end[k]) {
      if (fate[*onto_end[k]] == Fate::Moved) near.reset();
      else fate[*onto_end[k]] = Fate::Stays;
    }
    if (near) {
      snap.to_x = near->x;
      snap.to_y = near->y;
      snap.distance = std::hypot(near->x - end.x, near->y - end.y);
      snap.target = near->description;
      snap.diagonal = std::fabs(near->x - end.other_x) > 1e-6 && std::fabs(near->y - end.other_y) > 1e-6;
      fate[k] = Fate::Moved;
    }
    out.push_back(std::move(snap));
  }
  return out;
}

std::size_t apply_wire_end_snaps(SexprDoc& doc, const std::vector<WireEndSnap>& snaps) {
  std::size_t applied = 0;
  for (const WireEndSnap& s : snaps) {
    if (!s.to_x) continue;
    const std::optional<std::size_t> index = child_index_by_uuid(doc.root, s.wire_uuid);
    if (!index) continue;
    SexprNode* pts = sexpr_find_child(doc.root.children[*index], "pts");
    if (pts == nullptr) continue;
    for (SexprNode& xy : pts->children) {
      if (!xy.is_list() || !sexpr_head_is(xy, "xy")) continue;
      const std::optional<double> x = sexpr_arg_f64(xy, 0), y = sexpr_arg_f64(xy, 1);
      if (!x || !y || !near_point(*x, *y, s.from_x, s.from_y)) continue;
      sexpr_set_child(xy, 0, sexpr_number(*s.to_x));
      sexpr_set_child(xy, 1, sexpr_number(*s.to_y));
      ++applied;
      break;
    }
  }
  return applied;
}

}  // namespace kcore
