#include "kicad-core/host/direct_api.h"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/server_state/doc_users.h"
#include "kicad-platform/desktop/clock.h"
#include "kicad-core/base/png_image.h"
#include "tests/support/fake_desktop_api.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_paths.h"

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

namespace kd = kplat::desktop;
constexpr const char* kToken = "s3cret-bridge-token";

class DirectApiTest : public trelvo_test::DesktopApiTest {
 protected:
  // A loopback port that refuses connections.
  static std::string dead_url() {
    std::uint16_t port;
    { trelvo_test::FakeDesktopApi closed; port = closed.port(); }
    return "http://127.0.0.1:" + std::to_string(port);
  }
};

}  // namespace

TEST_F(DirectApiTest, BaseUrlFromTheEnvironmentOrThePortFile) {
  struct Case {
    const char* env;   // nullptr: unset
    const char* file;  // nullptr: no port file
    const char* want;  // nullptr: no URL
  };
  const Case kCases[] = {
      {nullptr, "8080", "http://127.0.0.1:8080"},
      {nullptr, " +8080\n", "http://127.0.0.1:8080"},
      {nullptr, "127.0.0.1:9000", "http://127.0.0.1:9000"},
      {nullptr, "http://localhost:7000//", "http://localhost:7000"},
      {nullptr, "70000", nullptr},
      {nullptr, "-1", nullptr},
      {nullptr, "+", nullptr},
      {nullptr, "port", nullptr},
      {nullptr, "   ", nullptr},
      {nullptr, nullptr, nullptr},
      {" http://127.0.0.1:5000/ ", "8080", "http://127.0.0.1:5000"},
      {"  ", "8080", "http://127.0.0.1:8080"},
      {"http://[::1]:5000", nullptr, "http://[::1]:5000"},
      // Never off the machine: the token and the caller's identity go with every call.
      {"http://192.168.1.20:5000", "8080", nullptr},
      {"https://bridge.example.com", nullptr, nullptr},
      {"http://127.0.0.1.evil.com:80", nullptr, nullptr},
      {"http://user@10.0.0.1:80", nullptr, nullptr},
      {nullptr, "10.1.1.1:9000", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.env ? c.env : "(unset)") + " / " + (c.file ? c.file : "(no file)"));
    if (c.env) env_.set("ZELK_DIRECT_API_URL", c.env);
    else env_.unset("ZELK_DIRECT_API_URL");
    fs::remove(home_ / ".zelk" / "direct-api-port");
    if (c.file) write_port_file(c.file);
    const auto got = kcore::zq_base_url();
    if (c.want) EXPECT_EQ(got.value_or("<none>"), c.want);
    else EXPECT_FALSE(got) << *got;
  }
}

TEST(DirectApiLoopback, OnlyLoopbackHostsCount) {
  const std::pair<const char*, bool> kCases[] = {
      {"http://127.0.0.1:1", true},      {"http://127.9.8.7", true},     {"http://localhost:5", true},
      {"http://LOCALHOST/x", true},      {"http://[::1]:80/", true},     {"https://127.0.0.1", true},
      {"http://128.0.0.1", false},       {"http://[::2]:80", false},     {"http://0.0.0.0:80", false},
      {"ftp://127.0.0.1", false},        {"127.0.0.1:80", false},        {"http://localhost.evil:80", false},
      {"http://evil@127.0.0.1", true},   {"http://127.0.0.1@evil", false},
  };
  for (auto [url, loopback] : kCases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(kcore::is_loopback_url(url), loopback);
  }
}

TEST_F(DirectApiTest, CallCarriesThisThreadsCallerAndTheToken) {
  auto& host = api_;
  use_fake_host();
  env_.set("ZELK_BRIDGE_TOKEN", kToken);
  kcore::set_current_caller({"agent-7", "box", "checking"});
  testing::internal::CaptureStderr();
  ASSERT_TRUE(kcore::zq_desktop_taskbar(42, {{"progress", {{"state", "none"}}}, {"hwnd", 43}}));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find(kToken), std::string::npos);

  const auto reqs = host.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/command");
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.header("accept"), "application/json");
  EXPECT_EQ(r.header("x-zelk-caller-thread"), "agent-7");
  EXPECT_EQ(r.header("x-zelk-caller-container"), "box");
  EXPECT_EQ(r.header("x-zelk-caller-reason"), "checking");
  EXPECT_EQ(r.header("x-zelk-caller-delegate"), "kicad");
  EXPECT_EQ(r.header("x-zelk-bridge-token"), kToken);
  EXPECT_EQ(r.json(), json({{"command", "desktop_taskbar"},
                            {"args", {{"hwnd", 43}, {"progress", {{"state", "none"}}}}}}));
}

TEST_F(DirectApiTest, WithoutACallerTheServerNamesItselfAndSendsNoEmptyHeaders) {
  auto& host = api_;
  write_port_file(std::to_string(host.port()));
  kcore::set_current_caller({"  ", "box", ""});  // a blank thread counts as none
  ASSERT_TRUE(kcore::zq_call("desktop_list_windows", json::array(), 2s));
  kcore::set_current_caller({"agent", "", ""});
  ASSERT_TRUE(kcore::zq_call("desktop_list_windows", {{"caller", "theirs"}}, 2s));
  kcore::set_current_caller({});
  ASSERT_TRUE(kcore::zq_call("desktop_list_windows", {{"caller", "theirs"}}, 2s));
  const auto reqs = host.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_FALSE(reqs[0].has_header("x-zelk-caller-thread"));
  EXPECT_FALSE(reqs[0].has_header("x-zelk-bridge-token"));
  EXPECT_EQ(reqs[0].json()["args"],
            json({{"caller", {{"aiThread", "kicad trelvo (self)"}, {"containerName", "local"}}}}));
  EXPECT_EQ(reqs[1].header("x-zelk-caller-thread"), "agent");
  EXPECT_FALSE(reqs[1].has_header("x-zelk-caller-container"));  // empty values are left out
  EXPECT_EQ(reqs[2].json()["args"]["caller"], "theirs");
}

TEST_F(DirectApiTest, ConcurrentWorkersEachSendTheirOwnCaller) {
  auto& host = api_;
  use_fake_host();
  std::vector<std::thread> workers;
  for (int w = 0; w < 6; ++w) {
    workers.emplace_back([w] {
      kcore::set_current_caller({"agent-" + std::to_string(w), "", ""});
      for (int i = 0; i < 5; ++i)
        (void)kcore::zq_call("notify_events", {{"from", "agent-" + std::to_string(w)}}, 5s);
    });
  }
  for (auto& t : workers) t.join();
  const auto reqs = host.requests();
  ASSERT_EQ(reqs.size(), 30u);
  for (const auto& r : reqs) EXPECT_EQ(r.header("x-zelk-caller-thread"), r.json()["args"]["from"]);
}

TEST_F(DirectApiTest, RepliesAreJudgedBySuccessThenOk) {
  auto& host = api_;
  use_fake_host();
  struct Case {
    int status;
    const char* body;
    const char* error;  // nullptr: accepted
  };
  const Case kCases[] = {
      {200, R"({"success":true,"windows":[]})", nullptr},
      {500, R"({"ok":true})", nullptr},
      {200, R"({"success":false,"ok":true,"errorCode":"denied","error":"no"})", "zq refused (denied): no"},
      {200, R"({"ok":false})", "zq refused: no error text"},
      {200, R"({"data":1})", "zq refused: no error text"},
      {200, R"({"success":"yes","ok":false,"error":7})", "zq refused: no error text"},
      {200, "<html>", "zq reply unreadable: "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.body);
    host.set_responder([&](const trelvo_test::RecordedRequest&) { return trelvo_test::FakeDesktopReply{c.status, c.body}; });
    const auto got = kcore::zq_call("desktop_list_windows", json::object(), 2s);
    if (!c.error) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got->reply, json::parse(c.body));
      continue;
    }
    ASSERT_FALSE(got);
    const std::string text = kcore::zq_error_text(got.error());
    EXPECT_EQ(text.substr(0, std::string(c.error).size()), c.error);
  }
  EXPECT_TRUE(kcore::zq_available());  // an answered call is no failure
}

TEST_F(DirectApiTest, AFailedConnectionBacksOffForThreeSecondsExceptExemptCommands) {
  env_.set("ZELK_DIRECT_API_URL", dead_url()).set("ZELK_BRIDGE_TOKEN", kToken);
  testing::internal::CaptureStderr();
  const auto first = kcore::zq_call("desktop_taskbar", json::object(), 2s);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, kcore::ZqError::Kind::Unavailable);
  EXPECT_FALSE(kcore::zq_available());
  const auto second = kcore::zq_call("desktop_taskbar", json::object(), 2s);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text, "direct API failed a moment ago; backing off");
  // An exempt command still goes out (and fails on the wire, not on the back-off).
  const auto exempt = kcore::zq_call("notify_dismiss", json::object(), 2s);
  ASSERT_FALSE(exempt);
  EXPECT_NE(exempt.error().text, "direct API failed a moment ago; backing off");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find(kToken), std::string::npos);
  EXPECT_EQ(kcore::zq_error_text(first.error()).find(kToken), std::string::npos);

  // A live host answers again once the back-off is over; the answer clears it.
  use_fake_host();
  EXPECT_FALSE(kcore::zq_available());
  kcore::zq_reset_backoff();
  EXPECT_TRUE(kcore::zq_call("desktop_taskbar", json::object(), 2s));
  EXPECT_TRUE(kcore::zq_available());
}

TEST_F(DirectApiTest, RefusesNonLoopbackHostsAndHeaderInjection) {
  env_.set("ZELK_DIRECT_API_URL", "http://203.0.113.9:8080").set("ZELK_BRIDGE_TOKEN", kToken);
  testing::internal::CaptureStderr();
  const auto err = kcore::zq_call("desktop_taskbar", json::object(), 2s);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text, "the configured desktop API address is not a loopback address");
  EXPECT_FALSE(kcore::zq_available());
  EXPECT_EQ(log.find(kToken), std::string::npos);

  auto& host = api_;
  use_fake_host();
  kcore::set_current_caller({"agent\r\nX-Evil: 1", "", ""});
  const auto injected = kcore::zq_call("desktop_taskbar", json::object(), 2s);
  ASSERT_FALSE(injected);
  EXPECT_EQ(injected.error().text, "X-Zelk-Caller-Thread holds a character that HTTP headers do not allow");
  EXPECT_TRUE(host.requests().empty());
}

TEST(DirectApiErrors, TextAndDebugForms) {
  const kcore::ZqError refused{kcore::ZqError::Kind::Refused, "", "busy", "say \"no\""};
  EXPECT_EQ(kcore::zq_error_text(refused), "zq refused (busy): say \"no\"");
  EXPECT_EQ(kcore::zq_error_debug(refused), R"(Refused { code: "busy", error: "say \"no\"" })");
  EXPECT_EQ(kcore::zq_error_debug(kcore::zq_unavailable("a\\b")), R"(Unavailable("a\\b"))");
  EXPECT_EQ(kcore::zq_error_text({kcore::ZqError::Kind::Shape, "bad", "", ""}), "zq reply unreadable: bad");
}

namespace {

struct Sent {
  std::string command;
  json args;
  std::chrono::milliseconds limit;
};

// Every call as it goes out, without the caller entry the server adds.
std::vector<Sent>* observe_sends() {
  static std::vector<Sent> sent;
  sent.clear();
  kcore::zq_observe_sends([](std::string_view command, std::string_view args, std::chrono::milliseconds limit) {
    json a = json::parse(args);
    EXPECT_FALSE(a.contains("caller") && a["caller"] != "kept") << "seen before the caller object is added";
    a.erase("caller");
    sent.push_back({std::string(command), a, limit});
  });
  return &sent;
}

}  // namespace

TEST_F(DirectApiTest, EveryTypedCommandGoesOutWithItsLimitAndArguments) {
  use_fake_host();
  const kd::Hwnd editor = add_kicad_window("board — PCB Editor");
  std::vector<Sent>* sent = observe_sends();
  ASSERT_TRUE(kcore::zq_list_windows());
  ASSERT_TRUE(kcore::zq_list_monitors("restore placement"));
  ASSERT_TRUE(kcore::zq_bring_to_front(editor, "the user asked"));
  ASSERT_TRUE(kcore::zq_screenshot_window(editor, "evidence", std::nullopt));
  ASSERT_TRUE(kcore::zq_screenshot_window(editor, "evidence", 1600));
  ASSERT_TRUE(kcore::zq_desktop_taskbar(editor, {{"hwnd", 5}, {"overlay", {{"badge", "none"}}}}));
  ASSERT_TRUE(kcore::zq_caption("cap-1", "Routing", 4, "small", "bottom", "tour"));
  ASSERT_TRUE(kcore::zq_demo_panel({{"step", 2}, {"caller", "kept"}}));
  ASSERT_TRUE(kcore::zq_close_window(editor, "Close KiCad as the calling AI asked"));
  const std::vector<std::tuple<std::string, json, std::chrono::milliseconds>> want = {
      {"desktop_list_windows", json::object(), 6s},
      {"desktop_list_monitors", {{"reason", "restore placement"}}, 6s},
      {"desktop_bring_to_front", {{"hwnd", editor}, {"state", "restore"}, {"reason", "the user asked"}}, 10s},
      {"desktop_screenshot_window", {{"hwnd", editor}, {"reason", "evidence"}}, 30s},
      {"desktop_screenshot_window", {{"hwnd", editor}, {"reason", "evidence"}, {"resizeMax", 1600}}, 30s},
      {"desktop_taskbar", {{"hwnd", 5}, {"overlay", {{"badge", "none"}}}}, 8s},  // the extra hwnd wins
      {"desktop_caption",
       {{"id", "cap-1"}, {"text", "Routing"}, {"duration", 4}, {"size", "small"}, {"position", "bottom"}, {"reason", "tour"}},
       6s},
      {"desktop_demo_panel", {{"step", 2}}, 8s},  // the caller's own "caller" entry was taken off above
      {"desktop_close_window", {{"hwnd", editor}, {"reason", "Close KiCad as the calling AI asked"}}, 15s},
  };
  ASSERT_EQ(sent->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(std::get<0>(want[i]));
    EXPECT_EQ((*sent)[i].command, std::get<0>(want[i]));
    EXPECT_EQ((*sent)[i].args, std::get<1>(want[i]));
    EXPECT_EQ((*sent)[i].limit, std::get<2>(want[i]));
  }
  // hwnd goes out as an unsigned JSON integer; the caller's object reaches the panel unchanged.
  EXPECT_TRUE(api_.command_args("desktop_bring_to_front")[0]["hwnd"].is_number_unsigned());
  EXPECT_EQ(api_.command_args("desktop_demo_panel")[0]["caller"], "kept");
  // The other senders take their limits from the same table.
  const std::pair<const char*, std::chrono::milliseconds> kOthers[] = {
      {"desktop_set_window_identity", 8s}, {"desktop_set_window_bounds", 8s}, {"notify_dismiss", 4s},
      {"notify_events", 6s},               {"desktop_record_start", 20s},      {"desktop_record_stop", 60s},
      {"process_list", 15s},               {"desktop_wiki_fetch", 0s}};
  for (const auto& [command, limit] : kOthers) EXPECT_EQ(kcore::zq_command_limit(command), limit) << command;
}

TEST_F(DirectApiTest, TheHostsWindowListFromTheStandInDesktop) {
  use_fake_host();
  const kd::Hwnd editor = add_kicad_window("amp — PCB Editor");
  kd::WindowSpec dialog;
  dialog.title = "Board Setup";
  dialog.className = "#32770";
  dialog.owner = editor;
  dialog.pid = desk_->window(editor)->pid;
  dialog.rect = {200, 150, 700, 550};
  const kd::Hwnd setup = desk_->add_window(dialog);
  const kd::Hwnd manager = add_kicad_window("amp — KiCad 9.0", 0, "KiCad.exe");
  desk_->set_hung(manager, true);
  api_.set_degraded(true);

  const auto list = kcore::zq_list_windows();
  ASSERT_TRUE(list) << kcore::zq_error_text(list.error());
  EXPECT_TRUE(list->degraded);
  ASSERT_EQ(list->windows.size(), 3u);
  const kd::WindowInfo& m = list->windows[0];
  EXPECT_EQ(m.hwnd, manager);
  EXPECT_EQ(m.kind, "project_manager");
  EXPECT_EQ(m.image, "kicad.exe");  // lower-cased
  EXPECT_EQ(m.z, std::optional<std::int64_t>(0));
  EXPECT_TRUE(m.hung);
  const kd::WindowInfo& d = list->windows[1];
  EXPECT_EQ(d.hwnd, setup);
  EXPECT_EQ(d.kind, "dialog");
  EXPECT_EQ(d.owner, editor);
  EXPECT_EQ(d.rect, (kd::WindowRect{200, 150, 500, 400}));
  EXPECT_EQ(list->windows[2].kind, "pcb_editor");
  EXPECT_FALSE(list->windows[2].hung);

  // Other shapes a host may use for rectangles and numbers.
  api_.set_responder([](const trelvo_test::RecordedRequest&) {
    return trelvo_test::FakeDesktopReply{200, R"({"success":true,"output":{"data":{"windows":[
      {"hwnd":"11","rect":{"left":10,"top":20,"right":110,"bottom":70},"pid":4294967297,"image":"PCBNEW.EXE","z":"-3"},
      {"hwnd":0,"title":"dropped"},{"title":"no handle"},
      {"hwnd":12.9,"rect":{"x":-5,"y":"7","w":30,"h":40},"owner":"13","minimized":true,"hung":"yes","title":5},
      {"hwnd":14,"rect":[1,2,3,4],"z":null}]}}})"};
  });
  const auto odd = kcore::zq_list_windows();
  ASSERT_TRUE(odd);
  ASSERT_EQ(odd->windows.size(), 3u);
  EXPECT_EQ(odd->windows[0].rect, (kd::WindowRect{10, 20, 100, 50}));
  EXPECT_EQ(odd->windows[0].pid, 1u);  // cut to 32 bits
  EXPECT_EQ(odd->windows[0].image, "pcbnew.exe");
  EXPECT_EQ(odd->windows[0].z, std::optional<std::int64_t>(-3));
  EXPECT_EQ(odd->windows[1].hwnd, 12u);
  EXPECT_EQ(odd->windows[1].rect, (kd::WindowRect{-5, 7, 30, 40}));
  EXPECT_EQ(odd->windows[1].owner, 13u);
  EXPECT_TRUE(odd->windows[1].minimized);
  EXPECT_FALSE(odd->windows[1].hung);  // only a boolean counts
  EXPECT_EQ(odd->windows[1].title, "");
  EXPECT_EQ(odd->windows[2].rect, (kd::WindowRect{}));
  EXPECT_FALSE(odd->windows[2].z);
  EXPECT_FALSE(odd->degraded);

  api_.set_responder([](const trelvo_test::RecordedRequest&) {
    return trelvo_test::FakeDesktopReply{200, R"({"success":true,"windows":{"hwnd":1}})"};
  });
  const auto shapeless = kcore::zq_list_windows();
  ASSERT_FALSE(shapeless);
  EXPECT_EQ(kcore::zq_error_text(shapeless.error()), "zq reply unreadable: desktop_list_windows reply has no windows[]");
}

TEST_F(DirectApiTest, ScreenshotsWithTheirOwnedPopupsAndPathsWeMayRead) {
  use_fake_host();
  const kd::Hwnd editor = add_kicad_window("amp — PCB Editor");
  desk_->set_rect(editor, {0, 0, 40, 30});
  kd::WindowSpec popup;
  popup.title = "Save Changes?";
  popup.className = "#32770";
  popup.owner = editor;
  popup.rect = {5, 5, 25, 15};
  const kd::Hwnd prompt = desk_->add_window(popup);

  const auto shot = kcore::zq_screenshot_window(editor, "evidence", std::nullopt);
  ASSERT_TRUE(shot) << kcore::zq_error_text(shot.error());
  EXPECT_EQ(shot->hwnd, editor);
  EXPECT_EQ(shot->fullWidth, 40u);
  EXPECT_EQ(shot->fullHeight, 30u);
  EXPECT_EQ(shot->shotId, "shot-1");  // from the coordMap
  EXPECT_EQ(shot->fullBytes, fs::file_size(shot->fullPath));
  EXPECT_EQ(kcore::png_size(shot->fullPath), std::make_optional(std::make_pair(40u, 30u)));
  EXPECT_EQ(shot->source, "printwindow");
  ASSERT_EQ(shot->shots.size(), 2u);
  EXPECT_EQ(shot->ownedPopupCount, 1u);  // the host gave no count: the listed shots but the window's own
  EXPECT_EQ(shot->shots[1].hwnd, prompt);
  EXPECT_EQ(shot->shots[1].title, "Save Changes?");
  EXPECT_EQ(shot->shots[1].shotId, "shot-2");
  EXPECT_EQ((*shot->shots[1].rect)["width"], 20);
  EXPECT_TRUE(kcore::zq_host_path_readable(shot->fullPath));

  // A hung window cannot be captured: the host refuses.
  desk_->set_hung(editor, true);
  const auto refused = kcore::zq_screenshot_window(editor, "evidence", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "capture_failed");

  struct Case {
    const char* body;
    const char* full;  // nullptr: Shape error
    std::uint64_t popups;
  };
  const Case kCases[] = {
      {R"({"success":true,"savedTo":"C:\\Temp\\a.png","safePath":"C:\\Temp\\a-safe.png","ownedPopupCount":"3"})",
       "C:/Temp/a.png", 3},
      {R"({"success":true,"fullPath":"","fullPathHost":"D:\\x.png","screenshots":[{"hwnd":1},{"hwnd":2}]})", "D:/x.png", 2},
      {R"({"success":true,"output":"{\"path\":\"/tmp/p.png\"}"})", "/tmp/p.png", 0},
      {R"({"success":true,"base64":"iVBOR..."})", nullptr, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.body);
    api_.set_responder([&](const trelvo_test::RecordedRequest&) { return trelvo_test::FakeDesktopReply{200, c.body}; });
    const auto got = kcore::zq_screenshot_window(7, "evidence", std::nullopt);
    if (!c.full) {
      ASSERT_FALSE(got);
      EXPECT_EQ(kcore::zq_error_text(got.error()),
                "zq reply unreadable: desktop_screenshot_window reply carries no fullPath/savedTo (base64-only form?)");
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->fullPath, c.full);
    EXPECT_EQ(got->ownedPopupCount, c.popups);
  }
}

TEST_F(DirectApiTest, HostPathsAreReadOnlyInTheTemporaryOrTheHostsFolder) {
  // The profile lies outside the system temporary folder, as it does on a desktop.
  trelvo_test::TempDir tmp;
  const fs::path system_tmp = tmp.path / "sys-tmp";
  fs::create_directories(system_tmp);
  env_.set("TMPDIR", system_tmp.string());
  const fs::path own = home_ / ".zelk" / "shots" / "a.png";
  fs::create_directories(own.parent_path());
  std::ofstream(own) << "png";
  std::ofstream(system_tmp / "b.png") << "png";
  fs::create_symlink("/etc/hostname", system_tmp / "link.png");
  const std::pair<std::string, bool> kCases[] = {
      {(system_tmp / "b.png").string(), true},
      {own.string(), true},
      {(system_tmp / "not-yet.png").string(), true},
      {(home_ / "Documents" / "x.png").string(), false},
      {(tmp.path / "b.png").string(), false},
      {"/etc/passwd", false},
      {(system_tmp / ".." / ".." / ".." / "etc" / "passwd").string(), false},
      {(system_tmp / "link.png").string(), false},  // judged by where the link points
      {(home_ / ".zelk" / ".." / "notes.txt").string(), false},
      {"shot.png", false},
      {"", false},
  };
  for (const auto& [path, readable] : kCases) EXPECT_EQ(kcore::zq_host_path_readable(path), readable) << path;
}

TEST_F(DirectApiTest, CloseAndRaiseThroughTheHost) {
  use_fake_host();
  const kd::Hwnd editor = add_kicad_window("amp — PCB Editor");
  const kd::Hwnd other = add_kicad_window("lib — Symbol Editor", 0, "eeschema.exe");
  desk_->raise_save_prompt_on_close(editor, "Save Changes?", "Save changes before closing?");
  const auto front = kcore::zq_bring_to_front(editor, "the user asked");
  ASSERT_TRUE(front);
  EXPECT_EQ((*front)["foreground"], true);
  EXPECT_EQ(desk_->foreground_window(), editor);

  auto closed = kcore::zq_close_window(editor, "close");
  ASSERT_TRUE(closed);
  EXPECT_FALSE(closed->closed);  // a save prompt came up instead
  closed = kcore::zq_close_window(other, "close");
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->closed);
  EXPECT_FALSE(closed->forced);

  const auto gone = kcore::zq_close_window(other, "close");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, kcore::ZqError::Kind::Refused);
  EXPECT_EQ(kcore::zq_error_text(gone.error()), "zq refused (no_window): hwnd " + std::to_string(other) + " is not a window");
  const auto unknown = kcore::zq_call("desktop_teleport", json::object(), 2s);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, "unknown_command");
}

TEST_F(DirectApiTest, OutputRuleDataThenOutputThenReply) {
  use_fake_host();
  struct Case {
    const char* why;
    const char* body;
    const char* key;
    std::optional<json> field;  // none: no place holds the key
  };
  const Case kCases[] = {
      {"output object", R"({"success":true,"output":{"k":1},"k":2})", "k", 1},
      {"output text of an object", R"({"success":true,"output":"{\"k\":3}","k":2})", "k", 3},
      {"output text of an array: the whole reply", R"({"success":true,"output":"[1]","k":2})", "k", 2},
      {"output text that does not parse", R"({"success":true,"output":"{oops","k":2})", "k", 2},
      {"data first", R"({"success":true,"output":{"data":{"k":"d"},"k":"o"},"k":"r"})", "k", "d"},
      {"data that is no object is skipped", R"({"success":true,"output":{"data":[1],"k":"o"}})", "k", "o"},
      {"the first holder decides, whatever its value", R"({"success":true,"output":{"data":{"k":null},"k":"o"}})", "k",
       json(nullptr)},
      {"reply last", R"({"ok":true,"output":{"x":1},"k":false})", "k", false},
      {"absent everywhere", R"({"success":true})", "k", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    api_.set_responder([&](const trelvo_test::RecordedRequest&) { return trelvo_test::FakeDesktopReply{200, c.body}; });
    const auto got = kcore::zq_call("notify_events", json::object(), 2s);
    ASSERT_TRUE(got);
    const json* field = kcore::zq_reply_field(*got, c.key);
    if (!c.field) {
      EXPECT_EQ(field, nullptr);
      continue;
    }
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(*field, *c.field);
  }

  // The typed readers.
  api_.set_responder([](const trelvo_test::RecordedRequest&) {
    return trelvo_test::FakeDesktopReply{200, R"({"success":true,"output":{"data":{"empty":""},"empty":"shadowed",
      "n":"42","neg":-3,"frac":7.9,"word":"x","flag":"true","yes":true}})"};
  });
  const auto r = kcore::zq_call("notify_events", json::object(), 2s);
  ASSERT_TRUE(r);
  EXPECT_FALSE(kcore::zq_reply_str(*r, "empty"));  // the empty text in data decides
  EXPECT_EQ(kcore::zq_reply_u64(*r, "n"), 42u);
  EXPECT_EQ(kcore::zq_reply_u64(*r, "neg"), 0u);
  EXPECT_EQ(kcore::zq_reply_u64(*r, "frac"), 7u);
  EXPECT_FALSE(kcore::zq_reply_u64(*r, "word"));
  EXPECT_FALSE(kcore::zq_reply_bool(*r, "flag"));
  EXPECT_EQ(kcore::zq_reply_bool(*r, "yes"), true);
  EXPECT_EQ(kcore::zq_reply_str(*r, "word"), "x");
}

TEST_F(DirectApiTest, TheBackOffLastsThreeSecondsOnTheClockAndSparesSixCommands) {
  kd::ScopedManualClock clock;
  env_.set("ZELK_DIRECT_API_URL", dead_url());
  ASSERT_FALSE(kcore::zq_list_windows());
  EXPECT_FALSE(kcore::zq_available());
  clock->advance(2999ms);
  const auto held = kcore::zq_list_windows();
  ASSERT_FALSE(held);
  EXPECT_EQ(kcore::zq_error_text(held.error()), "zq unavailable: direct API failed a moment ago; backing off");
  // These end something the user sees, so they always go out.
  for (const char* exempt : {"desktop_record_stop", "desktop_record_window_stop", "desktop_caption_hide",
                             "notify_dismiss", "desktop_demo_panel", "desktop_set_window_bounds"}) {
    SCOPED_TRACE(exempt);
    const auto out = kcore::zq_call(exempt, json::object(), 2s);
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().text, "direct API failed a moment ago; backing off");
  }
  // Each exempt failure renewed the back-off; 3 s after the last one it is over.
  clock->advance(3s);
  EXPECT_TRUE(kcore::zq_available());
  use_fake_host();
  ASSERT_TRUE(kcore::zq_list_windows());

  // A host that answers too slowly is busy, not gone: no back-off.
  api_.set_responder([](const trelvo_test::RecordedRequest&) {
    std::this_thread::sleep_for(400ms);
    return trelvo_test::FakeDesktopReply{200, R"({"success":true})"};
  });
  const auto slow = kcore::zq_call("notify_events", json::object(), 100ms);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, kcore::ZqError::Kind::Unavailable);
  EXPECT_TRUE(kcore::zq_available());
}

TEST_F(DirectApiTest, WithoutAnAddressNothingIsSent) {
  const auto none = kcore::zq_bring_to_front(5, "why");
  ASSERT_FALSE(none);
  EXPECT_EQ(kcore::zq_error_text(none.error()),
            "zq unavailable: ZELK_DIRECT_API_URL is not set and ~/.zelk/direct-api-port is missing (inbound-only spawn?)");
  EXPECT_TRUE(kcore::zq_available() == false);
  EXPECT_TRUE(api_.requests().empty());
}
