// unity: own translation unit
// Asio and Beast cost as much as a whole batch of other files: a batch that
// took them in was the longest unit of the build.

#include "kicad-trelvo/road/http_front.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <iterator>
#include <list>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "kicad-platform/speed_machinery.h"
#include "kicad-platform/thread_names.h"

namespace trelvo {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

using Clock = std::chrono::steady_clock;

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Formatted once a second: replies are written on the I/O thread alone.
const std::string& http_date_now() {
  static std::time_t formatted_at = 0;
  static std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != formatted_at || text.empty()) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    const std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text.assign(buf, n);
    formatted_at = now;
  }
  return text;
}

ListenAddress describe_endpoint(const tcp::endpoint& ep) {
  ListenAddress out;
  const asio::ip::address a = ep.address();
  out.address = a.to_string();
  out.port = ep.port();
  out.loopback = a.is_loopback();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    const auto v4 = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    out.loopback = v4.is_loopback();
  }
  out.unspecified = a.is_unspecified();
  return out;
}

}  // namespace

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (iequals_ascii(key, name)) return value;
  return std::nullopt;
}

struct HttpServer::Impl {
  // Before the I/O context: sessions torn down with it give their bytes back.
  std::atomic<std::size_t> held_bytes{0};
  std::size_t body_budget = kHeldBodyBudget;
  std::function<std::string(const FrontRefusal&)> refusal_body;

  // Declared first so it is destroyed last: sessions and queued requests post
  // to it while they are torn down.
  asio::io_context ioc{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  tcp::acceptor acceptor{ioc};
  ListenAddress local;
  std::thread io_thread;

  std::function<bool(const HttpRequest&)> express;
  std::function<std::optional<HttpReply>(const HttpRequest&)> inline_answer;  // the I/O thread's own
  mutable std::mutex queue_mutex;
  std::condition_variable express_cv;
  // A worker waiting in recv, on its own stack; a request is handed to it
  // under queue_mutex.
  struct IdleWorker {
    std::condition_variable wake;
    std::optional<ReceivedRequest> handed;
  };
  std::vector<IdleWorker*> idle_workers;  // the last to begin waiting at the back
  std::deque<ReceivedRequest> queue;      // only while no worker waits
  std::deque<ReceivedRequest> express_queue;
  bool closed = false;
  std::string close_error;

  std::list<std::weak_ptr<Session>> sessions;  // touched on the I/O thread only
  asio::steady_timer accept_retry{ioc};
  // One timer sweeps every connection's deadline: a timer per read and write
  // would cost each request two more handler runs on this thread.
  asio::steady_timer sweep{ioc};
  ConnectionLimits limits;

  void push(ReceivedRequest request) {
    const bool fast = express && express(request.request());
    std::lock_guard lock(queue_mutex);
    if (closed) return;  // dropped: the request answers 500 on destruction
    if (fast) {
      express_queue.push_back(std::move(request));
      express_cv.notify_one();
    } else if (!idle_workers.empty()) {
      // Notified under the lock: the worker's stack holds what it waits on.
      IdleWorker* worker = idle_workers.back();
      idle_workers.pop_back();
      worker->handed.emplace(std::move(request));
      worker->wake.notify_one();
    } else {
      queue.push_back(std::move(request));
    }
  }

  void close_queue(std::string error) {
    std::deque<ReceivedRequest> dropped, dropped_express;
    {
      std::lock_guard lock(queue_mutex);
      if (!closed) {
        closed = true;
        close_error = std::move(error);
      }
      dropped.swap(queue);
      dropped_express.swap(express_queue);
      for (IdleWorker* worker : idle_workers) worker->wake.notify_one();
    }
    express_cv.notify_all();
  }

  // Takes `bytes` more for a body when the budget has room for them, or
  // when nothing else is held (a body may always wait alone).
  bool take_bytes(std::size_t bytes) {
    std::size_t now = held_bytes.load();
    for (;;) {
      if (now != 0 && (now > body_budget || bytes > body_budget - now)) return false;
      if (held_bytes.compare_exchange_weak(now, now + bytes)) return true;
    }
  }
  void give_bytes(std::size_t bytes) {
    if (bytes != 0) held_bytes.fetch_sub(bytes);
  }

  void accept();
  void sweep_deadlines();
  void shutdown_on_io_thread();
};

// A list of buffers by its ends: asio's writes copy the sequence they are
// given, and a vector would be copied whole with every reply.
struct BufferRange {
  using value_type = asio::const_buffer;
  using const_iterator = const asio::const_buffer*;
  const_iterator first = nullptr, last = nullptr;
  const_iterator begin() const { return first; }
  const_iterator end() const { return last; }
};

// A reply on its way: its head, its text and the parts inserted into the text,
// written from where they stand in one gathered write. The head is written
// here, field by field as Beast writes it: through Beast's serializer the
// buffer walking alone cost a /status answer a sixth of its CPU.
struct OutgoingReply {
  std::string head;
  std::string text;
  std::vector<HttpReply::Insert> inserts;
  std::vector<asio::const_buffer> buffers;  // into the three above, in order

  BufferRange range() const { return {buffers.data(), buffers.data() + buffers.size()}; }

  // Once written, the reply's bytes go: a keep-alive connection would
  // otherwise idle holding its last answer, tens of MB after a large read.
  // A small text keeps its room for the next reply.
  void written() {
    constexpr std::size_t kKeptTextBytes = 64 * 1024;
    if (text.capacity() > kKeptTextBytes) std::string().swap(text);
    else text.clear();
    std::vector<HttpReply::Insert>().swap(inserts);
    buffers.clear();
  }
};

void append_number(std::string& out, std::uint64_t value) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

// The status line and the fields of a JSON reply. A connection that stays
// open says so only where HTTP/1.0 needs it, one that closes only where
// HTTP/1.1 needs it.
void write_head(std::string& head, unsigned version, unsigned status, unsigned retry_after_sec, bool keep_alive,
                std::uint64_t length) {
  head.clear();
  head += version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  append_number(head, status % 1000);
  head += ' ';
  head += http::obsolete_reason(static_cast<http::status>(status));
  head += "\r\nContent-Type: application/json\r\nDate: ";
  head += http_date_now();
  head += "\r\n";
  if (retry_after_sec != 0) {
    head += "Retry-After: ";
    append_number(head, retry_after_sec);
    head += "\r\n";
  }
  if (version >= 11 && !keep_alive) head += "Connection: close\r\n";
  if (version < 11 && keep_alive) head += "Connection: keep-alive\r\n";
  head += "Content-Length: ";
  append_number(head, length);
  head += "\r\n\r\n";
}

// Takes the reply's text and parts, and points the buffers at the head, the
// text and the parts where they stand.
void fill_outgoing(OutgoingReply& out, HttpReply& reply, unsigned version, bool keep_alive) {
  out.text = std::move(reply.body);
  out.inserts = std::move(reply.inserts);
  std::uint64_t length = out.text.size();
  for (const HttpReply::Insert& insert : out.inserts) length += insert.bytes.size();
  write_head(out.head, version, reply.status, reply.retry_after_sec, keep_alive, length);
  out.buffers.clear();
  out.buffers.reserve(2 * out.inserts.size() + 2);
  out.buffers.emplace_back(out.head.data(), out.head.size());
  std::size_t from = 0;
  for (const HttpReply::Insert& insert : out.inserts) {
    const std::size_t at = std::clamp(insert.at, from, out.text.size());
    if (at > from) out.buffers.emplace_back(out.text.data() + from, at - from);
    if (!insert.bytes.empty()) out.buffers.emplace_back(insert.bytes.data(), insert.bytes.size());
    from = at;
  }
  if (out.text.size() > from) out.buffers.emplace_back(out.text.data() + from, out.text.size() - from);
}

// One client connection; lives on the I/O thread.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, HttpServer::Impl* server)
      : socket_(std::move(socket)), server_(server) {}

  void start() { read_header(); }

  // Called on the I/O thread with a worker's answer.
  void write_reply(HttpReply reply) {
    if (closed_) return;
    // A connection has one reply on its way at a time: the next request is
    // read once this one is written.
    fill_outgoing(out_, reply, version_, keep_alive_);
    deadline_ = Clock::now() + server_->limits.write;
    asio::async_write(socket_, out_.range(), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->on_written(ec);
    });
  }

  ~Session() { server_->give_bytes(std::exchange(held_, 0)); }

  void close() {
    server_->give_bytes(std::exchange(held_, 0));
    if (closed_) return;
    closed_ = true;
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  asio::any_io_executor executor() { return socket_.get_executor(); }

  // A request's bytes once it is answered (any thread).
  void give_back(std::size_t bytes) { server_->give_bytes(bytes); }

  bool past_deadline(Clock::time_point now) const { return deadline_ <= now; }

 private:
  void read_header() {
    if (closed_) return;
    parser_.emplace();
    parser_->header_limit(kMaxRequestHeader);
    parser_->body_limit(kMaxRequestBody);
    deadline_ = Clock::now() + server_->limits.read_idle;
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              self->on_header(ec);
                            });
  }

  void on_header(beast::error_code ec) {
    if (ec == http::error::body_limit) return enqueue(true);
    if (ec) return refuse_or_close(ec);
    const auto& head = parser_->get();
    if (static_cast<std::size_t>(std::distance(head.begin(), head.end())) > kMaxHeaderFields)
      return refuse({431, "header_too_large",
                     "The request has more than " + std::to_string(kMaxHeaderFields) + " header fields.",
                     kPlainRequestHint});
    const auto length = parser_->content_length();
    if (length && *length > kMaxRequestBody) return enqueue(true);
    // A declared body takes its room before a byte of it is read.
    if (length && *length != 0 && !take(static_cast<std::size_t>(*length))) return refuse_busy(*length);
    if (iequals_ascii(std::string_view(head[http::field::expect]), "100-continue")) {
      static constexpr std::string_view kContinue11 = "HTTP/1.1 100 Continue\r\n\r\n";
      static constexpr std::string_view kContinue10 = "HTTP/1.0 100 Continue\r\n\r\n";
      const std::string_view cont = head.version() >= 11 ? kContinue11 : kContinue10;
      asio::async_write(socket_, asio::buffer(cont.data(), cont.size()),
                        [self = shared_from_this()](beast::error_code wec, std::size_t) {
                          if (wec) return self->close();
                          self->read_body();
                        });
      return;
    }
    // A request without a body (GET /status) is whole with its header: answer it
    // without another pass through the I/O queue for a read that has nothing to read.
    if (parser_->is_done()) return enqueue(false);
    read_body();
  }

  // Piece by piece, so that a chunked body takes its room as it grows.
  void read_body() {
    if (!room_ahead()) return refuse_busy(parser_->get().body().capacity() * 2);
    deadline_ = Clock::now() + server_->limits.read_idle;
    http::async_read_some(socket_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                            if (ec == http::error::body_limit) return self->enqueue(true);
                            if (ec) return self->refuse_or_close(ec);
                            // A read larger than the room made ahead grew the body itself.
                            const std::size_t holds = self->parser_->get().body().capacity();
                            if (holds > self->held_ && !self->take(holds - self->held_)) return self->refuse_busy(holds);
                            if (self->parser_->is_done()) return self->enqueue(false);
                            self->read_body();
                          });
  }

  // A body of no declared length (chunked) grows in steps made here, each
  // taken from the budget before the body holds it and the room it leaves
  // given back once it has moved: what a body holds is counted from its
  // first byte, the step's copy included. Its large steps are pages of their
  // own (BodyAllocator), which go back as the body moves on. A declared body
  // took its whole room with the header.
  bool room_ahead() {
    constexpr std::size_t kFirstRoom = 64 * 1024, kReadAhead = 256 * 1024;
    BodyText& body = parser_->get().body();
    if (parser_->content_length() || body.capacity() - body.size() >= kReadAhead) return true;
    const std::size_t room = std::min(std::max(kFirstRoom, body.capacity() * 2), kMaxRequestBody + kReadAhead);
    const std::size_t counted = held_;
    if (!take(room)) return false;
    try {
      body.reserve(room);
    } catch (const std::bad_alloc&) {
      server_->give_bytes(room);
      held_ -= room;
      return false;
    }
    server_->give_bytes(counted);
    held_ -= counted;
    return true;
  }

  bool take(std::size_t bytes) {
    if (!server_->take_bytes(bytes)) return false;
    held_ += bytes;
    return true;
  }

  // A request that is not HTTP/1.1 as it must be gets a reply saying so; a
  // connection that ended or failed is only closed.
  void refuse_or_close(beast::error_code ec) {
    if (ec.category() != beast::http::make_error_code(http::error::bad_target).category() ||
        ec == http::error::end_of_stream || ec == http::error::partial_message)
      return close();
    if (ec == http::error::header_limit)
      return refuse({431, "header_too_large",
                     "The request's header is larger than " + std::to_string(kMaxRequestHeader / 1024) + " KiB.",
                     kPlainRequestHint});
    refuse({400, "bad_request", "The request is not well-formed HTTP/1.1: " + ec.message() + ".",
            "Send POST /command with one Content-Length (or chunked encoding, never both) and the JSON "
            "command as its body."});
  }

  void refuse_busy(std::uint64_t bytes) {
    constexpr std::size_t kMiB = 1024 * 1024;
    HttpReply reply = refusal_reply(
        {503, "server_busy",
         "The server already holds " + std::to_string(server_->held_bytes.load() / kMiB) +
             " MiB of request bodies not yet answered; this one's " + std::to_string((bytes + kMiB - 1) / kMiB) +
             " MiB would pass the " + std::to_string(server_->body_budget / kMiB) + " MiB kept for them.",
         "Send it again in a few seconds (Retry-After says when); large content is better passed as a file "
         "path than inline."});
    reply.retry_after_sec = 2;
    answer_and_close(std::move(reply));
  }

  void refuse(FrontRefusal refusal) { answer_and_close(refusal_reply(refusal)); }

  HttpReply refusal_reply(const FrontRefusal& refusal) const {
    return {refusal.status, server_->refusal_body ? server_->refusal_body(refusal) : R"({"success":false})"};
  }

  // The request's bytes go back to the budget, the rest of it is read out
  // and dropped after the answer.
  void answer_and_close(HttpReply reply) {
    server_->give_bytes(std::exchange(held_, 0));
    deadline_ = Clock::time_point::max();
    keep_alive_ = false;
    version_ = parser_ && parser_->is_header_done() ? parser_->get().version() : 11;
    parser_.reset();
    write_reply(std::move(reply));
  }

  void enqueue(bool too_large) {
    deadline_ = Clock::time_point::max();
    const auto& msg = parser_->get();
    HttpRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    for (const auto& field : msg)
      req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    req.body_too_large = too_large;
    if (!too_large) req.body = std::move(parser_->get().body());
    version_ = msg.version();
    keep_alive_ = !too_large && msg.keep_alive();
    // The body's room goes with the request until it is answered; a body
    // cut off at the limit is dropped here.
    std::size_t held = std::exchange(held_, 0);
    if (too_large) {
      parser_->get().body() = BodyText();
      server_->give_bytes(std::exchange(held, 0));
    }
    // The status routes: answered here, without a queue or another thread.
    if (server_->inline_answer && server_->express && server_->express(req))
      if (std::optional<HttpReply> reply = server_->inline_answer(req)) {
        server_->give_bytes(held);
        return write_reply(std::move(*reply));
      }
    server_->push(ReceivedRequest(std::move(req), shared_from_this(), held));
  }

  void on_written(beast::error_code ec) {
    out_.written();
    if (ec) return close();
    if (keep_alive_) return read_header();
    linger_close();
  }

  // Half-close and read out what the client still sends, so that an unread
  // body does not turn our answer into a connection reset.
  void linger_close() {
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    deadline_ = Clock::now() + server_->limits.linger;
    drain();
  }

  void drain() {
    if (closed_) return;
    if (!scratch_) scratch_ = std::make_unique<char[]>(kScratchBytes);
    socket_.async_read_some(asio::buffer(scratch_.get(), kScratchBytes),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->close();
                              self->drain();
                            });
  }

  static constexpr std::string_view kPlainRequestHint =
      "Send a plain request: the command and its arguments go in the JSON body, not in headers.";

  // A plain socket: the sweep keeps the deadlines, and a Beast stream's own
  // timing wrapped every read and write in a layer of handlers more.
  tcp::socket socket_;
  HttpServer::Impl* server_;
  OutgoingReply out_;
  std::size_t held_ = 0;  // this connection's bytes in the body budget
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::basic_string_body<char, std::char_traits<char>, BodyAllocator<char>>>> parser_;
  unsigned version_ = 11;
  bool keep_alive_ = false;
  bool closed_ = false;
  // Past it the sweep closes the connection; none while a worker has the request.
  Clock::time_point deadline_ = Clock::time_point::max();
  // Only a connection being read out after its last answer needs one: kept
  // in every connection, it made each 16 KiB larger than the rest of it.
  static constexpr std::size_t kScratchBytes = 16 * 1024;
  std::unique_ptr<char[]> scratch_;
};

void HttpServer::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      // Running out of descriptors or a connection reset before accept are
      // passing conditions; a listener that failed for good ends the queue.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
          ec == asio::error::connection_reset || ec == asio::error::interrupted ||
          ec == asio::error::try_again) {
        accept_retry.expires_after(std::chrono::milliseconds(50));
        accept_retry.async_wait([this](beast::error_code wec) {
          if (!wec) accept();
        });
        return;
      }
      close_queue(ec.message());
      return;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    sessions.remove_if([](const std::weak_ptr<Session>& w) { return w.expired(); });
    auto session = std::make_shared<Session>(std::move(socket), this);
    sessions.push_back(session);
    session->start();
    accept();
  });
}

void HttpServer::Impl::sweep_deadlines() {
  const auto period = std::clamp<Clock::duration>(limits.read_idle / 4, std::chrono::milliseconds(10),
                                                  std::chrono::seconds(1));
  sweep.expires_after(period);
  sweep.async_wait([this](beast::error_code ec) {
    if (ec || !acceptor.is_open()) return;
    const Clock::time_point now = Clock::now();
    sessions.remove_if([now](const std::weak_ptr<Session>& weak) {
      const std::shared_ptr<Session> session = weak.lock();
      if (session && session->past_deadline(now)) session->close();
      return !session;
    });
    sweep_deadlines();
  });
}

void HttpServer::Impl::shutdown_on_io_thread() {
  beast::error_code ignored;
  acceptor.close(ignored);
  accept_retry.cancel();
  sweep.cancel();
  for (auto& weak : sessions)
    if (auto s = weak.lock()) s->close();
  sessions.clear();
  work.reset();
}

ReceivedRequest::ReceivedRequest(HttpRequest request, std::shared_ptr<Session> session, std::size_t held)
    : request_(std::move(request)), session_(std::move(session)), held_(held) {}
ReceivedRequest::ReceivedRequest(ReceivedRequest&&) noexcept = default;
ReceivedRequest& ReceivedRequest::operator=(ReceivedRequest&& other) noexcept {
  if (this != &other) {
    if (session_) respond({500, R"({"error":"dropped","success":false})"});
    request_ = std::move(other.request_);
    session_ = std::move(other.session_);
    held_ = std::exchange(other.held_, 0);
  }
  return *this;
}
ReceivedRequest::~ReceivedRequest() {
  if (session_) respond({500, R"({"error":"dropped","success":false})"});
}

void ReceivedRequest::respond(HttpReply reply) {
  if (!session_) return;
  std::shared_ptr<Session> session = std::move(session_);
  session_.reset();
  session->give_back(std::exchange(held_, 0));
  asio::post(session->executor(), [session, reply = std::move(reply)]() mutable {
    session->write_reply(std::move(reply));
  });
}

BindOutcome HttpServer::bind(const BindOptions& options) {
  auto impl = std::make_unique<Impl>();
  impl->express = options.express;
  impl->limits = options.limits;
  impl->refusal_body = options.refusal_body;
  impl->body_budget = options.held_body_budget;
  std::vector<tcp::endpoint> endpoints;
  beast::error_code ec;
  // Literal addresses first, so an address never goes through name lookup.
  const asio::ip::address literal = asio::ip::make_address(options.host, ec);
  if (!ec) {
    endpoints.emplace_back(literal, options.port);
  } else {
    tcp::resolver resolver(impl->ioc);
    auto results = resolver.resolve(options.host, std::to_string(options.port),
                                    tcp::resolver::numeric_service, ec);
    if (ec) return {nullptr, ec.message()};
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  if (endpoints.empty()) return {nullptr, "could not resolve to any addresses"};

  if (!options.allow_non_loopback) {
    for (const auto& ep : endpoints)
      if (!describe_endpoint(ep).loopback) return {nullptr, options.non_loopback_refusal};
  }

  std::string last_error;
  for (const auto& ep : endpoints) {
    tcp::acceptor& acc = impl->acceptor;
    beast::error_code e;
    if (acc.is_open()) acc.close(e);
    acc.open(ep.protocol(), e);
    if (!e) acc.set_option(asio::socket_base::reuse_address(true), e);
    if (!e) acc.bind(ep, e);
    if (!e) acc.listen(kListenBacklog, e);
    if (!e) {
      last_error.clear();
      break;
    }
    last_error = e.message();
    beast::error_code ignored;
    acc.close(ignored);
  }
  if (!impl->acceptor.is_open()) return {nullptr, last_error};

  beast::error_code lec;
  const tcp::endpoint bound = impl->acceptor.local_endpoint(lec);
  if (lec) return {nullptr, lec.message()};
  impl->local = describe_endpoint(bound);

  impl->work.emplace(impl->ioc.get_executor());
  Impl* raw = impl.get();
  raw->accept();
  raw->sweep_deadlines();
  auto started = kplat::start_named_thread("kicad-http-accept", [raw] {
    // Its own arena: every reply passes through this thread.
    kplat::claim_thread_heap();
    raw->ioc.run();
    raw->close_queue("server closed");
  });
  if (started.error) return {nullptr, "accept thread: " + started.error.message()};
  raw->io_thread = std::move(started.thread);
  return {std::unique_ptr<HttpServer>(new HttpServer(std::move(impl))), {}};
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() {
  close();
  if (impl_->io_thread.joinable()) impl_->io_thread.join();
}

const ListenAddress& HttpServer::local_address() const { return impl_->local; }

std::variant<ReceivedRequest, std::string> HttpServer::recv(Lane lane) {
  return recv(lane, std::chrono::milliseconds::max(), {});
}

std::variant<ReceivedRequest, std::string> HttpServer::recv(Lane lane, std::chrono::milliseconds idle_after,
                                                            const std::function<void()>& on_idle) {
  std::unique_lock lock(impl_->queue_mutex);
  if (lane == Lane::Express) {
    std::deque<ReceivedRequest>& queue = impl_->express_queue;
    impl_->express_cv.wait(lock, [&] { return impl_->closed || !queue.empty(); });
    if (queue.empty()) return impl_->close_error;
    ReceivedRequest next = std::move(queue.front());
    queue.pop_front();
    return next;
  }
  // Requests that came while every worker was busy go first, in order.
  if (!impl_->queue.empty()) {
    ReceivedRequest next = std::move(impl_->queue.front());
    impl_->queue.pop_front();
    return next;
  }
  Impl::IdleWorker self;
  std::vector<Impl::IdleWorker*>& idle = impl_->idle_workers;
  const auto ready = [&] { return impl_->closed || self.handed.has_value(); };
  idle.push_back(&self);
  if (on_idle && idle_after != std::chrono::milliseconds::max()) {
    if (!self.wake.wait_for(lock, idle_after, ready)) {
      lock.unlock();
      on_idle();
      lock.lock();
    }
  }
  self.wake.wait(lock, ready);
  if (self.handed) return std::move(*self.handed);
  std::erase(idle, &self);
  return impl_->close_error;
}

std::size_t HttpServer::held_body_bytes() const { return impl_->held_bytes.load(); }

std::size_t HttpServer::idle_workers() const {
  std::lock_guard lock(impl_->queue_mutex);
  return impl_->idle_workers.size();
}

std::size_t HttpServer::waiting() const {
  std::lock_guard lock(impl_->queue_mutex);
  return impl_->queue.size();
}

void HttpServer::answer_express_inline(std::function<std::optional<HttpReply>(const HttpRequest&)> answer) {
  Impl* raw = impl_.get();
  asio::post(raw->ioc, [raw, answer = std::move(answer)]() mutable { raw->inline_answer = std::move(answer); });
}

void HttpServer::close() {
  impl_->close_queue("server closed");
  Impl* raw = impl_.get();
  asio::post(raw->ioc, [raw] { raw->shutdown_on_io_thread(); });
}

}  // namespace trelvo
