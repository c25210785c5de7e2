#include "kicad-core/kicad_env/pcm_repository.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kicad-platform/json_read.h"
#include "kicad-core/base/file_write.h"
#include "kicad-core/base/hashing.h"
#include "kicad-core/kicad_env/download.h"
#include "kicad-core/kicad_env/pcm_packages.h"
#include "kicad-platform/files.h"

namespace kcore {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct PcmVersionParts {
  std::vector<std::uint64_t> numbers;
  bool numeric = true;
  std::string text;
};

PcmVersionParts pcm_version_parts(std::string_view version) {
  PcmVersionParts out;
  out.text = trim_ws(version);
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = out.text.find('.', start);
    const std::string part = trim_ws(std::string_view(out.text).substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    std::uint64_t n = 0;
    bool ok = !part.empty() && part.size() <= 19;
    for (char c : part) ok = ok && c >= '0' && c <= '9';
    if (ok) n = std::stoull(part);
    else out.numeric = false;
    out.numbers.push_back(n);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return out;
}

// "9.0.3" -> "9.0"; a text without "." is itself.
std::string pcm_major_minor(std::string_view v) {
  const std::string t = trim_ws(v);
  const std::size_t first = t.find('.');
  if (first == std::string::npos) return t;
  const std::size_t second = t.find('.', first + 1);
  return second == std::string::npos ? t : t.substr(0, second);
}

std::uint64_t pcm_epoch(const json& version) {
  const json* e = arg_ptr(version, "version_epoch");
  return e && e->is_number_unsigned() ? e->get<std::uint64_t>()
         : e && e->is_number_integer() && e->get<std::int64_t>() > 0 ? static_cast<std::uint64_t>(e->get<std::int64_t>())
                                                                       : 0;
}

}  // namespace

namespace {

// How add-on files are asked for: the site's certificates, one limit for the
// whole request, our name.
FetchOptions pcm_fetch_options(const std::optional<fs::path>& ca, std::uint32_t limit_seconds, std::uint64_t most_bytes) {
  FetchOptions options;
  options.ca_file = ca;
  options.limit = std::chrono::seconds(limit_seconds);
  options.whole_limit = std::chrono::seconds(limit_seconds);
  options.most_bytes = most_bytes;
  options.user_agent = "zelk-kicad-trelvo pcm";
  options.class_named_failures = true;
  return options;
}

CoreError pcm_insecure_url(const std::string& url) {
  return core_error("insecure_url", "only https:// and file:// addresses are fetched: " + url);
}

}  // namespace

PcmFetch standard_pcm_fetch(const PcmSite& site) {
  return [ca = site.caFile](const std::string& url, std::uint32_t limit_seconds,
                            std::uint64_t most_bytes) -> Result<std::string> {
    if (!pcm_url_allowed(url)) return pcm_insecure_url(url);
    return fetch_pcm_url(url, pcm_fetch_options(ca, limit_seconds, most_bytes));
  };
}

PcmSave standard_pcm_save(const PcmSite& site) {
  return [ca = site.caFile](const std::string& url, std::uint32_t limit_seconds, std::uint64_t most_bytes,
                            const std::string& sha256, const fs::path& destination) -> Result<std::monostate> {
    if (!pcm_url_allowed(url)) return pcm_insecure_url(url);
    FetchOptions options = pcm_fetch_options(ca, limit_seconds, most_bytes);
    options.expected_sha256 = sha256;
    Result<DownloadInfo> saved = save_pcm_url(url, destination, options);
    if (!saved) return saved.error();
    return std::monostate{};
  };
}

bool pcm_url_allowed(std::string_view url) {
  for (std::string_view scheme : {std::string_view("https://"), std::string_view("file://")})
    if (url.substr(0, scheme.size()) == scheme && url.size() > scheme.size()) return true;
  return false;
}

std::string repository_id_for_url(std::string_view url) { return sha256_hex(url).substr(0, 16); }

namespace {

// A page that is no JSON, named as KiCad's PCM scripts name it, with the
// parser's own words.
Result<json> parse_pcm_page(const std::string& bytes) {
  std::variant<json, std::string> read = kplat::read_outside_json(bytes);
  if (const std::string* why = std::get_if<std::string>(&read)) return core_error("bad_repository", "JSONDecodeError: " + *why);
  return std::move(std::get<json>(read));
}

CoreError no_packages_member() { return core_error("bad_repository", "KeyError: 'packages'"); }

}  // namespace

Result<RepositoryFetch> fetch_repository(const PcmFetch& fetch, const std::string& url, std::uint32_t limit_seconds) {
  Result<std::string> body = fetch(url, limit_seconds, kPcmIndexCap);
  if (!body) return core_error("fetch_failed", body.error().message);
  RepositoryFetch out;
  Result<json> repository = parse_pcm_page(*body);
  if (!repository) return repository.error();
  out.repository = std::move(*repository);
  const json* packages = out.repository.is_object() ? arg_ptr(out.repository, "packages") : nullptr;
  const json* packages_url = packages && packages->is_object() ? arg_ptr(*packages, "url") : nullptr;
  if (!packages_url || !packages_url->is_string()) return no_packages_member();
  const std::string list_url = packages_url->get<std::string>();
  // A repository read from the network never makes us read a local file.
  if (url.starts_with("https://") && !list_url.starts_with("https://"))
    return core_error("insecure_url", "an https repository may only name https addresses: " + list_url);
  Result<std::string> list = fetch(list_url, limit_seconds, kPcmIndexCap);
  if (!list) return core_error("fetch_failed", list.error().message);
  const std::string want = ascii_lower(json_str_or_empty(arg_ptr(*packages, "sha256")));
  if (want.empty() || sha256_hex(*list) != want)
    return core_error("hash_mismatch", "packages.json hash does not match repository.json");
  Result<json> doc = parse_pcm_page(*list);
  if (!doc) return doc.error();
  const json* array = doc->is_object() ? arg_ptr(*doc, "packages") : nullptr;
  if (!array || !array->is_array()) return no_packages_member();
  out.packages = *array;
  return out;
}

fs::path kicad_json_path(const fs::path& config_dir) { return config_dir / "kicad.json"; }

Result<json> read_kicad_json(const fs::path& path) {
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() == fs::file_type::not_found)
    return json{{"meta", {{"filename", "kicad"}, {"version", 0}}}};
  std::string text;
  if (const std::optional<std::string> why = kplat::read_file(path, text))
    return core_error("settings_unreadable", to_forward_slashes(path) + ": " + *why);
  std::variant<json, std::string> read = kplat::read_outside_json(text);
  if (const std::string* why = std::get_if<std::string>(&read))
    return core_error("settings_unreadable", to_forward_slashes(path) + ": " + *why);
  json doc = std::move(std::get<json>(read));
  if (!doc.is_object()) return core_error("settings_unreadable", to_forward_slashes(path) + ": top level is not a JSON object");
  return doc;
}

std::vector<PcmRepository> pcm_repository_list(const json& kicad_json, const PcmSite& site) {
  const json* pcm = kicad_json.is_object() ? arg_ptr(kicad_json, "pcm") : nullptr;
  const json* repos = pcm && pcm->is_object() ? arg_ptr(*pcm, "repositories") : nullptr;
  if (!repos || !repos->is_array()) return {{std::string(kPcmOfficialName), site.officialUrl}};
  std::vector<PcmRepository> out;
  for (const json& r : *repos) {
    const json* url = r.is_object() ? arg_ptr(r, "url") : nullptr;
    if (!url || !url->is_string()) continue;
    out.push_back({json_str_or_empty(arg_ptr(r, "name")), url->get<std::string>()});
  }
  return out;
}

std::vector<PcmRepository> registered_repositories(const fs::path& config_dir, const PcmSite& site) {
  Result<json> doc = read_kicad_json(kicad_json_path(config_dir));
  return pcm_repository_list(doc ? *doc : json(), site);
}

Result<std::optional<std::string>> write_pcm_repositories(const fs::path& path, json kicad_json,
                                                          const std::vector<PcmRepository>& repositories) {
  if (!kicad_json.contains("pcm") || !kicad_json["pcm"].is_object()) kicad_json["pcm"] = json::object();
  json list = json::array();
  for (const PcmRepository& r : repositories) list.push_back({{"name", r.name}, {"url", r.url}});
  kicad_json["pcm"]["repositories"] = std::move(list);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return core_error("settings_write_failed", to_forward_slashes(path.parent_path()) + ": " + ec.message());
  const bool existed = fs::symlink_status(path, ec).type() != fs::file_type::not_found;
  Result<std::string> backup = write_checked_with_backup(path, json_text(kicad_json, 2) + "\n");
  if (!backup) return core_error("settings_write_failed", backup.error().message);
  if (!existed) return std::optional<std::string>();
  return std::optional<std::string>(*backup);
}

json repositories_reply(const std::vector<PcmRepository>& repositories) {
  json out = json::array();
  for (const PcmRepository& r : repositories)
    out.push_back({{"name", r.name}, {"url", r.url}, {"repositoryId", repository_id_for_url(r.url)}});
  return out;
}

bool is_valid_package_id(std::string_view id) {
  if (id.empty() || id.size() > 200) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
  });
}

std::string package_folder_name(std::string_view id) {
  std::string out(id);
  std::replace(out.begin(), out.end(), '.', '_');
  return out;
}

int compare_pcm_versions(std::string_view a, std::string_view b) {
  const PcmVersionParts x = pcm_version_parts(a), y = pcm_version_parts(b);
  const std::size_t n = std::max(x.numbers.size(), y.numbers.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t p = i < x.numbers.size() ? x.numbers[i] : 0;
    const std::uint64_t q = i < y.numbers.size() ? y.numbers[i] : 0;
    if (p != q) return p < q ? -1 : 1;
  }
  if (x.numeric && y.numeric) return 0;
  const int c = x.text.compare(y.text);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

bool is_compatible_version(std::string_view kicad_version, const json& version) {
  if (trim_ws(kicad_version).empty()) return true;
  const std::string k = pcm_major_minor(kicad_version);
  const std::string oldest = trim_ws(json_str_or_empty(arg_ptr(version, "kicad_version")));
  if (!oldest.empty() && compare_pcm_versions(pcm_major_minor(oldest), k) > 0) return false;
  const std::string newest = trim_ws(json_str_or_empty(arg_ptr(version, "kicad_version_max")));
  if (!newest.empty() && compare_pcm_versions(pcm_major_minor(newest), k) < 0) return false;
  return true;
}

const json* best_compatible_version(const json& versions, std::string_view kicad_version) {
  if (!versions.is_array()) return nullptr;
  const json* best = nullptr;
  for (const json& v : versions) {
    if (!v.is_object() || json_str_or_empty(arg_ptr(v, "download_url")).empty()) continue;
    if (!is_compatible_version(kicad_version, v)) continue;
    if (!best) {
      best = &v;
      continue;
    }
    const std::uint64_t e = pcm_epoch(v), be = pcm_epoch(*best);
    if (e > be || (e == be && compare_pcm_versions(json_str_or_empty(arg_ptr(*best, "version")),
                                                   json_str_or_empty(arg_ptr(v, "version"))) <= 0))
      best = &v;
  }
  return best;
}

}  // namespace kcore
