#pragma once
// A fake of the host application's desktop API on loopback: records every
// POST and answers the desktop commands from the stand-in desktop (its
// windows with kind, z order and hung flag, its monitors, screenshots written
// as PNG files to a temporary folder), unless the test answers itself.
// DesktopApiTest is the fixture that the host-call, direct-API and taskbar
// tests share.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-platform/standin/standin_desktop.h"
#include "tests/support/scoped_env.h"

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

  // Default: default_reply. A responder may fall back on default_reply.
  void set_responder(std::function<FakeDesktopReply(const RecordedRequest&)> responder);
  // The host's answer from the stand-in desktop: desktop_list_windows,
  // desktop_list_monitors, desktop_bring_to_front, desktop_close_window and
  // desktop_screenshot_window act on it; the taskbar, caption, demo panel,
  // identity, bounds, notify, record and process commands are accepted; any
  // other command is refused as unknown.
  FakeDesktopReply default_reply(const RecordedRequest& request);
  // The window list says some windows could not be read.
  void set_degraded(bool degraded);
  std::filesystem::path shots_dir() const { return shots_dir_; }
  std::vector<RecordedRequest> requests() const;
  // The `args` of every recorded command of that name, in order.
  std::vector<nlohmann::json> command_args(const std::string& command) const;
  std::vector<nlohmann::json> taskbar_args() const { return command_args("desktop_taskbar"); }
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
  bool degraded_ = false;
  int shots_ = 0;
  std::filesystem::path shots_dir_;
};

// The host's picture as the real one stores it: with resizeMax, a reduced
// copy ("-safe.png") beside the full one, its size in safeWidth/safeHeight
// and coordMap.image.
FakeDesktopReply resizing_host_reply(FakeDesktopApi& api, const RecordedRequest& request);

// A private home folder (HOME and USERPROFILE), no desktop API address and
// no token set, a clear back-off, no current caller, and the stand-in
// desktop in its starting state; the fake host is at api_.
class DesktopApiTest : public ::testing::Test {
 protected:
  DesktopApiTest();
  ~DesktopApiTest() override;
  // Points ZELK_DIRECT_API_URL at the fake host.
  void use_fake_host();
  void write_port_file(const std::string& text);
  // A KiCad process and its top-level window on the stand-in desktop.
  kplat::desktop::Hwnd add_kicad_window(const std::string& title, kplat::desktop::Hwnd handle = 0,
                                        const std::string& exe = "pcbnew.exe");

  kplat::desktop::ScopedStandinDesktop desk_;
  ScopedEnv env_;
  std::filesystem::path home_;
  FakeDesktopApi api_;
};

}  // namespace trelvo_test
