// The HTTP front's connection deadlines, on a real loopback socket: a client
// that sends nothing, or trickles a request, is closed once its time is up;
// a busy keep-alive client and a request that a worker holds are not.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <vector>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kicad-trelvo/road/http_front.h"

namespace trelvo_test {
namespace {

using namespace std::chrono_literals;

class FrontSocket {
 public:
  explicit FrontSocket(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~FrontSocket() { ::close(fd_); }
  bool connected() const { return connected_; }
  bool send(const std::string& text) { return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size()); }
  // Reads and drops what arrives until `wait` passes with nothing more;
  // the count of bytes read.
  std::size_t drain_for(std::chrono::milliseconds wait) {
    std::size_t count = 0;
    char buf[1 << 14];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return count;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return count;
      count += static_cast<std::size_t>(n);
    }
  }
  // What arrives within `wait`; closed tells whether the server hung up.
  std::string read_for(std::chrono::milliseconds wait, bool& closed) {
    std::string got;
    closed = false;
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return got;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return got;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed = true;
        return got;
      }
      got.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

constexpr const char* kGet = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// A front on a free loopback port, with the default limits.
std::unique_ptr<trelvo::HttpServer> loopback_front() {
  trelvo::BindOptions options;
  options.host = "127.0.0.1";
  trelvo::BindOutcome bound = trelvo::HttpServer::bind(options);
  EXPECT_TRUE(bound.server) << bound.error;
  return std::move(bound.server);
}

struct Front {
  std::unique_ptr<trelvo::HttpServer> server;
  std::thread worker;
  // `echo`: each answer is the request's target and body, for telling them apart.
  explicit Front(std::chrono::milliseconds hold, bool echo = false) {
    trelvo::BindOptions options;
    options.host = "127.0.0.1";
    options.limits.read_idle = 400ms;
    options.limits.write = 400ms;
    options.limits.linger = 400ms;
    trelvo::BindOutcome bound = trelvo::HttpServer::bind(options);
    EXPECT_TRUE(bound.server) << bound.error;
    server = std::move(bound.server);
    worker = std::thread([this, hold, echo] {
      for (;;) {
        auto next = server->recv();
        if (std::holds_alternative<std::string>(next)) return;
        std::this_thread::sleep_for(hold);
        auto& received = std::get<trelvo::ReceivedRequest>(next);
        const trelvo::HttpRequest& request = received.request();
        received.respond({200, echo ? "[" + request.method + " " + request.target + " " + std::string(std::string_view(request.body)) + "]"
                                    : std::string(R"({"ok":true})")});
      }
    });
  }
  ~Front() {
    server->close();
    worker.join();
  }
  std::uint16_t port() const { return server->local_address().port; }
};

TEST(HttpFrontDeadlines, SlowOrSilentClientsAreClosedBusyOnesAreNot) {
  struct Case {
    const char* why;
    std::chrono::milliseconds hold;  // how long the worker keeps each request
    int requests;                    // sent 150 ms apart on one connection
    bool trickle;                    // the last request arrives a byte at a time, never whole
    int answers;
  };
  const Case cases[] = {
      {"a client that sends nothing", 0ms, 0, false, 0},
      {"a request that never ends", 0ms, 0, true, 0},
      {"a keep-alive client busy past the idle time", 0ms, 6, false, 6},
      {"a worker that holds the request past the idle time", 900ms, 1, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Front front(c.hold);
    FrontSocket client(front.port());
    ASSERT_TRUE(client.connected());
    std::string replies;
    bool closed = false;
    for (int i = 0; i < c.requests; ++i) {
      ASSERT_TRUE(client.send(kGet));
      replies += client.read_for(i + 1 == c.requests ? c.hold + 300ms : 150ms, closed);
      ASSERT_FALSE(closed) << "closed after " << i + 1 << " request(s)";
    }
    if (c.trickle)
      for (const char ch : std::string("GET /x HTTP/1.1\r\nHost: 127"))
        if (!closed) {
          if (!client.send(std::string(1, ch))) closed = true;
          else replies += client.read_for(40ms, closed);
        }
    std::size_t answers = 0;
    for (std::size_t at = replies.find("HTTP/1.1 200"); at != std::string::npos; at = replies.find("HTTP/1.1 200", at + 1))
      ++answers;
    EXPECT_EQ(answers, static_cast<std::size_t>(c.answers));
    // Then silence: closed within the idle time and a sweep or two.
    if (!closed) client.read_for(3s, closed);
    EXPECT_TRUE(closed);
  }
}

// Requests without a body are whole with their header and are answered
// without a read for one; sent back to back with requests that have a body,
// on one connection, each is answered once, in order, with its own body.
TEST(HttpFrontDeadlines, BodilessAndBodiedRequestsBackToBackAreEachAnsweredInOrder) {
  Front front(0ms, true);
  FrontSocket client(front.port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send("GET /a HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                          "POST /b HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello"
                          "POST /c HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"
                          "GET /d HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  bool closed = false;
  std::string replies;
  for (int i = 0; i < 20 && replies.find("[GET /d ]") == std::string::npos && !closed; ++i)
    replies += client.read_for(100ms, closed);
  const char* expected[] = {"[GET /a ]", "[POST /b hello]", "[POST /c ]", "[GET /d ]"};
  std::size_t at = 0;
  for (const char* answer : expected) {
    const std::size_t found = replies.find(answer, at);
    ASSERT_NE(found, std::string::npos) << answer << " missing or out of order in:\n" << replies;
    at = found + 1;
  }
  EXPECT_FALSE(closed);
}

// A reply with parts written where they stand (a verb's largest spliced
// texts) arrives as one body, its length and its keep-alive connection as
// any other's: parts at the front, at the end, side by side, empty or of MB.
TEST(HttpFrontReplies, PartsInsertedIntoTheBodyArriveWholeInPlace) {
  std::unique_ptr<trelvo::HttpServer> server = loopback_front();
  ASSERT_TRUE(server);
  const std::string large(3u << 20, 'L');
  const std::string expected = "<front>[mid]" + large + "{end}";
  std::thread worker([&] {
    for (int i = 0;; ++i) {
      auto next = server->recv();
      if (std::holds_alternative<std::string>(next)) return;
      trelvo::HttpReply reply{200, i == 0 ? "[]{end}" : "plain"};
      if (i == 0) {
        const std::pair<std::size_t, std::string> parts[] = {{0, "<front>"}, {1, "mid"}, {2, ""}, {2, large}};
        for (const auto& [at, part] : parts) reply.inserts.push_back({at, {part.begin(), part.end()}});
      }
      std::get<trelvo::ReceivedRequest>(next).respond(std::move(reply));
    }
  });
  FrontSocket client(server->local_address().port);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send(kGet));
  bool closed = false;
  std::string got;
  for (int i = 0; i < 100 && got.find("{end}") == std::string::npos && !closed; ++i) got += client.read_for(100ms, closed);
  const std::size_t head_end = got.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << got.substr(0, 200);
  EXPECT_NE(got.find("Content-Length: " + std::to_string(expected.size())), std::string::npos) << got.substr(0, head_end);
  EXPECT_TRUE(got.compare(head_end + 4, std::string::npos, expected) == 0) << "the body came otherwise";
  // The next answer on the same connection comes after it, whole.
  ASSERT_TRUE(client.send(kGet));
  std::string next;
  for (int i = 0; i < 20 && next.find("plain") == std::string::npos && !closed; ++i) next += client.read_for(100ms, closed);
  EXPECT_NE(next.find("\r\n\r\nplain"), std::string::npos) << next;
  server->close();
  worker.join();
}

// The head of every reply is written by the front itself: its status line and
// fields must say what HTTP/1.0 and 1.1 clients need to know about the
// connection, and a 100-continue comes before the answer.
TEST(HttpFrontReplies, TheHeadSaysTheStatusAndWhetherTheConnectionStays) {
  std::unique_ptr<trelvo::HttpServer> server = loopback_front();
  ASSERT_TRUE(server);
  // The target names the answer: /<status>/<retry-after seconds>.
  std::thread worker([&] {
    for (;;) {
      auto next = server->recv();
      if (std::holds_alternative<std::string>(next)) return;
      auto& received = std::get<trelvo::ReceivedRequest>(next);
      const std::string& target = received.request().target;
      const std::size_t slash = target.find('/', 1);
      trelvo::HttpReply reply{static_cast<unsigned>(std::stoul(target.substr(1, slash - 1))), "body"};
      reply.retry_after_sec = static_cast<unsigned>(std::stoul(target.substr(slash + 1)));
      received.respond(std::move(reply));
    }
  });
  struct Case {
    const char* request;
    const char* head;  // the Date field's value left out
    bool stays_open;
  };
  const Case cases[] = {
      {"GET /200/0 HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: \r\nContent-Length: 4\r\n\r\n", true},
      {"GET /404/0 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nDate: \r\nConnection: close\r\n"
       "Content-Length: 4\r\n\r\n",
       false},
      {"GET /503/2 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 503 Service Unavailable\r\nContent-Type: application/json\r\nDate: \r\nRetry-After: 2\r\n"
       "Connection: keep-alive\r\nContent-Length: 4\r\n\r\n",
       true},
      {"GET /200/0 HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nDate: \r\nContent-Length: 4\r\n\r\n", false},
      {"POST /413/0 HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n{}",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 413 Payload Too Large\r\nContent-Type: application/json\r\n"
       "Date: \r\nContent-Length: 4\r\n\r\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    FrontSocket client(server->local_address().port);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(c.request));
    bool closed = false;
    std::string got;
    for (int i = 0; i < 50 && got.find("\r\n\r\nbody") == std::string::npos && !closed; ++i)
      got += client.read_for(100ms, closed);
    const std::size_t date = got.find("Date: ");
    ASSERT_NE(date, std::string::npos) << got;
    const std::size_t date_end = got.find("\r\n", date);
    EXPECT_EQ(got.substr(0, date + 6) + got.substr(date_end), std::string(c.head) + "body");
    // A connection that stays open is still there a while later.
    if (!closed) client.read_for(c.stays_open ? 200ms : 2000ms, closed);
    EXPECT_EQ(!closed, c.stays_open);
  }
  server->close();
  worker.join();
}

// Bytes the heap holds for the program: its arenas' chunks in use and its
// mapped blocks.
std::size_t heap_in_use() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

// A reply is let go once it is written: a keep-alive connection that idles
// after a large read must not hold its tens of MB until its next request.
TEST(HttpFrontReplies, AWrittenReplyIsNotKeptWhileItsConnectionStaysOpen) {
  std::unique_ptr<trelvo::HttpServer> server = loopback_front();
  ASSERT_TRUE(server);
  constexpr std::size_t kLarge = 48u << 20;
  std::thread worker([&] {
    for (;;) {
      auto next = server->recv();
      if (std::holds_alternative<std::string>(next)) return;
      trelvo::HttpReply reply{200, std::string(kLarge / 2, 'a')};
      const std::string part(kLarge / 2, 'b');
      reply.inserts.push_back({1, {part.begin(), part.end()}});
      std::get<trelvo::ReceivedRequest>(next).respond(std::move(reply));
    }
  });
  FrontSocket client(server->local_address().port);
  ASSERT_TRUE(client.connected());
  const std::size_t before = heap_in_use();
  ASSERT_TRUE(client.send(kGet));
  EXPECT_GT(client.drain_for(500ms), kLarge);
  const auto held_since = [before] {
    const std::size_t now = heap_in_use();
    return now > before ? now - before : 0;
  };
  std::size_t held = held_since();
  for (int i = 0; i < 200 && held > kLarge / 4; ++i) {
    std::this_thread::sleep_for(10ms);
    held = held_since();
  }
  EXPECT_LT(held, kLarge / 4) << "the connection still holds its written reply";
  // The connection is still open and answers again.
  ASSERT_TRUE(client.send(kGet));
  EXPECT_GT(client.drain_for(500ms), kLarge);
  server->close();
  worker.join();
}

// Workers waiting for requests are taken last in, first out: one request at
// a time always lands on the worker that finished last, and one that comes
// while that worker is busy on the one that finished before it.
TEST(HttpFrontWorkers, ARequestGoesToTheWorkerThatFinishedLast) {
  std::unique_ptr<trelvo::HttpServer> front = loopback_front();
  ASSERT_TRUE(front);
  trelvo::HttpServer& server = *front;
  constexpr int kWorkers = 3;
  std::promise<void> release_hold;
  std::shared_future<void> hold = release_hold.get_future().share();
  std::vector<std::thread> workers;
  for (int id = 0; id < kWorkers; ++id)
    workers.emplace_back([&server, hold, id] {
      for (;;) {
        auto next = server.recv();
        if (std::holds_alternative<std::string>(next)) return;
        auto& received = std::get<trelvo::ReceivedRequest>(next);
        if (received.request().target == "/hold") hold.wait();
        received.respond({200, "[worker " + std::to_string(id) + "]"});
      }
    });
  const auto wait_idle = [&server](std::size_t count) {
    for (int i = 0; i < 5000 && server.idle_workers() != count; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(server.idle_workers(), count);
  };
  const auto answer = [](FrontSocket& client) {
    bool closed = false;
    std::string got;
    for (int i = 0; i < 50 && got.find("]") == std::string::npos && !closed; ++i) got += client.read_for(100ms, closed);
    const std::size_t at = got.find("[worker ");
    return at == std::string::npos ? std::string("none") : got.substr(at + 8, 1);
  };
  const auto send = [](FrontSocket& client, const char* target) {
    return client.send(std::string("GET ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  };
  FrontSocket first(server.local_address().port), second(server.local_address().port);
  ASSERT_TRUE(first.connected() && second.connected());

  wait_idle(kWorkers);
  ASSERT_TRUE(send(first, "/a"));
  const std::string last = answer(first);
  ASSERT_NE(last, "none");
  for (int i = 0; i < 5; ++i) {
    wait_idle(kWorkers);
    ASSERT_TRUE(send(first, "/a"));
    EXPECT_EQ(answer(first), last) << "request " << i + 2;
  }
  // The last worker holds a request: the next goes to another, and once both
  // are done, the one released last takes the one after.
  wait_idle(kWorkers);
  ASSERT_TRUE(send(first, "/hold"));
  wait_idle(kWorkers - 1);
  ASSERT_TRUE(send(second, "/a"));
  const std::string other = answer(second);
  EXPECT_NE(other, last);
  wait_idle(kWorkers - 1);
  release_hold.set_value();
  EXPECT_EQ(answer(first), last);
  wait_idle(kWorkers);
  ASSERT_TRUE(send(second, "/a"));
  EXPECT_EQ(answer(second), last);

  server.close();
  for (std::thread& worker : workers) worker.join();
}

}  // namespace
}  // namespace trelvo_test
