#include "kicad-core/ipc/live_edit.h"
#include "kicad-core/base/reasons.h"

#include <algorithm>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "kicad-core/board_edit/write_road.h"
#include "kicad-core/board_model/pcb_geometry.h"
#include "kicad-core/ipc/commit.h"
#include "kicad-core/ipc/drc_gate.h"
#include "kicad-core/ipc/fp_transform.h"
#include "kicad-core/ipc/item_commands.h"
#include "kicad-core/ipc/kiapi.h"
#include "kicad-core/ipc/native_items.h"
#include "kicad-core/ipc/pb.h"
#include "kicad-core/ipc/revision_gate.h"
#include "kicad-core/sexpr/lossless_tree.h"
#include "kicad-core/sexpr/numbers.h"
#include "kicad-core/sexpr/span_tree.h"

namespace kcore::ipc {

using json = nlohmann::json;

namespace live_edit_file {

using pb::PbField;

constexpr std::string_view kFootprintType = "kiapi.board.types.FootprintInstance";

std::optional<std::string> string_field(std::string_view bytes, std::uint32_t number) {
  auto fields = pb::pb_parse_fields(bytes);
  if (!pb::pb_ok(fields)) return std::nullopt;
  for (const PbField& f : std::get<0>(fields))
    if (f.number == number && f.wire_type == 2) return pb::pb_text_strict(f.value);
  return std::nullopt;
}

std::optional<std::string_view> message_field(std::string_view bytes, std::uint32_t number) {
  auto fields = pb::pb_parse_fields(bytes);
  if (!pb::pb_ok(fields)) return std::nullopt;
  for (const PbField& f : std::get<0>(fields))
    if (f.number == number && f.wire_type == 2) return f.value;
  return std::nullopt;
}

std::optional<std::uint64_t> varint_field(std::string_view bytes, std::uint32_t number) {
  auto fields = pb::pb_parse_fields(bytes);
  if (!pb::pb_ok(fields)) return std::nullopt;
  std::optional<std::uint64_t> out;
  for (const PbField& f : std::get<0>(fields))
    if (f.number == number && f.wire_type == 0) {
      auto v = pb::pb_varint_value(f.value);
      if (pb::pb_ok(v)) out = std::get<0>(v);
    }
  return out;
}

std::string footprint_id(const AnyMessage& fp) {
  std::optional<std::string_view> kiid = message_field(fp.value, 1);
  return kiid ? kiid_text(*kiid) : std::string();
}

// The next footprint of the list from `pos` on with that library footprint on that layer.
const AnyMessage* same_library_footprint(const std::vector<AnyMessage>& footprints, std::size_t& pos,
                                         const std::string& nickname, const std::string& entry,
                                         std::int32_t layer) {
  while (pos < footprints.size()) {
    const AnyMessage& fp = footprints[pos++];
    if (fp.type_name() != kFootprintType) continue;
    std::optional<std::string_view> def = message_field(fp.value, 6);
    if (!def) continue;
    std::optional<std::string_view> lib = message_field(*def, 1);
    if (!lib) continue;
    if (string_field(*lib, 1).value_or("") != nickname || string_field(*lib, 2).value_or("") != entry) continue;
    if (static_cast<std::int64_t>(varint_field(fp.value, 4).value_or(0)) != layer) continue;
    return &fp;
  }
  return nullptr;
}

std::string first_missing(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (const std::string& line : a)
    if (std::find(b.begin(), b.end(), line) == b.end()) return line;
  return {};
}

const SexprNode* footprint_node_by_uuid(const SexprNode& root, const std::string& id) {
  for (const SexprNode& child : sexpr_children(root))
    if (sexpr_head_is(child, "footprint") && sexpr_uuid_child(child).value_or("") == id) return &child;
  return nullptr;
}

std::string property_value(const SexprNode& fp, std::string_view name) {
  for (const SexprNode& child : sexpr_children(fp))
    if (sexpr_head_is(child, "property") && sexpr_arg(child, 0).value_or("") == name)
      return sexpr_arg(child, 1).value_or("");
  return {};
}

bool has_property(const SexprNode& fp, std::string_view name) {
  for (const SexprNode& child : sexpr_children(fp))
    if (sexpr_head_is(child, "property") && sexpr_arg(child, 0) == name) return true;
  return false;
}

// Where a property's text stands on the board: its own (at dx dy angle)
// placed with the footprint; the angle is the file's, already absolute.
struct TextPlace {
  std::int64_t x = 0, y = 0;
  double angle = 0;
};

struct CopyInputs {
  std::int64_t x = 0, y = 0;
  double angle = 0;
  std::map<std::string, TextPlace> places;
  std::string reference;
  std::map<std::string, std::string> properties;
  std::map<std::string, std::string> padNets;
  std::optional<std::string> uuid;
};

std::variant<CopyInputs, std::string> copy_inputs(const SexprNode& fp) {
  using R = std::variant<CopyInputs, std::string>;
  CopyInputs in;
  const SexprNode* at = sexpr_find_child(fp, "at");
  if (!at) return R(std::in_place_index<1>, "(at ..) missing");
  std::optional<double> x = sexpr_arg_f64(*at, 0);
  if (!x) return R(std::in_place_index<1>, "bad x");
  std::optional<double> y = sexpr_arg_f64(*at, 1);
  if (!y) return R(std::in_place_index<1>, "bad y");
  in.x = mm_to_nm(*x);
  in.y = mm_to_nm(*y);
  in.angle = sexpr_arg_f64(*at, 2).value_or(0.0);
  bool has_ref = false;
  for (const SexprNode& child : sexpr_children(fp)) {
    if (sexpr_head_is(child, "property")) {
      std::optional<std::string> name = sexpr_arg(child, 0), value = sexpr_arg(child, 1);
      if (!name || !value) continue;
      if (*name == "Reference" && !has_ref) in.reference = *value, has_ref = true;
      in.properties[*name] = *value;
      if (const SexprNode* pat = sexpr_find_child(child, "at")) {
        const PcbPoint p = local_to_board({sexpr_arg_f64(*pat, 0).value_or(0), sexpr_arg_f64(*pat, 1).value_or(0)},
                                          *x, *y, in.angle);
        in.places[*name] = {mm_to_nm(p.x), mm_to_nm(p.y), sexpr_arg_f64(*pat, 2).value_or(0)};
      }
    } else if (sexpr_head_is(child, "pad")) {
      std::optional<std::string> number = sexpr_arg(child, 0);
      const SexprNode* net = sexpr_find_child(child, "net");
      if (!number || !net) continue;
      std::string text = sexpr_arg(*net, 1).value_or(sexpr_arg(*net, 0).value_or(""));
      if (!is_net_number(text)) in.padNets[*number] = text;
    }
  }
  if (!has_ref) return R(std::in_place_index<1>, "the new part has no Reference");
  in.uuid = sexpr_uuid_child(fp);
  return R(std::move(in));
}

// A Field message whose text moves to where the new part's property stands.
pb::PbResult<pb::Bytes> place_field_text(pb::Slice field, const TextPlace& place) {
  return pb::pb_rewrite_message(field, [&](std::uint32_t f, std::uint8_t w, pb::Slice board_text) -> pb::Decision {
    if (f != 3 || w != 2) return pb::Keep{};
    auto bt = pb::pb_rewrite_message(board_text, [&](std::uint32_t g, std::uint8_t gw, pb::Slice text) -> pb::Decision {
      if (g != 2 || gw != 2) return pb::Keep{};
      bool had_position = false;
      auto t = pb::pb_rewrite_message(text, [&](std::uint32_t h, std::uint8_t hw, pb::Slice attrs) -> pb::Decision {
        if (h == 2) {
          had_position = true;
          return pb::Replace{pb::pb_encode_vector2(place.x, place.y)};
        }
        if (h != 3 || hw != 2) return pb::Keep{};
        auto a = pb::pb_rewrite_message(attrs, [&](std::uint32_t k, std::uint8_t, pb::Slice) -> pb::Decision {
          if (k != 4) return pb::Keep{};
          pb::Bytes angle;
          if (place.angle != 0) pb::pb_write_double_field(angle, 1, place.angle);
          return pb::Replace{angle};
        });
        if (!pb::pb_ok(a)) return pb::Fail{pb::pb_error_text(a)};
        return pb::Replace{std::get<0>(std::move(a))};
      });
      if (!pb::pb_ok(t)) return pb::Fail{pb::pb_error_text(t)};
      pb::Bytes out = std::get<0>(std::move(t));
      if (!had_position) pb::pb_write_bytes(out, 2, pb::pb_encode_vector2(place.x, place.y));
      return pb::Replace{std::move(out)};
    });
    if (!pb::pb_ok(bt)) return pb::Fail{pb::pb_error_text(bt)};
    return pb::Replace{std::get<0>(std::move(bt))};
  });
}

// The field's text replaced, and placed where the property stands when it has an (at ..).
pb::Decision renamed_and_placed(pb::Slice field, const std::optional<std::string>& text, const TextPlace* place) {
  auto r = pb::pb_rewrite_message(field, [&](std::uint32_t g, std::uint8_t gw, pb::Slice gv) {
    return pb::pb_rewrite_field_text(g, gw, gv, text);
  });
  if (!pb::pb_ok(r)) return pb::Fail{pb::pb_error_text(r)};
  if (!place) return pb::Replace{std::get<0>(std::move(r))};
  auto placed = place_field_text(std::get<0>(r), *place);
  if (!pb::pb_ok(placed)) return pb::Fail{pb::pb_error_text(placed)};
  return pb::Replace{std::get<0>(std::move(placed))};
}

std::string fresh_kiid(const std::string& id) {
  std::string out;
  pb::pb_write_bytes(out, 1, id);
  return out;
}

// A renumbered, moved copy of a footprint already on the board.
std::variant<std::string, std::string> template_copy(const AnyMessage& tmpl, const SexprNode& fp) {
  using R = std::variant<std::string, std::string>;
  auto inputs = copy_inputs(fp);
  if (inputs.index() == 1) return R(std::in_place_index<1>, std::get<1>(inputs));
  const CopyInputs& in = std::get<0>(inputs);
  Result<std::string> moved = move_footprint_message(tmpl.value, {in.x, in.y, in.angle}, in.reference);
  if (!moved) return R(std::in_place_index<1>, moved.error().message);

  static const std::pair<std::uint32_t, const char*> kFields[] = {
      {7, "Reference"}, {8, "Value"}, {9, "Datasheet"}, {10, "Description"}};
  std::string child_failure;
  auto rewrite_child = [&](std::string_view any) -> pb::Decision {
    std::optional<AnyMessage> item = decode_any(any);
    if (!item) return pb::Fail{"a child is not an Any"};
    std::string type = item->type_name();
    const std::string last = type.substr(type.rfind('.') + 1);
    pb::PbResult<pb::Bytes> rewritten = pb::Bytes();
    if (last == "Pad") {
      const std::string number = string_field(item->value, 3).value_or("");
      std::vector<std::pair<std::uint32_t, pb::Bytes>> extra;
      if (auto net = in.padNets.find(number); net != in.padNets.end()) {
        pb::Bytes net_msg;
        pb::pb_write_bytes(net_msg, 2, net->second);
        extra.emplace_back(4, net_msg);
      }
      rewritten = pb::pb_rewrite_message(
          item->value,
          [](std::uint32_t f, std::uint8_t, pb::Slice) -> pb::Decision {
            if (f == 1) return pb::Replace{pb::fresh_kiid_message()};
            if (f == 4) return pb::Drop{};
            return pb::Keep{};
          },
          extra);
    } else if (last == "Field") {
      const std::string name = string_field(item->value, 2).value_or("");
      auto prop = in.properties.find(name);
      if (prop == in.properties.end()) return pb::Drop{};
      auto place = in.places.find(name);
      pb::Decision d = renamed_and_placed(item->value, prop->second, place == in.places.end() ? nullptr : &place->second);
      if (auto* fail = std::get_if<pb::Fail>(&d)) return *fail;
      rewritten = std::get<pb::Replace>(std::move(d)).bytes;
    } else if (last == "BoardText") {
      rewritten = pb::pb_renumber_board_text(item->value, std::nullopt);
    } else if (last == "Footprint3DModel") {
      return pb::Keep{};
    } else if (last == "BoardGraphicShape" || last == "BoardTextBox" || last == "Zone" || last == "Dimension" ||
               last == "ReferenceImage" || last == "Barcode") {
      const std::uint32_t id_field = last == "BoardGraphicShape" ? 4 : 1;
      rewritten = pb::pb_rewrite_message(item->value, [id_field](std::uint32_t f, std::uint8_t, pb::Slice) -> pb::Decision {
        if (f == id_field) return pb::Replace{pb::fresh_kiid_message()};
        return pb::Keep{};
      });
    } else {
      return pb::Fail{"the template carries a " + last + " the clone cannot renumber"};
    }
    if (!pb::pb_ok(rewritten)) return pb::Fail{pb::pb_error_text(rewritten)};
    item->value = std::get<0>(std::move(rewritten));
    return pb::Replace{encode_any(*item)};
  };

  auto copy = pb::pb_rewrite_message(*moved, [&](std::uint32_t f, std::uint8_t w, pb::Slice v) -> pb::Decision {
    if (f == 1) return pb::Replace{fresh_kiid(in.uuid ? *in.uuid : new_uuid())};
    if (f == 13 || f == 14 || f == 15) return pb::Drop{};
    if (f == 5) return pb::Drop{};
    for (auto [number, name] : kFields) {
      if (f != number || w != 2) continue;
      auto prop = in.properties.find(name);
      std::optional<std::string> text;
      if (prop != in.properties.end()) text = prop->second;
      auto place = in.places.find(name);
      return renamed_and_placed(v, text, place == in.places.end() ? nullptr : &place->second);
    }
    if (f == 6 && w == 2) {
      auto def = pb::pb_rewrite_message(v, [&](std::uint32_t g, std::uint8_t gw, pb::Slice gv) -> pb::Decision {
        if (g == 11 && gw == 2) return rewrite_child(gv);
        return pb::Keep{};
      });
      if (!pb::pb_ok(def)) return pb::Fail{pb::pb_error_text(def)};
      return pb::Replace{std::get<0>(std::move(def))};
    }
    return pb::Keep{};
  });
  if (!pb::pb_ok(copy)) return R(std::in_place_index<1>, pb::pb_error_text(copy));
  std::string out = std::get<0>(std::move(copy));
  pb::pb_write_varint_field(out, 5, 1);  // unlocked
  return R(std::in_place_index<0>, std::move(out));
}

NativeBuild footprint_item(const SexprNode& fp, const std::vector<AnyMessage>& live_footprints,
                           const std::vector<std::string>& remove_ids, std::string_view live_text) {
  NativeBuild out;
  auto lib = split_lib_id(sexpr_arg(fp, 0).value_or(""));
  if (!lib) {
    out.reason = "the new part names no library footprint";
    return out;
  }
  std::optional<std::int32_t> layer = board_layer_of_name(sexpr_child_value(fp, "layer").value_or("F.Cu"));
  if (!layer) {
    out.reason = "unknown layer";
    return out;
  }
  const std::vector<std::string> signature = footprint_signature(fp);
  Result<SexprDoc> board = parse_sexpr_file(live_text);
  if (!board) {
    out.reason = board.error().message;
    return out;
  }
  std::size_t pos = 0;
  const AnyMessage* candidate = same_library_footprint(live_footprints, pos, lib->first, lib->second, *layer);
  std::string reason;
  if (!candidate)
    reason = "no " + lib->first + ":" + lib->second + " on this side of the board to copy KiCad's own encoding from";
  const AnyMessage* chosen = nullptr;
  for (; candidate; candidate = same_library_footprint(live_footprints, pos, lib->first, lib->second, *layer)) {
    const std::string id = footprint_id(*candidate);
    if (id.empty()) continue;
    if (std::find(remove_ids.begin(), remove_ids.end(), id) != remove_ids.end()) {
      reason = "the only copy is the footprint this edit replaces";
      continue;
    }
    const SexprNode* node = footprint_node_by_uuid(board->root, id);
    if (!node) continue;
    const std::vector<std::string> theirs = footprint_signature(*node);
    if (theirs == signature) {
      chosen = candidate;
      break;
    }
    const std::string ref = has_property(*node, "Reference") ? property_value(*node, "Reference") : "its copy";
    reason = ref + "; on the board differs from the library footprint (library: " + first_missing(signature, theirs) +
             "; board: " + first_missing(theirs, signature) + ")";
  }
  if (!chosen) {
    auto native = footprint_to_native(fp);
    if (native.index() == 1) {
      out.reason = reason + ", and it cannot be built from its text (" + std::get<1>(native) + ")";
      return out;
    }
    out.item = AnyMessage{any_type_url(kFootprintType), std::get<0>(std::move(native))};
    return out;
  }
  auto copy = template_copy(*chosen, fp);
  if (copy.index() == 1) {
    out.failure = std::get<1>(copy);
    return out;
  }
  out.item = AnyMessage{any_type_url(kFootprintType), std::get<0>(std::move(copy))};
  return out;
}

// Stages the deletes and creations; a failure to roll back with.
std::optional<IpcErrorParts> stage_items(IpcSession& session, const std::vector<std::string>& remove_ids,
                                         const std::vector<std::string>& create_texts,
                                         const std::vector<AnyMessage>& live_footprints,
                                         const std::string& live_text, const std::string& wrapped_text,
                                         CommitPlanState& state) {
  if (!remove_ids.empty()) {
    auto deleted = delete_items(*session.client, session.document, remove_ids);
    if (!ipc_ok(deleted)) return ipc_error_parts(std::get<1>(deleted));
  }
  if (create_texts.empty()) return std::nullopt;
  std::vector<AnyMessage> items;
  for (const std::string& text : create_texts) {
    NativeBuild b = build_native_item(text, live_footprints, remove_ids, live_text);
    if (b.failure) return IpcErrorParts{"could not encode the new items: " + *b.failure, false};
    if (b.reason) {
      state.liveCreateWhy = *b.reason;
      break;
    }
    items.push_back(std::move(*b.item));
  }
  if (state.liveCreateWhy.empty()) {
    auto created = create_items(*session.client, session.document, items);
    if (!ipc_ok(created)) return ipc_error_parts(std::get<1>(created));
    const ItemResults& r = std::get<0>(created);
    std::size_t ok = 0;
    for (const ItemResult& item : r.items) ok += item.code == 1 ? 1 : 0;
    if (ok != create_texts.size())
      return IpcErrorParts{"KiCad created " + std::to_string(ok) + " of " + std::to_string(create_texts.size()) +
                               " items; rollback requested",
                           false};
    state.strategy = "create-items";
    return std::nullopt;
  }
  auto parsed = parse_and_create_items(*session.client, session.document, wrapped_text);
  if (!ipc_ok(parsed)) return ipc_error_parts(std::get<1>(parsed));
  const ItemResults& r = std::get<0>(parsed);
  if (!r.requestStatus && r.items.empty()) {
    state.stop = LiveCreateStop::parser_answered_empty;
    return IpcErrorParts{"live_create_unsupported: KiCad answered ParseAndCreateItemsFromString with an empty reply "
                         "and created nothing",
                         false};
  }
  const std::uint64_t status = r.requestStatus.value_or(0);
  std::string details;
  for (const ItemResult& item : r.items)
    if (item.code != 1) details += (details.empty() ? ", " : "; ") + item_status_text(item);
  if ((status == 0 || status == 1) && r.items.size() == create_texts.size() && details.empty()) return std::nullopt;
  return IpcErrorParts{"KiCad did not create the items (request status " + std::to_string(status) + ", " +
                           std::to_string(r.items.size()) + " of " + std::to_string(create_texts.size()) +
                           " answered" + details + "); rollback requested",
                       false};
}

json placement_rows_or_empty(const Result<LiveBoard>& board, const std::vector<PlacementCheck>& checks, bool& ok) {
  auto [verified, rows] = verify_placements(board->pcb, checks);
  ok = verified;
  return rows;
}

}  // namespace live_edit_file


std::vector<std::string> board_item_uuids(std::string_view text) {
  std::vector<std::string> out;
  Result<SpanDoc> doc = parse_span_tree(text);
  if (!doc) return out;
  for (const SpanNode& child : doc->root().children())
    if (std::optional<std::string> id = span_uuid_child(child.children())) out.emplace_back(*id);
  return out;
}

std::string wrapped_board_text(std::string_view live_text, const std::vector<std::string>& create_texts) {
  std::string out = "(kicad_pcb";
  Result<SpanDoc> doc = parse_span_tree(live_text);
  if (doc) {
    const SpanList kids = doc->root().children();
    for (std::string_view head : {"version", "generator", "generator_version", "layers"})
      if (const SpanNode* n = span_find_child(kids, head))
        out += "\n\t" + std::string(live_text.substr(n->start, n->end - n->start));
    for (const SpanNode& n : kids)
      if (span_head_is("net", n.children())) out += "\n\t" + std::string(live_text.substr(n.start, n.end - n.start));
  }
  for (const std::string& t : create_texts) out += "\n\t" + t;
  out += "\n)\n";
  return out;
}

NativeBuild build_native_item(const std::string& text, const std::vector<AnyMessage>& live_footprints,
                              const std::vector<std::string>& remove_ids, std::string_view live_text) {
  NativeBuild out;
  Result<SexprNode> node = parse_sexpr_snippet(trim_ws(text));
  if (!node) {
    out.reason = "a block KiCad's text parser must read";
    return out;
  }
  const std::string head(sexpr_head(*node).value_or(""));
  if (head == "gr_line" || head == "gr_arc" || head == "gr_rect" || head == "gr_circle" || head == "gr_poly") {
    auto encoded = encode_board_graphic(*node);
    if (encoded.index() == 1) {
      out.failure = std::get<1>(encoded);
      return out;
    }
    out.item = AnyMessage{any_type_url("kiapi.board.types.BoardGraphicShape"), std::get<0>(std::move(encoded))};
    return out;
  }
  if (head == "footprint") return live_edit_file::footprint_item(*node, live_footprints, remove_ids, live_text);
  out.reason = "a " + (head.empty() ? std::string("block") : head) + " the bridge cannot build through KiCad's API yet";
  return out;
}

LiveCommit commit_live_plan(IpcSession& session, const std::optional<std::string>& expected,
                            const std::string& undo_label, const NativeOperation* native,
                            const std::vector<std::string>& remove_ids, const std::vector<std::string>& create_texts,
                            const std::vector<AnyMessage>& live_footprints, const std::string& live_text,
                            const std::string& wrapped_text, CommitPlanState& state) {
  return commit_live(session, expected, undo_label, [&](IpcSession& s) -> std::optional<IpcErrorParts> {
    if (native && *native) {
      NativeOutcome outcome = (*native)();
      if (outcome.kind == NativeOutcome::Kind::Failed) return outcome.error;
      if (outcome.kind == NativeOutcome::Kind::Done) {
        state.strategy = "native";
        state.nativeResult = outcome.value;
        return std::nullopt;
      }
    }
    return live_edit_file::stage_items(s, remove_ids, create_texts, live_footprints, live_text, wrapped_text, state);
  });
}

LiveEdited live_edited(json keys, LiveCommitKind kind, LiveEnd end) {
  LiveEdited edited;
  edited.revision = keys.value("revision", std::string());
  edited.reply = std::make_shared<const json>(std::move(keys));
  edited.kind = kind;
  edited.end = end;
  return edited;
}

Result<LiveEdited> live_edit_transaction(const LiveKicadDirs& dirs, const LiveEditSwitches& switches,
                                         IpcSession& session, const std::string& live_text,
                                         const std::string& revision, const LiveEditPlan& plan,
                                         const NativeOperation* native) {
  constexpr LiveCommitKind kKind = LiveCommitKind::ReplaceItems;
  json reply = {{"source", "live-editor"},
                {"boardPath", session.board_path},
                {"kicadVersion", session.kicad_version}};
  if (plan.replyExtras) merge_json_object(reply, *plan.replyExtras);

  if (plan.removeIds.empty() && plan.createTexts.empty() && !(native && *native)) {
    reply["mutated"] = false;
    reply["undoSteps"] = 0;
    reply["revision"] = revision;
    return live_edited(std::move(reply), kKind, LiveEnd::Unchanged);
  }

  if (plan.copperChanged && switches.validate) {
    Result<DrcGatePass> checked = drc_gate_record(
        {dirs.kicad_cli, session.board_path, live_text, plan.candidateText, "The edit", DrcGateWrite::live_items});
    if (!checked) return checked.error();
    reply["drc"] = *checked->verdict;
  } else {
    reply["drc"] = {{"ran", false}, {"why", plan.copperChanged ? "validate:false" : "no copper changes"}};
  }

  if (switches.dryRun) {
    reply["dryRun"] = true;
    reply["mutated"] = false;
    reply["undoSteps"] = 0;
    reply["revision"] = revision;
    reply["wouldRemoveIds"] = plan.removeIds;
    reply["wouldCreate"] = plan.createTexts.size();
    return live_edited(std::move(reply), kKind, LiveEnd::DryRun);
  }

  const std::vector<std::string> before_list = board_item_uuids(live_text);
  const std::set<std::string> before(before_list.begin(), before_list.end());

  std::vector<AnyMessage> live_footprints;
  for (const std::string& t : plan.createTexts)
    if (trim_ws_start(t).starts_with("(footprint")) {
      Result<std::vector<AnyMessage>> fps = ipc_result(get_items(*session.client, session.document, {kKotPcbFootprint}));
      if (!fps) return fps.error();
      for (AnyMessage& m : *fps)
        if (m.type_name() == live_edit_file::kFootprintType) live_footprints.push_back(std::move(m));
      break;
    }

  const std::string wrapped = wrapped_board_text(live_text, plan.createTexts);
  CommitPlanState state;
  if (LiveCommit s = commit_live_plan(session, switches.expectedRevision, plan.undoLabel, native, plan.removeIds,
                                      plan.createTexts, live_footprints, live_text, wrapped, state);
      !s) {
    CoreError e = s.error();
    // Only a dropped commit left the board as it was.
    if (s.state != CommitState::Refused) return e;
    if (state.stop == LiveCreateStop::parser_answered_empty) {
      e.code = "live_create_unsupported";
      e = with_reason(std::move(e), BoardReason::live_create_unsupported);
      e = with_detail(std::move(e), "kicadVersion", session.kicad_version);
      e = with_detail(std::move(e), "mutated", false);
      if (!state.liveCreateWhy.empty()) e = with_detail(std::move(e), "liveCreateWhy", state.liveCreateWhy);
    } else if (board_reason(e) == BoardReason::live_call_unserved && !state.liveCreateWhy.empty()) {
      e = with_detail(std::move(e), "liveCreateWhy", state.liveCreateWhy);
    }
    return e;
  }

  reply["mutated"] = true;
  reply["undoSteps"] = 1;
  reply["undoLabel"] = plan.undoLabel;
  reply["commit"] = state.strategy;
  if (state.nativeResult && !state.nativeResult->is_null()) reply["native"] = *state.nativeResult;
  reply["saved"] = false;
  reply.erase("revision");

  LiveEnd end = LiveEnd::Committed;
  Result<LiveBoard> back = read_live_board(session);
  if (!back) {
    reply["postCommitError"] = back.error().message;
    end = LiveEnd::Unread;
  } else {
    reply["revision"] = back->revision;
    const std::vector<std::string> after = board_item_uuids(back->text);
    const std::set<std::string> after_set(after.begin(), after.end());
    json created = json::array();
    for (const std::string& id : after)
      if (!before.count(id)) created.push_back(id);
    std::size_t still = 0;
    for (const std::string& id : plan.removeIds) still += after_set.count(id) ? 1 : 0;
    bool placements_ok = true;
    reply["readback"] = live_edit_file::placement_rows_or_empty(back, plan.expectedPlacements, placements_ok);
    reply["createdIds"] = created;
    reply["removedIds"] = plan.removeIds;
    const bool counts_ok = state.strategy == "native" || (created.size() == plan.createTexts.size() && still == 0);
    reply["verified"] = counts_ok && placements_ok;
    if (!(counts_ok && placements_ok)) {
      reply["postCommitError"] = "the live board does not show the edit as planned (" + std::to_string(created.size()) +
                                 " created of " + std::to_string(plan.createTexts.size()) + ", " +
                                 std::to_string(still) + " removed item(s) still present, footprint checks " +
                                 (placements_ok ? "ok" : "failed") + ")";
      end = LiveEnd::Unverified;
    }
  }
  if (std::optional<CommitSave> saved = save_after_commit(session, switches.save)) {
    reply["saved"] = saved->saved;
    if (saved->error) reply["postCommitSaveError"] = *saved->error;
    add_format_change(reply, *saved);
  }
  return live_edited(std::move(reply), kKind, end);
}

NativeOutcome native_flip(bool native, IpcSession& session, const std::vector<std::string>& ids, bool left_right,
                          json& attempt) {
  NativeOutcome out;
  if (!native) return out;
  auto docs = get_open_pcb_documents(*session.client);
  if (!ipc_ok(docs)) {
    out.kind = NativeOutcome::Kind::Failed;
    out.error = ipc_error_parts(std::get<1>(docs));
    return out;
  }
  const std::vector<OpenDocument>& list = std::get<0>(docs);
  if (list.empty()) {
    out.kind = NativeOutcome::Kind::Failed;
    out.error = {ipc_failure(FailureKind::NoBoard).description(), false};
    return out;
  }
  const OpenDocument* doc = &list.front();
  const std::string key = board_path_key(session.board_path);
  for (const OpenDocument& d : list)
    if (board_path_key(document_board_path(d)) == key) {
      doc = &d;
      break;
    }
  auto reply = session.client->call("kiapi.board.commands.FlipItems", flip_items_message(*doc, ids, left_right), "");
  if (!ipc_ok(reply)) {
    const IpcFailure& f = std::get<1>(reply);
    if (ipc_call_unserved(f) || (f.kind == FailureKind::Status && f.status_code == "AS_BAD_REQUEST")) {
      attempt = {{"command", "FlipItems"}, {"apiStatus", f.status_code}, {"message", f.status_message}};
      return out;
    }
    out.kind = NativeOutcome::Kind::Failed;
    out.error = ipc_error_parts(f);
    return out;
  }
  auto fields = pb::pb_parse_fields(std::get<0>(reply).value);
  if (!pb::pb_ok(fields)) {
    out.kind = NativeOutcome::Kind::Failed;
    out.error = {pb::pb_error_text(fields), false};
    return out;
  }
  std::uint64_t status = 0;
  std::vector<std::uint64_t> codes;
  for (const pb::PbField& f : std::get<0>(fields)) {
    if (f.number == 2 && f.wire_type == 0) {
      auto v = pb::pb_varint_value(f.value);
      if (pb::pb_ok(v)) status = std::get<0>(v);
    } else if (f.number == 3 && f.wire_type == 2) {
      // An item's status, read as strictly as the answer around it: a
      // malformed entry fails the flip with the reader's reason.
      auto entry = pb::pb_parse_fields(f.value);
      if (!pb::pb_ok(entry)) {
        out.kind = NativeOutcome::Kind::Failed;
        out.error = {pb::pb_error_text(entry), false};
        return out;
      }
      std::uint64_t code = 0;
      for (const pb::PbField& e : std::get<0>(entry)) {
        if (e.number != 1 || e.wire_type != 2) continue;
        auto status_fields = pb::pb_parse_fields(e.value);
        if (!pb::pb_ok(status_fields)) {
          out.kind = NativeOutcome::Kind::Failed;
          out.error = {pb::pb_error_text(status_fields), false};
          return out;
        }
        for (const pb::PbField& c : std::get<0>(status_fields))
          if (c.number == 1 && c.wire_type == 0)
            if (auto v = pb::pb_varint_value(c.value); pb::pb_ok(v)) code = std::get<0>(v);
        break;
      }
      codes.push_back(code);
    }
  }
  const std::size_t ok = static_cast<std::size_t>(std::count(codes.begin(), codes.end(), 1u));
  if (status == 1 && ok == ids.size()) {
    out.kind = NativeOutcome::Kind::Done;
    out.value = std::make_shared<json>(json{{"command", "FlipItems"}, {"flipped", ok}});
    return out;
  }
  std::string list_text = "[";
  for (std::size_t i = 0; i < codes.size(); ++i) list_text += (i ? ", " : "") + std::to_string(codes[i]);
  list_text += "]";
  out.kind = NativeOutcome::Kind::Failed;
  out.error = {"FlipItems flipped " + std::to_string(ok) + " of " + std::to_string(ids.size()) +
                   " footprints (request status " + std::to_string(status) + ", item codes " + list_text + ")",
               false};
  return out;
}

}  // namespace kcore::ipc
