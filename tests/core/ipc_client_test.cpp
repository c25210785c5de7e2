// The IPC client against a peer that accepts the connection on KiCad's
// socket and then never says a word (a KiCad whose API is stuck or still
// starting): each connect, call and close ends with a failure the caller can
// report, never a wait without end. The nng this build links waited forever
// in a blocking dial or close against such a peer.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kicad-core/ipc/client.h"
#include "kicad-core/ipc/kiapi.h"
#include "tests/support/test_paths.h"

namespace {

// Listens on a Unix socket and keeps every connection open without reading
// or writing.
class SilentPeer {
 public:
  explicit SilentPeer(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 16) == 0;
    if (ok_) accepting_ = std::thread([this] {
      while (!stop_) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c >= 0) held_.push_back(c);
      }
    });
  }
  ~SilentPeer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (accepting_.joinable()) accepting_.join();
    for (int c : held_) ::close(c);
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread accepting_;
  std::vector<int> held_;
};

TEST(IpcClientSilentPeer, EveryConnectCallAndCloseEndsWithAFailure) {
  trelvo_test::TempDir dir("zelk-ipc-silent-");
  const std::string path = (dir.path / "api.sock").string();
  SilentPeer peer(path);
  ASSERT_TRUE(peer.ok());

  // Runs on its own thread so that a hang fails the test instead of holding
  // the run; repeated, as the hang came after a few rounds.
  auto rounds = std::make_shared<std::promise<std::vector<std::string>>>();
  std::future<std::vector<std::string>> ended = rounds->get_future();
  std::thread([rounds, path] {
    std::vector<std::string> failures;
    for (int i = 0; i < 12; ++i) {
      auto client = kcore::ipc::IpcClient::connect({"zelk-test-silent", "ipc://" + path, std::chrono::milliseconds(400)});
      if (!kcore::ipc::ipc_ok(client)) {
        failures.push_back(std::get<1>(client).description());
        continue;
      }
      auto docs = kcore::ipc::get_open_pcb_documents(*std::get<0>(client));
      failures.push_back(kcore::ipc::ipc_ok(docs) ? "answered" : std::get<1>(docs).description());
    }
    rounds->set_value(std::move(failures));
  }).detach();
  // Twelve rounds of at most a 400 ms dial or call and a 3 s close each.
  if (ended.wait_for(std::chrono::seconds(90)) != std::future_status::ready) {
    ADD_FAILURE() << "a connect, call or close against a silent peer never ended";
    std::fflush(nullptr);
    std::_Exit(1);  // the stuck thread cannot be stopped
  }
  const std::vector<std::string> failures = ended.get();
  ASSERT_EQ(failures.size(), 12u);
  for (std::string f : failures) {
    for (char& c : f) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(f.find("timed out"), std::string::npos) << f;
  }
}

}  // namespace
