// Copper pours of a board text: the poured copper from the board model, the
// settings of one pour from its zone list, and zone definitions.
#include "kicad-core/board_model/pours.h"

#include <algorithm>
#include <cmath>
#include <map>

#include <nlohmann/json.hpp>

#include "kicad-core/base/beside.h"
#include "kicad-core/base/frame.h"
#include "kicad-core/base/rounding.h"
#include "kicad-core/board_model/geometry.h"
#include "kicad-core/board_model/reader.h"
#include "kicad-core/board_model/revision.h"
#include "kicad-core/board_model/snapshot.h"
#include "kicad-core/sexpr/lossless_tree.h"
#include "kicad-core/sexpr/numbers.h"

namespace kcore {

namespace pours_detail {

using json = nlohmann::json;

json points_json(const std::vector<Pt>& pts, bool standard) {
  json out = json::array();
  out.get_ref<json::array_t&>().reserve(pts.size());
  for (const Pt& p : pts) out.push_back(frame_point_json(p.x, p.y, standard));
  return out;
}

// A number of a child list's first argument, or null.
json number_or_null(const SpanNode* list, std::size_t i = 1) {
  if (list == nullptr) return nullptr;
  const std::optional<double> v = span_f64_at(list->children(), i);
  if (!v) return nullptr;
  return *v;
}

std::int64_t integer_child(SpanList children, std::string_view name) {
  const SpanNode* c = span_find_child(children, name);
  if (c == nullptr) return 0;
  const std::optional<double> v = span_f64_at(c->children(), 1);
  return v ? saturating_i64(*v) : 0;
}

}  // namespace pours_detail

namespace {

// One pour's outline and fills as the reply writes them.
// As bytes, so the reply takes them with no copy (spliced_json).
struct ZoneTexts {
  std::vector<std::uint8_t> outline, fills;
};

void append_text(std::vector<std::uint8_t>& out, std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  out.insert(out.end(), bytes, bytes + text.size());
}

// Its outline's points and its fills'.
std::size_t zone_points(const BoardZone& z) {
  std::size_t points = z.points.size();
  for (const std::vector<Pt>& fill : z.fills) points += fill.size();
  return points;
}

ZoneTexts zone_texts_of(const BoardZone& z, bool standard) {
  ZoneTexts out;
  // Room for 32 bytes a point ("[-1234.567891,-1234.567891]," is 28): a
  // text that outgrew its room was copied whole into one twice its size, and
  // the room a text leaves unwritten is never touched, so it costs nothing.
  const std::size_t fill_points = zone_points(z) - z.points.size();
  out.outline.reserve(z.points.size() * 32 + 2);
  out.fills.reserve(fill_points * 32 + z.fills.size() * 48 + 2);
  append_points_text(out.outline, z.points, standard);
  out.fills.push_back('[');
  for (const std::vector<Pt>& fill : z.fills) {
    if (out.fills.size() > 1) out.fills.push_back(',');
    append_text(out.fills, R"({"fractured":true,"holes":[],"outline":)");
    append_points_text(out.fills, fill, standard);
    out.fills.push_back('}');
  }
  out.fills.push_back(']');
  return out;
}

}  // namespace

namespace {
Result<nlohmann::json> pour_state_read(std::string_view board_text, const kplat::FileText* file, bool kicad_frame,
                                       bool geometry, bool spliced) {
  using pours_detail::json;
  auto parsed = parse_board_text(board_text);
  if (auto* msg = std::get_if<std::string>(&parsed)) return core_error("board_unparsable", std::move(*msg));
  const BoardModel& model = std::get<ParsedBoard>(parsed).model;
  json state;
  std::string revision = standard_revision_of_read(
      model, [&] { state = pour_state_of(model, std::string(), kicad_frame, geometry, spliced); }, file);
  state["revision"] = std::move(revision);
  return state;
}
}  // namespace

Result<nlohmann::json> pour_state(std::string_view board_text, bool kicad_frame, bool geometry, bool spliced) {
  return pour_state_read(board_text, nullptr, kicad_frame, geometry, spliced);
}

Result<nlohmann::json> pour_state(const kplat::FileText& board_text, bool kicad_frame, bool geometry, bool spliced) {
  return pour_state_read(board_text, &board_text, kicad_frame, geometry, spliced);
}

nlohmann::json pour_state_of(const BoardModel& model, const std::string& revision, bool kicad_frame, bool geometry,
                             bool spliced) {
  using pours_detail::json;
  const bool standard = !kicad_frame;
  // The point lists are most of a large board's pour reply: written as text,
  // the later half of the pours beside the first.
  std::vector<const BoardZone*> pours;
  for (const BoardZone& z : model.zones)
    if (!z.graphic) pours.push_back(&z);
  std::vector<ZoneTexts> zone_texts(geometry && spliced ? pours.size() : 0);
  if (!zone_texts.empty()) {
    auto write = [&](std::size_t from, std::size_t to) {
      for (std::size_t i = from; i < to; ++i) zone_texts[i] = zone_texts_of(*pours[i], standard);
      return true;
    };
    // Halved by points, not pours: one ground pour may hold most of them.
    std::size_t points = 0;
    for (const BoardZone* z : pours) points += zone_points(*z);
    std::size_t half = 0;
    for (std::size_t first = 0; half + 1 < pours.size() && first < points / 2; ++half)
      first += zone_points(*pours[half]);
    Beside<bool> later([&](const std::atomic<bool>*) { return write(half, pours.size()); }, "kicad-pour-text",
                       half > 0);
    write(0, half);
    later.get();
  }
  json zones = json::array();
  json unfilled = json::array();
  std::map<std::string, double> by_layer;
  std::int64_t index = -1;
  for (const BoardZone& z : model.zones) {
    if (z.graphic) continue;  // copper graphics share the list; they are no pours
    ++index;
    double area = -0.0;
    for (const std::vector<Pt>& fill : z.fills) area += geo::polygon_area_abs(fill);
    by_layer[z.layer] += area;
    json entry = {{"net", z.net},
                  {"name", z.name ? json(*z.name) : json(nullptr)},
                  {"layer", z.layer},
                  {"pourIndex", index},
                  {"priority", z.priority},
                  {"filledMm2", round6(area)},
                  {"filled", !z.fills.empty()},
                  {"islands", z.fills.size()},
                  {"hatched", z.hatched}};
    if (z.ref) entry["ref"] = *z.ref;
    if (z.uuid) entry["id"] = *z.uuid;
    if (geometry && spliced) {
      ZoneTexts& texts = zone_texts[static_cast<std::size_t>(index)];
      entry["outline"] = spliced_json(std::move(texts.outline));
      entry["fills"] = spliced_json(std::move(texts.fills));
    } else if (geometry) {
      entry["outline"] = pours_detail::points_json(z.points, standard);
      json fills = json::array();
      for (const std::vector<Pt>& fill : z.fills)
        fills.push_back({{"outline", pours_detail::points_json(fill, standard)},
                         {"holes", json::array()},
                         {"fractured", true}});
      entry["fills"] = std::move(fills);
    }
    if (z.fills.empty())
      unfilled.push_back({{"net", z.net}, {"name", entry["name"]}, {"layer", z.layer}, {"pourIndex", index}});
    zones.push_back(std::move(entry));
  }
  json areas = json::object();
  for (const auto& [layer, area] : by_layer) areas[layer] = round6(area);
  return json{{"zones", std::move(zones)},
              {"unfilled", std::move(unfilled)},
              {"filledAreaByLayerMm2", std::move(areas)},
              {"revision", revision}};
}

std::string zone_net_name(const SpanNode& zone) {
  const SpanList kids = zone.children();
  if (auto name = span_child_value(kids, "net_name")) return std::string(*name);
  if (const SpanNode* net = span_find_child(kids, "net")) {
    const SpanList n = net->children();
    if (n.size() > 1 && n[1].quoted()) return std::string(*n[1].text());
  }
  return {};
}

std::vector<std::string> zone_layer_names(const SpanNode& zone) {
  const SpanList kids = zone.children();
  const SpanNode* layers = span_find_child(kids, "layers");
  if (layers == nullptr) layers = span_find_child(kids, "layer");
  std::vector<std::string> out;
  if (layers == nullptr) return out;
  const SpanList l = layers->children();
  for (std::size_t i = 1; i < l.size(); ++i)
    if (auto t = l[i].text()) out.emplace_back(*t);
  return out;
}

std::string zone_connection(const SpanNode& zone) {
  const SpanNode* pads = span_find_child(zone.children(), "connect_pads");
  if (pads == nullptr) return "thermal";
  const std::optional<std::string_view> first = span_text_at(pads->children(), 1);
  if (!first) return "thermal";
  if (*first == "yes") return "solid";
  if (*first == "no") return "none";
  if (*first == "thru_hole_only") return "reliefsOnThroughHole";
  return "thermal";
}

std::vector<const SpanNode*> board_pour_zones(SpanList root_children) {
  std::vector<const SpanNode*> out;
  for (const SpanNode& c : root_children)
    if (c.is_list() && span_head_is("zone", c.children()) && span_find_child(c.children(), "keepout") == nullptr)
      out.push_back(&c);
  return out;
}

nlohmann::json pour_zone_json(const SpanNode& zone) {
  using pours_detail::json;
  using pours_detail::number_or_null;
  const SpanList kids = zone.children();
  const SpanNode* pads = span_find_child(kids, "connect_pads");
  const SpanNode* fill = span_find_child(kids, "fill");
  const SpanList fill_kids = fill ? fill->children() : SpanList{};
  const std::string connection = zone_connection(zone);
  const auto uuid = span_uuid_child(kids);
  const auto name = span_child_value(kids, "name");
  json out = {
      {"id", uuid ? json(std::string(*uuid)) : json(nullptr)},
      {"net", zone_net_name(zone)},
      {"layers", zone_layer_names(zone)},
      {"name", name ? json(std::string(*name)) : json(nullptr)},
      {"clearanceMm", pads ? number_or_null(span_find_child(pads->children(), "clearance")) : json(nullptr)},
      {"minWidthMm", number_or_null(span_find_child(kids, "min_thickness"))},
      {"thermals",
       {{"on", connection == "thermal" || connection == "reliefsOnThroughHole"},
        {"spokeMm", number_or_null(span_find_child(fill_kids, "thermal_bridge_width"))},
        {"gapMm", number_or_null(span_find_child(fill_kids, "thermal_gap"))}}},
      {"connection", connection},
      {"priority", pours_detail::integer_child(kids, "priority")},
  };
  const std::int64_t islands = pours_detail::integer_child(fill_kids, "island_removal_mode");
  out["keepIslands"] = islands == 1;
  if (islands == 2) out["islandAreaMinMm2"] = number_or_null(span_find_child(fill_kids, "island_area_min"));
  return out;
}

std::vector<std::string> collect_net_names(const SpanNode& root) {
  std::vector<std::string> names;
  span_walk_lists(root, [&](const SpanNode& list) {
    const SpanList kids = list.children();
    if (kids.size() < 2 || !(span_head_is("net", kids) || span_head_is("net_name", kids))) return;
    for (std::size_t i = 1; i < kids.size(); ++i)
      if (kids[i].quoted()) {
        names.emplace_back(*kids[i].text());
        return;
      }
  });
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// ---- zone definitions ----

namespace zone_definition_detail {

using json = nlohmann::json;

bool keeps_definition_child(const SexprNode& child) {
  if (!child.is_list()) return true;
  const auto head = sexpr_head(child);
  return !(head && (*head == "uuid" || *head == "filled_polygon" || *head == "fill_segments"));
}

// (filled_areas_thickness no), (locked no), (priority 0) and
// (island_removal_mode 0) say the default; KiCad 10 writes the last one
// where KiCad 9 left it out.
bool is_default_child(const SexprNode& child) {
  if (!child.is_list()) return false;
  const auto head = sexpr_head(child);
  const auto arg = sexpr_arg(child, 0);
  if (!head || !arg) return false;
  if (*head == "filled_areas_thickness" || *head == "locked") return *arg == "no";
  if (*head == "priority" || *head == "island_removal_mode") return *arg == "0";
  return false;
}

// KiCad 9 names a zone's net by code and net_name, KiCad 10 by name alone:
// both define the zone on the same net, so both read ["net", name].
void net_by_name(json& zone) {
  json* net = nullptr;
  std::optional<std::size_t> net_name;
  for (std::size_t i = 1; i < zone.size(); ++i) {
    json& e = zone[i];
    if (!e.is_array() || e.size() != 2 || !e[0].is_string()) continue;
    if (e[0] == "net") net = &e;
    if (e[0] == "net_name") net_name = i;
  }
  if (!net || !net_name) return;
  (*net)[1] = zone[*net_name][1];
  zone.erase(*net_name);
}

json definition_value(const SexprNode& node) {
  if (node.is_atom()) return sexpr_atom_unquoted(node).value_or(std::string());
  json out = json::array();
  for (const SexprNode& c : node.children)
    if (!is_default_child(c)) out.push_back(definition_value(c));
  const auto head = sexpr_head(node);
  if (head && *head == "zone") net_by_name(out);
  if (head && *head == "fill") {
    json kept = json::array();
    for (json& e : out)
      if (!(e.is_string() && e.get_ref<const std::string&>() == "yes")) kept.push_back(std::move(e));
    out = std::move(kept);
  }
  if (head && (*head == "zone" || *head == "fill" || *head == "connect_pads" || *head == "keepout") &&
      out.size() > 1) {
    std::vector<std::pair<std::string, json>> keyed;
    keyed.reserve(out.size());
    for (json& e : out) keyed.emplace_back(e.dump(), std::move(e));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out = json::array();
    for (auto& [key, e] : keyed) out.push_back(std::move(e));
  }
  return out;
}

SexprNode zone_definition_node(const SexprNode& zone) {
  SexprNode copy;
  copy.leading = zone.leading;
  copy.token = zone.token;
  copy.closing = zone.closing;
  copy.list = zone.list;
  for (const SexprNode& c : zone.children)
    if (keeps_definition_child(c)) copy.children.push_back(c);
  return copy;
}

}  // namespace zone_definition_detail

nlohmann::json zone_definition_json(const SexprNode& zone) {
  return zone_definition_detail::definition_value(zone_definition_detail::zone_definition_node(zone));
}

std::vector<nlohmann::json> zone_plan_entries(const std::vector<SexprNode>& nodes) {
  using zone_definition_detail::json;
  std::vector<json> out;
  for (const SexprNode& n : nodes) {
    if (!n.is_list() || !sexpr_head_is(n, "zone")) continue;
    const SexprNode definition = zone_definition_detail::zone_definition_node(n);
    const std::optional<std::string> id = sexpr_uuid_child(n);
    std::string text;
    sexpr_write(definition, text);
    out.push_back({{"id", id ? json(*id) : json(nullptr)},
                   {"definition", zone_definition_detail::definition_value(definition)},
                   {"definitionSexpr", std::move(text)}});
  }
  return out;
}

}  // namespace kcore
