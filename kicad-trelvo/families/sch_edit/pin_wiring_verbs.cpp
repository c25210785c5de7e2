// The sch_edit family's verbs that wire pins by address (pairs of pins,
// stubs to a net, fan-out onto a bus) and number a sheet's references: each
// reads its arguments into a request, kicad-core edits the sheet, and the
// record it answers is worded here.
#include "kicad-trelvo/families/sch_edit/handlers.h"

#include <set>

#include <nlohmann/json.hpp>

#include "kicad-core/schematic/sheet_file.h"
#include "kicad-core/schematic/sheet_ops.h"
#include "kicad-trelvo/args.h"

namespace trelvo {

using nlohmann::json;
using kcore::Result;
using kcore::SchPoint;

namespace sch_connect_ops {

constexpr std::string_view kPinHint = "Nothing was written. kicad_sch_pins lists every pin.";
constexpr std::string_view kNothing = "Nothing was written.";
constexpr std::string_view kBuses = "kicad_sch_items {kinds:[\"buses\"]}";

std::string address(const kcore::SymbolPin& p) { return kcore::pin_address_text(p.reference, p.number); }

json pin_end_json(const kcore::SymbolPin& p) {
  return {{"pin", address(p)}, {"at", point_json({p.x, p.y})}, {"direction", kcore::direction_text(p.dirX, p.dirY)}};
}

// The advice on a refused wiring op, by the step that refused it.
std::string wiring_hint(kcore::SheetOpFault fault, const kcore::CoreError& error, bool library_given) {
  using kcore::SheetOpFault;
  switch (fault) {
    case SheetOpFault::Pin: return std::string(kPinHint);
    case SheetOpFault::SamePoint: return "They are connected already.";
    case SheetOpFault::Library: return library_hint(library_given);
    case SheetOpFault::BusUnknown: return std::string(kBuses) + " lists the bus segments.";
    case SheetOpFault::BusUnnamed:
      return "Pass the uuid of the bus segment to land on (" + std::string(kBuses) + "); draw one with kicad_sch_bus.";
    case SheetOpFault::BusDiagonal: return "Land pins on a horizontal or vertical bus segment.";
    case SheetOpFault::BusMembers:
      return error.code == "missing_arg"
                 ? "Name the member nets: members [\"D0\", \"D1\"] in pin order, or prefix \"D\" (+ start)."
                 : "Give one member name per pin, in the same order.";
    case SheetOpFault::BusEntry: return "up or down for a vertical bus, left or right for a horizontal one.";
    case SheetOpFault::BusHop:
      return error.code == "too_close"
                 ? "Move the part or the bus so there is room for a stub and an entry."
                 : "Nothing was written. Extend the bus past every pin (kicad_sch_bus) or flip entry.";
    default: return std::string(kNothing);
  }
}

// ---- reading the arguments ----

Result<kcore::ConnectPinsRequest> connect_pins_request(const json& args) {
  kcore::ConnectPinsRequest request;
  if (const json* list = kcore::arg_ptr(args, "pairs"); list && list->is_array()) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      const json& p = (*list)[i];
      if (!p.is_array() || p.size() != 2 || !p[0].is_string() || !p[1].is_string())
        return edit_failure("bad_arg", "pairs[" + std::to_string(i) + "] is not [\"Ref.Pin\", \"Ref.Pin\"]",
                            "Each pair names two pins.");
      request.pairs.emplace_back(p[0].get<std::string>(), p[1].get<std::string>());
    }
  } else {
    constexpr std::string_view kHint = "Pass from and to as Ref.Pin, e.g. U1.1 and R5.2.";
    std::optional<std::string> from = string_arg(args, "from");
    if (!from) return edit_failure("missing_arg", "from is required", kHint);
    std::optional<std::string> to = string_arg(args, "to");
    if (!to) return edit_failure("missing_arg", "to is required", kHint);
    request.pairs.emplace_back(kcore::trim_ws(*from), kcore::trim_ws(*to));
  }
  const std::string first = kcore::ascii_lower(kcore::trim_ws(string_arg(args, "first").value_or("")));
  request.first = first == "h" || first == "horizontal" ? kcore::FirstAxis::Horizontal
                  : first == "v" || first == "vertical" ? kcore::FirstAxis::Vertical
                                                        : kcore::FirstAxis::ByTravel;
  Result<std::vector<SchPoint>> via = points_arg(args, "via");
  if (!via) return via.error();
  request.via = std::move(*via);
  return request;
}

Result<kcore::ConnectToNetRequest> connect_to_net_request(const json& args) {
  kcore::ConnectToNetRequest request;
  request.pins = string_or_list_arg(args, {"pins", "pin"});
  if (request.pins.empty())
    return edit_failure("missing_arg", "pin or pins is required",
                        "Name the pins as Ref.Pin, e.g. U1.3 or [\"U1.3\", \"R5.1\"].");
  const std::string kind = kcore::ascii_lower(kcore::trim_ws(string_arg(args, "kind").value_or("local")));
  request.net = kcore::trim_ws(first_string_arg(args, {"net", "text", "name"}).value_or(""));
  if (request.net.empty() && kind != "wire")
    return edit_failure("missing_arg", "net is required", "Pass the net name, e.g. VOUT or GND.");
  if (kind == "power" || kind == "power_symbol") {
    request.end = kcore::StubEnd::Power;
  } else if (kind == "wire") {
    request.end = kcore::StubEnd::Bare;
  } else if (const std::optional<kcore::LabelKind> label = kcore::parse_label_kind(kind)) {
    request.labelKind = *label;
  } else {
    return edit_failure("bad_arg", "kind " + kind + " is not local, global, hierarchical, power or wire",
                        "Use local, global, hierarchical, power, or wire (the stub alone).");
  }
  if (const json* l = kcore::arg_ptr(args, "length"); l && l->is_number()) request.length = l->get<double>();
  if (!(request.length > 0))
    return edit_failure("bad_arg", "length must be positive", "A stub of 2.54 mm (default) or another multiple of 1.27.");
  request.shape = string_arg(args, "shape");
  request.libraryPath = trimmed_text_arg(args, {"libraryPath"});
  return request;
}

Result<kcore::ConnectToBusRequest> connect_to_bus_request(const json& args) {
  kcore::ConnectToBusRequest request;
  request.pins = string_or_list_arg(args, {"pins", "pin"});
  if (request.pins.empty())
    return edit_failure("missing_arg", "pins is required", "Name the pins as Ref.Pin, e.g. [\"U1.1\", \"U1.2\"].");
  request.bus = string_arg(args, "bus");
  request.members = string_or_list_arg(args, {"members"});
  request.prefix = string_arg(args, "prefix");
  if (const json* s = kcore::arg_ptr(args, "start"); s && s->is_number_integer() && s->get<std::int64_t>() >= 0)
    request.start = s->get<std::uint64_t>();
  request.entry = string_arg(args, "entry");
  request.busLabel = string_arg(args, "busLabel");
  return request;
}

// ---- wording the records ----

SheetEditOutcome connect_pins_outcome(const SheetEditContext& ctx, const kcore::ConnectPinsRecord& done) {
  json routes = json::array();
  for (const kcore::PinRoute& r : done.routes) {
    json pts = json::array();
    for (SchPoint p : r.points) pts.push_back(point_json(p));
    routes.push_back({{"from", pin_end_json(r.from)},
                      {"to", pin_end_json(r.to)},
                      {"points", std::move(pts)},
                      {"wires", r.wires},
                      {"junctionsAdded", junctions_json(r.junctions)},
                      {"alreadyConnected", r.alreadyConnected}});
  }
  std::string uuid;
  if (!done.routes.empty() && !done.routes.front().wires.empty()) uuid = done.routes.front().wires.front();
  return edit_outcome("Wired " + std::to_string(done.routes.size()) + " pin pair(s) (" +
                          std::to_string(done.junctions.size()) + " junction(s) added) in " + sheet_file_name(ctx),
                      uuid, {{"routes", std::move(routes)}, {"junctionsAdded", junctions_json(done.junctions)}});
}

SheetEditOutcome connect_to_net_outcome(const SheetEditContext& ctx, const json& args,
                                        const kcore::ConnectToNetRequest& request,
                                        const kcore::ConnectToNetRecord& done) {
  json connected = json::array();
  for (const kcore::NetStub& s : done.stubs)
    connected.push_back({{"pin", address(s.pin)},
                         {"from", point_json({s.pin.x, s.pin.y})},
                         {"end", point_json(s.end)},
                         {"direction", kcore::direction_text(s.pin.dirX, s.pin.dirY)},
                         {"wire", s.wire},
                         {"label", s.label},
                         {"powerReference", s.powerReference ? json(*s.powerReference) : json(nullptr)},
                         {"alreadyWired", s.alreadyWired},
                         {"junctionsAdded", junctions_json(s.junctions)}});
  const std::string kind = kcore::ascii_lower(kcore::trim_ws(string_arg(args, "kind").value_or("local")));
  const std::string file = sheet_file_name(ctx);
  const std::string n = std::to_string(done.stubs.size());
  std::string summary;
  if (request.end == kcore::StubEnd::Bare) {
    summary = "Drew a stub from " + n + " pin(s) in " + file;
  } else {
    const std::string what = request.end == kcore::StubEnd::Power
                                 ? "power symbol"
                                 : std::string(kcore::label_kind_head(request.labelKind));
    summary = "Connected " + n + " pin(s) to " + request.net + " (" + what + ") in " + file;
  }
  const kcore::NetStub& head = done.stubs.front();
  const std::string uuid = head.label.empty() ? head.wire : head.label;
  json data = {{"net", request.net},
               {"kind", request.end == kcore::StubEnd::Power ? "power" : kind},
               {"connected", std::move(connected)}};
  // Which symbol KiCad now finds at the stubs' ends.
  if (request.end == kcore::StubEnd::Power) data["libId"] = done.powerLibId;
  return edit_outcome(std::move(summary), uuid, std::move(data));
}

SheetEditOutcome connect_to_bus_outcome(const SheetEditContext& ctx, const kcore::ConnectToBusRecord& done) {
  json connected = json::array();
  std::string joined;
  for (const kcore::BusTap& t : done.taps) {
    connected.push_back({{"pin", address(t.pin)},
                         {"member", t.member},
                         {"wire", t.wire},
                         {"entry", t.entry},
                         {"label", t.label},
                         {"entryFrom", point_json(t.entryFrom)},
                         {"entryTo", point_json(t.entryTo)},
                         {"junctionsAdded", junctions_json(t.junctions)}});
    joined += (joined.empty() ? "" : ", ") + t.member;
  }
  return edit_outcome("Fanned " + std::to_string(done.taps.size()) + " pin(s) onto the bus with member labels " +
                          joined + " in " + sheet_file_name(ctx),
                      done.taps.front().wire,
                      {{"bus", done.bus},
                       {"connected", std::move(connected)},
                       {"busLabel", done.busLabel ? json(*done.busLabel) : json(nullptr)}});
}

SheetEditOutcome annotate_outcome(const SheetEditContext& ctx, const kcore::AnnotateRequest& request,
                                  const kcore::AnnotationPlan& plan) {
  json entries = json::array();
  std::set<std::string> distinct;
  for (const kcore::AnnotationPlanEntry& e : plan.entries) {
    entries.push_back({{"at", json::array({e.x, e.y})},
                       {"from", e.from},
                       {"libId", e.libId},
                       {"to", e.to},
                       {"unit", e.unit},
                       {"uuid", e.uuid}});
    distinct.insert(e.to);
  }
  const std::string file = sheet_file_name(ctx);
  const std::size_t n = plan.entries.size();
  std::string summary = n == 0 ? "Nothing to annotate: no X? references on " + file
                               : "Annotated " + std::to_string(n) + " unit(s) as " + std::to_string(distinct.size()) +
                                     " reference(s) in " + file;
  return edit_outcome(std::move(summary), n == 0 ? std::string() : plan.entries.front().uuid,
                      {{"plan", std::move(entries)},
                       {"annotated", n},
                       {"sheetsScanned", plan.sheetsScanned},
                       {"order", request.yOrder ? "y" : "x"}});
}

}  // namespace sch_connect_ops

// ---- the operations ----

namespace sch_connect_ops {

Result<kcore::AnnotateRequest> annotate_request(const json& args) {
  return kcore::AnnotateRequest{kcore::ascii_lower(kcore::trim_ws(string_arg(args, "order").value_or(""))) == "y"};
}

template <class Request>
std::string pins_hint(kcore::SheetOpFault fault, const kcore::CoreError& error, const Request&) {
  return wiring_hint(fault, error, false);
}

std::string net_hint(kcore::SheetOpFault fault, const kcore::CoreError& error, const kcore::ConnectToNetRequest& request) {
  if (fault == kcore::SheetOpFault::Library) return power_library_hint(request.libraryPath.has_value());
  return wiring_hint(fault, error, request.libraryPath.has_value());
}

SheetEditOutcome word_connect_pins(const SheetEditContext& ctx, const kcore::ConnectPinsRequest&,
                                   const kcore::ConnectPinsRecord& record) {
  return connect_pins_outcome(ctx, record);
}

SheetEditOutcome word_connect_to_net(const SheetEditContext& ctx, const kcore::ConnectToNetRequest& request,
                                     const kcore::ConnectToNetRecord& record) {
  return connect_to_net_outcome(ctx, *ctx.args, request, record);
}

SheetEditOutcome word_connect_to_bus(const SheetEditContext& ctx, const kcore::ConnectToBusRequest&,
                                     const kcore::ConnectToBusRecord& record) {
  return connect_to_bus_outcome(ctx, record);
}

}  // namespace sch_connect_ops

const TypedSheetOp sch_connect_pins =
    typed_sheet_op<kcore::ConnectPinsRequest, kcore::ConnectPinsRecord, sch_connect_ops::connect_pins_request,
                   sch_connect_ops::pins_hint<kcore::ConnectPinsRequest>, sch_connect_ops::word_connect_pins>();
const TypedSheetOp sch_connect_to_net =
    typed_sheet_op<kcore::ConnectToNetRequest, kcore::ConnectToNetRecord, sch_connect_ops::connect_to_net_request,
                   sch_connect_ops::net_hint, sch_connect_ops::word_connect_to_net>();
const TypedSheetOp sch_connect_to_bus =
    typed_sheet_op<kcore::ConnectToBusRequest, kcore::ConnectToBusRecord, sch_connect_ops::connect_to_bus_request,
                   sch_connect_ops::pins_hint<kcore::ConnectToBusRequest>, sch_connect_ops::word_connect_to_bus>();
const TypedSheetOp sch_annotate =
    typed_sheet_op<kcore::AnnotateRequest, kcore::AnnotationPlan, sch_connect_ops::annotate_request,
                   sch_connect_ops::pins_hint<kcore::AnnotateRequest>, sch_connect_ops::annotate_outcome>();

}  // namespace trelvo
