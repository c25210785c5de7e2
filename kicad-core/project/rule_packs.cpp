#include "kicad-core/project/rule_packs.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kicad-core/base/file_write.h"
#include "kicad-core/base/path_lock.h"
#include "kicad-core/base/hashing.h"
#include "kicad-core/kicad_env/download.h"
#include "kicad-core/project/custom_rules.h"
#include "kicad-core/server_state/settings.h"
#include "kicad-core/sexpr/span_tree.h"
#include "kicad-platform/files.h"
#include "kicad-platform/time_stamps.h"
#include "kicad-platform/utf8.h"

namespace kcore {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kPackDefaultRoot = "https://wiki.zelk.dev";
constexpr std::string_view kPackRender = "/zelk/pcb-design-rules/render/";

std::string pack_root(const RulePackSite& site) {
  std::string root = site.root;
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root;
}

std::string pack_host(const RulePackSite& site) {
  const std::string root = pack_root(site);
  const std::size_t from = root.find("://");
  const std::size_t start = from == std::string::npos ? 0 : from + 3;
  return root.substr(start, root.find('/', start) - start);
}

json pack_failure(std::string code, std::string error) {
  return {{"success", false}, {"errorCode", std::move(code)}, {"error", std::move(error)}};
}

std::string pack_field(const json& record, const char* key) {
  const json* v = arg_ptr(record, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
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

}  // namespace

RulePackSite rule_pack_site() {
  RulePackSite site;
  site.root = std::string(kPackDefaultRoot);
  const json settings = read_settings_file();
  if (const json* root = settings.is_object() ? arg_ptr(settings, "designRulesSite") : nullptr;
      root && root->is_string() && !trim_ws(root->get_ref<const std::string&>()).empty())
    site.root = trim_ws(root->get_ref<const std::string&>());
  if (const json* ca = settings.is_object() ? arg_ptr(settings, "designRulesCaFile") : nullptr; ca && ca->is_string())
    site.ca_file = fs::path(ca->get<std::string>());
  return site;
}

std::string rule_pack_host(const RulePackSite& site) { return pack_host(site); }

std::string rules_index_url(const RulePackSite& site) {
  return pack_root(site) + std::string(kPackRender) + "rules/index.json";
}

std::string rules_file_url(const RulePackSite& site, std::string_view name) {
  return pack_root(site) + std::string(kPackRender) + std::string(name);
}

std::string fab_record_url(const RulePackSite& site, std::string_view slug) {
  return pack_root(site) + "/api/v1/pages/zelk/pcb-design-rules/files/rules/records/" + std::string(slug) + ".json";
}

Result<std::string> fetch_rules_page(const std::string& url, const RulePackSite& site,
                                     const std::optional<std::string>& sha256) {
  // Only the site's own https pages: never a local file, whatever a record names.
  if (ascii_lower(url.substr(0, 8)) != "https://") return core_error("fetch_failed", "only https pages are fetched: " + url);
  FetchOptions options;
  options.ca_file = site.ca_file;
  options.limit = site.limit;
  options.whole_limit = site.limit;
  options.most_bytes = site.most_bytes;
  options.user_agent = "zelk-bridge-kicad design_rules";
  Result<std::string> body = fetch_pcm_url(url, options);
  if (!body) return core_error("fetch_failed", body.error().message);
  if (sha256) {
    // The digest is checked on the body we hold; nothing of a refused one is kept.
    const std::string want = ascii_lower(*sha256);
    if (sha256_hex(*body) != want)
      return core_error("hash_mismatch", "SHA-256 of " + url + " is " + sha256_hex(*body) + ", expected " + want);
  }
  return body;
}

Result<json> fetch_rules_index(const RulePackSite& site) {
  Result<std::string> body = fetch_rules_page(rules_index_url(site), site);
  if (!body) return body.error();
  json index;
  try {
    index = json::parse(*body);
  } catch (const json::exception& e) {
    return core_error("index_unparsable", std::string("index is not JSON: ") + e.what());
  }
  const json* vendors = index.is_object() ? arg_ptr(index, "vendors") : nullptr;
  json records = json::array(), rest = json::array();
  if (vendors && vendors->is_array())
    for (const json& r : *vendors) (pack_field(r, "vendorSlug") == "zelk-brevix" ? records : rest).push_back(r);
  for (json& r : rest) records.push_back(std::move(r));
  return records;
}

Result<json> fetch_fab_record(const RulePackSite& site, std::string_view slug) {
  Result<std::string> body = fetch_rules_page(fab_record_url(site, slug), site);
  if (!body) return body.error();
  json record = json::parse(*body, nullptr, false);
  if (record.is_discarded() || !record.is_object())
    return core_error("record_unparsable", "the fab record of " + std::string(slug) + " is not a JSON object");
  return record;
}

std::string normalise_fab_name(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    const auto b = static_cast<unsigned char>(name[i]);
    const std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    const std::string_view piece = name.substr(i, n);
    i += n;
    if (n == 1) {
      if (std::isalnum(b)) out.push_back(static_cast<char>(std::tolower(b)));
      continue;
    }
    // Beyond ASCII: letters and digits, taken as what is not white space, a
    // format character, Latin-1 punctuation or general punctuation.
    const bool latin1_mark = b == 0xC2;
    const bool punctuation = b == 0xE2 && static_cast<unsigned char>(piece[1]) <= 0x81;
    if (!latin1_mark && !punctuation && !kplat::is_invisible_text(piece)) out += kplat::unicode_lower(piece);
  }
  return out;
}

json match_vendor_rules(const json& records, std::string_view fab) {
  const std::string want = normalise_fab_name(fab);
  json exact = json::array(), near = json::array();
  if (want.empty() || !records.is_array()) return exact;
  for (const json& r : records) {
    const std::string slug = normalise_fab_name(pack_field(r, "vendorSlug"));
    const std::string vendor = normalise_fab_name(pack_field(r, "vendor"));
    if (slug == want || vendor == want)
      exact.push_back(r);
    else if (slug.find(want) != std::string::npos || vendor.find(want) != std::string::npos)
      near.push_back(r);
  }
  return exact.empty() ? near : exact;
}

int board_copper_layer_count(const fs::path& board) {
  std::string head;
  if (kplat::read_file_head(board, 20000 * 4, head)) return 2;
  std::string text = lossy_utf8(head);
  // The first 20,000 characters.
  std::size_t chars = 0, cut = 0;
  while (cut < text.size() && chars < 20000) {
    const auto b = static_cast<unsigned char>(text[cut]);
    cut += b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : 4;
    ++chars;
  }
  text.resize(std::min(cut, text.size()));
  const std::size_t at = text.find("(layers");
  if (at == std::string::npos) return 2;
  const std::string_view from = std::string_view(text).substr(at);
  Result<SpanDoc> doc = parse_span_tree(from);
  if (!doc) return 2;
  int count = 0;
  for (const SpanNode& entry : doc->root().children()) {
    if (!entry.is_list() || entry.children().size() < 3) continue;
    const SpanList e = entry.children();
    const std::optional<std::string_view> number = e[0].text(), name = e[1].text(), kind = e[2].text();
    if (!number || number->empty() || e[0].quoted() ||
        !std::all_of(number->begin(), number->end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    if (!name || !name->ends_with(".Cu")) continue;
    if (kind && !e[2].quoted() && (*kind == "signal" || *kind == "power" || *kind == "mixed" || *kind == "jumper"))
      ++count;
  }
  return count == 0 ? 2 : count;
}

json install_design_rules(const fs::path& board, const InstallRulesRequest& request, const RulePackSite& site) {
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
      failed["_hint"] = "Pass druPath with a local .kicad_dru to work offline, or retry when " + pack_host(site) +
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
      failed["_hint"] = "Use one of knownFabs; the index lists each fab's processes and layer counts.";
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

}  // namespace kcore
