// Verbs of the board family: each picks its edit routine and road.
#include "kicad-trelvo/road/families.h"
#include "kicad-trelvo/verbs_live.h"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <variant>

#include <nlohmann/json.hpp>

#include "kicad-core/board_edit/router.h"
#include "kicad-core/board_edit/routines.h"
#include "kicad-core/board_edit/write_road.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/kicad_env/lib_tables.h"
#include "kicad-core/board_edit/live_road.h"
#include "kicad-core/sexpr/numbers.h"
#include "kicad-core/base/util.h"
#include "kicad-platform/files.h"

namespace trelvo {

using json = nlohmann::json;

namespace {

// Routines see (env, text); most verbs capture their own arguments as env.
template <class F>
kcore::BoardEditRoutine args_routine(F f) {
  return [f](const json& env, const std::string& text) { return f(env, text); };
}

json board_outline(const json& args) {
  return kcore::run_generic_board_edit(args, args, args_routine(kcore::outline_routine));
}

json delete_graphics(const json& args) {
  return kcore::run_generic_board_edit(args, args, args_routine(kcore::delete_graphics_routine));
}

json delete_footprint(const json& args) {
  return kcore::run_generic_board_edit(args, args, args_routine(kcore::delete_footprints_routine));
}

json flip_footprint(const json& args) {
  return kcore::run_board_edit(args, args,
                               [](const json& env, const std::string& text) {
                                 return kcore::flip_footprints(text, env);
                               },
                               kcore::EditMode::Flip);
}

json edit_footprint(const json& args) {
  return kcore::run_board_edit(args, args,
                               [](const json& env, const std::string& text) {
                                 return kcore::edit_footprint_fields(text, env);
                               },
                               kcore::EditMode::FootprintFields);
}

std::optional<std::string> board_path_arg(const json& args) {
  return kcore::first_string_arg(args, {"filePath", "boardPath"});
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

json set_layer_count(const json& args) {
  if (auto path = board_path_arg(args)) {
    auto open = kcore::live_board_service()->live_open_paths(std::chrono::milliseconds(1500));
    if (open)
      for (const std::string& p : *open)
        if (kcore::same_board_path(p, *path))
          return kcore::error_reply("board_open",
                                    "This board is open in the PCB editor; the layer count is a closed-file edit",
                                    "Save and close the board in KiCad (kicad_save_board, then close it), call "
                                    "again, then reopen it. Or change it in Board Setup > Board Stackup.");
  }
  return kcore::write_board_edit(args, args, args_routine(kcore::layer_count_routine));
}

json add_mounting_hole(const json& args) {
  const json* d = kcore::arg_ptr(args, "drill");
  const double drill = d && d->is_number() ? d->get<double>() : 0;
  const json* p = kcore::arg_ptr(args, "plated");
  const bool plated = (p && p->is_boolean() && p->get<bool>()) || kcore::arg_ptr(args, "net");
  struct Stock {
    double drill;
    const char* thread;
  };
  static constexpr Stock kStock[] = {{2.2, "M2"}, {2.7, "M2.5"}, {3.2, "M3"}, {3.7, "M3.5"},
                                     {4.3, "M4"}, {5.3, "M5"},   {6.4, "M6"}, {8.4, "M8"}};
  json env = {{"args", args}};
  for (const Stock& s : kStock) {
    if (std::abs(s.drill - drill) >= 1e-6) continue;
    const std::string id = "MountingHole:MountingHole_" + kcore::fmt_mm(s.drill) + "mm_" + s.thread + (plated ? "_Pad" : "");
    if (auto board = board_path_arg(args)) {
      auto text = library_footprint_text(*board, id);
      if (text.index() == 0) {
        env["footprintText"] = std::get<0>(text);
        env["libraryId"] = id;
      }
    }
    break;
  }
  return kcore::run_generic_board_edit(args, env, args_routine(kcore::add_mounting_hole_routine));
}

json add_footprint(const json& args) {
  json env = {{"args", args}};
  if (kcore::arg_ptr(args, "duplicateOf")) {
    // copies a placed footprint: no library source
  } else if (auto path = kcore::string_arg(args, "footprintPath")) {
    std::string text, error;
    if (!read_text(*path, text, error))
      return kcore::error_reply("footprint_not_found", "could not read " + *path + ": " + error,
                                "Pass the absolute path of a .kicad_mod, or libraryId (\"Lib:Name\") from your "
                                "fp-lib-table.");
    std::string id;
    if (auto given = kcore::string_arg(args, "libraryId")) {
      id = *given;
    } else {
      const std::filesystem::path file(*path);
      std::string nick = kcore::file_name_string(file.parent_path());
      if (nick.size() > 6 && nick.ends_with(".pretty")) nick.resize(nick.size() - 7);
      else nick = "Local";
      id = nick + ":" + kcore::file_stem_string(file);
    }
    env["footprintText"] = text;
    env["libraryId"] = id;
  } else if (auto id = kcore::first_string_arg(args, {"libraryId", "footprint"})) {
    auto board = board_path_arg(args);
    if (!board) return kcore::error_reply("missing_arg", "filePath is required", "Pass the board's absolute .kicad_pcb path.");
    auto text = library_footprint_text(*board, *id);
    if (text.index() == 1)
      return kcore::error_reply("footprint_not_found", std::get<1>(text),
                                "kicad_list_footprints lists what your libraries hold; install one with "
                                "kicad_install_library, or pass footprintPath to a .kicad_mod.");
    env["footprintText"] = std::get<0>(text);
    env["libraryId"] = *id;
  } else {
    return kcore::error_reply("missing_arg", "Pass libraryId, footprintPath or duplicateOf",
                              "libraryId is Library:Footprint as in your fp-lib-table, e.g. "
                              "Resistor_SMD:R_0603_1608Metric.");
  }
  return kcore::run_generic_board_edit(args, env, args_routine(kcore::add_footprint_routine));
}

json swap_footprint(const json& args) {
  auto board = board_path_arg(args);
  if (!board) return kcore::error_reply("missing_arg", "filePath is required", "Pass the board's absolute .kicad_pcb path.");
  json env = {{"args", args}};
  if (auto id = kcore::string_arg(args, "footprint")) {
    auto text = library_footprint_text(*board, *id);
    if (text.index() == 1)
      return kcore::error_reply("footprint_not_found", std::get<1>(text),
                                "footprint is Library:Footprint as KiCad's footprint library table names it, or "
                                "pass libraryPath (a .pretty) and footprintName.");
    env["footprintText"] = std::get<0>(text);
    env["libraryId"] = *id;
  } else if (auto lib = kcore::string_arg(args, "libraryPath"), name = kcore::string_arg(args, "footprintName");
             lib && name) {
    std::string folder = *lib;
    while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
    const std::filesystem::path file = std::filesystem::path(folder) / (*name + ".kicad_mod");
    std::string text, error;
    if (!read_text(file.string(), text, error))
      return kcore::error_reply("footprint_not_found", "cannot read " + kcore::to_forward_slashes(file) + ": " + error,
                                "footprintName is the .kicad_mod's name in that .pretty folder.");
    env["footprintText"] = text;
    env["libraryId"] = kcore::file_stem_string(std::filesystem::path(folder)) + ":" + *name;
  } else {
    return kcore::error_reply("missing_arg", "footprint (Library:Footprint) or libraryPath + footprintName is required",
                              "The footprint the part should take.");
  }
  return kcore::run_generic_board_edit(args, env, args_routine(kcore::swap_footprint_routine));
}

json remove_items(const json& in) {
  json args = in;
  args["_revisionOptional"] = true;
  return kcore::run_generic_board_edit(args, args, args_routine(kcore::remove_items_routine));
}

using Handler = json (*)(const json&);

struct BoardVerb {
  std::string_view name;
  Handler run;
};

constexpr BoardVerb kBoardVerbs[] = {
    {"kicad_board_outline", board_outline},
    {"kicad_set_layer_count", set_layer_count},
    {"kicad_add_mounting_hole", add_mounting_hole},
    {"kicad_add_footprint", add_footprint},
    {"kicad_swap_footprint", swap_footprint},
    {"kicad_delete_graphics", delete_graphics},
    {"kicad_flip_footprint", flip_footprint},
    {"kicad_delete_footprint", delete_footprint},
    {"kicad_edit_footprint", edit_footprint},
    {"kicad_remove_items", remove_items},
};

}  // namespace

std::optional<json> dispatch_board(std::string_view verb, const json& args_in) {
  if (auto live = dispatch_live_board(verb, args_in)) return live;  // selections are live only
  const BoardVerb* found = nullptr;
  for (const BoardVerb& v : kBoardVerbs)
    if (v.name == verb) found = &v;
  if (!found) return std::nullopt;  // not ours, or not served yet
  // The revision shortcut of kicad_remove_items is the server's own; a caller
  // cannot switch it on for itself.
  json args = args_in.is_object() ? args_in : json::object();
  args.erase("_revisionOptional");
  try {
    return found->run(args);
  } catch (const std::exception& e) {
    return kcore::error_reply("internal_error", std::string(verb) + " failed unexpectedly: " + e.what(),
                              "Report this with the reply; the server itself keeps running.");
  }
}

}  // namespace trelvo
