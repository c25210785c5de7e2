#include "kicad-core/ipc/items.h"

#include <cstring>

#include <nlohmann/json.hpp>

#include "kicad-core/ipc/failures.h"
#include "kicad-core/ipc/kiapi.h"
#include "kicad-core/ipc/pb.h"

namespace kcore::ipc {
namespace {

using nlohmann::json;
using pb::PbField;

std::vector<PbField> fields(std::string_view bytes) {
  auto f = pb::pb_parse_fields(bytes);
  return pb::pb_ok(f) ? std::get<0>(std::move(f)) : std::vector<PbField>{};
}

std::int64_t svarint(const PbField& f) {
  auto v = pb::pb_varint_value(f.value);
  return pb::pb_ok(v) ? static_cast<std::int64_t>(std::get<0>(v)) : 0;
}

std::optional<LiveItem::Point> point(std::string_view bytes) {
  LiveItem::Point p{0, 0};
  for (const PbField& f : fields(bytes)) {
    if (f.wire_type != 0) continue;
    if (f.number == 1) p.first = svarint(f);
    else if (f.number == 2) p.second = svarint(f);
  }
  return p;
}

std::optional<std::int64_t> distance(std::string_view bytes) {
  std::int64_t v = 0;
  for (const PbField& f : fields(bytes))
    if (f.number == 1 && f.wire_type == 0) v = svarint(f);
  return v;
}

std::optional<double> angle(std::string_view bytes) {
  double v = 0;
  for (const PbField& f : fields(bytes))
    if (f.number == 1 && f.wire_type == 1) std::memcpy(&v, f.value.data(), 8);
  return v;
}

// Net {code 1, name 2}: its name.
std::string net_name(std::string_view bytes) {
  std::string name;
  for (const PbField& f : fields(bytes))
    if (f.number == 2 && f.wire_type == 2) name = pb::pb_text_lossy(f.value);
  return name;
}

// kiapi Text's field 5, inside BoardText's field 2.
std::optional<std::string> board_text_content(std::string_view board_text) {
  std::optional<std::string> out;
  for (const PbField& f : fields(board_text)) {
    if (f.number != 2 || f.wire_type != 2) continue;
    for (const PbField& t : fields(f.value))
      if (t.number == 5 && t.wire_type == 2) out = pb::pb_text_lossy(t.value);
  }
  return out;
}

// Field {text 3: BoardText}.
std::optional<std::string> field_text(std::string_view field) {
  std::optional<std::string> out;
  for (const PbField& f : fields(field))
    if (f.number == 3 && f.wire_type == 2) out = board_text_content(f.value);
  return out;
}

std::optional<std::string> shape_kind(std::string_view graphic_shape) {
  static constexpr const char* kKinds[] = {"SEGMENT", "RECTANGLE", "ARC", "CIRCLE", "POLYGON", "BEZIER"};
  std::optional<std::string> out;
  for (const PbField& f : fields(graphic_shape))
    if (f.wire_type == 2 && f.number >= 4 && f.number <= 9) out = kKinds[f.number - 4];
  return out;
}

struct Layout {
  std::uint32_t id = 0, start = 0, end = 0, position = 0, width = 0, layer = 0, net = 0, locked = 0;
};

json mm_point(const std::optional<LiveItem::Point>& p) {
  if (!p) return nullptr;
  return json::array({static_cast<double>(p->first) / 1e6, static_cast<double>(p->second) / 1e6});
}

json opt_text(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

json xy(const PcbPoint& p) { return {{"x", p.x}, {"y", p.y}}; }

}  // namespace

std::string board_layer_name(std::int64_t v) {
  static constexpr const char* kFixed[] = {
      "BL_UNKNOWN", "BL_UNDEFINED", "BL_UNSELECTED", "BL_F_Cu"};
  static constexpr const char* kAfterCopper[] = {
      "BL_B_Cu",     "BL_B_Adhes",   "BL_F_Adhes",   "BL_B_Paste",   "BL_F_Paste", "BL_B_SilkS", "BL_F_SilkS",
      "BL_B_Mask",   "BL_F_Mask",    "BL_Dwgs_User", "BL_Cmts_User", "BL_Eco1_User", "BL_Eco2_User",
      "BL_Edge_Cuts", "BL_Margin",   "BL_B_CrtYd",   "BL_F_CrtYd",   "BL_B_Fab",   "BL_F_Fab"};
  if (v < 0 || v > 98) return "UNKNOWN_LAYER(" + std::to_string(v) + ")";
  if (v <= 3) return kFixed[v];
  if (v <= 33) return "BL_In" + std::to_string(v - 3) + "_Cu";
  if (v <= 52) return kAfterCopper[v - 34];
  if (v <= 61) return "BL_User_" + std::to_string(v - 52);
  if (v == 62) return "BL_Rescue";
  return "BL_User_" + std::to_string(v - 53);
}

LiveItem decode_live_item(const AnyMessage& any) {
  LiveItem item;
  item.raw = any;
  const std::string type = any.type_name();
  Layout L;
  if (type == "kiapi.board.types.Track") { item.kind = LiveKind::Track; L = {1, 2, 3, 0, 4, 6, 7, 5}; }
  else if (type == "kiapi.board.types.Arc") { item.kind = LiveKind::Arc; L = {1, 0, 0, 0, 0, 7, 8, 6}; }
  else if (type == "kiapi.board.types.Via") { item.kind = LiveKind::Via; L = {1, 0, 0, 2, 0, 0, 5, 4}; }
  else if (type == "kiapi.board.types.FootprintInstance") { item.kind = LiveKind::Footprint; L = {1, 0, 0, 2, 0, 4, 0, 5}; }
  else if (type == "kiapi.board.types.Pad") { item.kind = LiveKind::Pad; L = {1, 0, 0, 7, 0, 0, 4, 0}; }
  else if (type == "kiapi.board.types.BoardGraphicShape") { item.kind = LiveKind::Graphic; L = {4, 0, 0, 0, 0, 2, 3, 0}; }
  else if (type == "kiapi.board.types.BoardText") { item.kind = LiveKind::Text; L = {1, 0, 0, 0, 0, 3, 0, 0}; }
  else if (type == "kiapi.board.types.BoardTextBox") { item.kind = LiveKind::TextBox; L = {1}; }
  else if (type == "kiapi.board.types.Field") { item.kind = LiveKind::Field; return item; }
  else if (type == "kiapi.board.types.Zone") { item.kind = LiveKind::Zone; L = {1}; }
  else if (type == "kiapi.board.types.Dimension") { item.kind = LiveKind::Dimension; L = {1}; }
  else if (type == "kiapi.board.types.ReferenceImage") { item.kind = LiveKind::Image; L = {1}; }
  else if (type == "kiapi.board.types.Barcode") { item.kind = LiveKind::Barcode; L = {1}; }
  else if (type == "kiapi.board.types.Group") { item.kind = LiveKind::Group; L = {1}; }
  else return item;

  for (const PbField& f : fields(any.value)) {
    const bool msg = f.wire_type == 2;
    if (f.number == L.id && msg) item.id = kiid_text(f.value);
    else if (L.start && f.number == L.start && msg) item.start = point(f.value);
    else if (L.end && f.number == L.end && msg) item.end = point(f.value);
    else if (L.position && f.number == L.position && msg) item.position = point(f.value);
    else if (L.width && f.number == L.width && msg) item.width = distance(f.value);
    else if (L.layer && f.number == L.layer && f.wire_type == 0) item.layer = board_layer_name(svarint(f));
    else if (L.net && f.number == L.net && msg) item.net = net_name(f.value);
    else if (L.locked && f.number == L.locked && f.wire_type == 0) item.locked = svarint(f) == 2;  // LS_LOCKED

    switch (item.kind) {
      case LiveKind::Footprint:
        if (f.number == 3 && msg) item.rotation = angle(f.value);
        else if (f.number == 7 && msg) item.reference = field_text(f.value);
        else if (f.number == 8 && msg) item.value = field_text(f.value);
        break;
      case LiveKind::Pad:
        if (f.number == 3 && msg) item.number = pb::pb_text_lossy(f.value);
        break;
      case LiveKind::Graphic:
        if (f.number == 1 && msg) item.shape = shape_kind(f.value);
        break;
      case LiveKind::Text:
        if (f.number == 2 && msg)
          for (const PbField& t : fields(f.value))
            if (t.number == 5 && t.wire_type == 2) item.text = pb::pb_text_lossy(t.value);
        break;
      case LiveKind::Zone:
        if (f.number == 5 && msg) item.name = pb::pb_text_lossy(f.value);
        else if (f.number == 3 && f.wire_type == 0) item.layers.push_back(board_layer_name(svarint(f)));
        else if (f.number == 3 && msg) {
          std::size_t pos = 0;
          while (pos < f.value.size()) {
            auto v = pb::pb_read_varint(f.value, pos);
            if (!pb::pb_ok(v)) break;
            item.layers.push_back(board_layer_name(static_cast<std::int64_t>(std::get<0>(v))));
          }
        }
        break;
      default:
        break;
    }
  }
  // An empty KIID is no id, and KiCad's unnamed net is no net.
  if (item.id && item.id->empty()) item.id.reset();
  if (item.net && item.net->empty()) item.net.reset();
  return item;
}

Result<std::vector<LiveItem>> get_live_items(IpcSession& session, const std::vector<std::int32_t>& kinds) {
  Result<std::vector<AnyMessage>> raw = ipc_result(get_items(*session.client, session.document, kinds));
  if (!raw) return raw.error();
  std::vector<LiveItem> items;
  items.reserve(raw->size());
  for (const AnyMessage& any : *raw) items.push_back(decode_live_item(any));
  return items;
}

std::optional<std::string> live_item_id(const LiveItem& item) {
  if (item.kind == LiveKind::Field || item.kind == LiveKind::Unknown) return std::nullopt;
  return item.id;
}

bool is_locked_copper(const LiveItem& item) {
  return (item.kind == LiveKind::Track || item.kind == LiveKind::Arc || item.kind == LiveKind::Via) && item.locked;
}

json live_item_json(const LiveItem& item) {
  const json id = opt_text(item.id);
  const json net = opt_text(item.net);
  switch (item.kind) {
    case LiveKind::Track:
      return {{"type", "track"}, {"id", id}, {"net", net}, {"layer", item.layer}, {"start", mm_point(item.start)},
              {"end", mm_point(item.end)},
              {"widthMm", item.width ? json(static_cast<double>(*item.width) / 1e6) : json(nullptr)}};
    case LiveKind::Arc: return {{"type", "arc"}, {"id", id}, {"net", net}, {"layer", item.layer}};
    case LiveKind::Via: return {{"type", "via"}, {"id", id}, {"net", net}, {"at", mm_point(item.position)}};
    case LiveKind::Footprint:
      return {{"type", "footprint"}, {"id", id}, {"ref", opt_text(item.reference)}, {"value", opt_text(item.value)},
              {"layer", item.layer}, {"at", mm_point(item.position)},
              {"rotation", item.rotation ? json(*item.rotation) : json(nullptr)}, {"locked", item.locked}};
    case LiveKind::Pad:
      return {{"type", "pad"}, {"id", id}, {"number", item.number}, {"net", net}, {"at", mm_point(item.position)}};
    case LiveKind::Graphic:
      return {{"type", "graphic"}, {"id", id}, {"layer", item.layer}, {"shape", opt_text(item.shape)}, {"net", net}};
    case LiveKind::Text: return {{"type", "text"}, {"id", id}, {"layer", item.layer}, {"text", opt_text(item.text)}};
    case LiveKind::TextBox: return {{"type", "textbox"}, {"id", id}};
    case LiveKind::Field: return {{"type", "field"}};
    case LiveKind::Zone: return {{"type", "zone"}, {"id", id}, {"name", item.name}, {"layers", item.layers}};
    case LiveKind::Dimension: return {{"type", "dimension"}, {"id", id}};
    case LiveKind::Image: return {{"type", "image"}, {"id", id}};
    case LiveKind::Barcode: return {{"type", "barcode"}, {"id", id}};
    case LiveKind::Group: return {{"type", "group"}, {"id", id}};
    case LiveKind::Unknown: break;
  }
  return {{"type", "unknown"}};
}

json pad_json(const PlacedPad& pad) {
  return {{"ref", pad.reference},
          {"pad", pad.number},
          {"name", pad.name},
          {"x", pad.x},
          {"y", pad.y},
          {"net", pad.net_code ? json(*pad.net_code) : json(nullptr)},
          {"netName", pad.net_name},
          {"netKey", pad.net()},
          {"type", pad.pad_type},
          {"layers", pad.layers},
          {"side", pad.footprint_layer},
          {"footprint", pad.lib_id}};
}

json pads_json(const std::vector<PlacedPad>& pads) {
  json out = json::array();
  for (const PlacedPad& p : pads) out.push_back(pad_json(p));
  return out;
}

json live_tracks_json(const std::vector<PcbSegment>& segments) {
  json out = json::array();
  for (const PcbSegment& s : segments) {
    json o = {{"uuid", s.uuid ? json(*s.uuid) : json(nullptr)}};
    if (s.start) o["start"] = xy(*s.start);
    if (s.end) o["end"] = xy(*s.end);
    if (s.width) o["width"] = *s.width;
    if (s.layer) o["layer"] = *s.layer;
    if (s.net.code) o["net"] = *s.net.code;
    if (s.net.name) o["net_name"] = *s.net.name;
    out.push_back(std::move(o));
  }
  return out;
}

json live_vias_json(const std::vector<PcbVia>& vias) {
  json out = json::array();
  for (const PcbVia& v : vias) {
    json o = {{"uuid", v.uuid ? json(*v.uuid) : json(nullptr)}};
    if (v.via_type) o["type"] = *v.via_type;
    if (v.at) o["position"] = xy(*v.at);
    if (v.size) o["size"] = *v.size;
    if (v.drill) o["drill"] = *v.drill;
    if (!v.layers.empty()) o["layers"] = v.layers;
    if (v.net.code) o["net"] = *v.net.code;
    if (v.net.name) o["net_name"] = *v.net.name;
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace kcore::ipc
