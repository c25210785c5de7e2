// The sch_edit family's operations that wire pins by address (pairs of pins,
// stubs to a net, fan-out onto a bus) and number a sheet's references.
#include "kicad-trelvo/sch_edit_ops.h"

#include <cmath>
#include <set>

#include <nlohmann/json.hpp>

#include "kicad-core/schematic/placing.h"
#include "kicad-core/schematic/sheet_connect.h"
#include "kicad-core/schematic/sheet_edits.h"
#include "kicad-core/schematic/sheet_file.h"
#include "kicad-core/schematic/symbols.h"
#include "kicad-trelvo/args.h"

namespace trelvo {

using nlohmann::json;
using kcore::Result;
using kcore::SchPoint;

namespace sch_connect_ops {

constexpr std::string_view kPinHint = "Nothing was written. kicad_sch_pins lists every pin.";
constexpr std::string_view kNothing = "Nothing was written.";

json point(SchPoint p) { return kcore::json_point(p.x, p.y); }

json junctions_json(const std::vector<kcore::AddedJunction>& added) {
  json out = json::array();
  for (const kcore::AddedJunction& j : added) out.push_back({{"uuid", j.uuid}, {"at", point(j.at)}});
  return out;
}

std::string address(const kcore::SymbolPin& p) { return kcore::pin_address_text(p.reference, p.number); }

json pin_end_json(const kcore::SymbolPin& p) {
  return {{"pin", address(p)}, {"at", point({p.x, p.y})}, {"direction", kcore::direction_text(p.dirX, p.dirY)}};
}

Result<kcore::SymbolPin> resolve_pin(const kcore::SexprNode& root, std::string_view text) {
  Result<kcore::SymbolPin> pin = kcore::find_symbol_pin(root, text);
  if (!pin) return with_hint(pin.error(), kPinHint);
  return pin;
}

}  // namespace sch_connect_ops

SheetEditOutcome edit_outcome(std::string summary, std::string uuid, json data) {
  return {std::move(summary), std::move(uuid), std::make_shared<json>(std::move(data))};
}

// ---- pairs of pins ----

Result<SheetEditOutcome> sch_connect_pins_op(const SheetEditContext& ctx) {
  using namespace sch_connect_ops;
  const json& args = *ctx.args;
  std::vector<std::pair<std::string, std::string>> pairs;
  if (const json* list = kcore::arg_ptr(args, "pairs"); list && list->is_array()) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      const json& p = (*list)[i];
      if (!p.is_array() || p.size() != 2 || !p[0].is_string() || !p[1].is_string())
        return edit_failure("bad_arg", "pairs[" + std::to_string(i) + "] is not [\"Ref.Pin\", \"Ref.Pin\"]",
                            "Each pair names two pins.");
      pairs.emplace_back(p[0].get<std::string>(), p[1].get<std::string>());
    }
  } else {
    constexpr std::string_view kHint = "Pass from and to as Ref.Pin, e.g. U1.1 and R5.2.";
    std::optional<std::string> from = string_arg(args, "from");
    if (!from) return edit_failure("missing_arg", "from is required", kHint);
    std::optional<std::string> to = string_arg(args, "to");
    if (!to) return edit_failure("missing_arg", "to is required", kHint);
    pairs.emplace_back(kcore::trim_ws(*from), kcore::trim_ws(*to));
  }
  const std::string first_word = kcore::ascii_lower(kcore::trim_ws(string_arg(args, "first").value_or("")));
  const kcore::FirstAxis first = first_word == "h" || first_word == "horizontal" ? kcore::FirstAxis::Horizontal
                                 : first_word == "v" || first_word == "vertical" ? kcore::FirstAxis::Vertical
                                                                                  : kcore::FirstAxis::ByTravel;
  Result<std::vector<SchPoint>> via = points_arg(args, "via");
  if (!via) return via.error();
  kcore::SexprNode& root = ctx.sheet->doc.root;
  json routes = json::array();
  std::vector<kcore::AddedJunction> all_junctions;
  for (const auto& [from_text, to_text] : pairs) {
    Result<kcore::SymbolPin> from = resolve_pin(root, from_text);
    if (!from) return from.error();
    Result<kcore::SymbolPin> to = resolve_pin(root, to_text);
    if (!to) return to.error();
    const SchPoint a{from->x, from->y}, b{to->x, to->y};
    if (std::abs(a.x - b.x) < 0.001 && std::abs(a.y - b.y) < 0.001)
      return edit_failure("same_point", from_text + " and " + to_text + " already share the point " +
                                            kcore::point_text(a.x, a.y),
                          "They are connected already.");
    // Wired anyway: the caller may want the visible wire, but should know.
    const bool already = kcore::pins_share_net(root, *from, *to);
    std::vector<SchPoint> waypoints{a};
    waypoints.insert(waypoints.end(), via->begin(), via->end());
    waypoints.push_back(b);
    const std::vector<SchPoint> polyline = kcore::l_route(waypoints, std::abs(from->dirX) > 0.5, first);
    Result<kcore::AddedWires> drawn = kcore::add_wires(root, polyline);
    if (!drawn) return with_hint(drawn.error(), kNothing);
    json pts = json::array();
    for (SchPoint p : polyline) pts.push_back(point(p));
    routes.push_back({{"from", pin_end_json(*from)},
                      {"to", pin_end_json(*to)},
                      {"points", std::move(pts)},
                      {"wires", drawn->uuids},
                      {"junctionsAdded", junctions_json(drawn->junctions)},
                      {"alreadyConnected", already}});
    all_junctions.insert(all_junctions.end(), drawn->junctions.begin(), drawn->junctions.end());
  }
  std::string uuid;
  if (!routes.empty() && !routes[0]["wires"].empty()) uuid = routes[0]["wires"][0].get<std::string>();
  const std::size_t n = routes.size();
  return edit_outcome("Wired " + std::to_string(n) + " pin pair(s) (" + std::to_string(all_junctions.size()) +
                     " junction(s) added) in " + sheet_file_name(ctx),
                 uuid, {{"routes", std::move(routes)}, {"junctionsAdded", junctions_json(all_junctions)}});
}

// ---- stubs to a net ----

Result<SheetEditOutcome> sch_connect_to_net_op(const SheetEditContext& ctx) {
  using namespace sch_connect_ops;
  const json& args = *ctx.args;
  const std::vector<std::string> pins = string_or_list_arg(args, {"pins", "pin"});
  if (pins.empty())
    return edit_failure("missing_arg", "pin or pins is required",
                        "Name the pins as Ref.Pin, e.g. U1.3 or [\"U1.3\", \"R5.1\"].");
  const std::string kind = kcore::ascii_lower(kcore::trim_ws(string_arg(args, "kind").value_or("local")));
  std::string net = kcore::trim_ws(first_string_arg(args, {"net", "text", "name"}).value_or(""));
  if (net.empty() && kind != "wire")
    return edit_failure("missing_arg", "net is required", "Pass the net name, e.g. VOUT or GND.");
  enum class Mode { Power, Stub, Label } mode = Mode::Label;
  std::optional<kcore::LabelKind> label_kind;
  if (kind == "power" || kind == "power_symbol") mode = Mode::Power;
  else if (kind == "wire") mode = Mode::Stub;
  else if (!(label_kind = kcore::parse_label_kind(kind)))
    return edit_failure("bad_arg", "kind " + kind + " is not local, global, hierarchical, power or wire",
                        "Use local, global, hierarchical, power, or wire (the stub alone).");
  double length = 2.54;
  if (const json* l = kcore::arg_ptr(args, "length"); l && l->is_number()) length = l->get<double>();
  if (!(length > 0))
    return edit_failure("bad_arg", "length must be positive", "A stub of 2.54 mm (default) or another multiple of 1.27.");
  const std::optional<std::string> shape = string_arg(args, "shape");
  kcore::SexprNode& root = ctx.sheet->doc.root;
  const std::string lib_id = "power:" + net;
  std::optional<kcore::LibrarySymbol> library;
  if (mode == Mode::Power) {
    Result<std::optional<kcore::LibrarySymbol>> def = sch_family_ops::definition_for(ctx, lib_id);
    if (!def) return def.error();
    library = std::move(*def);
  }
  json connected = json::array();
  for (const std::string& text : pins) {
    Result<kcore::SymbolPin> pin = resolve_pin(root, text);
    if (!pin) return pin.error();
    const bool wired = kcore::pin_wired(root, *pin);
    const SchPoint p{pin->x, pin->y};
    const auto [ex, ey] = kcore::round_point4(p.x + length * pin->dirX, p.y + length * pin->dirY);
    Result<kcore::AddedWires> stub = kcore::add_wires(root, {p, {ex, ey}});
    if (!stub) return with_hint(stub.error(), kNothing);
    std::string label;
    json power_ref = nullptr;
    if (mode == Mode::Label) {
      Result<std::string> l =
          kcore::add_label(root, net, *label_kind, ex, ey, kcore::stub_label_angle(pin->dirX, pin->dirY), shape);
      if (!l) return edit_failure("edit_failed", l.error().message, kNothing);
      label = *l;
    } else if (mode == Mode::Power) {
      const kcore::SexprNode* embedded = kcore::find_lib_symbol(root, lib_id);
      const kcore::SexprNode* definition = embedded ? embedded : &library->definition;
      kcore::PlaceRequest request;
      request.libId = lib_id;
      request.reference = kcore::next_power_reference(root);
      request.x = ex;
      request.y = ey;
      request.rotation = kcore::power_symbol_angle(*definition, net, pin->dirX, pin->dirY);
      request.value = net;
      Result<kcore::PlacedSymbolInfo> placed =
          kcore::place_symbol(*ctx.sheet, request, embedded ? nullptr : &library->definition);
      if (!placed) return edit_failure("edit_failed", placed.error().message, kNothing);
      label = placed->uuid;
      power_ref = request.reference;
    }
    connected.push_back({{"pin", address(*pin)},
                         {"from", point(p)},
                         {"end", point({ex, ey})},
                         {"direction", kcore::direction_text(pin->dirX, pin->dirY)},
                         {"wire", stub->uuids.empty() ? std::string() : stub->uuids.front()},
                         {"label", label},
                         {"powerReference", power_ref},
                         {"alreadyWired", wired},
                         {"junctionsAdded", junctions_json(stub->junctions)}});
  }
  const std::string file = sheet_file_name(ctx);
  const std::string n = std::to_string(connected.size());
  std::string summary;
  if (mode == Mode::Stub) {
    summary = "Drew a stub from " + n + " pin(s) in " + file;
  } else {
    const std::string what =
        mode == Mode::Power ? "power symbol" : std::string(kcore::label_kind_head(*label_kind));
    summary = "Connected " + n + " pin(s) to " + net + " (" + what + ") in " + file;
  }
  const json& head = connected[0];
  const std::string uuid = head["label"].get<std::string>().empty() ? head["wire"].get<std::string>()
                                                                    : head["label"].get<std::string>();
  return edit_outcome(std::move(summary), uuid,
                 {{"net", net}, {"kind", mode == Mode::Power ? "power" : kind}, {"connected", std::move(connected)}});
}

// ---- fan-out onto a bus ----

Result<SheetEditOutcome> sch_connect_to_bus_op(const SheetEditContext& ctx) {
  using namespace sch_connect_ops;
  const json& args = *ctx.args;
  const std::vector<std::string> pins = string_or_list_arg(args, {"pins", "pin"});
  if (pins.empty())
    return edit_failure("missing_arg", "pins is required", "Name the pins as Ref.Pin, e.g. [\"U1.1\", \"U1.2\"].");
  kcore::SexprNode& root = ctx.sheet->doc.root;
  const std::vector<kcore::SegmentItem> buses = kcore::collect_items_by_kind(root, "bus");
  constexpr std::string_view kBuses = "kicad_sch_items {kinds:[\"buses\"]}";
  const kcore::SegmentItem* bus = nullptr;
  if (std::optional<std::string> wanted = string_arg(args, "bus")) {
    const std::string trimmed = kcore::trim_ws(*wanted);
    for (const kcore::SegmentItem& b : buses)
      if (b.uuid == trimmed) {
        bus = &b;
        break;
      }
    if (bus == nullptr)
      return edit_failure("not_found", "no bus segment " + *wanted, std::string(kBuses) + " lists the bus segments.");
  } else if (buses.size() == 1) {
    bus = &buses.front();
  } else {
    return edit_failure("missing_arg", "bus is required (" + std::to_string(buses.size()) + " bus segments on the sheet)",
                        "Pass the uuid of the bus segment to land on (" + std::string(kBuses) +
                            "); draw one with kicad_sch_bus.");
  }
  const bool vertical = kcore::bus_vertical(*bus);
  if (!vertical && !kcore::bus_horizontal(*bus))
    return edit_failure("bad_bus", "the bus segment is diagonal", "Land pins on a horizontal or vertical bus segment.");
  std::vector<std::string> members = string_or_list_arg(args, {"members"});
  if (members.empty()) {
    const std::optional<std::string> prefix = string_arg(args, "prefix");
    if (!prefix)
      return edit_failure("missing_arg", "members or prefix is required",
                          "Name the member nets: members [\"D0\", \"D1\"] in pin order, or prefix \"D\" (+ start).");
    std::uint64_t start = 0;
    if (const json* s = kcore::arg_ptr(args, "start"); s && s->is_number_integer() && s->get<std::int64_t>() >= 0)
      start = s->get<std::uint64_t>();
    for (std::size_t i = 0; i < pins.size(); ++i) members.push_back(kcore::trim_ws(*prefix) + std::to_string(start + i));
  }
  if (members.size() != pins.size())
    return edit_failure("bad_arg", std::to_string(members.size()) + " members for " + std::to_string(pins.size()) + " pins",
                        "Give one member name per pin, in the same order.");
  double lean = vertical ? -2.54 : 2.54;
  if (std::optional<std::string> entry = string_arg(args, "entry")) {
    const std::string word = kcore::ascii_lower(kcore::trim_ws(*entry));
    if (word == "up" || word == "left") lean = -2.54;
    else if (word == "down" || word == "right") lean = 2.54;
    else
      return edit_failure("bad_arg", "entry " + word + " is not up, down, left or right",
                          "up or down for a vertical bus, left or right for a horizontal one.");
  }
  const kcore::SegmentItem chosen = *bus;  // the tree grows below
  json connected = json::array();
  std::string joined;
  for (std::size_t i = 0; i < pins.size(); ++i) {
    Result<kcore::SymbolPin> pin = resolve_pin(root, pins[i]);
    if (!pin) return pin.error();
    const SchPoint p{pin->x, pin->y};
    Result<kcore::BusHop> hop = kcore::bus_hop(chosen, p, lean, pins[i]);
    if (!hop) {
      const std::string& code = hop.error().code;
      return with_hint(hop.error(), code == "too_close"
                                        ? "Move the part or the bus so there is room for a stub and an entry."
                                        : "Nothing was written. Extend the bus past every pin (kicad_sch_bus) or flip entry.");
    }
    Result<kcore::AddedWires> wire = kcore::add_wires(root, {p, hop->wireEnd});
    if (!wire) return with_hint(wire.error(), kNothing);
    const SchPoint w = hop->wireEnd, t = hop->busPoint;
    Result<std::string> entry = kcore::add_bus_entry(root, w.x, w.y, t.x - w.x, t.y - w.y);
    if (!entry) return with_hint(entry.error(), kNothing);
    Result<std::string> label = kcore::add_label(root, members[i], kcore::LabelKind::Local, w.x, w.y, hop->labelAngle);
    if (!label) return edit_failure("edit_failed", label.error().message, kNothing);
    connected.push_back({{"pin", address(*pin)},
                         {"member", members[i]},
                         {"wire", wire->uuids.empty() ? std::string() : wire->uuids.front()},
                         {"entry", *entry},
                         {"label", *label},
                         {"entryFrom", point(w)},
                         {"entryTo", point(t)},
                         {"junctionsAdded", junctions_json(wire->junctions)}});
    joined += (joined.empty() ? "" : ", ") + members[i];
  }
  json bus_label = nullptr;
  if (std::optional<std::string> text = string_arg(args, "busLabel")) {
    Result<std::string> l = kcore::add_label(root, kcore::trim_ws(*text), kcore::LabelKind::Local, chosen.start.x,
                                             chosen.start.y, vertical ? 90 : 0);
    if (!l) return edit_failure("edit_failed", l.error().message, kNothing);
    bus_label = *l;
  }
  const std::string uuid = connected[0]["wire"].get<std::string>();
  const std::size_t n = connected.size();
  return edit_outcome("Fanned " + std::to_string(n) + " pin(s) onto the bus with member labels " + joined +
                     " in " + sheet_file_name(ctx),
                 uuid, {{"bus", chosen.uuid}, {"connected", std::move(connected)}, {"busLabel", bus_label}});
}

// ---- annotation ----

Result<SheetEditOutcome> sch_annotate_op(const SheetEditContext& ctx) {
  using namespace sch_connect_ops;
  const bool y_order = kcore::ascii_lower(kcore::trim_ws(string_arg(*ctx.args, "order").value_or(""))) == "y";
  Result<kcore::AnnotationPlan> plan = kcore::annotate_sheet(ctx.sheet->doc.root, ctx.path, y_order);
  if (!plan) return with_hint(plan.error(), kNothing);
  json entries = json::array();
  std::set<std::string> distinct;
  for (const kcore::AnnotationPlanEntry& e : plan->entries) {
    entries.push_back({{"at", json::array({e.x, e.y})},
                       {"from", e.from},
                       {"libId", e.libId},
                       {"to", e.to},
                       {"unit", e.unit},
                       {"uuid", e.uuid}});
    distinct.insert(e.to);
  }
  const std::string file = sheet_file_name(ctx);
  const std::size_t n = plan->entries.size();
  std::string summary = n == 0 ? "Nothing to annotate: no X? references on " + file
                               : "Annotated " + std::to_string(n) + " unit(s) as " + std::to_string(distinct.size()) +
                                     " reference(s) in " + file;
  return edit_outcome(std::move(summary), n == 0 ? std::string() : plan->entries.front().uuid,
                 {{"plan", std::move(entries)},
                  {"annotated", n},
                  {"sheetsScanned", plan->sheetsScanned},
                  {"order", y_order ? "y" : "x"}});
}

}  // namespace trelvo
