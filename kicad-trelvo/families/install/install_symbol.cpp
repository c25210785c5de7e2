// One .kicad_sym file's symbols merged into the maker's shared library,
// "Zelk", with KiCad's verdict before anything is written.
#include "kicad-trelvo/families/install/handlers.h"

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/kicad_env/library_install_format.h"
#include "kicad-core/schematic/maker_library.h"
#include "kicad-core/schematic/maker_library_merge.h"
#include "kicad-trelvo/families/install/install_sources.h"
#include "kicad-trelvo/replies.h"

namespace trelvo::install_family {

using nlohmann::json;

namespace {

std::string joined_symbol_names(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

// The merge's refusals carry the words its callers are told: a damaged
// library and a refused upload each with their own hint, a refused merged
// library with none (its message names the verbs that repair it, worded here).
json symbol_merge_failure(kcore::CoreError error) {
  std::string_view hint = "The Zelk library was left as it was. kicad_zelk_library_status shows its state.";
  if (error.code == "kicad_refuses_symbol")
    hint = "Fix the .kicad_sym so `kicad-cli sym export svg` accepts it (common: bare `hide yes` inside (effects ...) "
           "instead of `(hide yes)`, or a pre-20231120 shape). kicad_lint_library reports KiCad's verdict as "
           "kicadParser.";
  else if (error.code == "library_corrupt")
    hint = "kicad_lint_library {libraryPath} now reports structural balance; a .bak written by a previous merge sits "
           "beside the library if one exists.";
  else if (error.code == "symbol_library_invalid" || error.code == "no_symbols")
    hint = "Send a whole .kicad_sym library file (kicad_symbol_lib ...) holding at least one symbol.";
  if (error.code == "kicad_refuses_merged_library" && error.message.ends_with('.')) {
    error.message.pop_back();
    error.message += "; run kicad_zelk_library_status (kicadParser) and kicad_zelk_library_heal mode:prune to drop "
                     "the culprit.";
  }
  json reply = core_error_reply(error, hint);
  if (error.code == "kicad_refuses_merged_library") reply.erase("_hint");
  return reply;
}

}  // namespace

json install_symbol(const json& args) {
  const InstallTarget target = install_target();
  if (!target.found) return kicad_missing_reply();
  const bool editor = editor_wanted(args);
  kcore::Result<FileSource> source = file_source(args, "symbol");
  if (!source) return file_source_reply(source.error());
  kcore::Result<std::string> formatted =
      kcore::symbol_library_in_format(kcore::install_library_format(target.paths), source->text);
  if (!formatted) return install_error_reply(formatted.error());
  kcore::Result<kcore::SymbolMerge> merged = kcore::merge_symbol_into_library(target.paths, true, *formatted);
  if (!merged) return symbol_merge_failure(merged.error());

  const std::string library = kcore::kMakerLibraryNickname;
  std::string output = "Symbol(s) " + joined_symbol_names(merged->added) + " added to '" + library + "' library";
  if (editor)
    output += " | Symbol Editor: not opened by this build (window control arrives in phase 3; call kicad_show_symbol)";
  const std::string asked = kcore::trim_ws(text_arg(args, "libraryName"));
  const bool ignored = !asked.empty() && asked != library;
  if (ignored)
    output += " | NOTE: libraryName '" + asked + "' was ignored - every Zelk symbol installs into the single global '" +
              library + "' library";
  json reply = {{"success", true},
                {"output", output},
                {"installedPath", kcore::to_forward_slashes(merged->library)},
                {"symbolNames", merged->added},
                {"libraryName", library},
                {"editorOpened", false}};
  add_kicad_verdict(reply, merged->verdict);
  if (!merged->verdict.available) reply["kicadParser"]["note"] = "kicad-cli not found; KiCad's verdict was not obtained";
  if (ignored) {
    reply["ignoredArgs"] = {{"libraryName", asked}};
    reply["_hint"] = "libraryName is not honoured by this verb: all Zelk symbols live in '" + library +
                     "'. Drop the argument, or use kicad_install_library if you genuinely need a separate library "
                     "file.";
  }
  return reply;
}

}  // namespace trelvo::install_family
