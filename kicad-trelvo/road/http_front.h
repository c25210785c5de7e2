#pragma once
// The HTTP/1.1 listener: our own bind (every resolved address in turn, backlog
// 128), one accept thread doing all socket I/O, and a queue of whole requests
// that the request workers take one at a time. Requests the express test picks
// (the status routes) wait in a second queue with a thread of its own, so
// they are answered while every worker is busy; once an inline answer is set,
// they are answered on the I/O thread without a queue. A request for a worker waits
// in its queue, in arrival order, however long the workers take: it is never
// dropped and never refused for being late; but the bodies of requests not
// yet answered share one budget of bytes, and a request whose body would
// pass it is answered 503 with a retry time at once, so memory stays bounded
// however many callers send at the same time. A request that is not
// well-formed HTTP/1.1 is answered 400 (431 for a header too large) and its
// connection closed.

#include "kicad-platform/page_blocks.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace trelvo {

inline constexpr std::size_t kMaxRequestBody = 64u * 1024u * 1024u;
inline constexpr int kListenBacklog = 128;
inline constexpr std::size_t kMaxRequestHeader = 64u * 1024u;
inline constexpr std::size_t kMaxHeaderFields = 100;
// The bytes of request bodies the server holds, from their first byte to
// their answer: four bodies at the largest size, thousands of any real
// command. A verb's reading of its body costs about the body again, so this
// bounds the memory of requests however many callers send at once.
inline constexpr std::size_t kHeldBodyBudget = 256u * 1024u * 1024u;

// Where a request body's bytes live: from a MB on, in pages of their own
// (kplat::map_page_block), so that a body growing as it arrives leaves no
// hole in the heap at each step and its pages go back once it is answered.
template <class T>
struct BodyAllocator {
  using value_type = T;
  static constexpr std::size_t kPagedFrom = std::size_t{1} << 20;

  BodyAllocator() = default;
  template <class U>
  BodyAllocator(const BodyAllocator<U>&) {}

  T* allocate(std::size_t n) {
    if (n * sizeof(T) < kPagedFrom) return std::allocator<T>().allocate(n);
    void* block = kplat::map_page_block(n * sizeof(T));
    if (!block) throw std::bad_alloc();
    return static_cast<T*>(block);
  }
  void deallocate(T* p, std::size_t n) {
    if (n * sizeof(T) < kPagedFrom) return std::allocator<T>().deallocate(p, n);
    kplat::unmap_page_block(p, n * sizeof(T));
  }
  template <class U>
  bool operator==(const BodyAllocator<U>&) const { return true; }
};

using BodyText = std::basic_string<char, std::char_traits<char>, BodyAllocator<char>>;

struct HttpRequest {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // path with any query string, as sent
  std::vector<std::pair<std::string, std::string>> headers;  // arrival order
  BodyText body;
  // The body passed kMaxRequestBody; body is then empty and the connection
  // closes after the answer.
  bool body_too_large = false;

  // The first header of that name, ASCII case ignored.
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpReply {
  unsigned status = 200;
  std::string body;  // always sent as application/json
  unsigned retry_after_sec = 0;  // sent as Retry-After when not 0
  // Parts of the body written out where they stand, each at its offset in
  // `body` (in order). A reply of tens of MB then leaves without a copy of
  // its largest parts.
  struct Insert {
    std::size_t at = 0;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Insert> inserts;
};

// A request the front answers itself, before any worker sees it.
struct FrontRefusal {
  unsigned status = 400;  // 400, 431 or 503
  std::string_view code;  // the errorCode word
  std::string message;
  std::string_view hint;
};

class Session;

// One request taken from the queue. Answer it once; a request dropped without
// an answer gets a 500 so its connection does not hang.
class ReceivedRequest {
 public:
  // `held`: the bytes its body holds in the front's budget until it is answered.
  ReceivedRequest(HttpRequest request, std::shared_ptr<Session> session, std::size_t held = 0);
  ReceivedRequest(ReceivedRequest&&) noexcept;
  ReceivedRequest& operator=(ReceivedRequest&&) noexcept;
  ~ReceivedRequest();

  const HttpRequest& request() const { return request_; }
  // Hands the answer to the I/O thread; a client that went away drops it.
  void respond(HttpReply reply);

 private:
  HttpRequest request_;
  std::shared_ptr<Session> session_;  // null once answered
  std::size_t held_ = 0;
};

struct ListenAddress {
  std::string address;  // numeric form, e.g. "127.0.0.1" or "::1"
  std::uint16_t port = 0;
  bool loopback = false;
  bool unspecified = false;  // 0.0.0.0 or ::
};

class HttpServer;

struct BindOutcome {
  std::unique_ptr<HttpServer> server;  // null on failure
  std::string error;                   // the reason, for the bind-failure line
};

// How long a connection may take before it is closed. A connection that
// sends nothing for read_idle (or takes that long over one request) is closed;
// while a worker runs its verb the connection has no deadline.
struct ConnectionLimits {
  std::chrono::milliseconds read_idle{std::chrono::seconds(120)};
  std::chrono::milliseconds write{std::chrono::seconds(120)};
  std::chrono::milliseconds linger{std::chrono::seconds(5)};  // reading out after the last answer
};

struct BindOptions {
  std::string host;
  std::uint16_t port = 0;
  // When false, a host that resolves to any address off loopback is refused
  // before anything binds.
  bool allow_non_loopback = false;
  std::string non_loopback_refusal;  // the error text for that refusal
  // Requests it says yes to go to the express queue; none when unset.
  std::function<bool(const HttpRequest&)> express;
  ConnectionLimits limits;
  // The body of the front's own refusals, in the server's error shape; a
  // bare {"success":false} when unset.
  std::function<std::string(const FrontRefusal&)> refusal_body;
  std::size_t held_body_budget = kHeldBodyBudget;
};

enum class Lane { Workers, Express };

class HttpServer {
 public:
  // Resolves the host (literal IPv4, literal IPv6, else a name lookup), then
  // tries each address: socket, bind, listen. The first that listens is used;
  // the accept thread starts once it is bound.
  static BindOutcome bind(const BindOptions& options);

  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  const ListenAddress& local_address() const;

  // Blocks until a request arrives in the lane's queue; the error text once
  // the server is closed or the listener failed and no request can come.
  // A request that finds workers waiting goes to the one that began waiting
  // last: an idle server keeps its work, and the memory that work keeps
  // warm, on few threads.
  std::variant<ReceivedRequest, std::string> recv(Lane lane = Lane::Workers);
  // The same; once `idle_after` has passed without a request, `on_idle`
  // runs once on the waiting thread (a request that comes meanwhile waits
  // for it).
  std::variant<ReceivedRequest, std::string> recv(Lane lane, std::chrono::milliseconds idle_after,
                                                  const std::function<void()>& on_idle);

  // Requests waiting in the workers' queue now.
  std::size_t waiting() const;
  // Threads waiting in recv for the workers' queue now.
  std::size_t idle_workers() const;
  // Bytes of the bodies of requests not yet answered, now.
  std::size_t held_body_bytes() const;

  // From now on the express requests are answered on the I/O thread itself,
  // as they arrive, by `answer`, which must never block; when it declines
  // (none), the request goes to the express queue as before.
  void answer_express_inline(std::function<std::optional<HttpReply>(const HttpRequest&)> answer);

  // Stops accepting, closes every connection and wakes every waiting recv.
  void close();

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace trelvo
