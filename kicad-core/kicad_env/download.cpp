#include "kicad-core/kicad_env/download.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/base/hashing.h"
#include "kicad-platform/files.h"
#include "kicad-platform/utf8.h"

namespace kcore {

namespace {

using Clock = std::chrono::steady_clock;

CoreError download_error(std::string message) {
  return core_error(std::string(kDownloadErrorCode), std::move(message));
}

std::string display(const std::filesystem::path& p) { return p.string(); }

// A fetch's time limits and name as a download's; no progress lines.
DownloadOptions fetch_limits(const FetchOptions& options) {
  DownloadOptions limits;
  limits.ca_file = options.ca_file;
  limits.head_limit = options.limit;
  limits.body_limit = options.limit;
  limits.user_agent = options.user_agent;
  limits.whole_limit = options.whole_limit;
  limits.progress_step = std::numeric_limits<std::uint64_t>::max();
  return limits;
}

struct Transfer {
  const DownloadOptions* options = nullptr;
  CURL* curl = nullptr;
  std::FILE* file = nullptr;        // the body goes here, or
  std::string* memory = nullptr;     // here, up to `most` bytes
  std::uint64_t most = 0;
  std::uint64_t bytes = 0;
  std::uint64_t next_mark = 0;
  std::optional<std::uint64_t> content_length;
  bool head_done = false;
  Clock::time_point started;
  Clock::time_point head_at;
  std::string write_error;  // set when the disk refused a chunk
  bool over_cap = false;    // the body passed `most`
  std::string limit_error;  // set when a time limit ended the transfer
  std::optional<Sha256> digest;  // only when the caller pinned one
  long status = 0;               // the last response's HTTP status
};

std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

std::optional<std::uint64_t> parse_u64(const std::string& text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.substr(0, 5) == "HTTP/") {
    t.content_length.reset();  // a new response (after a redirect or 100-continue)
  } else if (trim(line).empty()) {
    long status = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status < 300 && !t.head_done) {
      t.head_done = true;
      t.head_at = Clock::now();
    }
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    if (ascii_lower(line.substr(0, colon)) == "content-length")
      t.content_length = parse_u64(trim(line.substr(colon + 1)));
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!t.head_done) {
    t.head_done = true;
    t.head_at = Clock::now();
  }
  if (t.bytes + n > t.most) {
    t.over_cap = true;
    t.write_error = "the body is larger than " + std::to_string(t.most) + " bytes";
    return 0;
  }
  if (t.memory) {
    t.memory->append(data, n);
  } else if (std::fwrite(data, 1, n, t.file) != n) {
    t.write_error = std::strerror(errno);
    return 0;  // makes curl stop with a write error
  }
  if (t.digest) t.digest->update(std::string_view(data, n));
  t.bytes += n;
  if (t.bytes >= t.next_mark) {
    if (t.options->progress) t.options->progress(t.bytes >> 20);
    const std::uint64_t step = t.options->progress_step;
    t.next_mark = (t.bytes / step + 1) * step;
  }
  return n;
}

// Called about once a second even while idle, so it also ends stalls.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  const auto now = Clock::now();
  if (!t.head_done && now - t.started > t.options->head_limit) {
    t.limit_error = "no response within " + std::to_string(t.options->head_limit.count()) + " s";
    return 1;
  }
  if (t.options->whole_limit && now - t.started > *t.options->whole_limit) {
    t.limit_error = "no whole answer within " + std::to_string(t.options->whole_limit->count()) + " s";
    return 1;
  }
  if (t.head_done && now - t.head_at > t.options->body_limit) {
    t.limit_error = "the body did not arrive within " + std::to_string(t.options->body_limit.count()) + " s";
    return 1;
  }
  return 0;
}

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One verified https GET into the transfer's sink; redirects stay on https.
CURLcode perform_get(const std::string& url, Transfer& t, char* errbuf) {
  CURL* curl = curl_easy_init();
  t.curl = curl;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_USERAGENT, t.options->user_agent.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (t.options->ca_file) curl_easy_setopt(curl, CURLOPT_CAINFO, t.options->ca_file->c_str());
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(t.options->connect_limit.count()));
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 1L << 20);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  t.started = Clock::now();
  const CURLcode rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &t.status);
  curl_easy_cleanup(curl);
  return rc;
}

// Why a transfer failed, from its own notes first, then curl's.
std::string transfer_failure(const Transfer& t, CURLcode rc, const char* errbuf) {
  std::string why = !t.limit_error.empty() ? t.limit_error
                    : errbuf[0] != 0       ? std::string(errbuf)
                                           : std::string(curl_easy_strerror(rc));
  if (t.head_done) why = "read failed after " + std::to_string(t.bytes) + " bytes: " + why;
  return why;
}

// What a size probe reads of one response's head.
struct ProbeHead {
  std::optional<std::uint64_t> content_length;
  std::optional<std::string> content_range;
};

std::size_t on_probe_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& head = *static_cast<ProbeHead*>(user);
  const std::string_view line(data, size * count);
  if (line.substr(0, 5) == "HTTP/") {
    head = ProbeHead{};  // a new response (after a redirect)
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    const std::string name = ascii_lower(line.substr(0, colon));
    if (name == "content-length") head.content_length = parse_u64(trim(line.substr(colon + 1)));
    else if (name == "content-range") head.content_range = trim(line.substr(colon + 1));
  }
  return size * count;
}

// Ends the transfer at the first body byte: the probe never reads a body.
std::size_t on_probe_body(char*, std::size_t, std::size_t, void*) { return 0; }

// One verified https request of the probe; the response status, 0 when none came.
long probe_request(const std::string& url, const ProbeOptions& options, bool head_only, long timeout_ms,
                   ProbeHead& head) {
  CURL* curl = curl_easy_init();
  if (!curl) return 0;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options.ca_file) curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_file->c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_probe_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &head);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_probe_body);
  if (head_only) curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  else curl_easy_setopt(curl, CURLOPT_RANGE, "0-0");
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  // The body callback's refusal is how the range request ends on purpose.
  if (rc != CURLE_OK && rc != CURLE_WRITE_ERROR) return 0;
  return status;
}

}  // namespace

std::optional<std::uint64_t> probe_remote_size(const std::string& url, const ProbeOptions& options) {
  global_init_once();
  const auto deadline = Clock::now() + options.limit;
  const auto remaining_ms = [&] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<long>(std::max<long long>(left, 1));
  };
  ProbeHead head;
  const long head_status = probe_request(url, options, true, remaining_ms(), head);
  if (head_status >= 200 && head_status < 300 && head.content_length) return head.content_length;
  if (Clock::now() >= deadline) return std::nullopt;
  head = ProbeHead{};
  const long status = probe_request(url, options, false, remaining_ms(), head);
  if (status == 206) {
    if (!head.content_range) return std::nullopt;
    const auto slash = head.content_range->rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    const std::optional<std::uint64_t> total = parse_u64(trim(head.content_range->substr(slash + 1)));
    if (!total || *total == 0) return std::nullopt;
    return total;
  }
  if (status >= 200 && status < 300) return head.content_length;
  return std::nullopt;
}

std::filesystem::path download_part_path(const std::filesystem::path& destination) {
  return destination.parent_path() / (path_to_utf8(destination.filename()) + ".part");
}

Result<DownloadInfo> download_file(const std::string& url, const std::filesystem::path& destination,
                                   const DownloadOptions& options) {
  if (ascii_lower(url.substr(0, 8)) != "https://")
    return download_error("only https downloads are allowed: " + url);
  global_init_once();
  const std::filesystem::path part = download_part_path(destination);

  Transfer t;
  t.options = &options;
  t.next_mark = options.progress_step;
  t.most = options.most_bytes.value_or(std::numeric_limits<std::uint64_t>::max());
  if (options.expected_sha256) t.digest.emplace();
  // A leftover part file (or a link planted under its name) goes first, and
  // "x" creates the file anew: the download never writes through a link.
  std::error_code removed;
  std::filesystem::remove(part, removed);
  t.file = std::fopen(part.c_str(), "wbx");
  if (!t.file) return download_error("cannot create " + display(part) + ": " + std::strerror(errno));

  char errbuf[CURL_ERROR_SIZE] = {0};
  const CURLcode rc = perform_get(url, t, errbuf);

  const bool closed = std::fclose(t.file) == 0;
  auto discard = [&](std::string message) -> Result<DownloadInfo> {
    std::error_code ignored;
    std::filesystem::remove(part, ignored);
    return download_error(std::move(message));
  };
  if (t.over_cap)
    return with_detail(discard(t.write_error + ": " + url).error(), std::string(kOverCapDetail), true);
  if (!t.write_error.empty())
    return discard("write failed at " + std::to_string(t.bytes) + " bytes: " + t.write_error);
  if (rc != CURLE_OK) return discard(transfer_failure(t, rc, errbuf));
  if (!closed) return discard("write failed at " + std::to_string(t.bytes) + " bytes: " + std::strerror(errno));

  if (t.digest) {
    const std::string digest = t.digest->finish_hex();
    const std::string expected = ascii_lower(*options.expected_sha256);
    if (digest != expected) {
      const Result<DownloadInfo> refused = discard("SHA-256 of " + url + " is " + digest + ", expected " + expected);
      return with_detail(with_detail(refused.error(), "sha256Mismatch", true), "actualSha256", digest);
    }
  }
  // rename replaces the destination in one step, so it never goes missing.
  // The whole body stays under its ".part" name when it cannot take its own.
  if (std::optional<std::string> why = kplat::move_into_place(part, destination))
    return download_error("cannot move " + display(part) + " into place: " + *why);

  DownloadInfo info;
  info.bytes = t.bytes;
  if (options.known_size) {
    info.total_known = true;
    info.total = *options.known_size;
  } else if (t.content_length) {
    info.total_known = true;
    info.total = *t.content_length;
  }
  return info;
}

std::optional<std::filesystem::path> file_url_path(std::string_view url) {
  if (ascii_lower(url.substr(0, 7)) != "file://") return std::nullopt;
  std::string_view rest = url.substr(7);
  if (ascii_lower(rest.substr(0, 9)) == "localhost") rest.remove_prefix(9);
  const auto hex = kplat::hex_digit_value;
  std::string path;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%' && i + 2 < rest.size() && hex(rest[i + 1]) >= 0 && hex(rest[i + 2]) >= 0) {
      path.push_back(static_cast<char>(hex(rest[i + 1]) * 16 + hex(rest[i + 2])));
      i += 2;
    } else {
      path.push_back(rest[i]);
    }
  }
  path = lossy_utf8(path);
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (path.size() >= 3 && path[0] == '/' && letter(path[1]) && path[2] == ':') path.erase(0, 1);
  return std::filesystem::path(path);
}

Result<std::string> fetch_pcm_url(const std::string& url, const FetchOptions& options) {
  if (const std::optional<std::filesystem::path> local = file_url_path(url)) {
    std::error_code ec;
    const std::uint64_t size = std::filesystem::file_size(*local, ec);
    if (!ec && size > options.most_bytes)
      return with_detail(download_error(to_forward_slashes(*local) + " is larger than " +
                                        std::to_string(options.most_bytes) + " bytes"),
                         std::string(kOverCapDetail), true);
    std::string body;
    if (const std::optional<std::string> why = kplat::read_file(*local, body))
      return download_error(options.class_named_failures ? "OSError: " + to_forward_slashes(*local) + ": " + *why
                                                         : "cannot read " + to_forward_slashes(*local));
    if (options.expected_sha256 && sha256_hex(body) != ascii_lower(*options.expected_sha256))
      return download_error("SHA-256 of " + url + " is " + sha256_hex(body) + ", expected " +
                            ascii_lower(*options.expected_sha256));
    return body;
  }
  if (ascii_lower(url.substr(0, 8)) != "https://")
    return download_error("only https downloads are allowed: " + url);
  global_init_once();
  const DownloadOptions limits = fetch_limits(options);
  std::string body;
  Transfer t;
  t.options = &limits;
  t.next_mark = limits.progress_step;
  t.memory = &body;
  t.most = options.most_bytes;
  char errbuf[CURL_ERROR_SIZE] = {0};
  const CURLcode rc = perform_get(url, t, errbuf);
  const auto named = [&](std::string_view cls, std::string text) {
    return download_error(options.class_named_failures ? std::string(cls) + ": " + text : std::move(text));
  };
  if (t.over_cap)
    return with_detail(named("URLError", t.write_error + ": " + url), std::string(kOverCapDetail), true);
  if (!t.write_error.empty()) return named("OSError", t.write_error + ": " + url);
  if (rc == CURLE_HTTP_RETURNED_ERROR && t.status >= 400 && options.class_named_failures)
    return named("HTTPError", "http status: " + std::to_string(t.status));
  if (rc == CURLE_OPERATION_TIMEDOUT || !t.limit_error.empty())
    return named("TimeoutError", transfer_failure(t, rc, errbuf));
  if (rc == CURLE_READ_ERROR || rc == CURLE_RECV_ERROR || rc == CURLE_SEND_ERROR)
    return named("OSError", transfer_failure(t, rc, errbuf));
  if (rc != CURLE_OK) return named("URLError", transfer_failure(t, rc, errbuf));
  if (options.expected_sha256) {
    const std::string digest = sha256_hex(body);
    const std::string expected = ascii_lower(*options.expected_sha256);
    if (digest != expected) return download_error("SHA-256 of " + url + " is " + digest + ", expected " + expected);
  }
  return body;
}

Result<DownloadInfo> save_pcm_url(const std::string& url, const std::filesystem::path& destination,
                                  const FetchOptions& options) {
  const std::optional<std::filesystem::path> local = file_url_path(url);
  if (!local) {
    DownloadOptions limits = fetch_limits(options);
    limits.expected_sha256 = options.expected_sha256;
    limits.most_bytes = options.most_bytes;
    Result<DownloadInfo> saved = download_file(url, destination, limits);
    // A package is unpacked only from its own name: nothing of a failed save stays.
    if (!saved) {
      std::error_code ignored;
      std::filesystem::remove(download_part_path(destination), ignored);
    }
    return saved;
  }
  // A local file is copied in pieces under the same cap and pin, so that
  // what is checked is what is installed even if the source changes.
  std::error_code ec;
  const std::uint64_t size = std::filesystem::file_size(*local, ec);
  if (ec) return download_error("cannot read " + to_forward_slashes(*local));
  if (size > options.most_bytes)
    return with_detail(download_error(to_forward_slashes(*local) + " is larger than " +
                                      std::to_string(options.most_bytes) + " bytes"),
                       std::string(kOverCapDetail), true);
  const std::filesystem::path part = download_part_path(destination);
  std::filesystem::remove(part, ec);
  std::FILE* out = std::fopen(part.c_str(), "wbx");
  if (!out) return download_error("cannot create " + display(part) + ": " + std::strerror(errno));
  Sha256 digest;
  std::uint64_t copied = 0;
  std::string failure;
  // Read as every reader reads: a device or a kernel file is refused.
  if (std::optional<std::string> why = kplat::read_file_pieces(*local, [&](std::string_view piece) {
        copied += piece.size();
        if (copied > options.most_bytes) {
          failure = to_forward_slashes(*local) + " is larger than " + std::to_string(options.most_bytes) + " bytes";
          return false;
        }
        digest.update(piece);
        if (std::fwrite(piece.data(), 1, piece.size(), out) != piece.size()) {
          failure = "write failed at " + std::to_string(copied) + " bytes: " + std::strerror(errno);
          return false;
        }
        return true;
      });
      why && failure.empty())
    failure = "cannot read " + to_forward_slashes(*local) + ": " + *why;
  if (std::fclose(out) != 0 && failure.empty()) failure = "write failed: " + std::string(std::strerror(errno));
  const std::string got = digest.finish_hex();
  if (failure.empty() && options.expected_sha256 && got != ascii_lower(*options.expected_sha256)) {
    std::filesystem::remove(part, ec);
    return with_detail(with_detail(download_error("SHA-256 of " + url + " is " + got + ", expected " +
                                                  ascii_lower(*options.expected_sha256)),
                                   "sha256Mismatch", true),
                       "actualSha256", got);
  }
  if (failure.empty())
    if (std::optional<std::string> why = kplat::move_into_place(part, destination))
      failure = "cannot move " + display(part) + " into place: " + *why;
  if (!failure.empty()) {
    std::filesystem::remove(part, ec);
    CoreError error = download_error(std::move(failure));
    return copied > options.most_bytes ? with_detail(std::move(error), std::string(kOverCapDetail), true) : error;
  }
  DownloadInfo info;
  info.bytes = copied;
  info.total_known = true;
  info.total = copied;
  return info;
}

}  // namespace kcore
