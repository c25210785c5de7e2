#include "kicad-core/ipc/selection.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "kicad-core/ipc/failures.h"
#include "kicad-core/ipc/kiapi.h"
#include "kicad-core/ipc/pb.h"
#include "kicad-core/ipc/revision_gate.h"

namespace kcore::ipc {
namespace {

using nlohmann::json;

bool ascii_iequal(const std::string& a, const std::string& b) { return ascii_lower(a) == ascii_lower(b); }

}  // namespace

json selection_summary(const std::vector<LiveItem>& items) {
  json records = json::array();
  json by_type = json::object();
  std::vector<std::string> refs, nets;
  for (const LiveItem& item : items) {
    json rec = live_item_json(item);
    const json* type = arg_ptr(rec, "type");
    const std::string t = type && type->is_string() ? type->get<std::string>() : "unknown";
    by_type[t] = by_type.value(t, 0) + 1;
    if (const json* r = arg_ptr(rec, "ref"); r && r->is_string()) refs.push_back(r->get<std::string>());
    if (const json* n = arg_ptr(rec, "net"); n && n->is_string() && !n->get_ref<const std::string&>().empty())
      nets.push_back(n->get<std::string>());
    records.push_back(std::move(rec));
  }
  std::stable_sort(refs.begin(), refs.end());
  std::sort(nets.begin(), nets.end());
  nets.erase(std::unique(nets.begin(), nets.end()), nets.end());
  return {{"count", items.size()}, {"byType", by_type}, {"references", refs}, {"nets", nets}, {"items", records}};
}

Result<SelectItemsResult> select_items_live(const SelectItemsRequest& request, const LiveKicadDirs& dirs) {
  Result<IpcSession> session = open_live_board(request.target, dirs);
  if (!session) return session.error();
  std::vector<std::string> ids = request.ids;
  const std::vector<std::string>& refs = request.refs;
  if (!refs.empty()) {
    Result<LiveBoard> board = read_live_board(*session);
    if (!board) return board.error();
    std::vector<std::string> missing;
    for (const std::string& ref : refs) {
      const PcbFootprint* found = nullptr;
      for (const PcbFootprint& fp : board->pcb.footprints)
        if (ascii_iequal(fp.reference, ref)) {
          found = &fp;
          break;
        }
      if (found && found->uuid) ids.push_back(*found->uuid);
      else missing.push_back(ref);
    }
    if (!missing.empty()) {
      std::string joined;
      for (const std::string& m : missing) joined += (joined.empty() ? "" : ", ") + m;
      return with_detail(core_error("unknown_footprint", "No footprint with reference " + joined), "missing",
                         missing);
    }
  }
  const std::string& mode = request.mode;
  if (ids.empty() && mode != "replace") return core_error("missing_arg", "Pass itemIds and/or refs");
  if (ids.size() > 10000) return core_error("invalid_args", "At most 10000 items");

  IpcClient& client = *session->client;
  if (mode == "replace") {
    if (auto r = ipc_result(clear_selection(client, session->document)); !r) return r.error();
    if (!ids.empty())
      if (auto r = ipc_result(add_to_selection(client, session->document, ids)); !r) return r.error();
  } else if (mode == "add") {
    if (auto r = ipc_result(add_to_selection(client, session->document, ids)); !r) return r.error();
  } else if (mode == "remove") {
    if (auto r = ipc_result(remove_from_selection(client, session->document, ids)); !r) return r.error();
  } else {
    return core_error("invalid_args", "mode must be replace, add or remove, not '" + mode + "'");
  }

  Result<std::vector<AnyMessage>> selected = ipc_result(get_selection(client, session->document));
  if (!selected) return selected.error();
  std::vector<LiveItem> items;
  std::unordered_set<std::string> present;
  for (const AnyMessage& any : *selected) {
    items.push_back(decode_live_item(any));
    if (auto id = live_item_id(items.back())) present.insert(*id);
  }
  std::vector<std::string> not_applied;
  for (const std::string& id : ids)
    if ((mode == "remove") == present.contains(id)) not_applied.push_back(id);

  return SelectItemsResult{mode, std::move(ids), std::move(items), std::move(not_applied)};
}

Result<std::vector<LiveItem>> get_selection_live(const LiveTarget& target, const LiveKicadDirs& dirs,
                                                 std::string* board_path) {
  Result<IpcSession> session = open_live_board(target, dirs);
  if (!session) return session.error();
  if (board_path) *board_path = session->board_path;
  Result<std::vector<AnyMessage>> selected = ipc_result(get_selection(*session->client, session->document));
  if (!selected) return selected.error();
  std::vector<LiveItem> items;
  for (const AnyMessage& any : *selected) items.push_back(decode_live_item(any));
  return items;
}

Result<SelectNetResult> select_net_live(const SelectNetRequest& request, const LiveKicadDirs& dirs) {
  Result<IpcSession> session = open_live_board(request.target, dirs);
  if (!session) return session.error();
  const std::string& net = request.net;
  if (net.empty())
    return core_error("missing_arg", "Pass net: the net name as KiCad writes it (e.g. \"+VBAT\", \"/DRV_SHA\")");

  Result<std::vector<LiveItem>> copper =
      get_live_items(*session, {kKotPcbTrace, kKotPcbArc, kKotPcbVia, kKotPcbPad});
  if (!copper) return copper.error();
  std::set<std::string> nets_on_board;
  std::vector<std::string> ids;
  std::map<std::string, int> by_kind;
  for (const LiveItem& item : *copper) {
    const char* kind = nullptr;
    if (item.kind == LiveKind::Track || item.kind == LiveKind::Arc) kind = "tracks";
    else if (item.kind == LiveKind::Via) kind = "vias";
    else if (item.kind == LiveKind::Pad) kind = "pads";
    if (!kind) continue;
    if (item.net && !item.net->empty()) nets_on_board.insert(*item.net);
    if (item.net && *item.net == net && item.id) {
      ids.push_back(*item.id);
      ++by_kind[kind];
    }
  }
  Result<std::vector<AnyMessage>> zones = ipc_result(get_items(*session->client, session->document, {kKotPcbZone}));
  if (!zones) return zones.error();
  for (const AnyMessage& any : *zones) {
    auto z = pb::decode_zone(any.value);
    if (!pb::pb_ok(z)) continue;
    const pb::DecodedZone& zone = std::get<0>(z);
    if (!zone.net_name.empty()) nets_on_board.insert(zone.net_name);
    if (zone.net_name == net && !zone.is_rule_area && !zone.id.empty()) {
      ids.push_back(zone.id);
      ++by_kind["zones"];
    }
  }
  if (ids.empty()) {
    std::vector<std::string> listed;
    for (const std::string& n : nets_on_board) {
      if (listed.size() == 200) break;
      listed.push_back(n);
    }
    return with_detail(core_error("unknown_net", "No copper item on the live board carries net '" + net + "'"),
                       "netsOnBoard", listed);
  }
  if (!request.add)
    if (auto r = ipc_result(clear_selection(*session->client, session->document)); !r) return r.error();
  if (auto r = ipc_result(add_to_selection(*session->client, session->document, ids)); !r) return r.error();
  return SelectNetResult{std::move(ids), std::move(by_kind)};
}

}  // namespace kcore::ipc
