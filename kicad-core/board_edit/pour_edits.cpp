// Pour settings rewritten inside each matched zone's own text.
#include "kicad-core/board_edit/pour_edits.h"

#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "kicad-core/board_model/pours.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-platform/files.h"
#include "kicad-platform/folders.h"
#include "kicad-core/sexpr/lossless_tree.h"
#include "kicad-core/sexpr/numbers.h"

namespace kcore {

namespace pour_edits_detail {

using json = nlohmann::json;

// KiCad 9 boards list nets once as (net CODE "NAME") and refer to codes.
struct NetTable {
  bool present = false;
  std::vector<std::pair<std::string, std::string>> entries;  // code, name
};

NetTable read_net_table(SpanList root) {
  NetTable table;
  for (const SpanNode& c : root) {
    if (!c.is_list() || !span_head_is("net", c.children())) continue;
    const SpanList n = c.children();
    if (n.size() < 3 || !n[2].text() || !n[1].text()) continue;
    table.present = true;
    table.entries.emplace_back(std::string(*n[1].text()), std::string(*n[2].text()));
  }
  return table;
}

// Replaces the child headed `key` by "(key value)", else inserts it before
// the list's closing parenthesis.
void set_span_child_value(std::vector<TextEdit>& edits, const SpanNode& list, std::string_view key,
                          const std::string& value) {
  const std::string item = "(" + std::string(key) + " " + value + ")";
  if (const SpanNode* c = span_find_child(list.children(), key)) {
    edits.push_back({c->start, c->end, item});
    return;
  }
  edits.push_back({list.end - 1, list.end - 1, " " + item});
}

// Start of the first of the named children, else the zone's closing parenthesis.
std::size_t insert_point(const SpanNode& zone, std::initializer_list<std::string_view> before) {
  for (std::string_view name : before)
    if (const SpanNode* c = span_find_child(zone.children(), name)) return c->start;
  return zone.end - 1;
}

std::string connection_text(std::string_view connection) {
  if (connection == "solid") return " yes";
  if (connection == "none") return " no";
  if (connection == "reliefsOnThroughHole") return " thru_hole_only";
  return "";
}

bool layer_matches(const std::vector<std::string>& zone_layers, const std::string& layer) {
  const bool copper = layer.size() > 3 && layer.ends_with(".Cu");
  for (const std::string& l : zone_layers) {
    if (l == layer) return true;
    if (copper && l == "*.Cu") return true;
    if ((layer == "F.Cu" || layer == "B.Cu") && l == "F&B.Cu") return true;
  }
  return false;
}

json pours_listing(const std::vector<const SpanNode*>& zones) {
  json out = json::array();
  for (const SpanNode* z : zones) {
    const json record = pour_zone_json(*z);
    out.push_back({{"id", record["id"]}, {"net", record["net"]}, {"layers", record["layers"]}, {"name", record["name"]}});
  }
  return out;
}

struct ZoneEditContext {
  std::string_view board;
  const NetTable& nets;
  const SpanNode& root;
  std::set<std::string>& matched;
  std::vector<TextEdit>& board_edits;
  BoardEditResult& result;
  json& edited;
};

Status edit_one_zone(const ZoneEditContext& ctx, const SpanNode& zone_in_board, const PourChange& pour,
                     std::size_t entry) {
  const std::optional<std::string> uuid_view = span_uuid_child(zone_in_board.children());
  if (!uuid_view)
    return unchanged_error("zone_without_uuid", "a zone has no uuid; open and save the board in KiCad once");
  const std::string uuid(*uuid_view);
  if (ctx.matched.contains(uuid))
    return unchanged_error("invalid_args", "pour " + uuid + " is named by two entries; give each pour once");
  if (pour.valueRefusal) return *pour.valueRefusal;
  const std::string zone_text(node_text(ctx.board, zone_in_board));
  Result<SpanDoc> doc = parse_span_tree(std::string_view(zone_text));
  if (!doc) return unchanged_error("edit_failed", doc.error().message);
  const SpanNode& zone = *doc;
  const SpanList kids = zone.children();
  std::vector<TextEdit> edits;

  // Pad connection and clearance live in one child.
  std::optional<std::string> connection = pour.connection;
  if (!connection && pour.thermalsOn) {
    if (!*pour.thermalsOn) connection = "solid";
    else connection = zone_connection(zone) == "reliefsOnThroughHole" ? "reliefsOnThroughHole" : "thermal";
  }
  const SpanNode* pads = span_find_child(kids, "connect_pads");
  if (connection || pour.clearanceMm) {
    const std::string conn = connection ? *connection : zone_connection(zone);
    double clearance = 0.5;
    if (pour.clearanceMm) clearance = *pour.clearanceMm;
    else if (pads)
      if (const SpanNode* c = span_find_child(pads->children(), "clearance"))
        clearance = span_f64_at(c->children(), 1).value_or(0.5);
    const std::string text = "(connect_pads" + connection_text(conn) + " (clearance " + fmt_mm(clearance) + "))";
    if (pads) edits.push_back({pads->start, pads->end, text});
    else {
      const std::size_t at = insert_point(zone, {"min_thickness", "polygon"});
      edits.push_back({at, at, at == zone.end - 1 ? " " + text : text + " "});
    }
  }

  if (pour.minWidthMm) set_span_child_value(edits, zone, "min_thickness", fmt_mm(*pour.minWidthMm));

  if (pour.priority) {
    const std::string text = "(priority " + std::to_string(*pour.priority) + ")";
    if (const SpanNode* p = span_find_child(kids, "priority")) edits.push_back({p->start, p->end, text});
    else if (*pour.priority != 0) {
      const std::size_t at = insert_point(zone, {"connect_pads", "min_thickness"});
      edits.push_back({at, at, at == zone.end - 1 ? " " + text : text + " "});
    }
  }

  std::vector<std::pair<std::string, std::string>> fill_pairs;
  if (pour.gapMm) fill_pairs.emplace_back("thermal_gap", fmt_mm(*pour.gapMm));
  if (pour.spokeMm) fill_pairs.emplace_back("thermal_bridge_width", fmt_mm(*pour.spokeMm));
  if (pour.keepIslands) fill_pairs.emplace_back("island_removal_mode", *pour.keepIslands ? "1" : "0");
  if (!fill_pairs.empty()) {
    if (const SpanNode* fill = span_find_child(kids, "fill")) {
      for (const auto& [key, value] : fill_pairs) set_span_child_value(edits, *fill, key, value);
    } else {
      std::string text = "(fill";
      for (const auto& [key, value] : fill_pairs) text += " (" + key + " " + value + ")";
      text += ")";
      const std::size_t at = insert_point(zone, {"polygon"});
      edits.push_back({at, at, at == zone.end - 1 ? " " + text : text + " "});
    }
  }

  if (pour.net) {
    const std::string& net = *pour.net;
    std::vector<std::string> known;
    if (ctx.nets.present) {
      // A code-0 net with a name would load as no net in KiCad 9: only nets of the table.
      for (const auto& [code, name] : ctx.nets.entries) known.push_back(name);
      std::sort(known.begin(), known.end());
      known.erase(std::unique(known.begin(), known.end()), known.end());
    } else {
      known = collect_net_names(ctx.root);
    }
    if (!std::binary_search(known.begin(), known.end(), net))
      return with_detail(unchanged_error("unknown_net", "the board has no net '" + net + "'"), "nets", known);
    const std::string quoted = sexpr_quote_simple(net);
    const SpanNode* net_child = span_find_child(kids, "net");
    if (ctx.nets.present) {
      std::string code = "0";
      for (const auto& [c, name] : ctx.nets.entries)
        if (name == net) {
          code = c;
          break;
        }
      if (net_child) edits.push_back({net_child->start, net_child->end, "(net " + code + ")"});
      if (const SpanNode* nn = span_find_child(kids, "net_name"))
        edits.push_back({nn->start, nn->end, "(net_name " + quoted + ")"});
      else
        edits.push_back({zone.end - 1, zone.end - 1, " (net_name " + quoted + ")"});
    } else if (net_child) {
      edits.push_back({net_child->start, net_child->end, "(net " + quoted + ")"});
    } else if (kids.size() > 1) {
      edits.push_back({kids[1].start, kids[1].start, "(net " + quoted + ") "});
    } else {
      edits.push_back({zone.end - 1, zone.end - 1, " (net " + quoted + ")"});
    }
  }

  Result<std::string> new_text = apply_text_edits(zone_text, std::move(edits));
  if (!new_text) return unchanged_error("edit_failed", new_text.error().message);
  Result<SpanDoc> reread = parse_span_tree(std::string_view(*new_text));
  if (!reread) return unchanged_error("edit_failed", "the edited zone does not parse: " + reread.error().message);
  ctx.edited.push_back({{"id", uuid},
                        {"entry", entry},
                        {"before", pour_zone_json(zone)},
                        {"after", pour_zone_json(*reread)}});
  if (*new_text != zone_text) {
    Result<std::string> renewed = renew_uuids(*new_text);
    if (!renewed) return unchanged_error("edit_failed", renewed.error().message);
    ctx.board_edits.push_back({zone_in_board.start, zone_in_board.end, *new_text});
    ctx.result.deletedIds.push_back(uuid);
    ctx.result.createdItems.push_back(std::move(*renewed));
  }
  ctx.matched.insert(uuid);
  return ok_status();
}

}  // namespace pour_edits_detail

Result<BoardEditResult> edit_pours(const BoardToEdit& board, const EditPoursRequest& request) {
  const std::string_view text = board.text();
  using namespace pour_edits_detail;
  Result<SpanDoc> doc = board.spans();
  if (!doc) return doc.error();
  const SpanList root = doc->children();
  const NetTable nets = read_net_table(root);
  const std::vector<const SpanNode*> zones = board_pour_zones(root);
  std::optional<json> state;  // pour_state, read once when a pourIndex needs it
  std::set<std::string> matched;
  std::vector<TextEdit> board_edits;
  BoardEditResult result;
  json edited = json::array();
  const ZoneEditContext ctx{text, nets, *doc, matched, board_edits, result, edited};

  for (std::size_t entry = 0; entry < request.pours.size(); ++entry) {
    const PourChange& pour = request.pours[entry];
    if (pour.entryRefusal) return *pour.entryRefusal;
    std::optional<std::string> id = pour.id;
    if (!id && pour.pourIndex) {
      if (!state) {
        Result<json> s = pour_state(text, true, false);
        if (!s) return unchanged_error("board_unparsable", s.error().message);
        state = std::move(*s);
      }
      for (const json& z : (*state)["zones"])
        if (z["pourIndex"] == *pour.pourIndex && z.contains("id")) id = z["id"].get<std::string>();
      if (!id)
        return unchanged_error("pour_not_found", "no pour has pourIndex " + std::to_string(*pour.pourIndex));
    }
    std::vector<const SpanNode*> hits;
    for (const SpanNode* z : zones) {
      const SpanList kids = z->children();
      bool hit = false;
      if (id) {
        const auto u = span_uuid_child(kids);
        hit = u && *u == *id;
      } else if (pour.name) {
        const auto n = span_child_value(kids, "name");
        hit = n && *n == *pour.name;
      } else {
        hit = pour.net && zone_net_name(*z) == *pour.net && (!pour.layer || layer_matches(zone_layer_names(*z), *pour.layer));
      }
      if (hit) hits.push_back(z);
    }
    if (hits.empty())
      return with_detail(unchanged_error("pour_not_found", "no pour matches " + pour.echo), "pours",
                         pours_listing(zones));
    for (const SpanNode* z : hits)
      if (Status s = edit_one_zone(ctx, *z, pour, entry); !s) return s.error();
  }

  Result<std::string> out = apply_text_edits(text, std::move(board_edits));
  if (!out) return unchanged_error("edit_failed", out.error().message);
  if (Status s = check_board_pcb(*out); !s) return s.error();
  result.text = std::move(*out);
  const std::size_t count = edited.size();
  result.undoLabel = "Zelk edit " + std::to_string(count) + " pour(s)";
  result.copperChanged = true;
  result.set_record({{"edited", std::move(edited)}, {"count", count}});
  return result;
}

PourRefill refill_board_zones(const std::string& board_path) {
  PourRefill out;
  const KicadDetection detection = cached_kicad_install();
  if (detection.installs.empty()) return out;
  const std::filesystem::path cli = detection.installs.front().kicadCli;
  std::error_code ec;
  if (cli.empty() || !std::filesystem::exists(cli, ec)) return out;
  out.outcome = PourRefill::Outcome::Failed;
  std::string error;
  // A name of this run's own: a fixed name could be raced or planted.
  const std::filesystem::path report = kplat::make_temp_file("zelk-edit-pours-", ".json", &error);
  if (report.empty()) {
    out.error = "kicad-cli could not refill: " + error;
    return out;
  }
  const CliRun run = run_kicad_cli(cli,
                                   {"pcb", "drc", "--refill-zones", "--save-board", "--format", "json", "--output",
                                    to_forward_slashes(report), board_path},
                                   std::chrono::seconds(240));
  std::filesystem::remove(report, ec);
  if (run.exitCode != 0) {
    out.error = "kicad-cli could not refill: " + trim_ws(run.stderr_text);
    return out;
  }
  out.outcome = PourRefill::Outcome::Refilled;
  out.text = kplat::read_file(board_path);
  return out;
}

}  // namespace kcore
