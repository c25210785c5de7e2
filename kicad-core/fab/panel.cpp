// The panel builder: outline, copper scan, board copies with renamed nets,
// and the assembled panel text. The frame, tabs and rule report are in
// panel_frame.cpp.
#include "kicad-core/fab/panel.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "kicad-core/base/rounding.h"
#include "kicad-core/board_model/layer_stack.h"
#include "kicad-core/board_model/snapshot.h"
#include "kicad-core/fab/panel_frame.h"
#include "kicad-core/geometry/arcs.h"
#include "kicad-core/geometry/panel_layout.h"
#include "kicad-core/sexpr/lossless_tree.h"
#include "kicad-core/sexpr/numbers.h"

namespace kcore {

using nlohmann::json;

namespace panelwork {

constexpr double kOnEdgeTol = 1e-4;

constexpr std::array<std::string_view, 12> kHeaderHeads = {
    "version", "generator", "generator_version", "general", "paper", "title_block",
    "layers", "setup", "property", "net", "embedded_fonts", "embedded_files"};

bool is_header_head(std::string_view head) {
  return std::find(kHeaderHeads.begin(), kHeaderHeads.end(), head) != kHeaderHeads.end();
}

std::string_view head_of(const SexprNode& n) { return sexpr_head(n).value_or(std::string_view()); }

bool is_edge_cuts_graphic(const SexprNode& n) {
  return n.is_list() && head_of(n).starts_with("gr_") && sexpr_child_value(n, "layer") == std::string("Edge.Cuts");
}

// An unquoted integer token: a net number. A quoted "3" is a net named 3.
std::optional<std::int64_t> raw_integer(const SexprNode& n) {
  if (!n.is_atom()) return std::nullopt;
  const std::string_view t = n.token.view();
  if (t.empty() || t.front() == '"') return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

std::optional<std::int64_t> net_number_arg(const SexprNode& list) {
  return list.children.size() > 1 ? raw_integer(list.children[1]) : std::nullopt;
}

std::optional<std::pair<double, double>> child_point(const SexprNode& n, std::string_view name) {
  const SexprNode* c = sexpr_find_child(n, name);
  if (!c) return std::nullopt;
  std::optional<double> x = sexpr_arg_f64(*c, 0), y = sexpr_arg_f64(*c, 1);
  if (!x || !y) return std::nullopt;
  return std::make_pair(*x, *y);
}

bool near(double a, double b) { return std::fabs(a - b) < kOnEdgeTol; }

Result<PanelBox> read_outline(const SexprNode& root) {
  std::vector<std::array<double, 4>> edges;
  bool any = false;
  for (const SexprNode& c : root.children) {
    if (!is_edge_cuts_graphic(c)) continue;
    any = true;
    const std::string_view head = head_of(c);
    if (head == "gr_line" || head == "gr_rect") {
      const bool line = head == "gr_line";
      auto s = child_point(c, "start");
      if (!s) return core_error("panel_failed", line ? "line without start" : "rect without start");
      auto e = child_point(c, "end");
      if (!e) return core_error("panel_failed", line ? "line without end" : "rect without end");
      if (line) {
        edges.push_back({s->first, s->second, e->first, e->second});
      } else {
        const double x1 = s->first, y1 = s->second, x2 = e->first, y2 = e->second;
        edges.push_back({x1, y1, x2, y1});
        edges.push_back({x2, y1, x2, y2});
        edges.push_back({x2, y2, x1, y2});
        edges.push_back({x1, y2, x1, y1});
      }
    } else if (head == "gr_poly") {
      std::vector<std::pair<double, double>> pts;
      if (const SexprNode* list = sexpr_find_child(c, "pts")) {
        for (const SexprNode& p : list->children) {
          if (!p.is_list()) continue;
          if (sexpr_head_is(p, "arc"))
            return core_error("not_rectangular",
                              "the outline has a arc (curves need tabs and mouse bites, not V-score)");
          if (!sexpr_head_is(p, "xy")) continue;
          std::optional<double> x = sexpr_arg_f64(p, 0), y = sexpr_arg_f64(p, 1);
          if (x && y) pts.emplace_back(*x, *y);
        }
      }
      for (std::size_t i = 0; i < pts.size(); ++i) {
        const auto& a = pts[i];
        const auto& b = pts[(i + 1) % pts.size()];
        edges.push_back({a.first, a.second, b.first, b.second});
      }
    } else {
      return core_error("not_rectangular", "the outline has a " + std::string(head.substr(3)) +
                                               " (curves need tabs and mouse bites, not V-score)");
    }
  }
  if (!any) return core_error("panel_failed", "the board has no Edge.Cuts outline");
  if (edges.empty()) return core_error("panel_failed", "the outline's edges do not close one rectangle");
  PanelBox box{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
               -std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  for (const auto& e : edges) {
    box.minX = std::min({box.minX, e[0], e[2]});
    box.maxX = std::max({box.maxX, e[0], e[2]});
    box.minY = std::min({box.minY, e[1], e[3]});
    box.maxY = std::max({box.maxY, e[1], e[3]});
  }
  double perimeter = 0;
  for (const auto& e : edges) {
    const bool vertical = near(e[0], e[2]) && (near(e[0], box.minX) || near(e[0], box.maxX));
    const bool horizontal = near(e[1], e[3]) && (near(e[1], box.minY) || near(e[1], box.maxY));
    if (!vertical && !horizontal)
      return core_error("not_rectangular", "the outline is not a rectangle (an edge from (" + format_decimal6(e[0]) +
                                               ", " + format_decimal6(e[1]) + ") to (" + format_decimal6(e[2]) +
                                               ", " + format_decimal6(e[3]) +
                                               ") lies inside it); a shaped board needs tabs and mouse bites");
    perimeter += std::fabs(e[2] - e[0]) + std::fabs(e[3] - e[1]);
  }
  if (std::fabs(perimeter - 2 * (box.width() + box.height())) >= kOnEdgeTol)
    return core_error("panel_failed", "the outline's edges do not close one rectangle");
  return box;
}

// The copper nearest to the board edge: {"mm", "at"} or null.
json nearest_copper(std::string_view text, const PanelBox& box) {
  std::variant<ParsedBoard, std::string> parsed = parse_board_text(text);
  auto* board = std::get_if<ParsedBoard>(&parsed);
  if (!board) return nullptr;
  // The model holds y up; the outline box is in KiCad's frame (y down).
  const BoardModel& m = board->model;
  std::vector<geo::CopperMark> marks;
  std::vector<json> what;
  auto add = [&](double x, double y, double reach, json desc) {
    marks.push_back({{x, y}, reach, what.size()});
    what.push_back(std::move(desc));
  };
  auto copper = [](const std::string& layer) { return layer.ends_with(".Cu"); };
  for (const BoardTrack& t : m.tracks) {
    if (!copper(t.layer)) continue;
    add(t.sx, -t.sy, t.width / 2, {{"track", t.net}, {"layer", t.layer}});
    add(t.ex, -t.ey, t.width / 2, {{"track", t.net}, {"layer", t.layer}});
  }
  for (const BoardArc& a : m.arcs) {
    if (!copper(a.layer)) continue;
    for (const geo::Pt& p : geo::arc_copper_points({a.cx, a.cy}, a.radius, a.angle1, a.angle2))
      add(p.x, -p.y, a.width / 2, {{"arc", a.net}, {"layer", a.layer}});
  }
  for (const BoardVia& v : m.vias) add(v.x, -v.y, v.size / 2, {{"via", v.net}});
  for (const BoardPad& p : m.pads) add(p.x, -p.y, std::max(p.size_x, p.size_y) / 2, {{"pad", p.ref + "." + p.name}});
  for (const BoardZone& z : m.zones) {
    if (z.graphic || !copper(z.layer)) continue;
    for (const Pt& pt : z.points) add(pt.x, -pt.y, 0, {{"pour", z.net}, {"layer", z.layer}});
  }
  const geo::NearestCopper found =
      geo::nearest_copper_to_box(marks, {box.minX, box.minY, box.maxX, box.maxY}, 0);
  if (!found.nearest) return nullptr;
  const geo::CopperMark& at = marks[*found.nearest];
  json desc = std::move(what[at.item]);
  desc["at"] = json::array({round3(at.at.x), round3(at.at.y)});
  return {{"mm", found.clearance}, {"at", std::move(desc)}};
}

// ---- copies ----

struct NetPlan {
  std::vector<std::int64_t> declared;            // non-zero declared numbers, first declaration each
  std::vector<std::string> declaredNames;        // their names
  std::vector<std::string> names;                // every named net, each once
};

void collect_item_net_names(const SexprNode& n, std::vector<std::string>& names, std::set<std::string>& seen) {
  if (!n.is_list()) return;
  const std::string_view head = head_of(n);
  if (head == "net" || head == "net_name") {
    std::optional<std::string> name =
        head == "net" && net_number_arg(n) ? sexpr_arg(n, 1) : sexpr_arg(n, 0);
    if (name && !name->empty() && seen.insert(*name).second) names.push_back(*name);
    return;
  }
  for (const SexprNode& c : n.children) collect_item_net_names(c, names, seen);
}

NetPlan plan_nets(const SexprNode& root) {
  NetPlan plan;
  std::set<std::string> seen;
  std::set<std::int64_t> numbers;
  for (const SexprNode& c : root.children) {
    if (!c.is_list() || head_of(c) != "net") continue;
    std::optional<std::int64_t> number = net_number_arg(c);
    if (!number) continue;
    std::string name = sexpr_arg(c, 1).value_or("");
    if (*number != 0 && numbers.insert(*number).second) {
      plan.declared.push_back(*number);
      plan.declaredNames.push_back(name);
    }
    if (!name.empty() && seen.insert(name).second) plan.names.push_back(name);
  }
  for (const SexprNode& c : root.children)
    if (c.is_list() && !is_header_head(head_of(c))) collect_item_net_names(c, plan.names, seen);
  return plan;
}

struct CopyMaps {
  std::unordered_map<std::string, std::string> names;
  std::unordered_map<std::int64_t, std::int64_t> numbers;
};

bool is_offset_head(std::string_view h) {
  return h == "start" || h == "end" || h == "mid" || h == "center" || h == "at" || h == "xy";
}

void offset_item(SexprNode& n, double dx, double dy) {
  if (!n.is_list()) return;
  if (is_offset_head(head_of(n)) && n.children.size() >= 3) {
    std::optional<double> x = sexpr_arg_f64(n, 0), y = sexpr_arg_f64(n, 1);
    if (x && y) {
      sexpr_set_child(n, 0, sexpr_atom(format_decimal6(*x + dx)));
      sexpr_set_child(n, 1, sexpr_atom(format_decimal6(*y + dy)));
      return;
    }
  }
  for (SexprNode& c : n.children) offset_item(c, dx, dy);
}

void renew_item_uuids(SexprNode& n) {
  if (!n.is_list()) return;
  const std::string_view h = head_of(n);
  if ((h == "uuid" || h == "tstamp") && n.children.size() >= 2) {
    sexpr_set_child(n, 0, sexpr_quoted(new_uuid()));
    return;
  }
  for (SexprNode& c : n.children) renew_item_uuids(c);
}

void rename_item_nets(SexprNode& n, const CopyMaps& maps) {
  if (!n.is_list()) return;
  const std::string_view h = head_of(n);
  auto rename_arg = [&](std::size_t i) {
    std::optional<std::string> name = sexpr_arg(n, i);
    if (!name || n.children[i + 1].is_list()) return;
    auto it = maps.names.find(*name);
    if (it != maps.names.end()) sexpr_set_child(n, i, sexpr_quoted(it->second));
  };
  if (h == "net") {
    if (std::optional<std::int64_t> number = net_number_arg(n)) {
      auto it = maps.numbers.find(*number);
      if (it != maps.numbers.end()) sexpr_set_child(n, 0, sexpr_atom(std::to_string(it->second)));
      if (n.children.size() > 2) rename_arg(1);
    } else if (n.children.size() > 1) {
      rename_arg(0);
    }
    return;
  }
  if (h == "net_name") {
    if (n.children.size() > 1) rename_arg(0);
    return;
  }
  for (SexprNode& c : n.children) rename_item_nets(c, maps);
}

// Groups and generated items (tuning patterns) list member UUIDs, which the
// copies renew: their members are copied, they are not.
bool copied_head(const SexprNode& n) {
  const std::string_view h = head_of(n);
  return h != "group" && h != "generated" && !is_edge_cuts_graphic(n);
}

}  // namespace panelwork

std::string panel_net_name(std::uint64_t copy, std::string_view name) {
  return "B" + std::to_string(copy) + "-" + std::string(name);
}

Status check_panel_size(std::uint64_t board_bytes, const PanelOptions& o) {
  std::uint64_t boards = 0, estimate = 0;
  if (o.rows < 1 || o.cols < 1 || __builtin_mul_overflow(o.rows, o.cols, &boards) || boards > kPanelMaxBoards)
    return core_error("panel_failed", "rows and cols must be at least 1, at most 200 boards");
  if (__builtin_mul_overflow(board_bytes, boards, &estimate) || estimate > o.textCapBytes) {
    const auto mib = [](std::uint64_t b) { return std::to_string(b / (1u << 20) + (b % (1u << 20) ? 1 : 0)); };
    return with_detail(core_error("bad_args", "the panel text would be about " + mib(estimate) + " MiB, over the " +
                                                  mib(o.textCapBytes) + " MiB limit: use fewer rows or cols"),
                       "estimatedBytes", estimate);
  }
  return ok_status();
}

Result<PanelResult> build_panel(std::string_view board_text, const PanelOptions& o) {
  using namespace panelwork;
  if (Status size = check_panel_size(board_text.size(), o); !size) return size.error();
  const std::uint64_t boards = o.rows * o.cols;
  const std::uint64_t estimate = static_cast<std::uint64_t>(board_text.size()) * boards;
  Result<SexprDoc> parsed = parse_sexpr_file(board_text);
  if (!parsed) return core_error("board_unparsable", parsed.error().message);
  SexprDoc& doc = *parsed;
  if (!sexpr_head_is(doc.root, "kicad_pcb")) return core_error("panel_failed", "not a board");
  Result<PanelBox> outline = read_outline(doc.root);
  if (!outline) return outline.error();
  const PanelBox box = *outline;

  PanelGeometry g;
  g.box = box;
  g.rows = o.rows;
  g.cols = o.cols;
  g.tabs = o.tabs;
  g.rail = o.railMm < 0 ? 0 : o.railMm;
  g.gap = o.tabs ? o.gapMm : 0;
  if (o.tabs && !(o.gapMm >= 1.2))
    return core_error("bad_args", "mouse bites need a gap of 1.2 mm or more between boards (JLCPCB: 1.6 or 2.0 typical)");
  if (Result<json> stack = read_layer_stack(board_text)) {
    const json* total = stack->is_object() && stack->contains("totalUm") ? &(*stack)["totalUm"] : nullptr;
    if (total && total->is_number()) g.thickness = total->get<double>() / 1000.0;
  }
  const json nearest = nearest_copper(board_text, box);
  if (nearest.is_object()) g.nearestCopper = nearest["mm"].get<double>();

  // Each copy is cloned item by item and written out at once, so a panel
  // never holds more than one copied item as a tree besides its text.
  const NetPlan nets = plan_nets(doc.root);
  // Copy n takes net N as N + offset × (n − 1), the offset one past the
  // greatest number the board declares, so no two copies share a number.
  std::int64_t greatest = 0;
  for (std::int64_t number : nets.declared) greatest = std::max(greatest, number);
  const std::int64_t offset = greatest + 1;
  // KiCad keeps net codes in an int: a panel past that cannot load.
  if (greatest > std::numeric_limits<std::int32_t>::max() / static_cast<std::int64_t>(boards + 1))
    return core_error("panel_failed", "the board's net numbers are too large to number " + std::to_string(boards) +
                                          " copies within KiCad's range");
  auto copy_maps = [&](std::uint64_t n) {
    CopyMaps maps;
    for (const std::string& name : nets.names) maps.names.emplace(name, panel_net_name(n, name));
    maps.numbers.emplace(0, 0);
    for (std::int64_t number : nets.declared)
      maps.numbers.emplace(number, number + offset * static_cast<std::int64_t>(n - 1));
    return maps;
  };
  std::vector<SexprNode> declarations;
  for (std::uint64_t n = 1; n <= boards; ++n) {
    const CopyMaps maps = copy_maps(n);
    for (std::size_t i = 0; i < nets.declared.size(); ++i) {
      const std::string& name = nets.declaredNames[i];
      auto it = maps.names.find(name);
      const std::string text = "(net " + std::to_string(maps.numbers.at(nets.declared[i])) + " " +
                               sexpr_quote(it == maps.names.end() ? name : it->second) + ")";
      Result<SexprNode> node = parse_sexpr_snippet(text);
      if (!node) return core_error("panel_failed", node.error().message);
      declarations.push_back(std::move(*node));
    }
  }

  json plan = json::object();
  PanelRuleInputs ruled;
  Result<std::vector<SexprNode>> frame = build_panel_frame(g, o.toolingHoles, o.fiducials, plan, ruled);
  if (!frame) return frame.error();

  // The panel root: header lists in place, the renamed declarations after
  // the first net, then the copies and the frame.
  const std::vector<SexprNode>& kids = doc.root.children;
  std::string indent = "\n\t";
  for (const SexprNode& k : kids)
    if (k.is_list()) {
      indent = k.leading.str();
      break;
    }
  std::string out;
  out.reserve(static_cast<std::size_t>(estimate) + (1u << 16));
  out.append(doc.root.leading.view());
  out.push_back('(');
  bool first_net = true;
  for (const SexprNode& k : kids) {
    if (!k.is_list() || k.children.empty() || !k.children.front().is_atom()) {
      sexpr_write(k, out);
      continue;
    }
    const std::string_view head = head_of(k);
    if (head == "net") {
      if (!first_net) continue;
      first_net = false;
      sexpr_write(k, out);
      for (SexprNode& d : declarations) {
        d.leading = indent;
        sexpr_write(d, out);
      }
      continue;
    }
    if (is_header_head(head)) sexpr_write(k, out);
  }
  declarations.clear();
  for (std::uint64_t r = 0; r < o.rows; ++r) {
    for (std::uint64_t c = 0; c < o.cols; ++c) {
      const CopyMaps maps = copy_maps(r * o.cols + c + 1);
      const double dx = (box.width() + g.gap) * static_cast<double>(c);
      const double dy = (box.height() + g.gap) * static_cast<double>(r);
      for (const SexprNode& item : kids) {
        if (!item.is_list() || is_header_head(head_of(item)) || !copied_head(item)) continue;
        SexprNode copy = item;
        const std::string_view head = head_of(item);
        if (head == "footprint") {
          if (SexprNode* at = sexpr_find_child(copy, "at")) offset_item(*at, dx, dy);
        } else {
          if (head == "zone")
            std::erase_if(copy.children, [](const SexprNode& z) {
              return z.is_list() && (sexpr_head_is(z, "filled_polygon") || sexpr_head_is(z, "fill_segments"));
            });
          offset_item(copy, dx, dy);
        }
        renew_item_uuids(copy);
        rename_item_nets(copy, maps);
        copy.leading = indent;
        sexpr_write(copy, out);
      }
    }
  }
  for (SexprNode& item : *frame) {
    item.leading = indent;
    sexpr_write(item, out);
  }
  out.append(doc.root.closing.view());
  out.push_back(')');
  out.append(doc.trailing.view());

  plan["boards"] = boards;
  plan["rows"] = o.rows;
  plan["cols"] = o.cols;
  plan["boardSizeMm"] = json::array({box.width(), box.height()});
  plan["boardMm"] = json::array({round3(box.width()), round3(box.height())});
  plan["railMm"] = g.rail;
  plan["nearestCopperToEdge"] = nearest;
  plan["netsRenamed"] = static_cast<std::uint64_t>(nets.names.size()) * boards;

  PanelResult result;
  result.text = std::move(out);
  result.plan = std::make_shared<const json>(std::move(plan));
  result.ruled = ruled;
  result.netNames = nets.names;
  return result;
}

json panel_project_json(const json& project, const std::vector<std::string>& net_names, std::uint64_t copies) {
  json out = project;
  if (!out.is_object()) return out;
  auto settings = out.find("net_settings");
  if (settings == out.end() || !settings->is_object()) return out;
  const json* assigned = settings->contains("netclass_assignments") ? &(*settings)["netclass_assignments"] : nullptr;
  if (assigned && assigned->is_object()) {
    json renamed = json::object();
    for (const std::string& name : net_names) {
      auto it = assigned->find(name);
      if (it == assigned->end()) continue;
      for (std::uint64_t n = 1; n <= copies; ++n) renamed[panel_net_name(n, name)] = *it;
    }
    for (auto it = assigned->begin(); it != assigned->end(); ++it)
      if (!renamed.contains(it.key())) renamed[it.key()] = it.value();
    (*settings)["netclass_assignments"] = std::move(renamed);
  }
  auto patterns = settings->find("netclass_patterns");
  if (patterns != settings->end() && patterns->is_array()) {
    json more = json::array();
    for (const json& p : *patterns) {
      if (!p.is_object() || !p.contains("pattern") || !p["pattern"].is_string()) continue;
      json copy = p;
      copy["pattern"] = "B*-" + p["pattern"].get<std::string>();
      more.push_back(std::move(copy));
    }
    for (json& p : more) patterns->push_back(std::move(p));
  }
  return out;
}

}  // namespace kcore
