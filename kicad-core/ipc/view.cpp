#include "kicad-core/ipc/view.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "kicad-core/ipc/failures.h"
#include "kicad-core/ipc/items.h"
#include "kicad-core/ipc/kiapi.h"
#include "kicad-core/ipc/pb.h"

namespace kcore::ipc {
namespace view_file {

// BoardLayer values run from 3 (F.Cu) to 98 (User.45); below are the unset ones.
constexpr std::int32_t kFirstLayer = 3;
constexpr std::int32_t kLastLayer = 98;

// "BL_F_SilkS" -> "F.SilkS".
std::string canonical_from_enum_name(const std::string& enum_name) {
  std::string name = enum_name.substr(3);
  std::replace(name.begin(), name.end(), '_', '.');
  return name;
}

std::string board_spec(const std::string& document) {
  std::string msg;
  pb::pb_write_bytes(msg, 1, document);
  return msg;
}

}  // namespace view_file

std::optional<std::int32_t> board_layer_from_name(std::string_view name) {
  if (name.empty()) return std::nullopt;
  for (std::int32_t v = view_file::kFirstLayer; v <= view_file::kLastLayer; ++v)
    if (view_file::canonical_from_enum_name(board_layer_name(v)) == name) return v;
  return std::nullopt;
}

std::optional<std::string> board_layer_canonical_name(std::int32_t value) {
  if (value < view_file::kFirstLayer || value > view_file::kLastLayer) return std::nullopt;
  return view_file::canonical_from_enum_name(board_layer_name(value));
}

IpcResult<std::vector<std::int32_t>> get_visible_layers(IpcClient& client, const std::string& document) {
  auto reply = client.call("kiapi.board.commands.GetVisibleLayers", view_file::board_spec(document),
                           "kiapi.board.commands.BoardLayers");
  if (!ipc_ok(reply)) return std::get<1>(reply);
  auto fields = pb::pb_parse_fields(std::get<0>(reply).value);
  if (!pb::pb_ok(fields)) return ipc_failure(FailureKind::Decode, pb::pb_error_text(fields));
  std::vector<std::int32_t> layers;
  for (const pb::PbField& f : std::get<0>(fields)) {
    if (f.number != 1) continue;
    if (f.wire_type == 0) {
      auto v = pb::pb_varint_value(f.value);
      if (pb::pb_ok(v)) layers.push_back(static_cast<std::int32_t>(std::get<0>(v)));
    } else if (f.wire_type == 2) {  // packed
      std::size_t pos = 0;
      while (pos < f.value.size()) {
        auto v = pb::pb_read_varint(f.value, pos);
        if (!pb::pb_ok(v)) break;
        layers.push_back(static_cast<std::int32_t>(std::get<0>(v)));
      }
    }
  }
  return layers;
}

IpcResult<std::monostate> set_visible_layers(IpcClient& client, const std::string& document,
                                             const std::vector<std::int32_t>& layers) {
  std::string msg = view_file::board_spec(document);
  std::string packed;
  for (std::int32_t l : layers) pb::pb_write_varint(packed, static_cast<std::uint64_t>(l));
  if (!packed.empty()) pb::pb_write_bytes(msg, 2, packed);
  auto reply = client.call("kiapi.board.commands.SetVisibleLayers", msg, "");
  if (!ipc_ok(reply)) return std::get<1>(reply);
  return std::monostate{};
}

Result<std::vector<std::string>> visible_layer_names_live(const LiveTarget& target, const LiveKicadDirs& dirs) {
  Result<IpcSession> session = open_live_board(target, dirs);
  if (!session) return session.error();
  Result<std::vector<std::int32_t>> layers = ipc_result(get_visible_layers(*session->client, session->document));
  if (!layers) return layers.error();
  std::vector<std::string> names;
  for (std::int32_t l : *layers)
    if (auto name = board_layer_canonical_name(l)) names.push_back(std::move(*name));
  return names;
}

Result<LayerVisibility> set_layer_visibility_live(const LiveTarget& target, const LiveKicadDirs& dirs,
                                                  const std::string& layer, bool show) {
  if (layer.empty()) return core_error("missing_arg", "layer names the layer (F.SilkS, In1.Cu ...)");
  const std::optional<std::int32_t> id = board_layer_from_name(layer);
  if (!id) return core_error("unknown_layer", "KiCad has no layer named " + layer);
  Result<IpcSession> session = open_live_board(target, dirs);
  if (!session) return session.error();
  IpcClient& client = *session->client;
  Result<std::vector<std::int32_t>> before = ipc_result(get_visible_layers(client, session->document));
  if (!before) return before.error();
  LayerVisibility out;
  out.was = std::find(before->begin(), before->end(), *id) != before->end();
  std::vector<std::int32_t> wanted;
  for (std::int32_t l : *before)
    if (l != *id) wanted.push_back(l);
  if (show) wanted.push_back(*id);
  Result<std::monostate> sent = ipc_result(set_visible_layers(client, session->document, wanted));
  if (!sent) return sent.error();
  Result<std::vector<std::int32_t>> after = ipc_result(get_visible_layers(client, session->document));
  if (!after) return after.error();
  out.displayed = std::find(after->begin(), after->end(), *id) != after->end();
  if (out.displayed != show)
    return with_detail(core_error("not_applied", (show ? "KiCad still hides " : "KiCad still shows ") + layer),
                       "displayed", out.displayed);
  return out;
}

std::string run_action_status_name(std::int32_t status) {
  switch (status) {
    case 1: return "Ok";
    case 2: return "Invalid";
    case 3: return "FrameNotOpen";
    default: return "Unknown(" + std::to_string(status) + ")";
  }
}

Result<ZoomOutcome> run_view_action_live(const LiveTarget& target, const LiveKicadDirs& dirs,
                                         const std::string& action, bool clear_selection_after) {
  Result<IpcSession> session = open_live_board(target, dirs);
  if (!session) return session.error();
  Result<std::int32_t> status = ipc_result(run_action(*session->client, action));
  if (!status) return status.error();
  ZoomOutcome out;
  out.status = *status;
  if (clear_selection_after) {
    Result<std::vector<AnyMessage>> cleared = ipc_result(clear_selection(*session->client, session->document));
    if (!cleared) return cleared.error();
    out.cleared = true;
  }
  return out;
}

Result<std::uint32_t> run_view_actions_live(const LiveTarget& target, const LiveKicadDirs& dirs,
                                            const std::vector<ViewActionRun>& actions,
                                            const std::function<void()>& after_each) {
  Result<IpcSession> session = open_live_board(target, dirs);
  if (!session) return session.error();
  std::uint32_t ran = 0;
  for (const ViewActionRun& run : actions) {
    for (std::uint32_t i = 0; i < run.count; ++i) {
      Result<std::int32_t> status = ipc_result(run_action(*session->client, run.action));
      if (!status) return status.error();
      if (*status != 1) {
        CoreError refused =
            core_error("action_failed", "KiCad answered " + run_action_status_name(*status) + " to " + run.action);
        refused = with_detail(std::move(refused), "actionStatus", run_action_status_name(*status));
        return with_detail(std::move(refused), "ran", ran);
      }
      ++ran;
      if (after_each) after_each();
    }
  }
  return ran;
}

}  // namespace kcore::ipc
