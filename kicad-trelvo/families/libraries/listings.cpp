// Verbs of the libraries family that read what a library holds and how the
// maker's library stands. Only the status writes: it makes and registers an
// empty maker's library when there is none.
#include "kicad-trelvo/families/libraries/handlers.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/kicad_env/lib_tables.h"
#include "kicad-core/schematic/maker_library.h"
#include "kicad-core/schematic/symbol_library_text.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/replies.h"

namespace trelvo {
namespace libraries_family {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLibrariesNotInstalledHint =
    "Report to the user and ask them to install KiCad from https://www.kicad.org/download/, then retry.";

kcore::KicadPaths library_path_context(const kcore::KicadDetection& detection) {
  return kcore::kicad_path_context(detection.installs.empty() ? std::nullopt
                                                              : std::optional(detection.installs.front()));
}

std::string quoted_name_list(const std::vector<std::string>& names, std::size_t limit) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size() && i < limit; ++i) out += (i ? ", \"" : "\"") + names[i] + "\"";
  return out + "]";
}

// What to tell the agent about KiCad's verdict on a listed library; none when
// the default hint serves.
std::optional<std::string> listing_verdict_hint(const kcore::ParserVerdict& verdict,
                                                const std::vector<std::string>& names) {
  if (!verdict.available) return std::nullopt;
  const std::string count = std::to_string(names.size());
  if (verdict.timedOut)
    return "The " + count +
           " name(s) above come from the bridge's own parser. kicad-cli's plot check did not finish within 60 s on "
           "this library (large libraries take longer), so KiCad's own verdict is unknown, not negative. For a "
           "definitive check run kicad_lint_library on the file.";
  const std::optional<bool>& ok = verdict.ok;  // none: unknown, never a refusal
  if (ok && *ok) {
    std::vector<std::string> missing;
    for (const std::string& name : names)
      if (std::find(verdict.symbols.begin(), verdict.symbols.end(), name) == verdict.symbols.end())
        missing.push_back(name);
    if (missing.empty()) return std::nullopt;
    return "KiCad lists " + std::to_string(verdict.symbols.size()) + " symbol(s) but not " +
           quoted_name_list(missing, 5) + "; trust kicadParser.symbols for what the editor can show.";
  }
  if (!ok)
    return "The " + count + " name(s) above come from the bridge's own parser. KiCad's own verdict is unknown, not "
           "negative (" + verdict.error + "). For a definitive check run kicad_lint_library on the file.";
  return "KiCad REFUSES this library ('" + verdict.error + "'); the Symbol Editor shows it empty regardless of the " +
         count + " name(s) above. kicad_zelk_library_heal {\"mode\":\"prune\"} names the refused symbol(s).";
}

}  // namespace

json list_symbols(const json& args) {
  const kcore::KicadDetection detection = kcore::cached_kicad_install();
  if (detection.installs.empty()) {
    json reply = error_reply("not_installed", "KiCad not installed", kLibrariesNotInstalledHint);
    reply["alternatives"] = kicad_alternatives();
    return reply;
  }
  const kcore::KicadPaths paths = library_path_context(detection);
  const std::string nickname = kcore::trim_ws(first_string_arg(args, {"libraryName", "library"}).value_or("Zelk"));
  const std::optional<std::string> direct = nonempty_str_arg(args, "libraryPath");

  std::optional<fs::path> file;
  std::string via;
  if (direct) {
    file = fs::path(*direct);
    via = "libraryPath argument";
  } else {
    kcore::Result<kcore::SymbolLibraryChoice> choice = kcore::locate_symbol_library(paths, nickname);
    if (!choice) {
      if (choice.error().code == "library_not_registered")
        return core_error_reply(choice.error(),
                                nickname.find(':') != std::string::npos
                                    ? "libraryName is a nickname such as Device, not Library:Symbol; pick one of "
                                      "registeredLibraries, or pass libraryPath for a file that is not registered."
                                    : "Pick one of registeredLibraries, or pass libraryPath for a file that is not "
                                      "registered.");
      return core_error_reply(choice.error(), "Launch KiCad once so it creates its settings and library tables, then retry.");
    }
    file = choice->file;
    via = choice->maker ? "sym-lib-table row 'Zelk' (the file KiCad reads)"
                        : "sym-lib-table row '" + nickname + "' (" + choice->uri + ")";
  }
  const std::string shown = file ? kcore::to_forward_slashes(*file) : "None";
  std::error_code ec;
  if (!file || !fs::is_regular_file(*file, ec)) {
    const bool folder = file && fs::is_directory(*file, ec);
    json reply = error_reply("library_file_missing", "Library file not found: " + shown,
                             folder ? "A symbol library is one .kicad_sym file; this path is a folder."
                                    : "Check the path (kicad_list_library reads any .kicad_sym), or repoint the table row.");
    reply["resolvedVia"] = via;
    return reply;
  }

  const std::vector<std::string> names = kcore::read_library_symbol_names(*file);
  const kcore::ParserVerdict verdict = kcore::kicad_parser_check(paths.kicadCli, *file);
  json reply = {{"success", true},
                {"libraryName", nickname},
                {"libraryPath", shown},
                {"resolvedVia", via},
                {"symbolCount", names.size()},
                {"symbols", names},
                {"kicadParser", kcore::parser_verdict_json(verdict)}};
  reply["_hint"] = listing_verdict_hint(verdict, names)
                       .value_or("Use one of `symbols` as symbolName for kicad_show_library; the file name is often an "
                                 "MPN and not the symbol name (wiki #62).");
  return reply;
}

json list_footprints(const json& args) {
  const kcore::KicadPaths paths = library_path_context(kcore::cached_kicad_install());
  std::optional<std::string> filter = first_string_arg(args, {"library", "libraryName"});
  if (filter) filter = kcore::trim_ws(*filter);
  if (!paths.documentsDir)
    return error_reply("kicad_user_dir_not_found", "KiCad user directory not found",
                       "Launch KiCad once so it creates Documents/KiCad/<ver>/.");
  const kcore::FootprintLibraryListing listing = kcore::list_library_footprints(paths, filter);
  json libraries = json::object();
  for (const kcore::FootprintLibrary& lib : listing.libraries)
    libraries[lib.nickname] = {{"path", lib.path}, {"count", lib.footprints.size()}, {"footprints", lib.footprints}};
  const std::string hint =
      filter && listing.libraries.empty()
          ? "No library named '" + *filter +
                "' in this KiCad's fp-lib-table or user footprints dir. Install one with kicad_install_footprint, which "
                "creates Zelk.pretty on first use."
          : "The footprint NAME is the .kicad_mod file stem, which is what kicad_show_footprint expects - it is often "
            "NOT the name declared inside the file. If a show_footprint failed, check the name here before assuming "
            "the editor is at fault.";
  return {{"success", true},
          {"libraryCount", listing.libraries.size()},
          {"footprintCount", listing.total},
          {"libraries", std::move(libraries)},
          {"_hint", hint}};
}

json zelk_library_status() {
  const kcore::KicadDetection detection = kcore::cached_kicad_install();
  const kcore::KicadPaths paths = library_path_context(detection);
  json reply = kcore::maker_library_state_json(kcore::ensure_zelk_symbol_library(paths, !detection.installs.empty()));
  const kcore::MakerLibrarySplit split = kcore::zelk_library_split_report(paths);
  const json split_keys = kcore::maker_library_split_json(split);
  for (const auto& [key, value] : split_keys.items()) reply[key] = value;
  if (split.split)
    reply["_hint"] =
        "SPLIT: the registered Zelk library and the bridge's default path are different files. KiCad reads "
        "registeredPath; symbols in bridgeDefaultPath are invisible to it. Installs write to registeredPath from "
        "0.9.274.";
  if (!split.located) {
    reply["success"] = true;
    return reply;
  }
  const kcore::ParserVerdict verdict = kcore::kicad_parser_check(paths.kicadCli, fs::path(split.registeredPath));
  const json counted = split.registeredSymbols ? json(*split.registeredSymbols) : json(nullptr);
  if (verdict.available) {
    const std::optional<bool>& ok = verdict.ok;  // none: unknown, never a refusal
    if (ok && *ok) {
      if (split.registeredSymbols && *split.registeredSymbols != verdict.symbols.size())
        reply["_hint"] = "KiCad loads " + std::to_string(verdict.symbols.size()) +
                         " symbol(s) from the registered file; the bridge's reader counts " +
                         std::to_string(*split.registeredSymbols) + ". Trust kicadParser.symbols.";
    } else if (ok) {
      reply["_hint"] =
          "KICAD REFUSES THIS LIBRARY: kicad-cli says '" + verdict.error +
          "'. The Symbol Editor will list the Zelk library EMPTY no matter how many symbols the bridge counts "
          "(registeredSymbols=" + (counted.is_null() ? std::string("None") : counted.dump()) +
          "). One malformed symbol does this to the whole file. kicad_zelk_library_heal "
          "{\"mode\":\"prune\",\"dryRun\":true} names the culprit(s); without dryRun it rebuilds the file from the "
          "symbols KiCad accepts.";
    } else if (!reply.contains("_hint")) {
      reply["_hint"] = "KiCad's own verdict on the registered file is unknown, not negative (" + verdict.error + ").";
    }
  }
  reply["kicadParser"] = kcore::parser_verdict_json(verdict);
  reply["success"] = true;
  return reply;
}

}  // namespace libraries_family
}  // namespace trelvo
