#include "kicad-core/host/pcm_wiki_fetch.h"

#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "kicad-core/base/hashing.h"
#include "kicad-core/host/direct_api.h"
#include "kicad-core/kicad_env/download.h"
#include "kicad-platform/files.h"

namespace kcore {
using nlohmann::json;

namespace {

// The body the host's reply carries, or why there is none.
Result<std::string> wiki_reply_body(const ZqReply& reply) {
  if (const std::optional<std::uint64_t> status = zq_reply_u64(reply, "httpStatus"); status && *status > 399)
    return core_error("fetch_failed", "HTTPError: http status: " + std::to_string(*status) + " (signed in through Zelk Bridge)");
  for (const char* key : {"base64", "dataBase64", "bodyBase64", "contentBase64", "b64"})
    if (const json* v = zq_reply_field(reply, key); v && v->is_string()) {
      Result<std::string> bytes = base64_decode(v->get<std::string>());
      if (!bytes) return core_error("fetch_failed", "wiki session fetch answered bad base64: " + bytes.error().message);
      return bytes;
    }
  for (const char* key : {"text", "body", "content"})
    if (const json* v = zq_reply_field(reply, key); v && v->is_string()) return v->get<std::string>();
  for (const char* key : {"savedTo", "path", "fullPath", "localPath"})
    if (const json* v = zq_reply_field(reply, key); v && v->is_string())
      if (std::optional<std::string> bytes = kplat::read_file(std::filesystem::path(v->get<std::string>()))) return *bytes;
  std::string keys;
  if (reply.reply && reply.reply->is_object())
    for (auto it = reply.reply->begin(); it != reply.reply->end(); ++it) keys += (keys.empty() ? "" : ", ") + it.key();
  return core_error("fetch_failed", "wiki session fetch answered without a body field the bridge knows (keys: " + keys + ")");
}

}  // namespace

namespace {

// A wiki page refused to an anonymous fetch (404, 401 or 403 in `why`)?
bool wiki_page_refused(const std::string& origin, const std::string& url, const std::string& why) {
  if (origin.empty() || !url.starts_with(origin + "/")) return false;
  return why.find("404") != std::string::npos || why.find("401") != std::string::npos ||
         why.find("403") != std::string::npos;
}

// The page once more through the host application, signed in as the user.
Result<std::string> wiki_session_fetch(const std::string& url, std::uint32_t limit, std::uint64_t most_bytes,
                                       const std::string& why) {
  ZqResult<ZqReply> called =
      zq_call("desktop_wiki_fetch", {{"url", url}, {"reason", "install a KiCad PCM package from a private wiki page"}},
              std::chrono::seconds(limit));
  Result<std::string> second = called ? wiki_reply_body(*called)
                                      : Result<std::string>(core_error(
                                            "fetch_failed", "wiki session fetch through Zelk Bridge failed: " +
                                                                zq_error_text(called.error())));
  if (second && second->size() > most_bytes)
    return with_detail(core_error("fetch_failed", "the wiki page's file is larger than " +
                                                      std::to_string(most_bytes) + " bytes: " + url),
                       std::string(kOverCapDetail), true);
  if (second) return second;
  return core_error("fetch_failed", why + "; then " + second.error().message);
}

}  // namespace

PcmFetch pcm_fetch_with_wiki_fallback(PcmFetch inner, std::string wiki_origin) {
  return [inner = std::move(inner), origin = std::move(wiki_origin)](
             const std::string& url, std::uint32_t limit, std::uint64_t most_bytes) -> Result<std::string> {
    Result<std::string> first = inner(url, limit, most_bytes);
    if (first || !wiki_page_refused(origin, url, first.error().message)) return first;
    return wiki_session_fetch(url, limit, most_bytes, first.error().message);
  };
}

PcmSave pcm_save_with_wiki_fallback(PcmSave inner, std::string wiki_origin) {
  return [inner = std::move(inner), origin = std::move(wiki_origin)](
             const std::string& url, std::uint32_t limit, std::uint64_t most_bytes, const std::string& sha256,
             const std::filesystem::path& destination) -> Result<std::monostate> {
    Result<std::monostate> first = inner(url, limit, most_bytes, sha256, destination);
    if (first || !wiki_page_refused(origin, url, first.error().message)) return first;
    // The host hands the page back whole: it is checked, then written.
    Result<std::string> body = wiki_session_fetch(url, limit, most_bytes, first.error().message);
    if (!body) return body.error();
    const std::string got = sha256_hex(*body);
    if (got != ascii_lower(sha256))
      return with_detail(with_detail(core_error("fetch_failed", "SHA-256 of " + url + " is " + got + ", expected " +
                                                                    ascii_lower(sha256)),
                                     "sha256Mismatch", true),
                         "actualSha256", got);
    kplat::ReplaceOptions options;
    options.follow_links = false;
    if (const std::optional<kplat::ReplaceFailure> failed = kplat::replace_file_atomic(destination, *body, options))
      return core_error("fetch_failed", "cannot write " + to_forward_slashes(failed->path) + ": " + failed->reason);
    return std::monostate{};
  };
}

}  // namespace kcore
