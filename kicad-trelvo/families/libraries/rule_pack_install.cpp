// A design rules pack installed beside a board, worded for the agent: the
// local file or the rules site's pack, checked as KiCad reads it, the old file
// kept as a copy.
#include "kicad-trelvo/families/libraries/rule_pack_install.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <system_error>
#include <nlohmann/json.hpp>

#include <nlohmann/json.hpp>

#include "kicad-core/base/file_write.h"
#include "kicad-core/base/path_lock.h"
#include "kicad-core/base/util.h"
#include "kicad-core/project/custom_rules.h"
#include "kicad-platform/files.h"
#include "kicad-platform/time_stamps.h"
#include "kicad-platform/utf8.h"

namespace trelvo::libraries_family {

// The body reads as the core's own code: every name below is kcore's.
namespace rule_pack_install_file {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace kcore;

std::string pack_field(const json& record, const char* key) { return json_str_or_empty(arg_ptr(record, key)); }

json pack_failure(std::string code, std::string error) {
  return {{"success", false}, {"errorCode", std::move(code)}, {"error", std::move(error)}};
}

std::int64_t pack_layer_count(const json& record) {
  const json* v = arg_ptr(record, "layerCount");
  return v && v->is_number_integer() ? v->get<std::int64_t>() : 0;
}

json pack_value(const json& record, const char* key) {
  const json* v = arg_ptr(record, key);
  return v ? *v : json(nullptr);
}

// The layer count a caller gave, or the message refusing it.
std::variant<std::int64_t, std::string> pack_layers_arg(const json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (std::isnan(d)) return std::int64_t{0};
    if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
  }
  if (v.is_string()) {
    const std::string t = trim_ws(v.get_ref<const std::string&>());
    std::size_t used = 0;
    try {
      const long long n = std::stoll(t, &used, 10);
      if (used == t.size() && !t.empty() && t[0] != ' ') return static_cast<std::int64_t>(n);
    } catch (const std::exception&) {
    }
    return "layers must be an integer, got '" + v.get<std::string>() + "'";
  }
  return "layers must be an integer, got " + v.dump();
}


json install(const fs::path& board, const InstallRulesRequest& request, const RulePackSite& site) {
  fs::path destination = board;
  destination.replace_extension(".kicad_dru");
  std::string text;
  json source;
  if (request.druPath) {
    const fs::path& local = *request.druPath;
    std::error_code ec;
    if (!fs::exists(local, ec))
      return pack_failure("dru_not_found", "druPath not found: " + path_to_utf8(local));
    std::string bytes;
    if (std::optional<std::string> why = kplat::read_file(local, bytes))
      return pack_failure("dru_unreadable", "cannot read druPath: " + *why);
    text = std::move(bytes);
    source = {{"kind", "local"}, {"path", to_forward_slashes(local)}};
  } else {
    Result<json> records = fetch_rules_index(site);
    if (!records) {
      json failed = pack_failure(records.error().code,
                                 "Could not read " + rules_index_url(site) + ": " + records.error().message);
      failed["_hint"] = "Pass druPath with a local .kicad_dru to work offline, or retry when " + rule_pack_host(site) +
                        " is reachable.";
      return failed;
    }
    const std::string fab = request.fab.empty() ? std::string("zelk-brevix") : request.fab;
    const json candidates = match_vendor_rules(*records, fab);
    if (candidates.empty()) {
      std::set<std::string> known;
      for (const json& r : *records) known.insert(pack_field(r, "vendorSlug"));
      json failed = pack_failure("fab_not_found", "No fab matches '" + fab + "'");
      failed["knownFabs"] = known;
      failed["_hint"] = "Use one of knownFabs (kicad_list_design_rules shows names, processes and layer counts).";
      return failed;
    }
    std::int64_t layers = 0;
    if (!request.layers || request.layers->is_null()) {
      layers = board_copper_layer_count(board);
    } else {
      auto given = pack_layers_arg(*request.layers);
      if (const std::string* wrong = std::get_if<std::string>(&given)) return pack_failure("invalid_value", *wrong);
      layers = std::get<std::int64_t>(given);
    }
    const std::optional<std::string> process =
        request.process && !request.process->empty() ? request.process : std::nullopt;
    const json* chosen = nullptr;
    for (const json& r : candidates)
      if (pack_layer_count(r) == layers &&
          (!process || normalise_fab_name(pack_field(r, "process")) == normalise_fab_name(*process))) {
        chosen = &r;
        break;
      }
    if (!chosen) {
      json available = json::array();
      for (const json& r : candidates)
        available.push_back({{"process", pack_value(r, "process")}, {"layers", pack_layer_count(r)}});
      json failed = pack_failure("no_rules_for_layers", pack_field(candidates[0], "vendor") + " has no " +
                                                            std::to_string(layers) + "-layer" +
                                                            (process ? " " + *process : std::string()) +
                                                            " rules on the page");
      failed["available"] = std::move(available);
      failed["_hint"] = "Pick one of `available`, or pass druPath with your own file.";
      return failed;
    }
    const json* files = arg_ptr(*chosen, "files");
    const std::string name = files ? pack_field(*files, "kicadDru") : std::string();
    if (name.empty())
      return pack_failure("no_rules_file", "The page lists no KiCad file for " + pack_field(*chosen, "vendor") + " " +
                                               std::to_string(layers) + "L");
    std::optional<std::string> sha;
    if (const std::string pinned = pack_field(*files, "kicadDruSha256"); !pinned.empty()) sha = pinned;
    const std::string url = rules_file_url(site, name);
    Result<std::string> body = fetch_rules_page(url, site, sha);
    if (!body) return pack_failure(body.error().code, "Could not download " + url + ": " + body.error().message);
    text = std::move(*body);
    source = {{"kind", "wiki"},
              {"url", url},
              {"fab", pack_value(*chosen, "vendor")},
              {"slug", pack_value(*chosen, "vendorSlug")},
              {"process", pack_value(*chosen, "process")},
              {"layers", layers}};
  }

  if (!kplat::is_valid_utf8(text)) {
    json failed = pack_failure("rules_unreadable", "The rules file is not UTF-8 text");
    failed["source"] = source;
    return failed;
  }
  const std::string head160 = lossy_utf8(text.substr(0, 160));
  if (text.substr(0, 200).find("(version") == std::string::npos || text.find("(rule") == std::string::npos) {
    json failed = pack_failure("not_a_kicad_dru",
                               "The rules file does not look like a KiCad custom-rules file ('(version N)' header and "
                               "'(rule ...)' blocks)");
    failed["source"] = source;
    failed["head"] = head160;
    return failed;
  }
  // KiCad drops a whole file it cannot read, so a pack must read cleanly.
  const CustomRulesRead read = parse_custom_rules(text);
  if (!read.file) {
    json failed = pack_failure("dru_invalid", "The rules file has problems KiCad would refuse it for");
    failed["problems"] = read.problems;
    failed["source"] = source;
    failed["head"] = head160;
    return failed;
  }

  json installed = {{"success", true}, {"installedPath", to_forward_slashes(destination)}, {"source", source}};
  const PathLock hold = lock_path(destination);  // from the look for an existing file to the write
  std::error_code ec;
  if (fs::exists(destination, ec)) {
    if (request.keepExisting) {
      json failed = pack_failure("dru_exists", file_name_string(destination) + " already exists and keepExisting is set");
      failed["existing"] = to_forward_slashes(destination);
      failed["source"] = source;
      failed["_hint"] = "Drop keepExisting to replace it (the old file is backed up next to it).";
      return failed;
    }
    const fs::path backup = destination.parent_path() /
                            fs::path(file_name_string(destination) + ".bak-" + kplat::compact_utc_stamp());
    fs::copy_file(destination, backup, fs::copy_options::none, ec);
    if (ec)
      return pack_failure("backup_failed", "cannot back up " + to_forward_slashes(destination) + ": " + ec.message());
    installed["backupPath"] = to_forward_slashes(backup);
  }
  if (std::optional<std::string> failed = write_file_atomic(destination, text))
    return pack_failure("write_failed", "cannot write " + to_forward_slashes(destination) + ": " + *failed);
  json names = json::array();
  for (const CustomRule& r : read.file->rules) names.push_back(r.name);
  installed["rules"] = std::move(names);
  return installed;
}


}  // namespace rule_pack_install_file

nlohmann::json install_design_rules(const std::filesystem::path& board, const kcore::InstallRulesRequest& request,
                                    const kcore::RulePackSite& site) {
  return rule_pack_install_file::install(board, request, site);
}

}  // namespace trelvo::libraries_family
