// kicad_demo on the stand-in desktop with the fake host and a fake clock: the
// staged road walked beat by beat through nextCall, the background tour run
// to its end and steered by presses posted to /demo/event over loopback, a
// beat's motion stopped when its window is not in front, the stale-window
// rule sparing a user's editor, and the end putting every moved window back.
// The project side and the window verbs' openers are the test's own: they
// open stand-in windows under KiCad's titles.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/demo/demo_files.h"
#include "kicad-core/demo/demo_panel.h"
#include "kicad-core/demo/window_layout.h"
#include "kicad-core/windows/window_list.h"
#include "kicad-platform/desktop/clock.h"
#include "kicad-platform/desktop/enumerate.h"
#include "kicad-platform/etiquette/focus_state.h"
#include "kicad-platform/standin/standin_desktop.h"
#include "kicad-trelvo/families/demo/beat_motion.h"
#include "kicad-trelvo/families/demo/handlers.h"
#include "kicad-trelvo/shared/tour/neighbours_demo.h"
#include "kicad-trelvo/road/families.h"
#include "kicad-trelvo/road/http_front.h"
#include "kicad-trelvo/road/request_road.h"
#include "kicad-trelvo/road/server_state.h"
#include "tests/support/fake_desktop_api.h"
#include "tests/support/http_client.h"
#include "tests/support/shared_server.h"

namespace demo_tour_test {

namespace kd = kplat::desktop;
namespace df = trelvo::demo_family;
using nlohmann::json;
using trelvo_test::RecordedRequest;

// Every sleep of the tour, instantly, with its span kept.
class TourClock : public kd::ManualClock {
 public:
  void sleep_for(std::chrono::nanoseconds span) override {
    {
      std::lock_guard lock(mutex_);
      spans_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(span).count());
    }
    kd::ManualClock::sleep_for(span);
  }
  std::vector<std::int64_t> spans() const {
    std::lock_guard lock(mutex_);
    return spans_;
  }
  std::size_t count_of(std::int64_t ms) const {
    const auto s = spans();
    return static_cast<std::size_t>(std::count(s.begin(), s.end(), ms));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::int64_t> spans_;
};

json demo(const json& args) {
  const std::optional<json> reply = trelvo::run_row("kicad_demo", args);
  return reply ? *reply : json{{"dispatched", false}};
}

// The step named in a staged reply's nextCall.
std::string next_step(const json& reply) {
  const json call = reply["data"]["nextCall"];
  if (!call.is_string()) return "";
  const std::string text = call.get<std::string>();
  return json::parse(text.substr(text.find('{')))["step"].get<std::string>();
}

class DemoTour : public trelvo_test::DesktopApiTest {
 protected:
  DemoTour() {
    kd::set_desktop_clock(&clock_);
    env_.set("ZELK_KICAD_DEMO_AUDIO", (home_ / "no-clips").string());
    use_fake_host();
    desk_->add_monitor({0, 0, 1000, 700}, {0, 0, 1000, 660}, true);
    api_.set_responder([this](const RecordedRequest& r) { return host(r); });
    titles_ = kcore::demo::demo_window_titles("tarn-m7");
    trelvo::replace_demo_state(json::object());
    trelvo::reset_remote_presses();
    kcore::windows::invalidate_window_cache();
    df::set_demo_driver(driver());
  }
  ~DemoTour() override {
    df::wait_for_demo_job();
    df::set_demo_driver(df::default_demo_driver());
    trelvo::replace_demo_state(json::object());
    trelvo::reset_remote_presses();
    (void)kcore::demo::restore_saved_windows("test");
    {
      auto s = kplat::etiquette::focus_etiquette().lock_focus_state();
      s->owned_pids.clear();
      s->owner_cache.clear();
    }
    kcore::windows::invalidate_window_cache();
    kd::set_desktop_clock(nullptr);
  }

  // The fake host, with the monitors as the real one words them and window
  // bounds applied to the stand-in desktop.
  trelvo_test::FakeDesktopReply host(const RecordedRequest& r) {
    const json body = r.json();
    const std::string command = body.value("command", "");
    const json args = body.value("args", json::object());
    if (command == "desktop_list_monitors")
      return {200, json{{"success", true},
                        {"output",
                         {{"monitors",
                           {{{"primary", true}, {"workArea", {{"x", 0}, {"y", 0}, {"width", 1000}, {"height", 660}}}}}}}}}
                       .dump()};
    if (command == "desktop_set_window_bounds") {
      const auto h = args.value("hwnd", kd::Hwnd{0});
      const int x = args.value("x", 0), y = args.value("y", 0), w = args.value("w", 0), hh = args.value("h", 0);
      desk_->set_rect(h, {x, y, x + w, y + hh});
      paint(h);
      return {200, json{{"success", true}}.dump()};
    }
    if (command == "desktop_record_start" && !record_reply_.is_null()) return {200, record_reply_.dump()};
    return trelvo_test::resizing_host_reply(api_, r);
  }

  // Drawn pixels for the window's present size.
  void paint(kd::Hwnd h) {
    const kd::WindowRect r = kd::window_rect(h);
    if (r.width <= 0 || r.height <= 0) return;
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(r.width) * r.height * 3);
    for (int y = 0; y < r.height; ++y)
      for (int x = 0; x < r.width; ++x) {
        std::uint8_t* p = &rgb[(static_cast<std::size_t>(y) * r.width + x) * 3];
        p[0] = static_cast<std::uint8_t>(x * 7), p[1] = static_cast<std::uint8_t>(y * 5);
        p[2] = static_cast<std::uint8_t>((x + y) * 3);
      }
    desk_->set_pixels(h, std::move(rgb));
  }

  // A KiCad window of the server's own KiCad, drawn.
  kd::Hwnd open(const std::string& title, bool owned = true) {
    const kd::Hwnd h = add_kicad_window(title);
    desk_->set_rect(h, {50, 40, 450, 340});
    paint(h);
    if (owned) kplat::etiquette::focus_etiquette().note_spawned_process(kd::window_pid(h));
    kcore::windows::invalidate_window_cache();
    return h;
  }

  // A reply for the opener, after opening the window under its title (once).
  json opener(const std::string& beat, const std::string& title) {
    {
      std::lock_guard lock(mutex_);
      opened_.push_back(beat);
      if (on_open_) on_open_(beat);
    }
    if (failing_ == beat) return {{"success", false}, {"error", "\"" + beat + " would not open\""}};
    if (!kcore::demo::find_window_by_title(title)) moved_.push_back(open(title));
    return {{"success", true}};
  }

  df::DemoDriver driver() {
    df::DemoDriver d = df::default_demo_driver();
    d.detect = [] {
      kcore::KicadDetection found;
      found.found = true;
      found.version = "10.0.6";
      found.installs.push_back({});
      return found;
    };
    d.redetect = d.detect;
    d.prepare = [this](const kcore::KicadDetection&, const kcore::demo::TourOptions& o) {
      if (prepare_hold_) prepare_hold_();
      kcore::demo::DemoProject p;
      p.dir = home_.generic_string();
      p.stem = "tarn-m7";
      p.schematic = (home_ / "tarn-m7.kicad_sch").generic_string();
      p.board = (home_ / "tarn-m7.kicad_pcb").generic_string();
      p.installed = {"STM32G431C_6-8-B_Tx", "LQFP-48_STM32G431"};
      p.modelsPresent = true;
      p.focus["board"] = {0.5, 0.4};
      p.custom = o.project.has_value();
      if (unpinned_ && !p.custom) {
        p.fetchErrorCode = "unpinned_download";
        p.warnings = {"demo file https://x/tarn-m7.kicad_sch: no SHA-256 pin; nothing was downloaded"};
      }
      return p;
    };
    d.restart = [](const kcore::demo::DemoProject&) { return json{{"restarted", false}}; };
    d.warm = [](const kcore::demo::DemoProject&) {
      return json{{"warmed", true}, {"eeschema", true}, {"pcbnew", true}};
    };
    d.openSymbol = [this](const json&) { return opener("symbol", titles_[2]); };
    d.openFootprint = [this](const json&) { return opener("footprint", titles_[3]); };
    d.openSchematic = [this](const json&) { return opener("schematic", titles_[0]); };
    d.openBoard = [this](const json&) { return opener("board", titles_[1]); };
    d.open3dViewer = [this](const json& a) {
      const std::string which = a.value("editor", "");
      return opener(which == "pcb" ? "board3d" : "footprint3d",
                    which == "pcb" ? "tarn-m7 3D Viewer" : "LQFP-48_STM32G431 3D Viewer");
    };
    d.runVerb = [this](const std::string& verb, const json&) -> std::optional<json> {
      std::lock_guard lock(mutex_);
      verbs_.push_back(verb);
      if (verb == "kicad_state") return json{{"success", true}, {"shots", json::array()}};
      return json{{"success", true}};
    };
    d.drivesWindows = [] { return true; };
    return d;
  }

  std::vector<std::string> opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }

  TourClock clock_;
  std::vector<std::string> titles_;
  std::mutex mutex_;
  std::vector<std::string> opened_;
  std::vector<std::string> verbs_;
  std::vector<kd::Hwnd> moved_;
  std::string failing_;
  std::function<void(const std::string&)> on_open_;
  std::function<void()> prepare_hold_;
  json record_reply_;
  bool unpinned_ = false;
};

TEST_F(DemoTour, StagedRoadWalksTheSixBeatsThroughNextCall) {
  json reply = demo(json::object());
  std::vector<std::string> stages;
  std::vector<int> percents;
  for (int call = 0; call < 8; ++call) {
    ASSERT_EQ(reply["success"], true) << reply.dump();
    stages.push_back(reply["stage"]);
    percents.push_back(reply["data"]["progress"]["percent"]);
    EXPECT_EQ(reply["screenshots"].size(), 1u) << reply["stage"];
    EXPECT_EQ(reply["screenshots"][0]["label"], kcore::demo::beat_kind(stages.back())) << reply.dump();
    EXPECT_EQ(reply["data"]["failedSteps"], json::array());
    if (reply["done"] == true) break;
    EXPECT_EQ(reply["data"]["nextCall"], "kicad_demo {\"step\": \"" + next_step(reply) + "\"}");
    reply = demo({{"step", next_step(reply)}});
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"symbol", "footprint", "footprint3d", "schematic", "board", "board3d"}));
  EXPECT_EQ(percents, (std::vector<int>{16, 33, 50, 66, 83, 100}));
  EXPECT_TRUE(reply["data"]["nextCall"].is_null());
  EXPECT_EQ(reply["data"]["remainingSteps"], json::array());
  // Only the first step restarts and warms: its reply says so.
  EXPECT_EQ(opened(), (std::vector<std::string>{"symbol", "footprint", "footprint3d", "schematic", "board", "board3d"}));

  // An unknown step is refused before anything runs; a failing beat runs twice, 3 s apart.
  const json refused = demo({{"step", "pcb"}});
  EXPECT_EQ(refused["error"], "unknown step 'pcb'");
  EXPECT_EQ(refused["data"]["validSteps"].size(), 6u);
  EXPECT_FALSE(refused.contains("errorCode"));
  failing_ = "footprint";
  const std::size_t retries_before = clock_.count_of(3000);
  const json failed = demo({{"step", " Footprint "}});
  EXPECT_EQ(failed["output"], "Demo footprint: 0/1 opened; skipped footprint");
  EXPECT_EQ(failed["steps"][0]["retried"], true);
  EXPECT_EQ(failed["data"]["failedSteps"], json::array({"footprint"}));
  EXPECT_EQ(clock_.count_of(3000), retries_before + 1);
  EXPECT_EQ(std::count(verbs_.begin(), verbs_.end(), "kicad_rescan_libraries"), 2) << "one rescan per beat run";
  EXPECT_TRUE(failed["narrate"].get<std::string>().starts_with("2/6 \xC2\xB7 Its footprint didn't open"))
      << failed["narrate"];
}

TEST_F(DemoTour, BackgroundTourRunsToItsEndRestoresEveryMovedWindowAndSparesTheUsersEditor) {
  // A stale viewer of the server's own KiCad goes; the user's editor stays.
  const kd::Hwnd stale = open("old 3D Viewer");
  const kd::Hwnd users = open("mine — Footprint Editor", false);
  std::mutex hold_mutex;
  std::condition_variable hold_cv;
  bool release = false;
  prepare_hold_ = [&] {
    std::unique_lock lock(hold_mutex);
    hold_cv.wait(lock, [&] { return release; });
  };
  const json started = demo({{"all", true}, {"background", true}, {"record", true}, {"speed", 2.0}});
  ASSERT_EQ(started["success"], true) << started.dump();
  EXPECT_EQ(started["estimatedSec"], 125);
  // One tour at a time: a second start is refused with the first one's progress.
  const json busy = demo({{"all", true}, {"background", true}});
  EXPECT_EQ(busy["error"], "a demo job is already running");
  EXPECT_TRUE(busy["progress"].contains("percent"));
  {
    std::lock_guard lock(hold_mutex);
    release = true;
  }
  hold_cv.notify_all();
  df::wait_for_demo_job();

  const json poll = demo({{"progress", true}});
  ASSERT_EQ(poll["success"], true);
  EXPECT_EQ(poll["running"], false);
  EXPECT_EQ(poll["active"], json::array());
  EXPECT_EQ(poll["stepShot"]["step"], "Opening symbol") << "the oldest picture first";
  const json result = poll["result"];
  EXPECT_EQ(result["openedBeats"], 6) << result.dump(1).substr(0, 3000);
  EXPECT_EQ(result["failedSteps"], json::array());
  EXPECT_EQ(result["state"]["success"], true);
  for (const json& step : result["steps"]) {
    SCOPED_TRACE(step["step"].dump());
    EXPECT_EQ(step["verified"]["ok"], true) << step["verified"].dump();
    EXPECT_EQ(step["foregrounded"], true);
    EXPECT_EQ(step["placed"], (json{{"placed", true}, {"x", 10}, {"y", 7}, {"w", 980}, {"h", 646}}));
    EXPECT_TRUE(step["motion"]["aborted"].is_null()) << step["motion"].dump();
  }
  EXPECT_EQ(poll["stepLabel"], "Done");
  EXPECT_EQ(poll["percent"], 100);

  // The stale-window rule, and every window the tour moved put back where it was.
  EXPECT_FALSE(desk_->exists(stale));
  EXPECT_TRUE(desk_->exists(users));
  EXPECT_EQ(poll["windowsRestored"], 5) << "the chip's viewer was put back as it closed";
  for (kd::Hwnd h : moved_)
    if (desk_->exists(h)) { EXPECT_EQ(kd::window_rect(h).x, 50) << kcore::windows::window_title(h); }

  // The timings: the stale-window wait, the recording's limit, gestures paced at speed 2.
  EXPECT_GE(clock_.count_of(1500), 2u) << "the wait after clearing stale windows, and after closing the chip viewer";
  const auto record = api_.command_args("desktop_record_start");
  ASSERT_EQ(record.size(), 1u);
  EXPECT_EQ(record[0]["maxDurationMs"], 125 * 1000 + 180000);
  EXPECT_EQ(api_.command_args("desktop_record_stop").size(), 1u);
  EXPECT_EQ(clock_.count_of(1200), 0u) << "at speed 2 the wait before a viewer's menu is read is halved";
  EXPECT_EQ(clock_.count_of(350), 4u) << "the 700 ms after each 2D beat's reset, halved";
  EXPECT_GE(clock_.count_of(225), 6u) << "the 450 ms settle after a gesture, halved";
}

TEST_F(DemoTour, PresssesPostedToThePanelRouteTakeEffectAtTheNextBeat) {
  trelvo::BindOptions options;
  options.host = "127.0.0.1";
  trelvo::BindOutcome bound = trelvo::HttpServer::bind(options);
  ASSERT_TRUE(bound.server) << bound.error;
  trelvo::ServerState state;
  state.access.bind_host = "127.0.0.1";
  state.access.bound_address = bound.server->local_address().address;
  state.access.bound_port = bound.server->local_address().port;
  std::thread worker([&] { trelvo::serve_worker(*bound.server, state); });
  const std::uint16_t port = bound.server->local_address().port;
  const auto post = [port](const std::string& button) {
    trelvo_test::HttpCall call;
    call.method = "POST";
    call.path = "/demo/event?key=" + kcore::demo::demo_callback_token();
    call.body = json{{"button", button}}.dump();
    return trelvo_test::http_call(port, call).status;
  };
  std::atomic<int> footprints{0}, pauses{0};
  on_open_ = [&](const std::string& beat) {
    if (beat == "footprint" && footprints++ == 0) { EXPECT_EQ(post("prev"), 200); }
    if (beat == "schematic" && pauses++ == 0) { EXPECT_EQ(post("pause"), 200); }
    if (beat == "board") { EXPECT_EQ(post("exit"), 200); }
  };
  ASSERT_EQ(demo({{"all", true}, {"background", true}})["success"], true);
  // The pause holds until a play comes.
  for (int i = 0; i < 2000 && trelvo::demo_state_value("paused") != json(true); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(trelvo::demo_state_value("paused"), json(true));
  EXPECT_EQ(trelvo::demo_state_value("stepLabel"), "Paused");
  EXPECT_EQ(post("play"), 200);
  df::wait_for_demo_job();
  bound.server->close();
  worker.join();

  EXPECT_EQ(opened(), (std::vector<std::string>{"symbol", "footprint", "symbol", "footprint", "footprint3d",
                                                "schematic", "board"}));
  const json snap = trelvo::demo_state_snapshot();
  EXPECT_EQ(snap["exited"], true);
  EXPECT_EQ(snap["stepLabel"], "Stopped");
  EXPECT_EQ(snap["result"],
            (json{{"openedBeats", 5}, {"totalBeats", 6}, {"exited", true}, {"failedSteps", json::array()}}));
  // The pause pressed during the schematic beat cut its settle short.
  EXPECT_EQ(snap["verified"]["expected"], titles_[0]);
  EXPECT_EQ(snap["verified"]["interrupted"], true);
}

TEST_F(DemoTour, ProgressViewTakesOneShotAPollAndWorksOutTheEta) {
  EXPECT_EQ(demo({{"progress", true}})["error"], "no demo job has been started");
  struct Case {
    json estimated, elapsed, eta;
  };
  for (const Case& c : {Case{40, 52.5, 0.0}, Case{40, 12.34, 27.7}, Case{40, nullptr, nullptr}}) {
    trelvo::replace_demo_state({{"active", true}, {"estimatedSec", c.estimated}, {"elapsedSec", c.elapsed}, {"step", "board"}});
    const json view = demo({{"progress", true}});
    EXPECT_EQ(view["running"], true);
    EXPECT_EQ(view["active"][0]["etaSec"], c.eta) << c.elapsed;
    EXPECT_EQ(view["active"][0]["stepLabel"], "board");
  }
  trelvo::merge_demo_state({{"pendingShots", json::array({json{{"step", "a"}}, json{{"step", "b"}}})}});
  EXPECT_EQ(demo({{"progress", true}})["stepShot"]["step"], "a");
  EXPECT_EQ(demo({{"progress", true}})["stepShot"]["step"], "b");
  EXPECT_FALSE(demo({{"progress", true}}).contains("stepShot"));
  // An ended tour with an error is still a view, not a failure.
  trelvo::replace_demo_state({{"active", false}, {"done", true}, {"error", "could not start the job thread: x"}});
  const json ended = demo({{"progress", true}});
  EXPECT_EQ(ended["success"], true);
  EXPECT_EQ(ended["error"], "could not start the job thread: x");
  EXPECT_EQ(ended["active"], json::array());

  // A start with one step estimates it alone, and a text "true" starts nothing.
  trelvo::replace_demo_state(json::object());
  EXPECT_EQ(demo({{"all", "true"}, {"background", true}, {"step", "pcb"}})["error"], "unknown step 'pcb'");
  // A caller's own project mutes the clips, which speak of the demo board; the
  // host's recording path comes back with forward slashes.
  const std::string own = (home_ / "own.kicad_pro").string();
  { std::ofstream(own) << "{}"; }
  record_reply_ = {{"success", true}, {"output", {{"recordingId", "r1"}, {"filePath", "C:\\rec\\tour.mp4"}}}};
  const json one =
      demo({{"all", true}, {"background", true}, {"steps", "symbol"}, {"project", own}, {"record", true}});
  EXPECT_EQ(one["estimatedSec"], 37);
  EXPECT_NE(one["_hint"].get<std::string>().find("(~37s)"), std::string::npos);
  EXPECT_EQ(trelvo::demo_state_value("beatCount"), 1);
  df::wait_for_demo_job();
  const json snap = trelvo::demo_state_snapshot();
  EXPECT_EQ(snap["result"]["openedBeats"], 1);
  EXPECT_EQ(snap["muteSource"], "custom-project");
  EXPECT_EQ(snap["prepSummary"]["warnings"].back(),
            "narration muted: the pre-rendered clips describe the TARN M7, not this project");
  EXPECT_EQ(snap["recording"]["path"], "C:/rec/tour.mp4");
  EXPECT_EQ(api_.command_args("desktop_record_stop").at(0)["recordingId"], "r1");
}

TEST_F(DemoTour, AnUnpinnedDemoBoardStopsBothRoadsBeforeAnyBeat) {
  unpinned_ = true;
  const json staged = demo(json::object());
  EXPECT_EQ(staged["errorCode"], "unpinned_download");
  EXPECT_NE(staged["error"].get<std::string>().find("no SHA-256 pin"), std::string::npos);
  EXPECT_FALSE(staged.contains("_reportIssues"));
  ASSERT_EQ(demo({{"all", true}, {"background", true}})["success"], true);
  df::wait_for_demo_job();
  const json view = demo({{"progress", true}});
  EXPECT_NE(view["error"].get<std::string>().find("no SHA-256 pin"), std::string::npos);
  EXPECT_EQ(view["result"]["openedBeats"], 0);
  EXPECT_EQ(view["exited"], true);
  EXPECT_TRUE(opened().empty());
}

TEST_F(DemoTour, MotionStopsWhenTheWindowIsNotInFrontAndRunsWhenItIs) {
  const kd::Hwnd board = open(titles_[1]);
  const kd::Hwnd other = open("notes.txt - Editor", false);
  desk_->inject_foreground(other);
  const trelvo::BeatMotion motion{false, 1, 0, std::nullopt, 1.0};
  const json aborted = trelvo::run_beat_motion(board, motion);
  EXPECT_EQ(aborted["aborted"], "window not in front before extents (user switched away)");
  EXPECT_EQ(aborted["gestures"], 0);
  EXPECT_EQ(clock_.count_of(250), 6u) << "six looks, 250 ms apart";

  desk_->inject_foreground(board);
  const json ran = trelvo::run_beat_motion(board, motion);
  EXPECT_TRUE(ran["aborted"].is_null()) << ran.dump();
  EXPECT_EQ(ran["gestures"], 7) << "the reset and six gestures: a symbol-like beat has no second zoom";

  // A 3D viewer whose menu lacks the zoom items takes the mouse road and says why.
  const kd::Hwnd viewer = open("tarn-m7 3D Viewer");
  desk_->inject_foreground(viewer);
  const json mouse = trelvo::run_beat_motion(viewer, {true, 2, 1, std::nullopt, 1.0});
  EXPECT_EQ(mouse["menuError"], "the viewer's View menu could not be resolved; using the mouse");
  EXPECT_EQ(mouse["gestures"], 7);
}

// The symbol beat is judged by the Symbol Editor's title showing a loaded
// symbol, not by the exact demo title: a read-only mark still counts.
TEST_F(DemoTour, TheSymbolBeatCountsALoadedSymbolWhateverItsTitleMarks) {
  struct Case {
    const char* title;
    bool ok;
  };
  const Case cases[] = {
      {"Zelk:STM32G431C_6-8-B_Tx [Read Only] \xE2\x80\x94 Symbol Editor", true},
      {"[no symbol loaded] \xE2\x80\x94 Symbol Editor", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    df::DemoDriver d = driver();
    const std::string title = c.title;
    d.openSymbol = [this, title](const json&) { return opener("symbol", title); };
    df::set_demo_driver(d);
    const json reply = demo({{"step", "symbol"}});
    ASSERT_EQ(reply["success"], true) << reply.dump();
    EXPECT_EQ(reply["steps"][0]["ok"], c.ok) << reply.dump();
    if (const auto h = kcore::demo::find_window_by_title(title)) desk_->destroy_window(*h);
    kcore::windows::invalidate_window_cache();
  }
}

// A machine without KiCad is offered it before the step is judged; with
// installKiCad the install runs first, and a KiCad still missing after it is
// said before anything else.
TEST_F(DemoTour, WithoutKicadTheInstallComesBeforeTheStepIsJudged) {
  bool installs = false;
  df::DemoDriver d = driver();
  d.detect = [] { return kcore::KicadDetection{}; };
  d.redetect = [&installs] {
    kcore::KicadDetection found;
    if (!installs) return found;
    found.found = true;
    found.version = "10.0.6";
    found.installs.push_back({});
    return found;
  };
  df::set_demo_driver(d);
  struct Case {
    const char* label;
    json args;
    bool install_works;
    const char* error;
    bool upgrade_ran;
  };
  const Case cases[] = {
      {"no KiCad, no step", json::object(), false, "KiCad is not installed", false},
      {"no KiCad, an unknown step", {{"step", "pcb"}}, false, "KiCad is not installed", false},
      {"no KiCad, bad options", {{"speed", 100}}, false, "KiCad is not installed", false},
      {"an install that does not take", {{"installKiCad", true}, {"step", "pcb"}}, false,
       "KiCad install did not complete", true},
      {"an install that takes, then the unknown step", {{"installKiCad", true}, {"step", "pcb"}}, true,
       "unknown step 'pcb'", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    installs = c.install_works;
    {
      std::lock_guard lock(mutex_);
      verbs_.clear();
    }
    const json reply = demo(c.args);
    EXPECT_EQ(reply["success"], false) << reply.dump();
    EXPECT_EQ(reply["error"], c.error) << reply.dump();
    EXPECT_FALSE(reply.contains("errorCode")) << reply.dump();
    std::lock_guard lock(mutex_);
    EXPECT_EQ(std::count(verbs_.begin(), verbs_.end(), "kicad_upgrade"), c.upgrade_ran ? 1 : 0);
    EXPECT_TRUE(opened_.empty()) << "no beat ran";
  }
  EXPECT_EQ(demo({{"step", "pcb"}})["stage"], "not_installed");
}

// The Linux server has no desktop to drive: the window roads say so, the others answer.
struct DemoOnLinuxOptions : trelvo_test::PlainServer {};
class DemoOnLinux : public trelvo_test::SharedServerTest<DemoOnLinuxOptions> {};

TEST_F(DemoOnLinux, WindowRoadsAreNotSupportedProbeProgressAndControlAnswer) {
  for (const json& args : {json::object(), json{{"step", "board"}}, json{{"all", true}, {"background", true}}}) {
    SCOPED_TRACE(args.dump());
    const json reply = call("kicad_demo", args);
    EXPECT_EQ(reply["errorCode"], "not_supported_on_platform") << reply.dump();
  }
  // The window road is refused before its arguments are judged.
  EXPECT_EQ(call("kicad_demo", {{"step", "pcb"}})["errorCode"], "not_supported_on_platform");
  const json probe = call("kicad_demo", {{"layoutProbe", true}});
  EXPECT_EQ(probe["success"], true);
  EXPECT_TRUE(probe.contains("primary") && probe.contains("raw") && probe.contains("error"));
  EXPECT_EQ(call("kicad_demo", {{"progress", true}})["error"], "no demo job has been started");
  const json mute = call("kicad_demo", {{"control", " Mute "}});
  EXPECT_EQ(mute["muted"], true);
  EXPECT_EQ(call("kicad_demo", {{"control", "next"}})["error"], "no demo job is running");
  EXPECT_EQ(call("kicad_demo", {{"control", "back"}})["error"], "unknown control 'back'");
}

}  // namespace demo_tour_test
