// Verbs of the board family: each reads its arguments into a typed request,
// hands the router its edit, and words the reply from the outcome.
#include "kicad-trelvo/families/board/handlers.h"
#include "kicad-trelvo/road/road.h"
#include "kicad-trelvo/families/board/roads.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <variant>

#include <nlohmann/json.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/board_edit/fp_extras.h"
#include "kicad-core/board_edit/live_road.h"
#include "kicad-core/board_model/revision.h"
#include "kicad-core/board_edit/pour_edits.h"
#include "kicad-core/board_model/pours.h"
#include "kicad-core/base/hashing.h"
#include "kicad-core/board_edit/router.h"
#include "kicad-core/board_edit/routines.h"
#include "kicad-core/board_edit/write_road.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/kicad_env/lib_tables.h"
#include "kicad-core/sexpr/numbers.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/shared/board/board_edit_args.h"
#include "kicad-trelvo/shared/board/board_edit_road.h"
#include "kicad-trelvo/replies.h"
#include "kicad-platform/files.h"

namespace trelvo {

using json = nlohmann::json;

namespace verbs_board_file {

// The outline reads the board's nets before it meets its arguments, so a
// refused request answers there.
json board_outline(const json& args) {
  return routed_board_edit(args,
                           {routine_of(RefusalPoint::OncePcbParses, outline_request(args), kcore::outline_routine)});
}

json delete_graphics(const json& args) {
  return routed_board_edit(args, {routine_of(RefusalPoint::AtStart,
                                             kcore::Result<kcore::DeleteGraphicsRequest>(delete_graphics_request(args)),
                                             kcore::delete_graphics_routine)});
}

json delete_footprint(const json& args) {
  json reply = routed_board_edit(
      args, {routine_of(RefusalPoint::OncePcbParses, delete_footprints_request(args), kcore::delete_footprints_routine)});
  // Wherever the record of the deletion reaches the agent, so does what it left behind.
  if (reply.contains("deleted"))
    reply["note"] = "Tracks and vias that met these pads stay on the board; kicad_routing_state shows what is left "
                    "dangling.";
  return reply;
}

json flip_footprint(const json& args) { return routed_board_edit(args, kcore::flip_edit(flip_request(args))); }

// Value, reference, attribute flags and lock change a live footprint in place
// (its UUID kept); fields and the mounting type rebuild it.
std::optional<std::vector<kcore::FootprintInPlaceChange>> in_place_changes(const kcore::FootprintFieldsRequest& request) {
  std::vector<kcore::FootprintInPlaceChange> out;
  for (const kcore::FootprintFieldEdit& e : request.edits) {
    const kcore::FootprintFieldChange& c = e.change;
    if (c.fields || (c.attributes && c.attributes->type)) return std::nullopt;
    kcore::FootprintInPlaceChange change;
    change.ref = e.ref;
    change.value = c.value;
    change.newReference = c.newReference;
    if (c.attributes) {
      for (const auto& [key, value] : c.attributes->flags) change.attributes.emplace_back(key, value);
      change.attributes.insert(change.attributes.end(), c.attributes->others.begin(), c.attributes->others.end());
      std::sort(change.attributes.begin(), change.attributes.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    change.locked = c.locked;
    out.push_back(std::move(change));
  }
  return out;
}

json edit_footprint(const json& args) {
  const kcore::Result<kcore::FootprintFieldsRequest> request = footprint_fields_request(args);
  // A refused request takes the live plan too: its routine answers the refusal.
  std::optional<std::vector<kcore::FootprintInPlaceChange>> in_place =
      request ? in_place_changes(*request) : std::vector<kcore::FootprintInPlaceChange>{};
  kcore::BoardEdit edit{routine_of(RefusalPoint::OnceTextParses, request, kcore::edit_footprint_fields)};
  if (in_place) edit.live = kcore::footprint_update_live_plan(std::move(*in_place));
  return routed_board_edit(args, edit);
}

// The primary KiCad's folders and path variables (none without a KiCad).
kcore::KicadPaths cached_kicad_paths() {
  const kcore::KicadDetection detection = kcore::cached_kicad_install();
  std::optional<kcore::KicadInstall> first;
  if (!detection.installs.empty()) first = detection.installs.front();
  return kcore::kicad_path_context(first);
}

// The text of a "Library:Footprint" as the board's project would find it,
// or the reason it was not found.
std::variant<std::string, std::string> library_footprint_text(const std::string& board_path,
                                                              const std::string& library_id) {
  kcore::Result<std::string> text = kcore::resolve_footprint_lib_id(cached_kicad_paths(), board_path, library_id);
  if (text) return std::variant<std::string, std::string>(std::in_place_index<0>, std::move(*text));
  return std::variant<std::string, std::string>(std::in_place_index<1>, text.error().message);
}

bool read_text(const std::string& path, std::string& out, std::string& error) {
  if (std::optional<std::string> why = kplat::read_file(path, out)) {
    error = std::move(*why);
    return false;
  }
  return true;
}

std::optional<std::string> board_path_arg(const json& args) { return first_string_arg(args, {"filePath", "boardPath"}); }

json set_layer_count(const json& args) {
  if (auto path = board_path_arg(args)) {
    auto open = kcore::live_board_service()->live_open_paths(std::chrono::milliseconds(1500));
    if (open)
      for (const std::string& p : *open)
        if (kcore::same_board_path(p, *path))
          return error_reply("board_open",
                             "This board is open in the PCB editor; the layer count is a closed-file edit",
                             "Save and close the board in KiCad (kicad_save_board, then close it), call "
                             "again, then reopen it. Or change it in Board Setup > Board Stackup.");
  }
  auto request = board_edit_request(args);
  if (auto* refused = std::get_if<json>(&request)) return *refused;
  return board_edit_reply(
      kcore::write_board_edit(std::get<kcore::BoardEditRequest>(request),
                              routine_of(RefusalPoint::OnceTextParses, layer_count_arg(args), kcore::layer_count_routine)));
}

json add_mounting_hole(const json& args) {
  const json* d = kcore::arg_ptr(args, "drill");
  const double drill = d && d->is_number() ? d->get<double>() : 0;
  const bool plated = bool_arg(args, "plated") || kcore::arg_ptr(args, "net");
  struct Stock {
    double drill;
    const char* thread;
  };
  static constexpr Stock kStock[] = {{2.2, "M2"}, {2.7, "M2.5"}, {3.2, "M3"}, {3.7, "M3.5"},
                                     {4.3, "M4"}, {5.3, "M5"},   {6.4, "M6"}, {8.4, "M8"}};
  std::optional<kcore::LibraryFootprint> library;
  for (const Stock& s : kStock) {
    if (std::abs(s.drill - drill) >= 1e-6) continue;
    const std::string id = "MountingHole:MountingHole_" + kcore::fmt_mm(s.drill) + "mm_" + s.thread + (plated ? "_Pad" : "");
    if (auto board = board_path_arg(args)) {
      auto text = library_footprint_text(*board, id);
      if (text.index() == 0) library = kcore::LibraryFootprint{std::get<0>(text), id};
    }
    break;
  }
  return routed_board_edit(args, {routine_of(RefusalPoint::OncePcbParses, mounting_hole_request(args, std::move(library)),
                                             kcore::add_mounting_hole_routine)});
}

json add_footprint(const json& args) {
  std::optional<kcore::LibraryFootprint> library;
  if (kcore::arg_ptr(args, "duplicateOf")) {
    // copies a placed footprint: no library source
  } else if (auto path = string_arg(args, "footprintPath")) {
    std::string text, error;
    if (!read_text(*path, text, error))
      return error_reply("footprint_not_found", "could not read " + *path + ": " + error,
                         "Pass the absolute path of a .kicad_mod, or libraryId (\"Lib:Name\") from your "
                         "fp-lib-table.");
    std::string id;
    if (auto given = string_arg(args, "libraryId")) {
      id = *given;
    } else {
      const std::filesystem::path file(*path);
      std::string nick = kcore::file_name_string(file.parent_path());
      if (nick.size() > 6 && nick.ends_with(".pretty")) nick.resize(nick.size() - 7);
      else nick = "Local";
      id = nick + ":" + kcore::file_stem_string(file);
    }
    library = kcore::LibraryFootprint{std::move(text), std::move(id)};
  } else if (auto id = first_string_arg(args, {"libraryId", "footprint"})) {
    auto board = board_path_arg(args);
    if (!board) return error_reply("missing_arg", "filePath is required", "Pass the board's absolute .kicad_pcb path.");
    auto text = library_footprint_text(*board, *id);
    if (text.index() == 1)
      return error_reply("footprint_not_found", std::get<1>(text),
                         "kicad_list_footprints lists what your libraries hold; install one with "
                         "kicad_install_library, or pass footprintPath to a .kicad_mod.");
    library = kcore::LibraryFootprint{std::get<0>(text), *id};
  } else {
    return error_reply("missing_arg", "Pass libraryId, footprintPath or duplicateOf",
                       "libraryId is Library:Footprint as in your fp-lib-table, e.g. "
                       "Resistor_SMD:R_0603_1608Metric.");
  }
  return routed_board_edit(args, {routine_of(RefusalPoint::OncePcbParses, add_footprint_request(args, std::move(library)),
                                             kcore::add_footprint_routine)});
}

// What the new footprint left for the caller to mend, in words: the parts
// its courtyard overlaps and the pads its old tracks no longer meet.
void word_swap_leftovers(json& reply) {
  if (reply.value("success", false) != true) return;
  const std::string ref = reply.value("ref", std::string("the part"));
  std::vector<std::string> said;
  if (const json* overlaps = kcore::arg_ptr(reply, "courtyardOverlaps"); overlaps && !overlaps->empty()) {
    std::string refs;
    for (const json& r : *overlaps) refs += (refs.empty() ? "" : ", ") + r.get<std::string>();
    said.push_back(ref + "'s new courtyard overlaps " + refs + " (KiCad's DRC: courtyards_overlap)");
  }
  if (const json* left = kcore::arg_ptr(reply, "tracksLeftOffPads"); left && !left->empty()) {
    std::string pads;
    for (const json& pad : *left) {
      std::string ends;
      for (const json& p : pad["ends"])
        ends += (ends.empty() ? "" : ", ") + ("(" + kcore::fmt_mm(p[0].get<double>()) + ", " +
                                              kcore::fmt_mm(p[1].get<double>()) + ")");
      pads += (pads.empty() ? "" : "; ") + std::string("pad ") + pad["pad"].get<std::string>() + " (" +
              pad["net"].get<std::string>() + ") at " + ends;
    }
    said.push_back("the tracks that ended on its old pads no longer meet the new ones: " + pads +
                   " (KiCad's DRC: track_dangling, unconnected_items)");
  }
  if (said.empty()) return;
  std::string text = said.front();
  for (std::size_t i = 1; i < said.size(); ++i) text += "; " + said[i];
  text += ". Move it clear (kicad_move_footprint) and route those pads again (kicad_route_net).";
  const std::string before = reply.value("_warning", std::string());
  reply["_warning"] = before.empty() ? text : before + " " + text;
}

json swap_footprint(const json& args) {
  auto board = board_path_arg(args);
  if (!board) return error_reply("missing_arg", "filePath is required", "Pass the board's absolute .kicad_pcb path.");
  kcore::LibraryFootprint library;
  if (auto id = string_arg(args, "footprint")) {
    auto text = library_footprint_text(*board, *id);
    if (text.index() == 1)
      return error_reply("footprint_not_found", std::get<1>(text),
                         "footprint is Library:Footprint as KiCad's footprint library table names it, or "
                         "pass libraryPath (a .pretty) and footprintName.");
    library = {std::get<0>(text), *id};
  } else if (auto lib = string_arg(args, "libraryPath"), name = string_arg(args, "footprintName"); lib && name) {
    std::string folder = *lib;
    while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
    const std::filesystem::path file = std::filesystem::path(folder) / (*name + ".kicad_mod");
    std::string text, error;
    if (!read_text(file.string(), text, error))
      return error_reply("footprint_not_found", "cannot read " + kcore::to_forward_slashes(file) + ": " + error,
                         "footprintName is the .kicad_mod's name in that .pretty folder.");
    library = {std::move(text), kcore::file_stem_string(std::filesystem::path(folder)) + ":" + *name};
  } else {
    return error_reply("missing_arg", "footprint (Library:Footprint) or libraryPath + footprintName is required",
                       "The footprint the part should take.");
  }
  json reply = routed_board_edit(args,
                                 {routine_of(RefusalPoint::OncePcbParses, swap_footprint_request(args, std::move(library)),
                                             kcore::swap_footprint_routine)});
  word_swap_leftovers(reply);
  return reply;
}

// Free tracks and vias are checked against the live board as read: the
// caller needs no revision for them (the row's kRevisionFromLive).
json remove_items(const CallContext& call, const json& args) {
  return routed_board_edit(
      args,
      {routine_of(RefusalPoint::AtStart,
                  kcore::Result<kcore::RemoveItemsRequest>(remove_items_request(args, frame_is_y_up(call))),
                  kcore::remove_items_routine)},
      call.revision_policy == RevisionPolicy::LiveAsRead);
}

// After a written pour edit kicad-cli refills the zones so the reply can
// report the copper as poured.
json edit_pours(const json& args) {
  const kcore::Result<kcore::EditPoursRequest> request = edit_pours_request(args);
  const json* refill_arg = kcore::arg_ptr(args, "refill");
  const bool live_refill = !(refill_arg && refill_arg->is_boolean() && !refill_arg->get<bool>());
  // A refused request takes the live plan too: its routine answers the refusal.
  auto live_pours = std::make_shared<const kcore::EditPoursRequest>(request ? *request : kcore::EditPoursRequest{});
  json reply = routed_board_edit(args, {routine_of(RefusalPoint::OnceTextParses, request, kcore::edit_pours),
                                        kcore::pour_edit_live_plan(std::move(live_pours), live_refill)});
  if (!reply.value("success", false) || reply.value("mutated", json()) != json(true) ||
      reply.value("source", "") != "file")
    return reply;
  const json* refill = kcore::arg_ptr(args, "refill");
  if (refill && refill->is_boolean() && !refill->get<bool>()) {
    reply["refilled"] = false;
    reply["_hint"] =
        "Edited without a refill (refill:false): the copper still has the old settings until a refill (kicad-cli, "
        "or KiCad's B).";
    return reply;
  }
  if (!reply.contains("boardPath")) return reply;
  const kcore::PourRefill done = kcore::refill_board_zones(reply["boardPath"].get<std::string>());
  switch (done.outcome) {
    case kcore::PourRefill::Outcome::NoCli:
      reply["refilled"] = false;
      reply["_hint"] =
          "Written, but kicad-cli was not found to refill: open the board in KiCad and refill (B) before trusting "
          "the copper.";
      break;
    case kcore::PourRefill::Outcome::Failed:
      reply["refilled"] = false;
      reply["refillError"] = done.error;
      break;
    case kcore::PourRefill::Outcome::Refilled:
      reply["refilled"] = true;
      if (done.text) {
        reply["revision"] = kcore::sha256_hex(*done.text);
        if (kcore::Result<json> state = kcore::pour_state(*done.text, true, false)) reply["pourState"] = std::move(*state);
      }
      reply["_hint"] =
          "Written to the closed board (the previous file is <board>.zelk-bak) and refilled by kicad-cli: pourState "
          "is the copper now. Run kicad_run_drc after a net change.";
      break;
  }
  return reply;
}

template <class Request, class Edit>
json footprint_extras(const json& args, bool edit_asked, const kcore::Result<Request>& request, Edit edit,
                      std::string_view hint) {
  if (edit_asked)
    return routed_board_edit(args, {routine_of(RefusalPoint::OnceTextParses, request,
                                               [edit](const kcore::BoardToEdit& board, const Request& r) {
                                                 return kcore::footprint_extras_edit(edit(board, r));
                                               })});
  auto board = board_text_or_reply(args);
  if (auto* refused = std::get_if<json>(&board)) return *refused;
  const kcore::BoardText& text = std::get<kcore::BoardText>(board);
  if (!request) return board_edit_error_reply(refusal_at(RefusalPoint::OnceTextParses, text.text.view(), request.error()));
  kcore::Result<kcore::FootprintExtrasOutcome> outcome = edit(text.text.view(), *request);
  if (!outcome) return board_edit_error_reply(outcome.error());
  const auto* listing = std::get_if<std::shared_ptr<const json>>(&*outcome);
  if (!listing) return board_edit_error_reply(kcore::unchanged_error("internal_error", "a read produced an edit"));
  return board_read_reply(**listing, text, hint);
}

json footprint_graphics(const json& args) {
  return footprint_extras(args, footprint_graphics_edit_asked(args), footprint_graphics_request(args),
                          kcore::edit_footprint_graphics,
                          "Edit one with uuid and change ({width, layer, points, start, end, mid, center, fill, "
                          "delete}). Points are footprint-local mm, unrotated.");
}

json footprint_models(const json& args) {
  return footprint_extras(args, footprint_models_edit_asked(args), footprint_models_request(args),
                          kcore::edit_footprint_models,
                          "Change them with ops: [{action: add|replace|remove, index?, path?, offset?, scale?, "
                          "rotate?, visible?}] and expectedRevision: revision.");
}

// The library lookup of one call: the tables are read once, not per footprint.
kcore::LibraryResolver library_resolver(const std::string& board_path) {
  auto lookup = std::make_shared<kcore::KicadPaths>(cached_kicad_paths());
  auto tables = std::make_shared<kcore::FootprintLibraryLookup>(*lookup, board_path);
  return [lookup, tables](const std::string& id) { return tables->resolve(id); };
}

json update_from_library(const json& args) {
  auto board = board_path_arg(args);
  if (!board) return error_reply("missing_arg", "filePath is required", "Pass the board's absolute .kicad_pcb path.");
  const kcore::Result<kcore::FootprintLibraryUpdateRequest> request = update_from_library_request(args);
  const kcore::LibraryResolver resolve = library_resolver(*board);
  const json* apply = kcore::arg_ptr(args, "apply");
  if (apply && apply->is_boolean() && apply->get<bool>())
    return routed_board_edit(args, {[request, resolve](const kcore::BoardToEdit& board) {
                         return kcore::update_footprints_from_library(board, request, resolve);
                       }});
  auto read = board_text_or_reply(args);
  if (auto* refused = std::get_if<json>(&read)) return *refused;
  const kcore::BoardText& text = std::get<kcore::BoardText>(read);
  kcore::Result<kcore::BoardEditResult> plan = kcore::update_footprints_from_library(text.text.view(), request, resolve);
  if (!plan) return board_edit_error_reply(plan.error());
  json reply = {{"success", true},
                {"plan", true},
                {"mutated", false},
                {"source", text.isLive ? "live-editor" : "file"},
                {"_hint", "Plan only: footprints[] says what the library version changes per part. Call again with "
                          "apply:true (and expectedRevision live) to replace every part that differs as one Undo step."}};
  kcore::merge_json_object(reply, plan->record_or_empty());
  if (text.liveFallback) reply["live"] = {{"errorCode", text.liveFallback->code}, {"error", text.liveFallback->message}};
  return reply;
}

}  // namespace verbs_board_file

}  // namespace trelvo
