#include "tests/support/fake_desktop_api.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace trelvo_test {

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

bool send_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

nlohmann::json RecordedRequest::json() const {
  return nlohmann::json::parse(body, nullptr, false);
}

std::string RecordedRequest::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? "" : it->second;
}

bool RecordedRequest::has_header(const std::string& lower_name) const {
  return headers.count(lower_name) != 0;
}

FakeDesktopApi::FakeDesktopApi() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listen_fd_ < 0) throw std::runtime_error("fake desktop API: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error("fake desktop API: bind/listen on 127.0.0.1 failed");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

FakeDesktopApi::~FakeDesktopApi() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
}

std::string FakeDesktopApi::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeDesktopApi::set_responder(std::function<FakeDesktopReply(const RecordedRequest&)> responder) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
}

std::vector<RecordedRequest> FakeDesktopApi::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<nlohmann::json> FakeDesktopApi::taskbar_args() const {
  std::vector<nlohmann::json> out;
  for (const RecordedRequest& r : requests()) {
    const nlohmann::json body = r.json();
    if (body.is_object() && body.value("command", "") == "desktop_taskbar") out.push_back(body["args"]);
  }
  return out;
}

void FakeDesktopApi::clear() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

void FakeDesktopApi::serve() {
  while (true) {
    pollfd p{listen_fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, 100);
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    if (ready <= 0) continue;
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    handle(fd);
    ::close(fd);
  }
}

void FakeDesktopApi::handle(int fd) {
  std::string data;
  char buf[4096];
  std::size_t header_end = std::string::npos;
  while (header_end == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    data.append(buf, static_cast<std::size_t>(n));
    header_end = data.find("\r\n\r\n");
  }
  RecordedRequest req;
  std::size_t line_end = data.find("\r\n");
  const std::string request_line = data.substr(0, line_end);
  const std::size_t sp1 = request_line.find(' ');
  const std::size_t sp2 = request_line.find(' ', sp1 + 1);
  req.method = request_line.substr(0, sp1);
  req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t pos = line_end + 2;
  while (pos < header_end) {
    const std::size_t eol = data.find("\r\n", pos);
    const std::string line = data.substr(pos, eol - pos);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos)
      req.headers[lower(line.substr(0, colon))] = trim(line.substr(colon + 1));
    pos = eol + 2;
  }
  const std::size_t length =
      req.has_header("content-length") ? std::stoul(req.header("content-length")) : 0;
  std::string body = data.substr(header_end + 4);
  while (body.size() < length) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    body.append(buf, static_cast<std::size_t>(n));
  }
  req.body = body.substr(0, length);

  std::function<FakeDesktopReply(const RecordedRequest&)> responder;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(req);
    responder = responder_;
  }
  const FakeDesktopReply reply = responder ? responder(req) : FakeDesktopReply{200, R"({"success":true})"};
  const std::string response = "HTTP/1.1 " + std::to_string(reply.first) +
                               " OK\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(reply.second.size()) +
                               "\r\nConnection: close\r\n\r\n" + reply.second;
  send_all(fd, response);
}

}  // namespace trelvo_test
