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

PcmFetch pcm_fetch_with_wiki_fallback(PcmFetch inner, std::string wiki_origin) {
  return [inner = std::move(inner), origin = std::move(wiki_origin)](
             const std::string& url, std::uint32_t limit, std::uint64_t most_bytes) -> Result<std::string> {
    Result<std::string> first = inner(url, limit, most_bytes);
    if (first || origin.empty() || !url.starts_with(origin + "/")) return first;
    const std::string& why = first.error().message;
    if (why.find("404") == std::string::npos && why.find("401") == std::string::npos && why.find("403") == std::string::npos)
      return first;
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
  };
}

}  // namespace kcore
