#pragma once
// A fake of the host application's desktop API on loopback: records every
// POST and answers what the test tells it to.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace trelvo_test {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;

  nlohmann::json json() const;
  std::string header(const std::string& lower_name) const;
  bool has_header(const std::string& lower_name) const;
};

// HTTP status and body.
using FakeDesktopReply = std::pair<int, std::string>;

class FakeDesktopApi {
 public:
  FakeDesktopApi();
  ~FakeDesktopApi();
  FakeDesktopApi(const FakeDesktopApi&) = delete;
  FakeDesktopApi& operator=(const FakeDesktopApi&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base_url() const;

  // Default: 200 with {"success": true}.
  void set_responder(std::function<FakeDesktopReply(const RecordedRequest&)> responder);
  std::vector<RecordedRequest> requests() const;
  // The `args` of every recorded "desktop_taskbar" command, in order.
  std::vector<nlohmann::json> taskbar_args() const;
  void clear();

 private:
  void serve();
  void handle(int fd);

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
  std::function<FakeDesktopReply(const RecordedRequest&)> responder_;
  bool stopping_ = false;
};

}  // namespace trelvo_test
