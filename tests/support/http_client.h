#pragma once
// A small blocking HTTP/1.1 client over a raw socket, so tests control every
// byte sent (Host, Origin, odd bodies) and read every byte answered.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace trelvo_test {

struct HttpResult {
  int status = 0;  // 0 when nothing came back
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  nlohmann::json json() const;  // the body parsed (null when it is not JSON)
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpCall {
  std::string method = "GET";
  std::string path = "/status";
  std::string body;
  Headers headers;  // sent after Host, Content-Length and Connection
  // The Host header; empty means "127.0.0.1:<port>"; "-" sends none.
  std::string host;
  std::string address = "127.0.0.1";  // where to connect (IPv4 or IPv6 literal)
};

// One request on a fresh connection (Connection: close), read to the end.
HttpResult http_call(std::uint16_t port, const HttpCall& call);

// Sends the bytes as they are and reads the answer until the server closes.
HttpResult raw_exchange(std::uint16_t port, const std::string& bytes,
                        const std::string& address = "127.0.0.1");

HttpResult get(std::uint16_t port, const std::string& path);
// POST /command with the body text; extra headers as given.
HttpResult post_command_text(std::uint16_t port, const std::string& body, const Headers& headers = {});
HttpResult post_command(std::uint16_t port, const nlohmann::json& body, const Headers& headers = {});

}  // namespace trelvo_test
