// Verbs of the std_more family on a board: track widths, the whole-board
// read and numeric report, and parts placed and tracks edited through the
// board verbs.
#include "kicad-trelvo/families/std_more/handlers.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "kicad-platform/json_read.h"
#include "kicad-core/base/hashing.h"
#include "kicad-core/base/util.h"
#include "kicad-core/board_edit/fp_extras.h"
#include "kicad-core/board_edit/live_road.h"
#include "kicad-core/board_edit/routines.h"
#include "kicad-core/board_edit/track_changes.h"
#include "kicad-core/board_edit/write_road.h"
#include "kicad-core/board_model/library_census.h"
#include "kicad-core/board_model/pours.h"
#include "kicad-core/board_model/queries.h"
#include "kicad-core/board_model/revision.h"
#include "kicad-core/board_model/snapshot.h"
#include "kicad-core/ipc/drc_check.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/kicad_env/preferences.h"
#include "kicad-core/project/design_rules.h"
#include "kicad-core/sexpr/span_tree.h"
#include "kicad-core/windows/document_model.h"
#include "kicad-platform/files.h"
#include "kicad-platform/process.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/shared/board/board_source.h"
#include "kicad-trelvo/shared/board/board_edit_args.h"
#include "kicad-trelvo/shared/board/board_edit_road.h"
#include "kicad-trelvo/families/std_more/std_more.h"
#include "kicad-trelvo/replies.h"
#include "kicad-trelvo/road/verbs.h"
#include "kicad-trelvo/shared/standard_shapes/std_shapes.h"

namespace trelvo {
namespace std_more_family {

using nlohmann::json;
namespace fs = std::filesystem;

// ---- one part's primitives ----

json footprint_primitives_read(const json& args) {
  const std::optional<std::string> designator = first_string_arg(args, {"designator", "ref", "reference"});
  if (!designator)
    return error_reply("missing_arg", "designator is required", "A part on the board, e.g. U1.");
  auto board = board_text_or_reply(args);
  if (auto* refused = std::get_if<json>(&board)) return *refused;
  const kcore::BoardText& text = std::get<kcore::BoardText>(board);
  kcore::Result<json> primitives = kcore::footprint_primitives(text.text.str(), kcore::trim_ws(*designator));
  if (!primitives)
    return error_reply(primitives.error().code, primitives.error().message,
                       "kicad_list_designators lists the parts on the board.");
  return {{"success", true},
          {"data", std::move(*primitives)},
          {"boardSource", text.isLive ? "live-editor" : "file"},
          {"file", text.path}};
}

json footprint_primitives_reply(const json& args) {
  try {
    return footprint_primitives_read(args);
  } catch (const std::exception& e) {
    return error_reply("internal_error", std::string("kicad_footprint_primitives failed unexpectedly: ") + e.what(),
                       "Report this with the reply; the server itself keeps running.");
  }
}

// ---- track widths ----

// The width routine through the closed-board write road (revision gate,
// ".zelk-bak" backup, read-back), answered as every board edit is.
json track_width_file_edit(const json& args, const std::vector<std::string>& nets, const std::optional<std::string>& layer,
                           double width_mm) {
  auto request = board_edit_request(args);
  if (auto* refused = std::get_if<json>(&request)) return *refused;
  return board_edit_reply(kcore::write_board_edit(
      std::get<kcore::BoardEditRequest>(request),
      [nets, layer, width_mm](const kcore::BoardToEdit& board) {
        return kcore::track_width_routine(board, nets, layer, width_mm);
      }));
}

// Every net name the board text mentions (none when it does not parse).
std::vector<std::string> std_more_net_names(const std::string& text) {
  kcore::Result<kcore::SpanDoc> doc = kcore::parse_span_tree(std::string_view(text));
  if (!doc) return {};
  return kcore::collect_net_names(doc->root());
}

// "top", "bottom", "mid N" or a layer name as KiCad writes it.
std::optional<std::string> track_layer_arg(const json& args) {
  const std::optional<std::string> given = string_arg(args, "layer");
  if (!given) return std::nullopt;
  const std::string layer = kcore::trim_ws(*given);
  const std::string lower = kcore::ascii_lower(layer);
  if (lower == "top") return "F.Cu";
  if (lower == "bottom") return "B.Cu";
  if (lower.starts_with("mid")) return "In" + kcore::trim_ws(std::string_view(layer).substr(3)) + ".Cu";
  return layer;
}

// The board's nets whose class is `net_class`, by the project file's patterns.
std::vector<std::string> nets_of_class(const std::string& board_path, const std::string& board_text,
                                       const std::string& net_class) {
  json project = nullptr;
  if (std::optional<std::string> text = read_whole_text(with_extension(board_path, "kicad_pro"))) {
    project = kplat::outside_json_or_discarded(*text);
    if (project.is_discarded()) project = nullptr;
  }
  std::vector<std::string> out;
  for (const std::string& net : std_more_net_names(board_text))
    if (!net.empty() && kcore::netclass_for_net(project, net).value("name", "") == net_class) out.push_back(net);
  return out;
}

json set_track_width(const json& args) {
  const std::optional<std::string> board = first_string_arg(args, {"filePath", "boardPath"});
  if (!board) return error_reply("missing_arg", "filePath is required", "The board's absolute .kicad_pcb path.");
  const json* width_value = kcore::arg_ptr(args, "widthMm") ? kcore::arg_ptr(args, "widthMm") : kcore::arg_ptr(args, "width");
  if (!width_value || !width_value->is_number())
    return error_reply("missing_arg", "widthMm is required", "The new track width in mm, e.g. 0.5.");
  const double width = width_value->get<double>();
  const std::optional<std::string> layer = track_layer_arg(args);
  const std::string board_fwd = forward_slashes(*board);
  const std::string source_name = string_arg(args, "source").value_or("auto");
  std::variant<BoardSource, json> source = resolve_board_source(board_source_args(board_fwd, source_name, args));
  if (auto* failure = std::get_if<json>(&source)) return std::move(*failure);
  const BoardSource held = std::get<BoardSource>(std::move(source));
  std::vector<std::string> nets;
  if (const json* n = kcore::arg_ptr(args, "nets")) {
    if (n->is_string()) nets.push_back(n->get<std::string>());
    if (n->is_array())
      for (const json& e : *n)
        if (e.is_string()) nets.push_back(e.get<std::string>());
  }
  if (std::optional<std::string> net_class = string_arg(args, "netClass"))
    for (std::string& net : nets_of_class(*board, held.text.str(), *net_class)) nets.push_back(std::move(net));
  std::sort(nets.begin(), nets.end());
  nets.erase(std::unique(nets.begin(), nets.end()), nets.end());
  if (nets.empty())
    return error_reply("missing_arg", "nets or netClass is required, and must name nets on the board",
                       "kicad_list_nets lists the nets; kicad_netclasses the classes and their nets.");
  kcore::Result<std::vector<kcore::TrackRecord>> tracks = kcore::list_board_tracks(held.text.view(), nets, layer);
  if (!tracks)
    return error_reply(tracks.error().code, tracks.error().message, "The board does not parse; open and save it in KiCad.");
  json by_net = json::object();
  std::vector<std::string> to_change;
  for (const kcore::TrackRecord& t : *tracks) {
    by_net[t.net] = by_net.value(t.net, 0) + 1;
    if (std::abs(t.width - width) >= 1e-9) to_change.push_back(t.uuid);
  }
  const bool dry_run = kcore::safety_flag(args, "dryRun");
  json reply;
  bool live_edited = false;
  if (held.isLive) {
    if (dry_run || to_change.empty()) {
      reply = {{"success", true}, {"source", "live-editor"}, {"mutated", false}, {"dryRun", dry_run},
               {"wouldChange", to_change.size()}};
    } else {
      json modify_args = board_source_args(board_fwd, "live", args);
      modify_args.erase("source");
      // The change is checked against the board this call read, by KiCad's
      // revision of it: the step reads it once more, and nothing else does.
      modify_args["expectedRevision"] = kcore::sha256_hex(held.text);
      modify_args["itemIds"] = to_change;
      modify_args["width"] = width;
      // The file road widens every track and arc of the nets, locked or not;
      // the live road changes the same items.
      modify_args["includeArcs"] = true;
      modify_args["allowLocked"] = true;
      json step = run_composite_step("kicad_modify_track", modify_args);
      if (!step_succeeded(step)) return step;
      reply = {{"success", true}, {"source", "live-editor"}, {"mutated", true}, {"undoSteps", 1}};
      for (const char* key : {"revision", "verified", "drc"})
        if (step.contains(key)) reply[key] = step[key];
      live_edited = true;
    }
  } else {
    // A call that names the board only by boardPath edits the same file.
    json file_args = args;
    file_args["filePath"] = *board;
    reply = track_width_file_edit(file_args, nets, layer, width);
    if (!step_succeeded(reply)) return reply;
  }
  const json* mutated = kcore::arg_ptr(reply, "mutated");
  const bool took = !dry_run && mutated && mutated->is_boolean() && mutated->get<bool>();
  reply["changed"] = took ? to_change.size() : 0;
  reply["byNet"] = by_net;
  reply["nets"] = nets;
  reply["widthMm"] = width;
  reply["layer"] = layer ? json(*layer) : json();
  std::variant<BoardSource, json> after =
      resolve_board_source(board_source_args(board_fwd, held.isLive ? "live" : "file", args));
  if (const BoardSource* now = std::get_if<BoardSource>(&after)) {
    // A live change answers the standard revision of the board it left.
    if (live_edited)
      if (kcore::Result<std::string> standard = kcore::standard_revision_of_text(now->text)) reply["revision"] = *standard;
    std::variant<json, json> drc = run_board_drc(detected_kicad_cli(), *board, now->text.str());
    if (drc.index() == 0) {
      const json& summary = std::get<0>(drc);
      reply["drcAfter"] = {{"errors", summary.value("errors", json())},
                           {"unconnected", summary.value("unconnected", json())},
                           {"clean", summary.value("clean", json())}};
    } else {
      reply["drcAfter"] = {{"error", std::get<1>(drc).value("error", json())}};
    }
  }
  return reply;
}

// ---- whole-board read ----

constexpr std::string_view kDamagedBoardHint = "A damaged file opens and saves in KiCad to repair it.";
constexpr std::array<std::string_view, 7> kBoardSections = {"components", "nets",      "layers", "copper",
                                                            "rules",      "occupancy", "outline"};

// The project's rules as rules_by_kind answers them; missing files read as none.
json board_rules(const std::string& board_path) {
  json project = nullptr;
  if (std::optional<std::string> text = read_whole_text(with_extension(board_path, "kicad_pro"))) {
    project = kplat::outside_json_or_discarded(*text);
    if (project.is_discarded()) project = nullptr;
  }
  const std::optional<std::string> custom = read_whole_text(with_extension(board_path, "kicad_dru"));
  return kcore::rules_by_kind(project, custom);
}

json read_board(const json& args) {
  // Everything is answered from one parse: a view of the file serves.
  std::variant<BoardSource, json> source = resolve_board_source(args, kcore::BoardBytes::View);
  if (auto* failure = std::get_if<json>(&source)) return std::move(*failure);
  const BoardSource& board = std::get<BoardSource>(source);
  std::vector<std::string> wanted;
  if (const json* s = kcore::arg_ptr(args, "sections"); s && s->is_string()) {
    const std::string& text = s->get_ref<const std::string&>();
    std::size_t start = 0;
    while (start <= text.size()) {
      const std::size_t comma = std::min(text.find(',', start), text.size());
      std::string piece = kcore::ascii_lower(kcore::trim_ws(std::string_view(text).substr(start, comma - start)));
      if (!piece.empty()) wanted.push_back(std::move(piece));
      start = comma + 1;
    }
  }
  auto requested = [&](std::string_view name) {
    return wanted.empty() || std::find(wanted.begin(), wanted.end(), name) != wanted.end();
  };
  // No limit reads the whole board; a limit that is no whole number from 0 is
  // said to have been left out, never passed over in silence.
  constexpr std::uint64_t kWholeBoard = std::numeric_limits<std::uint64_t>::max();
  const CountArg limit_arg = count_arg(args, "limit", kWholeBoard, 0, kWholeBoard);
  const std::optional<std::uint64_t> limit =
      limit_arg.from_caller ? std::optional<std::uint64_t>(limit_arg.value) : std::nullopt;
  kcore::BoardReadWants wants;
  wants.components = requested("components");
  wants.copper = requested("copper");
  wants.occupancy = requested("occupancy");
  if (limit) wants.limit = static_cast<std::size_t>(std::min<std::uint64_t>(*limit, SIZE_MAX));
  std::variant<kcore::BoardReadout, std::string> built =
      kcore::read_board_readout(board.text, true, wants);
  if (board.text.changed()) return changed_while_read_reply();
  if (auto* message = std::get_if<std::string>(&built)) return error_reply("board_unparsable", *message, kDamagedBoardHint);
  kcore::BoardReadout& read = std::get<kcore::BoardReadout>(built);
  json& snap = read.snap;
  for (const std::string& name : wanted)
    if (std::find(kBoardSections.begin(), kBoardSections.end(), name) == kBoardSections.end()) {
      std::string all;
      for (std::string_view n : kBoardSections) all += (all.empty() ? "" : ", ") + std::string(n);
      return error_reply("bad_args", "no section " + name, "sections is a comma list of " + all + ".");
    }
  json truncated = json::array();
  // The part arrays come written to the limit; each says here whether it was cut.
  auto capped = [&](const char* key) {
    const auto it = snap.find(key);
    json list = it != snap.end() ? std::move(*it) : json::array();
    std::size_t size = list.is_array() ? list.size() : 0;
    for (const auto& [name, whole] : read.sizes)
      if (name == key) size = whole;
    if (limit && *limit < size) {
      if (list.is_array()) list.erase(list.begin() + static_cast<std::ptrdiff_t>(*limit), list.end());
      truncated.push_back(key);
    }
    return list;
  };
  json data = {{"file", board.path}};
  if (requested("occupancy")) data["occupancy"] = std::move(read.layersInUse);
  if (requested("components")) data["components"] = capped("components");
  if (requested("nets")) data["nets"] = capped("nets");
  if (requested("layers")) data["layers"] = {{"copper", snap.value("copperLayers", json())}};
  if (requested("copper")) {
    json copper = json::object();
    for (const char* key : {"tracks", "arcs", "vias", "pads"}) copper[key] = capped(key);
    copper["pours"] = capped("polygons");
    data["copper"] = std::move(copper);
  }
  if (requested("rules")) data["rules"] = board_rules(board.path);
  if (requested("outline"))
    data["outline"] = {{"outline", snap.value("outline", json())}, {"edges", snap.value("outlineEdges", json())}};
  json reply = {{"success", true},
                {"data", std::move(data)},
                {"counts", snap.value("counts", json())},
                {"revision", snap.value("revision", json())},
                {"frame", snap.value("frame", json())},
                {"truncated", truncated}};
  if (limit_arg.given != nullptr)
    reply["argumentsAdjusted"].push_back({{"argument", "limit"},
                                          {"given", *limit_arg.given},
                                          {"used", nullptr},
                                          {"why", "not a whole number from 0: no limit was used, the whole board is read"}});
  reply_provenance(reply, board);
  return reply;
}

// ---- numeric report ----

json pcb_report(const json& args) {
  std::optional<std::string> given = first_string_arg(args, {"path", "filePath", "libraryPath"});
  if (given) given = without_trailing_separators(*given);
  const std::string ext = given ? lower_extension_of(*given) : "";
  if (ext == "pretty" || ext == "kicad_mod") {
    const std::string shown = forward_slashes(*given);
    std::vector<fs::path> files;
    if (ext == "kicad_mod") {
      std::error_code ec;
      if (fs::is_regular_file(*given, ec)) files.emplace_back(*given);
    } else {
      files = kcore::pretty_footprint_files(fs::path(*given));
    }
    if (files.empty())
      return error_reply("file_not_found", "no footprints at " + shown, "Pass a .pretty folder or a .kicad_mod file.");
    const std::string filter = kcore::ascii_lower(string_arg(args, "name").value_or(""));
    std::vector<json> records;
    for (const fs::path& file : files) {
      const std::string name = kcore::file_stem_string(file);
      if (!filter.empty() && kcore::ascii_lower(name).find(filter) == std::string::npos) continue;
      std::string text;
      if (std::optional<std::string> why = kplat::read_file(file, text)) {
        records.push_back({{"name", name}, {"error", "cannot read " + forward_slashes(file.string()) + ": " + *why}});
        continue;
      }
      records.push_back(kcore::footprint_census_record(name, text));
    }
    std::stable_sort(records.begin(), records.end(),
                     [](const json& a, const json& b) { return a.value("name", "") < b.value("name", ""); });
    return {{"success", true},
            {"data", {{"kind", "library"}, {"path", shown}, {"count", records.size()}, {"components", records}}}};
  }
  json board_args = args;
  if (given) board_args["filePath"] = forward_slashes(*given);
  std::variant<BoardSource, json> source = resolve_board_source(board_args);
  if (auto* failure = std::get_if<json>(&source)) return std::move(*failure);
  const BoardSource& board = std::get<BoardSource>(source);
  std::variant<json, std::string> built = kcore::read_board_snapshot(board.text, board.path, true);
  if (auto* message = std::get_if<std::string>(&built)) return error_reply("board_unparsable", *message, kDamagedBoardHint);
  const json& snap = std::get<json>(built);
  const json counts = snap.value("counts", json());
  json reply = {{"success", true},
                {"data",
                 {{"kind", "board"},
                  {"file", board.path},
                  {"outline", snap.value("outline", json())},
                  {"components", kcore::board_part_census(snap)},
                  {"census", counts},
                  {"tracks", counts.is_object() ? counts.value("tracks", json()) : json()},
                  {"frame", snap.value("frame", json())}}}};
  reply_provenance(reply, board);
  return reply;
}

// ---- placing parts and editing tracks through the board verbs ----

// The board's parts as kicad_routing_state reports them in the standard
// frame. That verb reads the live editor only: for a closed board the file's
// snapshot answers in the same shape.
json placed_parts_state(const json& state_args) {
  json state = run_composite_step("kicad_routing_state", state_args);
  if (step_succeeded(state) || !state_args.contains("filePath") || !state_args["filePath"].is_string()) return state;
  std::variant<BoardSource, json> board =
      resolve_board_source({{"filePath", state_args["filePath"]}, {"source", "file"}});
  if (std::holds_alternative<json>(board)) return state;
  const BoardSource& file = std::get<BoardSource>(board);
  std::variant<json, std::string> snap = kcore::read_board_snapshot(file.text, file.path, true);
  if (std::holds_alternative<std::string>(snap)) return state;
  const json& s = std::get<json>(snap);
  return {{"success", true}, {"revision", s.value("revision", json())}, {"components", s.value("components", json::array())}};
}

json place_parts(const CallContext& call, const json& args) {
  const json* parts = kcore::arg_ptr(args, "parts");
  if (!parts || !parts->is_array() || parts->empty())
    return error_reply("missing_arg", "parts is required", "[{library, footprint, ref?, value?, x, y, rotation?, side?, nets?}]");
  json expected = kcore::arg_ptr(args, "expectedRevision") ? *kcore::arg_ptr(args, "expectedRevision") : json();
  const bool dry_run = kcore::safety_flag(args, "dryRun");
  std::variant<bool, json> frame = parse_frame_arg(call);
  if (auto* refused = std::get_if<json>(&frame)) return std::move(*refused);
  const bool standard_frame = std::get<bool>(frame);
  json state_args = {{"model", "standard"}};
  if (const json* file = kcore::arg_ptr(args, "filePath")) state_args["filePath"] = *file;
  std::set<std::string> refs_before;
  const json before = placed_parts_state(state_args);
  if (step_succeeded(before)) {
    if (expected.is_null() && before.value("revision", json()).is_string()) expected = before["revision"];
    for (const json& c : before.value("components", json::array()))
      if (c.is_object() && c.value("ref", json()).is_string()) refs_before.insert(c["ref"].get<std::string>());
  }
  json results = json::array();
  bool landed = false;
  bool all_ok = true;
  for (const json& part : *parts) {
    const json p = part.is_object() ? part : json::object();
    const std::string footprint = p.value("footprint", json()).is_string() ? p["footprint"].get<std::string>() : "";
    const std::string library = p.value("library", json()).is_string() ? p["library"].get<std::string>() : "";
    const std::string lib_id =
        footprint.find(':') != std::string::npos || library.empty() ? footprint : library + ":" + footprint;
    const json* x = kcore::arg_ptr(p, "x");
    const json* y = kcore::arg_ptr(p, "y");
    if (lib_id.empty() || !x || !x->is_number() || !y || !y->is_number()) {
      results.push_back("err:needs library, footprint, x and y");
      all_ok = false;
      continue;
    }
    const std::string side = p.value("side", json()).is_string() ? p["side"].get<std::string>() : "";
    json step_args = {{"libraryId", lib_id},
                      {"x", *x},
                      {"y", *y},
                      {"side", side == "bottom" || side == "B.Cu" ? "B.Cu" : "F.Cu"},
                      {"reference", p.value("ref", json()).is_string() ? p["ref"] : json("REF")},
                      {"dryRun", dry_run}};
    for (const char* key : {"filePath", "frame", "validate"})
      if (const json* v = kcore::arg_ptr(args, key)) step_args[key] = *v;
    // The board verb takes KiCad's y-down frame; the standard's coordinates
    // (the default here) are y up.
    if (standard_frame) step_args["y"] = -y->get<double>();
    for (const char* key : {"rotation", "value", "nets"})
      if (kcore::arg_ptr(p, key)) step_args[key] = p[key];
    if (!expected.is_null()) step_args["expectedRevision"] = expected;
    const json step = run_composite_step("kicad_add_footprint", step_args);
    if (step_succeeded(step)) {
      results.push_back("ok");
      landed = true;
      if (step.value("revision", json()).is_string()) expected = step["revision"];
    } else {
      const json error = step.value("error", json());
      results.push_back("err:" + (error.is_string() ? error.get<std::string>() : std::string("not placed")));
      all_ok = false;
    }
  }
  json placed = json::array();
  if (!dry_run && landed) {
    const json after = placed_parts_state(state_args);
    for (const json& c : after.value("components", json::array())) {
      if (!c.is_object() || !c.value("ref", json()).is_string() || refs_before.count(c["ref"].get<std::string>())) continue;
      placed.push_back({{"ref", c["ref"]},
                        {"x", c.value("x", json())},
                        {"y", c.value("y", json())},
                        {"rotation", c.value("rotation", json())},
                        {"side", c.value("side", json())}});
    }
  }
  json reply = all_ok ? json{{"success", true}}
                      : error_reply("part_failed", "not every part was placed: results says which",
                                    "The parts that landed stay; fix the others and call again with only those.");
  reply["results"] = results;
  reply["placed"] = placed;
  reply["mutated"] = !dry_run && landed;
  reply["dryRun"] = dry_run;
  reply["revision"] = expected;
  reply["frame"] = "standard: placed reads y up";
  return reply;
}

// {x, y} or [x, y] in mm.
std::optional<std::pair<double, double>> edit_tracks_point(const json& v) {
  if (v.is_array() && v.size() >= 2 && v[0].is_number() && v[1].is_number()) return std::pair{v[0].get<double>(), v[1].get<double>()};
  if (v.is_object() && v.contains("x") && v.contains("y") && v["x"].is_number() && v["y"].is_number())
    return std::pair{v["x"].get<double>(), v["y"].get<double>()};
  return std::nullopt;
}

// The tracks changed in the closed file through the board write road (with
// its backup), as this verb always did where no editor serves the board.
json edit_tracks_in_file(const json& args, const json& tracks) {
  std::vector<kcore::TrackChange> changes;
  for (const json& c : tracks) {
    if (!c.is_object() || !c.value("id", json()).is_string())
      return error_reply("invalid_args", "every change needs an id", "[{id, width?, layer?, start?, end?}]; kicad_routing_state gives the ids.");
    kcore::TrackChange change;
    change.id = c["id"].get<std::string>();
    if (c.contains("width") && c["width"].is_number()) change.width = c["width"].get<double>();
    if (c.contains("layer") && c["layer"].is_string()) change.layer = c["layer"].get<std::string>();
    if (c.contains("start")) change.start = edit_tracks_point(c["start"]);
    if (c.contains("end")) change.end = edit_tracks_point(c["end"]);
    changes.push_back(std::move(change));
  }
  json file_args = args;
  file_args["source"] = "file";
  return routed_board_edit(file_args,
                           {[changes](const kcore::BoardToEdit& board) { return kcore::track_changes_routine(changes, board); }});
}

json edit_tracks(const json& args) {
  const json* tracks = kcore::arg_ptr(args, "tracks");
  if (!tracks || !tracks->is_array() || tracks->empty())
    return error_reply("missing_arg", "tracks is required",
                       "[{id, width?, layer?, start?, end?}]; the ids come from kicad_routing_state.");
  json step_args = args;
  step_args["changes"] = *tracks;
  step_args.erase("tracks");
  json reply = run_composite_step("kicad_modify_track", step_args);
  // kicad_modify_track edits only a board open in the editor; a closed one is
  // written here.
  const json* live = kcore::arg_ptr(reply, "live");
  const std::string code = reply.value("errorCode", std::string());
  if (kcore::is_live_fallback_code(code) || (live && live->is_object() && reply.value("source", "") == "file"))
    reply = edit_tracks_in_file(step_args, *tracks);
  if (step_succeeded(reply)) reply["results"] = json::array_t(tracks->size(), "ok");
  return reply;
}

}  // namespace std_more_family
}  // namespace trelvo
