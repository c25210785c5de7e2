#include "tests/support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace trelvo_test {
namespace {

int connect_to(const std::string& address, std::uint16_t port) {
  sockaddr_storage storage{};
  socklen_t len = 0;
  int family = AF_INET;
  if (address.find(':') != std::string::npos) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&storage);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(port);
    if (inet_pton(AF_INET6, address.c_str(), &a6->sin6_addr) != 1)
      throw std::runtime_error("bad address " + address);
    len = sizeof(sockaddr_in6);
    family = AF_INET6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&storage);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &a4->sin_addr) != 1)
      throw std::runtime_error("bad address " + address);
    len = sizeof(sockaddr_in);
  }
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  // A hung server fails the test instead of hanging it. Three minutes: verbs
  // that run kicad-cli a few times in a row take over one on a loaded machine.
  timeval tv{180, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&storage), len) != 0) {
    const std::string why = std::strerror(errno);
    close(fd);
    throw std::runtime_error("connect to " + address + ":" + std::to_string(port) + " failed: " + why);
  }
  return fd;
}

HttpResult parse_response(const std::string& raw) {
  HttpResult out;
  std::size_t pos = 0;
  // Skip interim 1xx answers.
  for (;;) {
    const auto head_end = raw.find("\r\n\r\n", pos);
    if (head_end == std::string::npos) return out;
    const std::string head = raw.substr(pos, head_end - pos);
    const auto sp = head.find(' ');
    const int status = sp == std::string::npos ? 0 : std::atoi(head.c_str() + sp + 1);
    if (status >= 100 && status < 200) {
      pos = head_end + 4;
      continue;
    }
    out.status = status;
    std::size_t line_start = head.find("\r\n");
    while (line_start != std::string::npos) {
      line_start += 2;
      const auto line_end = head.find("\r\n", line_start);
      const std::string line = head.substr(line_start, line_end == std::string::npos
                                                           ? std::string::npos
                                                           : line_end - line_start);
      const auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        out.headers[name] = value;
      }
      line_start = line_end;
    }
    out.body = raw.substr(head_end + 4);
    if (auto it = out.headers.find("content-length"); it != out.headers.end()) {
      const auto n = static_cast<std::size_t>(std::stoull(it->second));
      if (out.body.size() > n) out.body.resize(n);
    }
    return out;
  }
}

}  // namespace

nlohmann::json HttpResult::json() const { return nlohmann::json::parse(body, nullptr, false); }

HttpResult raw_exchange(std::uint16_t port, const std::string& bytes, const std::string& address) {
  const int fd = connect_to(address, port);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may answer and close before taking it all
    sent += static_cast<std::size_t>(n);
  }
  std::string raw;
  char buf[16384];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return parse_response(raw);
}

HttpResult http_call(std::uint16_t port, const HttpCall& call) {
  std::string req = call.method + " " + call.path + " HTTP/1.1\r\n";
  if (call.host.empty()) {
    const bool v6 = call.address.find(':') != std::string::npos;
    req += "Host: " + (v6 ? "[" + call.address + "]" : call.address) + ":" + std::to_string(port) + "\r\n";
  } else if (call.host != "-") {
    req += "Host: " + call.host + "\r\n";
  }
  req += "Connection: close\r\n";
  if (!call.body.empty() || call.method == "POST")
    req += "Content-Length: " + std::to_string(call.body.size()) + "\r\n";
  for (const auto& [k, v] : call.headers) req += k + ": " + v + "\r\n";
  req += "\r\n";
  req += call.body;
  return raw_exchange(port, req, call.address);
}

HttpResult get(std::uint16_t port, const std::string& path) {
  HttpCall call;
  call.path = path;
  return http_call(port, call);
}

HttpResult post_command_text(std::uint16_t port, const std::string& body, const Headers& headers) {
  HttpCall call;
  call.method = "POST";
  call.path = "/command";
  call.body = body;
  call.headers = headers;
  return http_call(port, call);
}

HttpResult post_command(std::uint16_t port, const nlohmann::json& body, const Headers& headers) {
  return post_command_text(port, body.dump(), headers);
}

}  // namespace trelvo_test
