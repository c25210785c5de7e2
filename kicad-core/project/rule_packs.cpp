#include "kicad-core/project/rule_packs.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kicad-platform/json_read.h"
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

std::string pack_field(const json& record, const char* key) {
  const json* v = arg_ptr(record, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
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
  std::variant<json, std::string> read = kplat::read_outside_json(*body);
  if (const std::string* why = std::get_if<std::string>(&read))
    return core_error("index_unparsable", "index is not JSON: " + *why);
  const json index = std::move(std::get<json>(read));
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
  json record = kplat::outside_json_or_discarded(*body);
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

}  // namespace kcore
