// Verbs of the board family: each picks its edit routine and road.
#include "kicad-trelvo/families.h"

#include <nlohmann/json.hpp>

#include "kicad-core/board_edit/router.h"
#include "kicad-core/board_edit/routines.h"
#include "kicad-core/board_edit/write_road.h"
#include "kicad-core/util.h"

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
    {"kicad_delete_graphics", delete_graphics},
    {"kicad_flip_footprint", flip_footprint},
    {"kicad_delete_footprint", delete_footprint},
    {"kicad_edit_footprint", edit_footprint},
    {"kicad_remove_items", remove_items},
};

}  // namespace

std::optional<json> dispatch_board(std::string_view verb, const json& args_in) {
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
