// The read-only board checks of the checks_native family: each reads the
// board once (the live editor's or the file's), builds the snapshot in the
// caller's frame, measures or hands it to the checks engine, and answers
// with the board's revision and where the board came from. Nothing is
// written on any road.
#include "kicad-trelvo/families/checks_native/handlers.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/board_model/diff_pairs.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/board_model/snapshot.h"
#include "kicad-core/part_rules/pin_pads.h"
#include "kicad-core/placement/board_checks.h"
#include "kicad-core/placement/bodies.h"
#include "kicad-core/placement/boxes.h"
#include "kicad-core/project/design_rules.h"
#include "kicad-core/schematic/netlist.h"
#include "kicad-platform/files.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/families/checks_native/board_check_args.h"
#include "kicad-trelvo/shared/board/board_source.h"
#include "kicad-trelvo/replies.h"
#include "kicad-trelvo/road/road.h"
#include "zelk-eda-checks/engine.h"

namespace trelvo {

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace verbs_checks_native_board {

constexpr const char* kUnparsableHint = "A damaged file opens and saves in KiCad to repair it.";

// One board read: where it came from, the snapshot in the caller's frame.
struct ReadBoard {
  BoardSource source;
  json snapshot;
  bool standard = true;
};

std::string frame_name(bool standard) { return standard ? "standard" : "kicad"; }

// Frame, board source and snapshot; the failure reply otherwise.
std::variant<ReadBoard, json> read_board(const CallContext& call, const json& args) {
  auto frame = parse_frame_arg(call);
  if (auto* refused = std::get_if<json>(&frame)) return std::move(*refused);
  auto board = resolve_board_source(args);
  if (auto* refused = std::get_if<json>(&board)) return std::move(*refused);
  ReadBoard out{std::move(std::get<BoardSource>(board)), nullptr, std::get<bool>(frame)};
  auto snapshot = kcore::read_board_snapshot(out.source.text, out.source.path, out.standard);
  if (auto* why = std::get_if<std::string>(&snapshot)) return error_reply("board_unparsable", *why, kUnparsableHint);
  out.snapshot = std::move(std::get<json>(snapshot));
  return out;
}

// revision, frame and the provenance keys of a successful reply.
void decorate(json& reply, const ReadBoard& board) {
  reply["revision"] = board.snapshot.value("revision", json());
  reply["frame"] = frame_name(board.standard);
  reply_provenance(reply, board.source);
}

std::string hint_of(const json& reply) {
  const auto it = reply.find("_hint");
  return it != reply.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool succeeded(const json& reply) {
  const auto it = reply.find("success");
  return it != reply.end() && *it == true;
}

// ---- net lengths, orientation, free space ----

std::vector<std::string> snapshot_net_names(const json& snapshot) {
  std::vector<std::string> names;
  const auto nets = snapshot.find("nets");
  if (nets == snapshot.end() || !nets->is_array()) return names;
  for (const json& n : *nets) {
    if (n.is_string()) names.push_back(n.get<std::string>());
    else if (n.is_object() && n.contains("name") && n["name"].is_string()) names.push_back(n["name"].get<std::string>());
  }
  return names;
}

json measure_net_lengths(const ReadBoard& board, const json& args) {
  std::vector<kcore::LengthPair> pairs;
  for (kcore::DiffPair& p : kcore::group_diff_pairs(snapshot_net_names(board.snapshot)))
    pairs.push_back({std::move(p.name), std::move(p.pos), std::move(p.neg)});
  json reply = kcore::board_net_lengths(board.snapshot, net_lengths_request(args), pairs);
  reply["success"] = true;
  return reply;
}

double number_or_zero(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_number() ? it->get<double>() : 0.0;
}

std::size_t plane_net_pads_arg(const json& args) {
  const json* v = kcore::arg_ptr(args, "planeNetPads");
  if (!v || !v->is_number()) return 12;
  const double d = v->get<double>();
  if (!std::isfinite(d) || d < 0 || std::floor(d) != d || d > 1e15) return 12;
  return static_cast<std::size_t>(d);
}

// Two-pad parts whose turn by 90, 180 or 270 degrees shortens their airlines.
json scan_orientation(const ReadBoard& board, const json& args) {
  kcore::geo::TurnRules rules;
  if (const json* v = kcore::arg_ptr(args, "minImprovementMm"); v && v->is_number() && std::isfinite(v->get<double>()))
    rules.min_gain_mm = v->get<double>();
  // Turns are counter-clockwise as seen on the board in either frame.
  rules.turn_sign = board.standard ? 1.0 : -1.0;
  const std::size_t plane = plane_net_pads_arg(args);
  std::optional<std::set<std::string>> only;
  if (const json* v = kcore::arg_ptr(args, "parts"); v && v->is_array()) {
    only.emplace();
    for (const json& e : *v)
      if (e.is_string()) only->insert(e.get<std::string>());
  }
  const json empty = json::array();
  const auto pads_it = board.snapshot.find("pads");
  const kcore::RatsnestContext context =
      kcore::ratsnest_context(pads_it != board.snapshot.end() ? *pads_it : empty, plane);
  std::vector<kcore::geo::TurnablePart> parts;
  const auto comps = board.snapshot.find("components");
  for (const json& c : comps != board.snapshot.end() && comps->is_array() ? *comps : empty) {
    const std::string ref = c.contains("ref") && c["ref"].is_string() ? c["ref"].get<std::string>() : "";
    if (only && !only->count(ref)) continue;
    parts.push_back({ref, {number_or_zero(c, "x"), number_or_zero(c, "y")}, number_or_zero(c, "rotation")});
  }
  const kcore::geo::TurnReport report = kcore::geo::advise_turns(context, parts, rules);
  json suggestions = json::array();
  for (const kcore::geo::TurnAdvice& s : report.suggestions)
    suggestions.push_back({{"ref", s.ref},
                           {"rotation", s.rotation},
                           {"suggested", s.suggested},
                           {"turnBy", s.turn},
                           {"airlineNowMm", s.now_mm},
                           {"airlineThenMm", s.then_mm},
                           {"savesMm", s.saves_mm}});
  return {{"success", true},
          {"checked", report.checked},
          {"suggestions", std::move(suggestions)},
          {"minImprovementMm", rules.min_gain_mm},
          {"planeNetPads", plane}};
}

// The snapshot's outline in KiCad's frame.
std::vector<kcore::geo::Pt> kicad_frame_outline(const ReadBoard& board) {
  std::vector<kcore::geo::Pt> out;
  const auto outline = board.snapshot.find("outline");
  if (outline == board.snapshot.end() || !outline->is_array()) return out;
  for (const json& p : *outline) {
    double x = 0, y = 0;
    if (p.is_array()) {
      if (p.size() > 0 && p[0].is_number()) x = p[0].get<double>();
      if (p.size() > 1 && p[1].is_number()) y = p[1].get<double>();
    }
    out.push_back({x, board.standard ? -y : y});
  }
  return out;
}

enum class Measure { Lengths, Orientation };

json native_check(const CallContext& call, const json& args, Measure kind) {
  auto read = read_board(call, args);
  if (auto* refused = std::get_if<json>(&read)) return std::move(*refused);
  const ReadBoard& board = std::get<ReadBoard>(read);
  json reply;
  const char* hint = "";
  switch (kind) {
    case Measure::Lengths:
      reply = measure_net_lengths(board, args);
      hint = "Lengths in mm of routed copper. A group out of tolerance names each net's shortByMm: lengthen those "
             "(KiCad: Route > Tune Length).";
      break;
    case Measure::Orientation:
      reply = scan_orientation(board, args);
      hint = "Advisory only, nothing moved: turn a part with kicad_move_footprint {ref, x, y, rotation}.";
      break;
  }
  if (!succeeded(reply)) return reply;
  decorate(reply, board);
  reply["_hint"] = source_note(board.source) + hint;
  return reply;
}

json net_lengths(const CallContext& call, const json& args) { return native_check(call, args, Measure::Lengths); }
json check_orientation(const CallContext& call, const json& args) {
  return native_check(call, args, Measure::Orientation);
}

// The request is judged before the board is read, and the board is parsed
// once for both its snapshot (outline, revision) and the search.
json find_space(const CallContext& call, const json& args) {
  auto frame = parse_frame_arg(call);
  if (auto* refused = std::get_if<json>(&frame)) return std::move(*refused);
  auto request = find_space_request(args, std::get<bool>(frame));
  if (auto* refused = std::get_if<json>(&request)) return std::move(*refused);
  const kcore::FindSpaceRequest& req = std::get<kcore::FindSpaceRequest>(request);
  if (std::optional<kcore::CoreError> refused = kcore::find_space_request_problem(req)) return bare_error_reply(*refused);
  auto source = resolve_board_source(args);
  if (auto* refused = std::get_if<json>(&source)) return std::move(*refused);
  ReadBoard board{std::move(std::get<BoardSource>(source)), nullptr, std::get<bool>(frame)};
  kcore::Pcb pcb;
  auto snapshot = kcore::read_board_snapshot_and_pcb(board.source.text, board.source.path, board.standard, pcb);
  if (auto* why = std::get_if<std::string>(&snapshot)) return error_reply("board_unparsable", *why, kUnparsableHint);
  board.snapshot = std::move(std::get<json>(snapshot));
  // The board's own ring, its arcs flattened: the snapshot's outline joins an
  // arc's ends with a chord, which cuts across a concave corner.
  const std::vector<kcore::geo::Pt> outline = pcb.outline_loops.empty() ? kicad_frame_outline(board) : pcb.outline_loops.front();
  kcore::Result<json> found = kcore::board_find_space(pcb, outline, req);
  if (!found) return bare_error_reply(found.error());
  json reply = std::move(*found);
  reply["success"] = true;
  decorate(reply, board);
  reply["_hint"] = source_note(board.source) +
                   "Move the part to a spot with kicad_move_footprint {ref, x, y} in the reply's frame "
                   "(frame:\"standard\" for y up); its own courtyard and outline checks still run.";
  return reply;
}

// ---- height and placement checks ----

json height_check(const CallContext& call, const json& args) {
  auto frame = parse_frame_arg(call);
  if (auto* refused = std::get_if<json>(&frame)) return std::move(*refused);
  auto source = resolve_board_source(args);
  if (auto* refused = std::get_if<json>(&source)) return std::move(*refused);
  const BoardSource& board = std::get<BoardSource>(source);
  std::variant<json, std::string> read = kcore::read_board_bodies(board.text, fs::path(board.path),
                                                                  std::get<bool>(frame), kcore::arg_ptr(args, "refs"));
  if (auto* why = std::get_if<std::string>(&read)) return error_reply("board_unparsable", *why, kUnparsableHint);
  json bodies = std::move(std::get<json>(read));
  reply_provenance(bodies, board);
  // The engine knows a part without a body by its reference alone: each part
  // none of whose models could be read, once.
  std::set<std::string> with_body, listed;
  for (const json& b : bodies["bodies"]) with_body.insert(b.value("ref", ""));
  json unknown = json::array();
  for (const json& n : bodies["noBody"])
    if (const std::string ref = n.value("ref", ""); !with_body.count(ref) && listed.insert(ref).second)
      unknown.push_back(ref);
  bodies["noBody"] = std::move(unknown);
  json reply = edachecks::engine::run("height_check", {{"bodies", bodies}, {"args", strip_common_args(args)}});
  if (!succeeded(reply)) return reply;
  for (const char* key : {"source", "file", "kicadVersion", "live"})
    if (const auto it = bodies.find(key); it != bodies.end() && !it->is_null()) reply[key] = *it;
  const json* frame_arg = kcore::arg_ptr(args, "frame");
  reply["frame"] = frame_arg && *frame_arg == "kicad" ? "kicad" : "standard";
  std::string hint = reply.value("ok", json()) == true
                         ? "Nothing over a limit, nothing colliding. "
                         : "ok is false: see overLimit, regionHits, collisions and tooClose. ";
  hint += "heights in mm above the side each part sits on; regions use the reply's frame. ";
  const auto no_body = reply.find("noBody");
  if (no_body != reply.end() && no_body->is_array() && !no_body->empty())
    hint += std::to_string(no_body->size()) + " part(s) in noBody have no readable 3D model, so their height is unknown.";
  else
    hint += "Every part has a body.";
  reply["_hint"] = std::move(hint);
  return reply;
}

// KiCad's own courtyard collisions (the courtyard outlines, same side) that
// the engine's pad and body boxes did not already name: a check may name
// more pairs than KiCad's DRC, never fewer.
void add_courtyard_overlaps(json& reply, const kcore::Pcb& pcb) {
  std::set<std::pair<std::string, std::string>> named;
  for (const char* key : {"courtyardOverlaps", "stacked"})
    if (const auto list = reply.find(key); list != reply.end() && list->is_array())
      for (const json& row : *list) {
        const auto parts = row.find("parts");
        if (parts == row.end() || !parts->is_array() || parts->size() < 2 || !(*parts)[0].is_string() ||
            !(*parts)[1].is_string())
          continue;
        std::string a = (*parts)[0], b = (*parts)[1];
        named.emplace(std::min(a, b), std::max(a, b));
      }
  json& overlaps = reply["courtyardOverlaps"];
  if (!overlaps.is_array()) overlaps = json::array();
  for (const kcore::OverlapPair& p : kcore::find_courtyard_overlaps(kcore::placement_view(pcb).footprints)) {
    if (named.count({std::min(p.a, p.b), std::max(p.a, p.b)})) continue;
    overlaps.push_back({{"parts", {p.a, p.b}}, {"side", p.side == "B.Cu" ? "bottom" : "top"}, {"by", "courtyard"}});
    reply["ok"] = false;
  }
}

json placement_check(const CallContext& call, const json& args) {
  auto frame = parse_frame_arg(call);
  if (auto* refused = std::get_if<json>(&frame)) return std::move(*refused);
  auto source = resolve_board_source(args);
  if (auto* refused = std::get_if<json>(&source)) return std::move(*refused);
  ReadBoard board{std::move(std::get<BoardSource>(source)), nullptr, std::get<bool>(frame)};
  // One parse for the snapshot, the board and the bodies.
  kcore::Pcb pcb;
  json bodies;
  auto snapshot = kcore::read_board_snapshot_pcb_and_bodies(board.source.text, board.source.path, board.standard, pcb,
                                                            nullptr, bodies);
  if (auto* why = std::get_if<std::string>(&snapshot)) return error_reply("board_unparsable", *why, kUnparsableHint);
  board.snapshot = std::move(std::get<json>(snapshot));
  reply_provenance(bodies, board.source);
  json input = {{"board", board.snapshot}, {"args", strip_common_args(args)}, {"bodies", bodies}};
  json reply = edachecks::engine::run("placement_check", input);
  if (!succeeded(reply)) return reply;
  add_courtyard_overlaps(reply, pcb);
  decorate(reply, board);
  reply["noBody"] = bodies["noBody"];
  reply["_hint"] = source_note(board.source) + hint_of(reply) + " In KiCad: move_parts is kicad_move_footprint.";
  return reply;
}

// ---- route plan ----

// The project's clearances, then the Default class's width (and via, for a route).
json project_rule_rows(const json& project, bool with_via) {
  json rows = kcore::project_clearances(project);
  const std::optional<json> def = kcore::default_netclass(project);
  auto num = [&](const char* key) -> std::optional<double> {
    if (!def || !def->is_object()) return std::nullopt;
    const auto it = def->find(key);
    return it != def->end() && it->is_number() ? std::optional(it->get<double>()) : std::nullopt;
  };
  if (std::optional<double> w = num("track_width"))
    rows.push_back({{"kind", "width"}, {"name", "Default net class track width"}, {"preferredMm", *w}});
  if (with_via) {
    const std::optional<double> d = num("via_diameter"), h = num("via_drill");
    if (d && h) rows.push_back({{"kind", "via"}, {"name", "Default net class via"}, {"sizeMm", *d}, {"drillMm", *h}});
  }
  return rows;
}

fs::path board_file(const ReadBoard& board) { return fs::path(board.source.path); }

json plan_route(const CallContext& call, const json& args) {
  auto read = read_board(call, args);
  if (auto* refused = std::get_if<json>(&read)) return std::move(*refused);
  const ReadBoard& board = std::get<ReadBoard>(read);
  const json project = kcore::project_beside_board(board_file(board));
  json reply = edachecks::engine::run(
      "plan_route",
      {{"board", board.snapshot}, {"rules", project_rule_rows(project, true)}, {"args", strip_common_args(args)}});
  if (!succeeded(reply)) return reply;
  if (auto it = reply.find("routeNet"); it != reply.end() && it->is_object()) {
    (*it)["filePath"] = board.source.path;
    (*it)["frame"] = frame_name(board.standard);
    (*it)["expectedRevision"] = board.snapshot.value("revision", json());
  }
  decorate(reply, board);
  std::string hint = source_note(board.source) + hint_of(reply) +
                     " In KiCad: route_net is kicad_route_net, and routeNet already carries filePath, frame and "
                     "expectedRevision.";
  // The snapshot carries no copper texts or graphics: a plan cannot avoid them.
  hint += " Copper texts and graphics were not avoided: check the route near them.";
  reply["_hint"] = std::move(hint);
  return reply;
}

// ---- board review ----

// KiCad names an unconnected pad's net "unconnected-(...)": blanked so that
// such a pad is no one-pin net.
void blank_unconnected_nets(json& value) {
  if (value.is_array()) {
    for (json& e : value) blank_unconnected_nets(e);
    return;
  }
  if (!value.is_object()) return;
  for (auto& [key, member] : value.items()) {
    if (key == "net" && member.is_string() && member.get<std::string>().starts_with("unconnected-(")) {
      member = "";
      continue;
    }
    blank_unconnected_nets(member);
  }
}

// The caller's kinds, then the kinds KiCad's DRC always enforces: shorts, and
// clearance, width and hole size through Board Setup's minimums and the
// Default class, which KiCad keeps even without a project file.
json always_checked(const json& args) {
  json out = json::array();
  if (const json* given = kcore::arg_ptr(args, "alwaysChecked"); given && given->is_array()) out = *given;
  for (const char* kind : {"short_circuit", "clearance", "width", "hole_size"})
    if (std::find(out.begin(), out.end(), json(kind)) == out.end()) out.push_back(kind);
  return out;
}

// The custom rules of the .kicad_dru beside the board as rule rows; the
// reply says whether they were read.
json custom_rule_rows(const fs::path& board_path, const json& project, json& status) {
  json rows = json::array();
  fs::path dru = board_path;
  dru.replace_extension(".kicad_dru");
  std::string text;
  if (kplat::read_file(dru, text)) {
    status = {{"read", false}, {"reason", "no .kicad_dru beside the board"}};
    return rows;
  }
  const json by_kind = kcore::rules_by_kind(project, text);
  if (by_kind.contains("customRulesError")) {
    status = {{"read", false}, {"reason", by_kind["customRulesError"]}, {"file", kcore::to_forward_slashes(dru)}};
    return rows;
  }
  for (const auto& [kind, list] : by_kind["rulesByKind"].items())
    for (const json& rule : list) {
      if (rule.value("source", "") != "custom") continue;
      json row = {{"kind", kind}, {"name", rule.value("name", "")}, {"source", "custom"}};
      if (rule.contains("enabled")) row["enabled"] = rule["enabled"];
      for (const char* key : {"min", "opt", "max"})
        if (rule.contains(std::string(key) + "Mm")) row[std::string(key) + "Mm"] = rule[std::string(key) + "Mm"];
      rows.push_back(std::move(row));
    }
  status = {{"read", true}, {"file", kcore::to_forward_slashes(dru)}, {"rules", rows.size()}};
  return rows;
}

// The first `limit` characters (code points) of a UTF-8 text.
std::string first_chars(const std::string& text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && count++ == limit) return text.substr(0, i);
  return text;
}

json review_board(const CallContext& call, const json& args) {
  auto read = read_board(call, args);
  if (auto* refused = std::get_if<json>(&read)) return std::move(*refused);
  ReadBoard& board = std::get<ReadBoard>(read);
  const fs::path path = board_file(board);
  const json project = kcore::project_beside_board(path);
  json rules = project_rule_rows(project, false);
  if (const json::json_pointer ptr("/board/design_settings/rules/min_through_hole_diameter");
      project.is_object() && project.contains(ptr) && project[ptr].is_number())
    rules.push_back({{"kind", "hole_size"}, {"name", "Board Setup minimum through hole"}, {"minMm", project[ptr]}});
  json custom_status;
  for (json& row : custom_rule_rows(path, project, custom_status)) rules.push_back(std::move(row));

  json engine_args = strip_common_args(args);
  if (!engine_args.is_object()) engine_args = json::object();
  engine_args["alwaysChecked"] = always_checked(args);
  engine_args.erase("includeSchematic");
  engine_args.erase("schematicPath");

  const std::string revision = board.snapshot.value("revision", "");
  json board_json = board.snapshot;
  blank_unconnected_nets(board_json);
  json input = {{"board", std::move(board_json)}, {"rules", std::move(rules)}, {"args", std::move(engine_args)}};

  json schematic = nullptr, sheet_parts = nullptr;
  const json* include = kcore::arg_ptr(args, "includeSchematic");
  fs::path sch = path;
  sch.replace_extension("kicad_sch");
  if (std::optional<std::string> given = nonempty_str_arg(args, "schematicPath")) sch = fs::path(kcore::trim_ws(*given));
  std::error_code ec;
  if (!(include && *include == false) && fs::is_regular_file(sch, ec)) {
    kcore::Result<kcore::NetlistSource> loaded = kcore::load_netlist_source({.schematicPath = kcore::path_to_utf8(sch)}, path);
    if (loaded) {
      input["sheetParts"] = kcore::netlist_standard_json(loaded->netlist).first;
      schematic = loaded->source;
      sheet_parts = input["sheetParts"]["components"].size();
    } else if (loaded.error().code == "not_installed") {
      schematic = {{"notRead", "kicad-cli not found"}};
    } else {
      const json failure = core_error_reply(loaded.error(), "");
      std::string why = "NetlistError { code: " + json(loaded.error().code).dump() +
                        ", error: " + json(loaded.error().message).dump() +
                        ", stderr: " + failure.value("stderr", json()).dump() +
                        ", hint: " + failure.value("_hint", json()).dump() + " }";
      schematic = {{"notRead", first_chars(why, 200)}};
    }
  }
  json reply = edachecks::engine::run("review_board", input);
  if (!succeeded(reply)) return reply;
  reply["schematic"] = std::move(schematic);
  reply["customRules"] = std::move(custom_status);
  reply["sheetParts"] = std::move(sheet_parts);  // how many parts the sheets gave; null when none were read
  reply["revision"] = revision;
  reply["frame"] = frame_name(board.standard);
  reply_provenance(reply, board.source);
  return reply;
}

// ---- pin-to-pad ----

bool board_only(const kcore::PcbFootprint& fp) {
  return std::find(fp.attributes.begin(), fp.attributes.end(), "board_only") != fp.attributes.end();
}

json pin_pad_check(const json& given) {
  json args = given;
  if (!string_arg(args, "filePath")) {
    if (std::optional<std::string> pcb = nonempty_str_arg(args, "pcbPath")) args["filePath"] = *pcb;
    else if (std::optional<std::string> project = nonempty_str_arg(args, "projectPath"))
      args["filePath"] = kcore::to_forward_slashes(fs::path(kcore::trim_ws(*project)).replace_extension("kicad_pcb"));
  }
  auto resolved = resolve_board_source(args);
  if (auto* refused = std::get_if<json>(&resolved)) return std::move(*refused);
  const BoardSource& source = std::get<BoardSource>(resolved);
  kcore::Result<kcore::Pcb> pcb = kcore::parse_pcb(source.text, source.path);
  if (!pcb) return error_reply("board_unparsable", pcb.error().message, kUnparsableHint);

  kcore::NetlistSourceArgs from{string_arg(args, "netlistPath"), string_arg(args, "schematicPath"),
                                string_arg(args, "projectPath")};
  kcore::Result<kcore::NetlistSource> loaded = kcore::load_netlist_source(from, fs::path(source.path));
  if (!loaded) {
    json reply = core_error_reply(loaded.error(), "");
    if (loaded.error().code == "not_installed") reply["alternatives"] = kicad_alternatives();
    return reply;
  }
  std::map<std::string, std::vector<std::string>> pins;
  for (const kcore::NetlistComponent& c : loaded->netlist.components) pins[c.ref];
  for (const kcore::NetlistNet& net : loaded->netlist.nets)
    for (const kcore::NetlistNode& node : net.nodes) pins[node.ref].push_back(node.pin);

  std::size_t matching = 0;
  json mismatches = json::array(), on_board_only = json::array(), on_sheets_only = json::array();
  std::set<std::string> handled;
  for (const kcore::PcbFootprint& fp : pcb->footprints) {
    if (fp.reference.empty() || !handled.insert(fp.reference).second) continue;
    const auto found = pins.find(fp.reference);
    if (found == pins.end()) {
      if (!board_only(fp)) on_board_only.push_back(fp.reference);
      continue;
    }
    std::vector<std::string> have;
    for (const kcore::PcbPad& pad : fp.pads) have.push_back(pad.number);
    const kcore::part_rules::PinPadMatch m =
        kcore::part_rules::match_pins_to_pads(found->second, std::move(have), kcore::part_rules::PadNumberMatch::Exact);
    if (m.matches()) {
      ++matching;
      continue;
    }
    mismatches.push_back({{"ref", fp.reference},
                          {"footprint", fp.lib_id},
                          {"pinsWithoutPad", m.pins_without_pad},
                          {"padsWithoutPin", m.pads_without_pin},
                          {"pins", m.pins},
                          {"pads", m.pads}});
  }
  for (const auto& [ref, list] : pins)
    if (!handled.count(ref)) on_sheets_only.push_back(ref);
  bool ok = true;
  for (const json& m : mismatches) ok = ok && m["pinsWithoutPad"].empty();

  json reply = {{"ok", ok},
                {"matching", matching},
                {"mismatches", mismatches},
                {"onBoardOnly", std::move(on_board_only)},
                {"onSheetsOnly", std::move(on_sheets_only)},
                {"schematic", loaded->source}};
  reply_provenance(reply, source);
  reply["_hint"] = source_note(source) + std::to_string(matching) + " part(s) match, " +
                   std::to_string(mismatches.size()) + " do not. " +
                   (ok ? "Every symbol pin has a pad."
                       : "A pin with no pad can never reach copper: fix the footprint or the symbol's pin numbers, then "
                         "kicad_update_pcb_from_schematic.");
  return reply;
}

}  // namespace verbs_checks_native_board

}  // namespace trelvo
