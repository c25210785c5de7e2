#include "kicad-core/schematic/sheet_connect.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>
#include <set>
#include <tuple>

#include "kicad-core/schematic/designators.h"
#include "kicad-core/schematic/sheet_file.h"
#include "kicad-core/schematic/sheet_reads.h"
#include "kicad-core/schematic/symbols.h"

namespace kcore {

namespace fs = std::filesystem;

namespace sheet_connect_detail {

SchPoint rounded(double x, double y) {
  const auto [rx, ry] = round_point4(x, y);
  return {rx, ry};
}

}  // namespace sheet_connect_detail

// ---- routes and stubs ----

std::vector<SchPoint> l_route(const std::vector<SchPoint>& waypoints, bool start_horizontal, FirstAxis first) {
  std::vector<SchPoint> out;
  if (waypoints.empty()) return out;
  out.push_back(waypoints.front());
  bool horizontal = start_horizontal;
  for (std::size_t i = 1; i < waypoints.size(); ++i) {
    const SchPoint a = waypoints[i - 1], b = waypoints[i];
    if (std::abs(a.x - b.x) < 0.001 || std::abs(a.y - b.y) < 0.001) {
      out.push_back(b);
      continue;
    }
    const bool h_first = first == FirstAxis::Horizontal || (first == FirstAxis::ByTravel && horizontal);
    out.push_back(h_first ? sheet_connect_detail::rounded(b.x, a.y) : sheet_connect_detail::rounded(a.x, b.y));
    out.push_back(b);
    horizontal = !h_first;
  }
  return out;
}

double stub_label_angle(double dir_x, double dir_y) {
  if (dir_x > 0.5) return 0;
  if (dir_x < -0.5) return 180;
  return dir_y < -0.5 ? 90 : 270;
}

double power_symbol_angle(const SexprNode& definition, std::string_view item_name, double dir_x, double dir_y) {
  const std::vector<LibraryPin> pins = lib_symbol_pins(definition, item_name, 1, 1);
  if (pins.empty()) return 0;
  const double a = pins.front().angle * std::numbers::pi / 180.0;
  for (double angle : {0.0, 90.0, 180.0, 270.0}) {
    const auto [x, y] = rotate_symbol_offset(angle, std::nullopt, std::cos(a), std::sin(a));
    if (std::abs(x - dir_x) <= 0.01 && std::abs(y - dir_y) <= 0.01) return angle;
  }
  return 0;
}

bool pin_wired(const SexprNode& root, const SymbolPin& pin) {
  const SchPoint at{pin.x, pin.y};
  for (const SegmentItem& w : collect_wires(root))
    if (same_point(at, w.start) || same_point(at, w.end)) return true;
  return false;
}

bool pins_share_net(const SexprNode& root, const SymbolPin& a, const SymbolPin& b) {
  const SheetConnectivity nets(root);
  const std::vector<std::string> linked = nets.links(a).connectedPins;
  return std::find(linked.begin(), linked.end(), pin_address_text(b.reference, b.number)) != linked.end();
}

// ---- bus fan-out ----

bool bus_vertical(const SegmentItem& bus) { return std::abs(bus.start.x - bus.end.x) < 0.001; }
bool bus_horizontal(const SegmentItem& bus) { return !bus_vertical(bus) && std::abs(bus.start.y - bus.end.y) < 0.001; }

Result<BusHop> bus_hop(const SegmentItem& bus, SchPoint pin, double lean, std::string_view pin_text) {
  const bool vertical = bus_vertical(bus);
  if (!vertical && !bus_horizontal(bus)) return core_error("bad_bus", "the bus segment is diagonal");
  const double d = vertical ? bus.start.x - pin.x : bus.start.y - pin.y;
  if (std::abs(d) < 2.541) return core_error("too_close", std::string(pin_text) + " is within 2.54 mm of the bus");
  const double s = d > 0 ? 1.0 : -1.0;
  BusHop hop;
  if (vertical) {
    hop.wireEnd = sheet_connect_detail::rounded(bus.start.x - 2.54 * s, pin.y);
    hop.busPoint = sheet_connect_detail::rounded(bus.start.x, pin.y + lean);
    hop.labelAngle = s > 0 ? 180 : 0;
  } else {
    hop.wireEnd = sheet_connect_detail::rounded(pin.x, bus.start.y - 2.54 * s);
    hop.busPoint = sheet_connect_detail::rounded(pin.x + lean, bus.start.y);
    hop.labelAngle = s > 0 ? 90 : 270;
  }
  if (!point_on_segment(hop.busPoint, bus.start, bus.end))
    return core_error("entry_off_bus", "the entry for " + std::string(pin_text) + " would end at " +
                                           point_text(hop.busPoint.x, hop.busPoint.y) + ", off the bus segment " +
                                           point_text(bus.start.x, bus.start.y) + " to " +
                                           point_text(bus.end.x, bus.end.y));
  return hop;
}

// ---- annotation ----

namespace sheet_connect_detail {

fs::path sheet_identity(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

// The project's other sheets, read once: from the root sheet named after the
// project (when it is beside the edited sheet) and the edited sheet, down
// through every sheet symbol. Unreadable sheets are skipped.
std::vector<std::pair<fs::path, SchematicSheet>> annotation_project_sheets(const fs::path& path) {
  const fs::path self = sheet_identity(path);
  std::vector<fs::path> stack;
  if (std::optional<std::string> project = project_name_for_schematic(path)) {
    const fs::path root = path.parent_path() / (*project + ".kicad_sch");
    std::error_code ec;
    if (fs::is_regular_file(root, ec)) stack.push_back(root);
  }
  stack.push_back(path);
  std::set<fs::path> visited;
  std::vector<std::pair<fs::path, SchematicSheet>> out;
  while (!stack.empty()) {
    const fs::path p = stack.back();
    stack.pop_back();
    const fs::path id = sheet_identity(p);
    if (visited.count(id)) continue;
    Result<SchematicSheet> sheet = read_schematic(p);
    if (!sheet) continue;
    visited.insert(id);
    for (const SexprNode& c : sexpr_children(sheet->doc.root)) {
      if (!sexpr_head_is(c, "sheet")) continue;
      std::optional<std::string> file = sheet_field_value(c, SheetField::File);
      if (!file) continue;
      std::replace(file->begin(), file->end(), '\\', '/');
      const fs::path name(*file);
      stack.push_back(name.is_absolute() ? name : p.parent_path() / name);
    }
    if (id != self) out.emplace_back(p, std::move(*sheet));
  }
  return out;
}

struct AnnotationGroup {
  std::set<std::uint32_t> taken;
  std::uint32_t number = 0, unitCount = 0;
};

std::string numbered_reference(const std::string& prefix, std::uint32_t n) {
  std::string digits = std::to_string(n);
  if (!prefix.empty() && prefix.front() == '#' && digits.size() < 2) digits.insert(0, "0");
  return prefix + digits;
}

}  // namespace sheet_connect_detail

namespace sheet_connect_detail {

// The (path ...) records of a placed symbol's first (instances ...), with
// the project each stands in.
struct InstanceRecord {
  std::string project, path;
  SexprNode* node = nullptr;  // the (path ...) list
};

std::vector<InstanceRecord> instance_records(SexprNode& symbol) {
  std::vector<InstanceRecord> out;
  for (std::size_t i = 1; i < symbol.children.size(); ++i) {
    SexprNode& inst = symbol.children[i];
    if (!sexpr_head_is(inst, "instances")) continue;
    for (std::size_t j = 1; j < inst.children.size(); ++j) {
      SexprNode& project = inst.children[j];
      if (!sexpr_head_is(project, "project")) continue;
      const std::string name = sexpr_arg(project, 0).value_or("");
      for (std::size_t k = 1; k < project.children.size(); ++k)
        if (sexpr_head_is(project.children[k], "path"))
          out.push_back({name, sexpr_arg(project.children[k], 0).value_or(""), &project.children[k]});
    }
    break;
  }
  return out;
}

// The first (property "Reference" ...) gets the text; its leading space is kept.
void set_reference_field(SexprNode& symbol, const std::string& to) {
  for (std::size_t i = 1; i < symbol.children.size(); ++i) {
    SexprNode& c = symbol.children[i];
    if (sexpr_head_is(c, "property") && sexpr_arg(c, 0) == "Reference") {
      sexpr_set_child(c, 1, sexpr_quoted(to));
      return;
    }
  }
}

void set_record_reference(SexprNode& record, const std::string& to) {
  for (std::size_t m = 1; m < record.children.size(); ++m)
    if (sexpr_head_is(record.children[m], "reference")) {
      sexpr_set_child(record.children[m], 0, sexpr_quoted(to));
      return;
    }
}

// The places one sheet file is used in its project: the distinct instance
// paths of the sheet's own project (or, without one, of the first project
// its symbols name), in path order. A sheet used once has one.
struct SheetUses {
  std::string project;
  std::vector<std::string> paths;
};

SheetUses sheet_uses(SexprNode& root, const fs::path& path) {
  SheetUses uses;
  const std::optional<std::string> own = project_name_for_schematic(path);
  std::set<std::string> projects;
  std::string first;
  for (SexprNode& c : root.children)
    if (is_placed_symbol(c))
      for (const InstanceRecord& r : instance_records(c)) {
        if (first.empty()) first = r.project;
        projects.insert(r.project);
      }
  uses.project = own && projects.count(*own) ? *own : first;
  std::set<std::string> paths;
  for (SexprNode& c : root.children)
    if (is_placed_symbol(c))
      for (const InstanceRecord& r : instance_records(c))
        if (r.project == uses.project) paths.insert(r.path);
  uses.paths.assign(paths.begin(), paths.end());
  return uses;
}

// Numbers the candidates of one use of the sheet, in position order, units
// of one multi-unit part sharing a number.
std::vector<std::uint32_t> number_candidates(const SexprNode& root, const std::vector<UnannotatedSymbol>& candidates,
                                             UsedNumbers& used) {
  std::map<std::tuple<std::string, std::string, std::string>, std::vector<AnnotationGroup>> groups;
  std::vector<std::uint32_t> numbers;
  for (const UnannotatedSymbol& c : candidates) {
    const SexprNode& symbol = root.children[c.index];
    const std::string lib_name = symbol_lib_name(symbol);
    const SexprNode* definition = find_lib_symbol(root, lib_name);
    const std::uint32_t units = definition ? lib_symbol_unit_count(*definition, lib_id_item_name(lib_name)) : 1;
    std::uint32_t number = 0;
    if (units >= 2) {
      std::vector<AnnotationGroup>& list = groups[{c.prefix, c.lib_id, c.value}];
      auto fit = std::find_if(list.begin(), list.end(), [&](const AnnotationGroup& g) {
        return g.taken.count(c.unit) == 0 && g.taken.size() < g.unitCount;
      });
      if (fit != list.end()) {
        fit->taken.insert(c.unit);
        number = fit->number;
      } else {
        number = next_free_reference_number(c.prefix, used);
        list.push_back({{c.unit}, number, units});
      }
    } else {
      number = next_free_reference_number(c.prefix, used);
    }
    numbers.push_back(number);
  }
  return numbers;
}

void sort_candidates(std::vector<UnannotatedSymbol>& candidates, bool y_order) {
  std::stable_sort(candidates.begin(), candidates.end(), [y_order](const UnannotatedSymbol& a, const UnannotatedSymbol& b) {
    return y_order ? std::tie(a.y, a.x) < std::tie(b.y, b.x) : std::tie(a.x, a.y) < std::tie(b.x, b.y);
  });
}

}  // namespace sheet_connect_detail

Result<AnnotationPlan> annotate_sheet(SexprNode& root, const fs::path& path, bool y_order) {
  using namespace sheet_connect_detail;
  AnnotationPlan plan;
  std::vector<std::string> refs = collect_used_references(root);
  plan.sheetsScanned.push_back(to_forward_slashes(path));
  for (const auto& [p, sheet] : annotation_project_sheets(path)) {
    const std::vector<std::string> more = collect_used_references(sheet.doc.root);
    refs.insert(refs.end(), more.begin(), more.end());
    plan.sheetsScanned.push_back(to_forward_slashes(p));
  }
  UsedNumbers used;
  for (const std::string& r : refs) {
    const ReferenceParts parts = split_reference_number(r);
    if (parts.number) used[parts.prefix].insert(*parts.number);
  }
  const SheetUses uses = sheet_uses(root, path);

  if (uses.paths.size() <= 1) {
    // A sheet used once: one number per symbol, written to the Reference
    // field and every instance record.
    std::vector<UnannotatedSymbol> candidates;
    std::size_t cursor = 0;
    while (std::optional<UnannotatedSymbol> u = next_symbol_annotation(root, cursor)) candidates.push_back(std::move(*u));
    sort_candidates(candidates, y_order);
    const std::vector<std::uint32_t> numbers = number_candidates(root, candidates, used);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const UnannotatedSymbol& c = candidates[i];
      const SexprNode& symbol = root.children[c.index];
      plan.entries.push_back({node_uuid(symbol).value_or(""), property_value(symbol, "Reference").value_or(""),
                              numbered_reference(c.prefix, numbers[i]), c.lib_id, c.x, c.y, c.unit, std::nullopt});
    }
    for (const AnnotationPlanEntry& e : plan.entries) {
      const std::optional<std::size_t> at = e.uuid.empty() ? std::nullopt : child_index_by_uuid(root, e.uuid);
      if (!at) return core_error("not_found", "no item with uuid " + e.uuid);
      SexprNode& symbol = root.children[*at];
      set_reference_field(symbol, e.to);
      for (const InstanceRecord& r : instance_records(symbol)) set_record_reference(*r.node, e.to);
    }
    return plan;
  }

  // A sheet used several times: each use is a part of its own on the board,
  // so each gets its own numbers, one use after the other as KiCad's
  // annotator numbers sheet after sheet. A symbol is a candidate in a use
  // when its record for that use still ends with "?".
  for (const std::string& use : uses.paths) {
    std::vector<UnannotatedSymbol> candidates;
    for (std::size_t i = 0; i < root.children.size(); ++i) {
      SexprNode& c = root.children[i];
      if (!is_placed_symbol(c)) continue;
      std::optional<std::string> ref;
      for (const InstanceRecord& r : instance_records(c))
        if (r.project == uses.project && r.path == use) ref = sexpr_child_value(*r.node, "reference");
      if (!ref) ref = property_value(c, "Reference");
      const std::string trimmed = trim_ws(ref.value_or(""));
      if (trimmed.empty() || trimmed.back() != '?') continue;
      candidates.push_back(unannotated_symbol(root, i, *ref));
    }
    sort_candidates(candidates, y_order);
    const std::vector<std::uint32_t> numbers = number_candidates(root, candidates, used);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const UnannotatedSymbol& c = candidates[i];
      SexprNode& symbol = root.children[c.index];
      const std::string to = numbered_reference(c.prefix, numbers[i]);
      std::string was = property_value(symbol, "Reference").value_or("");
      for (const InstanceRecord& r : instance_records(symbol))
        if (r.project == uses.project && r.path == use) {
          was = sexpr_child_value(*r.node, "reference").value_or(was);
          set_record_reference(*r.node, to);
        }
      plan.entries.push_back({node_uuid(symbol).value_or(""), was, to, c.lib_id, c.x, c.y, c.unit, use});
    }
  }
  // The Reference field shows the first use's number; records of other
  // projects that name this sheet take it too.
  std::map<std::string, std::string> first_use;
  for (const AnnotationPlanEntry& e : plan.entries) first_use.emplace(e.uuid, e.to);
  for (const auto& [uuid, to] : first_use) {
    const std::optional<std::size_t> at = uuid.empty() ? std::nullopt : child_index_by_uuid(root, uuid);
    if (!at) return core_error("not_found", "no item with uuid " + uuid);
    SexprNode& symbol = root.children[*at];
    const std::string field = trim_ws(property_value(symbol, "Reference").value_or(""));
    if (!field.empty() && field.back() == '?') set_reference_field(symbol, to);
    for (const InstanceRecord& r : instance_records(symbol))
      if (r.project != uses.project) set_record_reference(*r.node, to);
  }
  return plan;
}

}  // namespace kcore
