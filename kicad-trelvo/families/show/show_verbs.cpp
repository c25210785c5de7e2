// The show verbs: each opens one KiCad surface through the window verb that
// opens it, proves it on screen (surface_proof.cpp) and leaves the focus
// etiquette of that window verb to the frame.
#include "kicad-trelvo/families/show/handlers.h"

#include <chrono>
#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/library_views/model_check.h"
#include "kicad-core/windows/surface_proof.h"
#include "kicad-core/windows/window_list.h"
#include "kicad-core/windows/windows_model.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/catalog.h"
#include "kicad-trelvo/replies.h"
#include "kicad-trelvo/road/road.h"
#include "kicad-trelvo/shared/windows/window_frame.h"
#include "kicad-trelvo/shared/windows/window_open.h"

namespace trelvo {

namespace {

namespace kw = kcore::windows;
namespace sf = show_family;
using nlohmann::json;
using kw::WindowKind;
using namespace std::chrono_literals;

std::string text_or_empty(const std::optional<std::string>& text) { return text.value_or(""); }

json with_surface(json reply, std::string_view surface) {
  if (reply.is_object()) reply["surface"] = surface;
  return reply;
}

// The first warm library editor of `kind` whose title shows the item.
std::optional<kw::WindowInfo> warm_editor(WindowKind kind, const std::string& item, const std::string& library) {
  kw::invalidate_window_cache();
  for (const kw::WindowInfo& w : kw::windows_of_kind(kind)) {
    const bool shows = kind == WindowKind::SymbolEditor ? kw::symbol_editor_shows(w.title, item, library)
                                                        : kw::footprint_editor_shows(w.title, item, library);
    if (shows) return w;
  }
  return std::nullopt;
}

// A file's name without its last extension, lower-cased: what its editor's
// title carries.
std::string title_needle(const json& args) {
  const std::optional<std::string> path = string_arg(args, "filePath");
  if (!path) return "";
  return kcore::ascii_lower(std::filesystem::path(*path).stem().string());
}

ShownSurface open_document_surface(sf::ShowCall& show, const json& args, bool board) {
  sf::progress_step(show, board ? "opening the board in pcbnew" : "opening the schematic in eeschema", 10);
  const std::string needle = title_needle(args);
  json reply = board ? open_board_verb(args) : open_schematic_verb(args);
  reply = sf::surface_proof(std::move(reply), show, board ? WindowKind::PcbEditor : WindowKind::SchematicEditor,
                            board ? "PCB Editor" : "Schematic Editor", needle);
  return {with_surface(std::move(reply), board ? "2d_board" : "schematic"),
          board ? "kicad_open_board" : "kicad_open_schematic"};
}

}  // namespace

json show_project(const CallContext& call, const json& args) {
  return sf::run_show(call, args, [&](sf::ShowCall& show) -> ShownSurface {
    sf::progress_step(show, "bringing up the project manager", 10);
    const std::optional<std::string> project = first_string_arg(args, {"filePath", "project"});
    json launch = json::object();
    if (project) launch["project"] = *project;
    for (const char* key : {"waitSeconds", "traceMasks"})
      if (const json* given = find_arg(args, key)) launch[key] = *given;
    json reply = launch_verb(launch);
    if (!reply.is_object()) return {reply, "kicad_launch"};
    reply["surface"] = "project";
    if (reply.value("alreadyRunning", false) == true) {
      reply["mechanism"] = "existing";
      if (project)
        reply["_projectNote"] = "KiCad was already running, so " + *project +
                                " was not opened: kicad_show_project has kicad_launch's idempotent semantics. Open its "
                                "sheets directly with kicad_show_schematic / kicad_show_2d_board, or kicad_close first "
                                "and call again to start KiCad on that project.";
    }
    if (reply.value("success", false) == true) {
      const kw::SurfaceWait wait{.kind = WindowKind::ProjectManager, .attempts = 6};
      if (const std::optional<kw::WindowInfo> pm = kw::wait_for_surface_window(wait, show.deadline))
        sf::evidence_capture(reply, show, *pm, "project-manager");
      else
        reply["evidenceUnavailable"] =
            "no Project Manager window is up (KiCad is running with editors only); nothing to capture for this "
            "surface";
    }
    return {reply, "kicad_launch"};
  });
}

json show_symbol(const CallContext& call, const json& args) {
  return sf::run_show(call, args, [&](sf::ShowCall& show) -> ShownSurface {
    const std::optional<std::string> symbol = string_arg(args, "symbolName");
    const std::string library = text_or_empty(first_string_arg(args, {"libraryName", "library"}));
    if (!bool_arg(args, "rescan") && symbol) {
      if (const std::optional<kw::WindowInfo> warm = warm_editor(WindowKind::SymbolEditor, *symbol, library))
        return {sf::reused_reply(*warm, "symbol", "Symbol Editor", "symbol-editor-reused", library, show),
                "kicad_open_symbol_editor"};
    }
    sf::progress_step(show, symbol ? "opening the Symbol Editor and navigating to " + *symbol : "opening the Symbol Editor",
                      10);
    json reply = sf::surface_proof(resolve_symbol_in_library(args), show, WindowKind::SymbolEditor, "Symbol Editor", "");
    return {with_surface(std::move(reply), "symbol"), "kicad_open_symbol_editor"};
  });
}

json show_footprint(const CallContext& call, const json& args) {
  return sf::run_show(call, args, [&](sf::ShowCall& show) -> ShownSurface {
    const std::optional<std::string> footprint = first_string_arg(args, {"footprintName", "footprint"});
    const std::string library = text_or_empty(first_string_arg(args, {"library", "libraryName"}));
    if (footprint) {
      if (const std::optional<kw::WindowInfo> warm = warm_editor(WindowKind::FootprintEditor, *footprint, library))
        return {sf::reused_reply(*warm, "footprint", "Footprint Editor", "footprint-editor-reused", library, show),
                "kicad_open_footprint_editor"};
    }
    sf::progress_step(show,
                      footprint ? "opening the Footprint Editor and navigating to " + *footprint
                                : "opening the Footprint Editor",
                      10);
    json reply = sf::surface_proof(open_footprint_editor_verb(args), show, WindowKind::FootprintEditor,
                                   "Footprint Editor", "");
    return {with_surface(std::move(reply), "footprint"), "kicad_open_footprint_editor"};
  });
}

json show_schematic(const CallContext& call, const json& args) {
  return sf::run_show(call, args, [&](sf::ShowCall& show) { return open_document_surface(show, args, false); });
}

json show_2d_board(const CallContext& call, const json& args) {
  return sf::run_show(call, args, [&](sf::ShowCall& show) { return open_document_surface(show, args, true); });
}

json show_library(const CallContext& call, const json& args) {
  const std::optional<std::string> library = first_string_arg(args, {"libraryName", "library"});
  if (!library)
    return error_reply("missing_arg", "libraryName is required",
                       "kicad_show_library {\"libraryName\":\"Device\"}: add kind:\"footprint\" for the footprint side.");
  return sf::run_show(call, args, [&](sf::ShowCall& show) -> ShownSurface {
    const std::string kind = kcore::ascii_lower(text_or_empty(string_arg(args, "kind")));
    const bool footprints = kind == "footprint" || kind == "fp";
    json opener = json::object();
    for (const char* key : {"timeout", "waitInline", "rescan"})
      if (const json* given = find_arg(args, key)) opener[key] = *given;
    sf::progress_step(show, "filtering the " + std::string(footprints ? "footprint" : "symbol") + " library tree to " +
                                *library,
                      10);
    json reply;
    if (footprints) {
      opener["library"] = *library;
      if (const auto name = string_arg(args, "footprintName")) opener["footprintName"] = *name;
      reply = sf::surface_proof(open_footprint_editor_verb(opener), show, WindowKind::FootprintEditor,
                                "Footprint Editor", "");
    } else {
      opener["libraryName"] = *library;
      if (const auto name = string_arg(args, "symbolName")) opener["symbolName"] = *name;
      reply = sf::surface_proof(resolve_symbol_in_library(opener), show, WindowKind::SymbolEditor, "Symbol Editor", "");
    }
    return {with_surface(std::move(reply), "library"),
            footprints ? "kicad_open_footprint_editor" : "kicad_open_symbol_editor"};
  });
}

}  // namespace trelvo
