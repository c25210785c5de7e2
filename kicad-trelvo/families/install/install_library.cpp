// A whole symbol or footprint library copied under KiCad's user folder and
// registered in the global table: symbol libraries only once KiCad's own
// parser does not refuse them.
#include "kicad-trelvo/families/install/handlers.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/kicad_env/library_install.h"
#include "kicad-core/kicad_env/library_install_format.h"
#include "kicad-core/schematic/maker_library_merge.h"
#include "kicad-core/schematic/symbol_library_text.h"
#include "kicad-core/windows/kicad_presence.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/families/install/install_sources.h"
#include "kicad-trelvo/replies.h"
#include "kicad-platform/files.h"

namespace trelvo::install_family {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

std::string description_arg(const json& args) {
  const json* description = find_arg(args, "description");
  return description && description->is_string() ? description->get<std::string>() : kcore::kInstalledLibraryDescription;
}

// The note for a .kicad_sym of one to three symbols installed as a library
// of its own, when the shared library may have been meant.
struct SinglePartNote {
  std::vector<std::string> names;
  std::string text;
};

std::optional<SinglePartNote> single_part_note(const fs::path& source, const std::string& library_name) {
  std::error_code ec;
  if (fs::is_directory(source, ec) || kcore::ascii_lower(source.extension().string()) != ".kicad_sym") return std::nullopt;
  std::vector<std::string> names = kcore::read_library_symbol_names(source);
  if (names.empty() || names.size() > 3) return std::nullopt;
  const bool named_like = std::find(names.begin(), names.end(), library_name) != names.end();
  if (names.size() != 1 && !named_like) return std::nullopt;
  std::string listed;
  for (const std::string& name : names) listed += (listed.empty() ? "" : ", ") + name;
  const std::string call = json{{"filePath", kcore::to_forward_slashes(source)}}.dump();
  return SinglePartNote{
      names, "NOTE: this file holds " + std::to_string(names.size()) + " symbol(s) (" + listed +
                 "), so KiCad now has a whole library named '" + library_name +
                 "' containing only that part, and the shared Zelk library was NOT touched. If you meant 'put this "
                 "part into the Zelk library', the verb is kicad_install_symbol '" +
                 call + "' (then kicad_show_library Zelk). Both are valid; only one matches what a shared-library "
                        "caller usually means."};
}

json footprint_library_reply(const kcore::LibraryInstall& done) {
  std::string output = "Footprint library '" + done.name + "' installed to " + done.uri +
                       (done.alreadyRegistered ? " (already registered)" : " and registered in fp-lib-table");
  json data = {{"name", done.name}, {"path", done.uri}, {"table", "fp-lib-table"}};
  if (done.model3d) {
    output += ". 3D model installed to " + *done.model3d;
    data["model3dPath"] = *done.model3d;
  }
  if (done.modelsInstalled > 0) {
    output += ". " + std::to_string(done.modelsInstalled) + " 3D model(s) installed to 3dmodels/" + done.name +
              ".3dshapes; " + std::to_string(done.modelRefsRewritten) +
              " footprint model ref(s) rewritten to the installed paths";
    data["modelsInstalled"] = done.modelsInstalled;
    data["modelRefsRewritten"] = done.modelRefsRewritten;
  }
  json reply = {{"success", true}, {"output", output}, {"data", data}, {"alreadyRegistered", done.alreadyRegistered}};
  if (!done.warnings.empty()) reply["warnings"] = done.warnings;
  if (done.verdict) add_kicad_verdict(reply, *done.verdict);
  return reply;
}

json symbol_library_install(const kcore::KicadPaths& paths, const json& args, const fs::path& source,
                            const std::string& type) {
  kcore::SymbolLibraryRequest request;
  request.source = source;
  request.libraryName = text_arg(args, "libraryName");
  request.description = description_arg(args);
  std::error_code ec;
  if (!fs::exists(source, ec))
    return install_error_reply(
        kcore::core_error("source_not_found", "Library source not found: " + kcore::to_forward_slashes(source)));
  const std::string name = request.libraryName.empty() ? kcore::file_stem_string(source) : request.libraryName;
  if (std::optional<std::string> why = kcore::install_name_problem(name))
    return install_error_reply(kcore::core_error("invalid_library_name", "libraryName '" + name + "' cannot be used: " + *why));
  const std::optional<SinglePartNote> note = single_part_note(source, name);

  std::optional<kcore::ParserVerdict> verdict;
  if (fs::is_regular_file(source, ec) && kcore::ascii_lower(source.extension().string()) == ".kicad_sym") {
    // KiCad judges the text that will be installed: for a KiCad 9 primary, a
    // KiCad 10 file's rewrite.
    std::string text;
    if (std::optional<std::string> why = kplat::read_file(source, text))
      return install_error_reply(kcore::core_error("source_not_found", "cannot read " + kcore::to_forward_slashes(source) + ": " + *why));
    kcore::Result<std::string> formatted = kcore::symbol_library_in_format(kcore::install_library_format(paths), text);
    if (!formatted) return install_error_reply(formatted.error());
    verdict = *formatted == text ? kcore::kicad_parser_check(paths.kicadCli, source)
                                 : kcore::check_candidate_library(paths.kicadCli, *formatted);
    // Only a refusal KiCad gave stops the install; no answer in time is no refusal.
    if (verdict->available && verdict->ok == std::optional<bool>(false)) {
      json reply = error_reply("kicad_refuses_library",
                               "KiCad's own parser refuses " + kcore::file_name_string(source) + ": " + verdict->error +
                                   ". Not copied, not registered: KiCad would list this library empty.",
                               "Fix the file until `kicad-cli sym export svg` accepts it; kicad_lint_library shows "
                               "the same verdict as kicadParser.");
      reply["kicadParser"] = kcore::parser_verdict_json(*verdict);
      return reply;
    }
  }
  if (type != "symbol")
    return error_reply("unknown_library_type", "Unknown library type: " + type + ". Use 'symbol' or 'footprint'",
                       "Pass libraryType \"symbol\" (a .kicad_sym) or \"footprint\" (a .pretty or .kicad_mod).");

  kcore::Result<kcore::LibraryInstall> done = kcore::install_symbol_library(paths, request);
  if (!done) return install_error_reply(done.error());
  json reply = {{"success", true}, {"alreadyRegistered", done->alreadyRegistered}};
  std::string hint;
  if (done->alreadyRegistered) {
    reply["output"] = "Library '" + done->name + "' already registered in sym-lib-table (file refreshed at " +
                      done->uri + ").";
    hint = "Library was already present: nothing to change. This is a successful no-op.";
  } else {
    reply["output"] = "Library '" + done->name + "' installed to " + done->uri + " and registered in sym-lib-table";
    hint = "Library '" + done->name +
           "' is now registered. Next time run kicad_lint_library on a library file before installing it: it answers "
           "in about 100 ms and catches malformed files, outdated formats and files of another type that carry the "
           ".kicad_sym extension. KiCad windows already open must be closed and reopened to pick up the new library "
           "entry, because sym-lib-table is read at startup.";
  }
  reply["data"] = {{"name", done->name}, {"path", done->uri}, {"table", "sym-lib-table"}};
  if (verdict) add_kicad_verdict(reply, *verdict);
  if (note) {
    hint += " " + note->text;
    reply["singlePartFile"] = true;
    reply["symbolNames"] = note->names;
  }
  reply["_hint"] = hint;
  return reply;
}

}  // namespace

json install_library(const json& args) {
  const InstallTarget target = install_target();
  if (!target.found) return kicad_missing_reply();
  const std::string path = text_arg(args, "libraryPath");
  if (path.empty())
    return error_reply("missing_library_path", "No libraryPath specified",
                       "Pass libraryPath: a .kicad_sym file, a .pretty folder or a .kicad_mod file on this machine.");
  // Without a type the source says it: a .pretty folder or a .kicad_mod is
  // a footprint library, which KiCad would never find among its symbols.
  const std::string source_ext = kcore::ascii_lower(fs::path(path).extension().string());
  const std::string type = opt_string_arg(args, "libraryType")
                               .value_or(source_ext == ".pretty" || source_ext == ".kicad_mod" ? "footprint" : "symbol");
  json reply;
  if (type == "footprint") {
    kcore::FootprintLibraryRequest request;
    request.source = fs::path(path);
    request.libraryName = text_arg(args, "libraryName");
    request.description = description_arg(args);
    request.model3d = fs::path(text_arg(args, "model3dPath"));
    request.modelsDir = fs::path(text_arg(args, "modelsPath"));
    kcore::Result<kcore::LibraryInstall> done = kcore::install_footprint_library(target.paths, request);
    reply = done ? footprint_library_reply(*done) : install_error_reply(done.error());
  } else {
    reply = symbol_library_install(target.paths, args, fs::path(path), type);
  }
  // A KiCad window, or a KiCad over these tables' settings where the desktop
  // lists no window: either holds the tables as they were when it started.
  add_reload_notice(reply, kcore::windows::kicad_over_settings_running().value_or(false));
  return reply;
}

}  // namespace trelvo::install_family
