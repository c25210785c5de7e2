#include "tests/support/fake_desktop_api.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>

#include <png.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kicad-core/host/direct_api.h"
#include "kicad-core/server_state/doc_users.h"
#include "kicad-platform/desktop/enumerate.h"
#include "kicad-platform/desktop/processes.h"
#include "kicad-platform/desktop/windows.h"
#include "kicad-core/base/png_image.h"
#include "tests/support/files.h"
#include "tests/support/test_paths.h"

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

namespace kd = kplat::desktop;
using nlohmann::json;

FakeDesktopReply json_reply(const json& body) { return {200, body.dump()}; }

FakeDesktopReply refused(const std::string& code, const std::string& error) {
  return json_reply({{"success", false}, {"errorCode", code}, {"error", error}});
}

json rect_json(const kd::OsRect& r) {
  return {{"x", r.left}, {"y", r.top}, {"width", r.right - r.left}, {"height", r.bottom - r.top}};
}

// The host's own classification, enough for the tests: dialogs by class or
// owner, editors by their program.
std::string host_kind(const kd::WindowSpec& w, const std::string& image) {
  if (w.className == "#32770" || w.owner != 0) return "dialog";
  if (image == "kicad.exe") return "project_manager";
  if (image == "eeschema.exe") return "schematic_editor";
  if (image == "pcbnew.exe") return "pcb_editor";
  return "other";
}

bool write_png(const std::filesystem::path& file, const kd::WindowCapture& shot) {
  FILE* out = std::fopen(file.c_str(), "wb");
  if (!out) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  bool ok = png && info && setjmp(png_jmpbuf(png)) == 0;
  if (ok) {
    png_init_io(png, out);
    png_set_IHDR(png, info, static_cast<png_uint_32>(shot.width), static_cast<png_uint_32>(shot.height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (std::int32_t y = 0; y < shot.height; ++y)
      png_write_row(png, shot.rgb.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(shot.width) * 3);
    png_write_end(png, nullptr);
  }
  png_destroy_write_struct(&png, &info);
  std::fclose(out);
  return ok;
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
  shots_dir_ = make_temp_dir("zelk-shots-");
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
  std::error_code ec;
  std::filesystem::remove_all(shots_dir_, ec);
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

std::vector<nlohmann::json> FakeDesktopApi::command_args(const std::string& command) const {
  std::vector<nlohmann::json> out;
  for (const RecordedRequest& r : requests()) {
    const nlohmann::json body = r.json();
    if (body.is_object() && body.value("command", "") == command) out.push_back(body["args"]);
  }
  return out;
}

void FakeDesktopApi::set_degraded(bool degraded) {
  std::lock_guard lock(mutex_);
  degraded_ = degraded;
}

FakeDesktopReply FakeDesktopApi::default_reply(const RecordedRequest& request) {
  const json body = request.json();
  if (!body.is_object() || !body.contains("command") || !body["command"].is_string())
    return refused("bad_request", "the body is not a Command");
  const std::string command = body["command"];
  const json args = body.value("args", json::object());
  kd::StandinDesktop& desk = kd::standin_desktop();
  const kd::Hwnd hwnd = args.contains("hwnd") && args["hwnd"].is_number_unsigned() ? args["hwnd"].get<kd::Hwnd>() : 0;
  auto no_window = [&] { return refused("no_window", "hwnd " + std::to_string(hwnd) + " is not a window"); };

  if (command == "desktop_list_windows") {
    json windows = json::array();
    std::int64_t z = 0;
    for (kd::Hwnd h : desk.top_level_windows()) {
      const std::optional<kd::WindowSpec> w = desk.window(h);
      if (!w || !w->visible) continue;
      const std::string image = kd::exe_name_of_pid(w->pid);
      windows.push_back({{"hwnd", h},           {"title", w->title},   {"className", w->className},
                         {"kind", host_kind(*w, image)}, {"z", z++},  {"rect", rect_json(w->rect)},
                         {"owner", w->owner},   {"pid", w->pid},       {"image", image},
                         {"minimized", w->minimized}, {"maximized", w->maximized}, {"hung", desk.hung(h)}});
    }
    std::lock_guard lock(mutex_);
    return json_reply({{"success", true}, {"windows", windows}, {"degraded", degraded_}});
  }
  if (command == "desktop_list_monitors") {
    json monitors = json::array();
    for (const kd::MonitorInfo& m : desk.monitor_list())
      monitors.push_back({{"device", m.device}, {"primary", m.primary}, {"rect", rect_json(m.monitor)},
                          {"work", rect_json(m.work)}});
    return json_reply({{"success", true}, {"output", {{"monitors", monitors}}}});
  }
  if (command == "desktop_bring_to_front") {
    if (!desk.exists(hwnd)) return no_window();
    desk.show_window(hwnd, kd::kSwRestore);
    desk.inject_foreground(hwnd);  // the host may take the foreground; the server may not
    return json_reply({{"success", true}, {"output", {{"hwnd", hwnd}, {"foreground", true}}}});
  }
  if (command == "desktop_close_window") {
    if (!desk.exists(hwnd)) return no_window();
    (void)desk.post_message(hwnd, kd::kWmClose, 0, 0);
    return json_reply({{"success", true}, {"data", {{"closed", !desk.exists(hwnd)}, {"forced", false}}}});
  }
  if (command == "desktop_screenshot_window") {
    if (!desk.exists(hwnd)) return no_window();
    std::vector<kd::Hwnd> targets = {hwnd};
    for (kd::Hwnd h : desk.top_level_windows()) {
      const std::optional<kd::WindowSpec> w = desk.window(h);
      if (w && w->owner == hwnd && w->visible) targets.push_back(h);
    }
    json shots = json::array();
    json first;
    std::uint64_t bytes = 0;
    for (kd::Hwnd h : targets) {
      const kd::Outcome<kd::WindowCapture> shot = kd::capture_window(h);
      if (!shot) return refused("capture_failed", shot.error());
      std::string id;
      std::filesystem::path file;
      {
        std::lock_guard lock(mutex_);
        id = "shot-" + std::to_string(++shots_);
        file = shots_dir_ / (id + ".png");
      }
      if (!write_png(file, *shot)) return refused("write_failed", "cannot write " + file.string());
      if (h == hwnd) bytes = std::filesystem::file_size(file);
      const std::optional<kd::WindowSpec> w = desk.window(h);
      json entry = {{"hwnd", h},
                    {"title", w ? w->title : ""},
                    {"fullPath", file.string()},
                    {"coordMap", {{"shotId", id}, {"scale", 1}}},
                    {"rect", rect_json(w ? w->rect : kd::OsRect{})}};
      if (h == hwnd) first = entry;
      shots.push_back(std::move(entry));
    }
    const std::optional<kd::WindowSpec> w = desk.window(hwnd);
    return json_reply({{"success", true},
                       {"output",
                        {{"fullPath", first["fullPath"]},
                         {"coordMap", first["coordMap"]},
                         {"fullWidth", w->rect.right - w->rect.left},
                         {"fullHeight", w->rect.bottom - w->rect.top},
                         {"fullBytes", bytes},
                         {"source", "printwindow"},
                         {"screenshots", shots}}}});
  }
  if (command == "desktop_caption") return json_reply({{"success", true}, {"output", {{"id", args.value("id", "")}}}});
  if (command == "desktop_demo_panel") return json_reply({{"ok", true}, {"output", {{"panel", args}}}});
  static const char* const kAccepted[] = {"desktop_taskbar",      "desktop_set_window_identity",
                                          "desktop_set_window_bounds", "notify_user", "notify_dismiss",
                                          "notify_events",        "desktop_record_start", "desktop_record_stop",
                                          "desktop_caption_hide", "process_list"};
  for (const char* accepted : kAccepted) {
    if (command == accepted) return json_reply({{"success", true}});
  }
  return refused("unknown_command", "the desktop API has no command " + command);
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
  const FakeDesktopReply reply = responder ? responder(req) : default_reply(req);
  const std::string response = "HTTP/1.1 " + std::to_string(reply.first) +
                               " OK\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(reply.second.size()) +
                               "\r\nConnection: close\r\n\r\n" + reply.second;
  send_all(fd, response);
}

}  // namespace trelvo_test

namespace trelvo_test {

DesktopApiTest::DesktopApiTest() : home_(make_temp_dir("zelk-home-")) {
  env_.set("HOME", home_.string()).set("USERPROFILE", home_.string());
  env_.unset("ZELK_DIRECT_API_URL").unset("ZELK_BRIDGE_TOKEN");
  kcore::zq_reset_backoff();
  kcore::set_current_caller({});
}

DesktopApiTest::~DesktopApiTest() {
  kcore::zq_observe_sends({});
  kcore::zq_reset_backoff();
  kcore::set_current_caller({});
  std::error_code ec;
  std::filesystem::remove_all(home_, ec);
}

void DesktopApiTest::use_fake_host() { env_.set("ZELK_DIRECT_API_URL", api_.base_url()); }

void DesktopApiTest::write_port_file(const std::string& text) {
  std::filesystem::create_directories(home_ / ".zelk");
  FILE* f = std::fopen((home_ / ".zelk" / "direct-api-port").c_str(), "w");
  ASSERT_TRUE(f);
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

kplat::desktop::Hwnd DesktopApiTest::add_kicad_window(const std::string& title, kplat::desktop::Hwnd handle,
                                                      const std::string& exe) {
  // Above Linux's largest pid (2^22), so no real process shares it: the
  // liveness and settings checks read /proc for a pid the desktop lists.
  static std::uint32_t next_pid = 4'195'000;
  const std::uint32_t pid = next_pid++;
  desk_->add_process({pid, 1, exe, "C:\\Program Files\\KiCad\\9.0\\bin\\" + exe, 1'700'000'000});
  kplat::desktop::WindowSpec spec;
  spec.handle = handle;
  spec.title = title;
  spec.className = "wxWindowNR";
  spec.pid = pid;
  spec.rect = {100, 100, 1100, 800};
  return desk_->add_window(spec);
}

// The host's picture as the real one stores it: with resizeMax, a reduced
// copy beside the full one and its size in coordMap.image.
FakeDesktopReply resizing_host_reply(FakeDesktopApi& api, const RecordedRequest& request) {
  FakeDesktopReply base = api.default_reply(request);
  const nlohmann::json body = request.json();
  if (body.value("command", "") != "desktop_screenshot_window") return base;
  nlohmann::json reply = nlohmann::json::parse(base.second);
  if (reply.value("success", false) != true) return base;
  nlohmann::json& out = reply["output"];
  const std::string full = out["fullPath"];
  const kcore::Result<kcore::RgbaPixels> px = kcore::decode_png_rgba(read_file(full));
  if (!px) return base;
  std::uint32_t w = px->width, h = px->height;
  const nlohmann::json& args = body["args"];
  if (args.contains("resizeMax") && w > args["resizeMax"].get<std::uint32_t>()) {
    const std::uint32_t nw = args["resizeMax"], nh = std::max<std::uint32_t>(1, h * nw / w);
    std::vector<std::uint8_t> small(static_cast<std::size_t>(nw) * nh * 4);
    for (std::uint32_t y = 0; y < nh; ++y)
      for (std::uint32_t x = 0; x < nw; ++x)
        std::copy_n(&px->pixels[(static_cast<std::size_t>(y * h / nh) * w + x * w / nw) * 4], 4,
                    &small[(static_cast<std::size_t>(y) * nw + x) * 4]);
    const std::string safe = full.substr(0, full.size() - 4) + "-safe.png";
    write_file(safe, *kcore::encode_png_rgba(small.data(), nw, nh));
    out["safePath"] = safe;
    out["safeWidth"] = nw;
    out["safeHeight"] = nh;
    out["safeBytes"] = std::filesystem::file_size(safe);
    w = nw;
    h = nh;
  }
  out["coordMap"]["image"] = {{"w", w}, {"h", h}};
  return {200, reply.dump()};
}

}  // namespace trelvo_test
