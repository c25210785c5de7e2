#pragma once
// Large files over verified HTTPS into a file on disk, streamed through a
// ".part" file beside the destination so that a failed or cut download never
// leaves a partial file under the final name.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kicad-core/base/util.h"

namespace kcore {

struct DownloadInfo {
  std::uint64_t bytes = 0;  // body bytes written
  bool total_known = false;
  std::uint64_t total = 0;  // when known, else 0
};

struct DownloadOptions {
  // The caller already knows the size; else it comes from content-length.
  std::optional<std::uint64_t> known_size;
  // 64 hex digits (any case): a body with another digest is refused and
  // nothing is left on disk.
  std::optional<std::string> expected_sha256;
  // A body longer than this is refused and nothing is left on disk.
  std::optional<std::uint64_t> most_bytes;
  // Extra certificates to trust (PEM), in place of the system's store.
  // Verification itself is never turned off.
  std::optional<std::filesystem::path> ca_file;
  std::chrono::seconds connect_limit{30};
  std::chrono::seconds head_limit{60};    // from the start until the response head
  std::chrono::seconds body_limit{900};   // from the head to the end of the body
  std::optional<std::chrono::seconds> whole_limit;  // from the start to the end of the body
  std::uint64_t progress_step = 25ull << 20;
  std::string user_agent = "kicad-trelvo";
  // Told the whole MiB written each time the body passes the next
  // progress_step; the verb layer words the one line every download shares.
  std::function<void(std::uint64_t mib)> progress;
};

// Error code of every download failure; the message says what failed.
inline constexpr std::string_view kDownloadErrorCode = "download_failed";

// One GET of an https URL (redirects only to https) into `destination`. A
// body that is not the pinned one fails with the detail `sha256Mismatch`
// true (and `actualSha256`). A failed transfer deletes the ".part" file; a
// whole body that cannot be moved into place keeps it.
Result<DownloadInfo> download_file(const std::string& url, const std::filesystem::path& destination,
                                   const DownloadOptions& options = {});

// A small package fetched into memory, as KiCad's Plugin and Content Manager
// client fetches one: the answer within `limit` and the body within `limit`
// after it, at most `most_bytes`,
// and with a pin, refused unless its SHA-256 matches (nothing of a refused
// body reaches the caller). "file://" reads a local file under the same pin.
struct FetchOptions {
  std::optional<std::string> expected_sha256;
  std::optional<std::filesystem::path> ca_file;
  std::chrono::seconds limit{180};
  std::uint64_t most_bytes = 512ull << 20;
  std::string user_agent = "kicad-trelvo-pcm";
  // The whole request, answer and body together, when set.
  std::optional<std::chrono::seconds> whole_limit;
  // Failures named by their class first ("HTTPError: http status: 404",
  // "TimeoutError: ...", "OSError: ...", "URLError: ..."), as KiCad's PCM
  // scripts name them: the add-on repository road asks for it.
  bool class_named_failures = false;
};
// A body past `most_bytes` fails with the detail kOverCapDetail true, and
// no more of it is read.
Result<std::string> fetch_pcm_url(const std::string& url, const FetchOptions& options = {});
inline constexpr std::string_view kOverCapDetail = "overCap";

// The same fetch saved into `destination` instead of memory, for packages
// too large to hold: streamed through download_part_path's sibling under the
// cap (kOverCapDetail past it) and moved into place only when its SHA-256 is
// the pinned one (else the detail `actualSha256`). After a failure nothing
// is left under either name. "file://" copies the local file in pieces.
Result<DownloadInfo> save_pcm_url(const std::string& url, const std::filesystem::path& destination,
                                  const FetchOptions& options = {});

// The local path a "file://" URL names: "localhost" dropped, %XX decoded, and
// the leading "/" of a drive path ("/C:/x") dropped. Nothing for other URLs.
std::optional<std::filesystem::path> file_url_path(std::string_view url);

// The size of what an https `url` serves, learnt without its body: HEAD's
// content-length; else a one-byte range request whose body is not read (206:
// the total after content-range's last "/", 0 not counted; another success:
// its content-length). None when neither tells, on an error status or when
// the server cannot be reached within `limit` (for both requests together).
struct ProbeOptions {
  std::chrono::seconds limit{30};
  std::optional<std::filesystem::path> ca_file;
  std::string user_agent = "kicad-trelvo";
};
std::optional<std::uint64_t> probe_remote_size(const std::string& url, const ProbeOptions& options = {});

// The temporary sibling a download writes first: the name plus ".part".
std::filesystem::path download_part_path(const std::filesystem::path& destination);

}  // namespace kcore
