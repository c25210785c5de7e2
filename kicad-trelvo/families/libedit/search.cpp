// The libedit family's library search: words across every library KiCad
// offers, ranked hits with lib ids.
#include "kicad-trelvo/families/libedit/handlers.h"
#include "kicad-trelvo/families/libedit/frame.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/kicad_env/lib_tables.h"
#include "kicad-core/schematic/libsearch.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/replies.h"

namespace trelvo::libedit_family {

using nlohmann::json;

namespace {

// The first of the keys holding a text that is not blank, untrimmed.
std::optional<std::string> search_query_arg(const json& args) {
  for (const char* key : {"query", "q"}) {
    const json* v = kcore::arg_ptr(args, key);
    if (v && v->is_string() && !kcore::trim_ws(v->get<std::string>()).empty()) return v->get<std::string>();
  }
  return std::nullopt;
}

double one_decimal(double v) { return std::round(v * 10.0) / 10.0; }

}  // namespace

json search_library(const json& args) {
  const std::optional<std::string> query = search_query_arg(args);
  if (!query)
    return error_reply("missing_arg", "query is required",
                       "Pass query: words to match in names, keywords and descriptions, e.g. \"ldo 3.3\".");
  std::string kind = "both";
  if (const json* v = kcore::arg_ptr(args, "kind"); v && !v->is_null()) {
    kind = v->is_string() ? v->get<std::string>() : "";
    if (kind != "symbol" && kind != "footprint" && kind != "both")
      return error_reply("bad_arg", "kind must be symbol, footprint or both", "Omit it to search both.");
  }
  std::size_t limit = 25;
  if (const json* v = kcore::arg_ptr(args, "limit"); v && v->is_number_unsigned())
    limit = static_cast<std::size_t>(std::clamp<std::uint64_t>(v->get<std::uint64_t>(), 1, 500));
  else if (v && v->is_number_integer() && v->get<std::int64_t>() >= 0)
    limit = static_cast<std::size_t>(std::clamp<std::int64_t>(v->get<std::int64_t>(), 1, 500));

  const kcore::KicadDetection detection = kcore::cached_kicad_install();
  const kcore::KicadPaths paths = kcore::kicad_path_context(
      detection.installs.empty() ? std::nullopt : std::optional(detection.installs.front()));
  const std::optional<std::filesystem::path> project = project_dir_arg(args);
  std::vector<kcore::ResolvedLibrary> rows;
  json skipped = json::array();
  for (const char* k : {"symbol", "footprint"}) {
    if (kind != "both" && kind != k) continue;
    kcore::LibraryResolution listed = kcore::resolve_library_nickname(paths, project, k);
    for (kcore::ResolvedLibrary& row : listed.libraries) rows.push_back(std::move(row));
    for (std::string& problem : listed.problems) skipped.push_back(std::move(problem));
  }
  if (const json* wanted = kcore::arg_ptr(args, "libraries"); wanted && wanted->is_array()) {
    std::vector<std::string> names;
    for (const json& e : *wanted)
      if (e.is_string()) names.push_back(kcore::ascii_lower(e.get<std::string>()));
    std::erase_if(rows, [&](const kcore::ResolvedLibrary& row) {
      return std::find(names.begin(), names.end(), kcore::ascii_lower(row.nickname)) == names.end();
    });
  }
  if (rows.empty())
    return error_reply("no_libraries", "no registered libraries to search",
                       detection.installs.empty()
                           ? "KiCad is not installed here, so there is no global table; pass projectPath for a "
                             "project's own tables."
                           : "The library tables are empty or filtered out; pass projectPath for project libraries.");

  const kcore::LibrarySearchResult found = kcore::search_libraries(rows, *query, limit);
  json hits = json::array();
  for (const kcore::LibrarySearchHit& hit : found.hits)
    hits.push_back({{"kind", hit.kind},
                    {"libId", hit.libId},
                    {"library", hit.library},
                    {"name", hit.name},
                    {"description", hit.description},
                    {"keywords", hit.keywords},
                    {"scope", hit.scope},
                    {"libraryPath", hit.libraryPath},
                    {"score", one_decimal(hit.score)}});
  const std::size_t count = hits.size();
  return {{"success", true},
          {"output", std::to_string(count) + " hit(s) for " + json(*query).dump() + " in " +
                         std::to_string(found.itemsSearched) + " item(s) across " +
                         std::to_string(found.librariesSearched) + " librar(ies)"},
          {"query", *query},
          {"hits", std::move(hits)},
          {"librariesSearched", found.librariesSearched},
          {"itemsSearched", found.itemsSearched},
          {"skippedLibraries", std::move(skipped)},
          {"_hint", count > 0 ? "Use a hit's libId with kicad_sym_info / kicad_fp_info, or kicad_sch_place_symbol "
                                "{libId} to place a symbol."
                              : "No hit: try fewer or different words (every word must match), or zelk-wiki discover "
                                "find / parvel for parts not in your libraries."}};
}

}  // namespace trelvo::libedit_family
