// The guided tour's pieces on their own: beat selection and estimates, the
// narration's duration estimate (against ffprobe on files lame makes) and its
// sound commands on the stand-in desktop, the panel's callback address and
// the panel and caption calls the fake host receives.
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/demo/demo_beats.h"
#include "kicad-core/demo/demo_panel.h"
#include "kicad-core/demo/narration.h"
#include "tests/support/test_paths.h"
#include "tests/support/fake_desktop_api.h"
#include "tests/support/files.h"
#include "tests/support/run_argv.h"
#include "tests/support/scoped_env.h"

namespace {

namespace fs = std::filesystem;
namespace kdemo = kcore::demo;
using nlohmann::json;

std::vector<std::string> beat_names(const std::vector<kdemo::Beat>& beats) {
  std::vector<std::string> names;
  for (const kdemo::Beat& b : beats) names.emplace_back(b.name);
  return names;
}

TEST(TourBeats, SelectionKeepsTourOrderAndNamesTheFirstUnknownStep) {
  const std::vector<std::string> all = {"symbol", "footprint", "footprint3d", "schematic", "board", "board3d"};
  struct Case {
    std::optional<std::vector<std::string>> names;
    std::vector<std::string> want;
    std::string error;
  };
  const Case cases[] = {
      {std::nullopt, all, ""},
      {std::vector<std::string>{}, all, ""},
      {std::vector<std::string>{"board3d", "symbol", "symbol"}, {"symbol", "board3d"}, ""},
      {std::vector<std::string>{"schematic"}, {"schematic"}, ""},
      {std::vector<std::string>{"board", "Symbol"}, {},
       "unknown step 'Symbol'; valid steps: symbol, footprint, footprint3d, schematic, board, board3d"},
      {std::vector<std::string>{"warp", "nope"}, {},
       "unknown step 'warp'; valid steps: symbol, footprint, footprint3d, schematic, board, board3d"},
  };
  for (const Case& c : cases) {
    const auto got = kdemo::select_beats(c.names);
    if (c.error.empty()) {
      ASSERT_TRUE(std::holds_alternative<std::vector<kdemo::Beat>>(got));
      EXPECT_EQ(beat_names(std::get<std::vector<kdemo::Beat>>(got)), c.want);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(got));
      EXPECT_EQ(std::get<std::string>(got), c.error);
    }
  }
}

TEST(TourBeats, KindsEstimatesAndCaptions) {
  struct Case {
    const char* name;
    const char* kind;
    std::uint32_t seconds;
  };
  const Case cases[] = {{"prepare", "step", 25},      {"symbol", "symbol", 12},       {"footprint", "footprint", 12},
                        {"footprint3d", "part_3d", 16}, {"schematic", "schematic", 15}, {"board", "board_2d", 15},
                        {"board3d", "board_3d", 30},  {"warp", "step", 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kdemo::beat_kind(c.name), c.kind);
    EXPECT_EQ(kdemo::beat_estimate_seconds(c.name), c.seconds);
  }
  std::uint32_t total = kdemo::beat_estimate_seconds("prepare");
  for (const kdemo::Beat& b : kdemo::all_beats()) total += kdemo::beat_estimate_seconds(b.name);
  EXPECT_EQ(total, 125u);
  EXPECT_EQ(kdemo::all_beats()[2].title, "3/6 \xC2\xB7 The chip in 3D");
  EXPECT_EQ(kdemo::tour_caption_text(2, 6, "its LQFP-48 footprint"), "KiCad tour 2/6: its LQFP-48 footprint");
}

// An MPEG-1 Layer III frame header at 128 kbit/s, 44.1 kHz.
std::string frame_header() { return std::string("\xFF\xFB\x90\x00", 4); }

TEST(NarrationClips, DurationEstimateFromTheFirstFrame) {
  std::string id3 = "ID3";
  id3 += std::string("\x04\x00\x00", 3);
  id3 += std::string("\x00\x00\x08\x00", 4);  // synchsafe 1,024
  struct Case {
    const char* label;
    std::string bytes;
    double seconds;
  };
  const Case cases[] = {
      {"128 kbit/s, 160,000 bytes", frame_header() + std::string(160000 - 4, '\0'), 10.3},
      // A false sync inside the tag is skipped with the tag; the frame follows at 1,034.
      {"behind a 1,024-byte ID3v2 tag", id3 + frame_header() + std::string(1020, '\0') + frame_header() +
                                            std::string(16000 - 4, '\0'),
       16000 * 8 / 128000.0 + 0.3},
      {"MPEG-2 at 64 kbit/s", std::string("\xFF\xF3\x80\x00", 4) + std::string(8000 - 4, '\0'), 1.3},
      {"no frame header", std::string(5000, 'x'), 8.3},
      {"reserved bitrate index", std::string("\xFF\xFB\xF0\x00", 4) + std::string(9000, '\0'), 8.3},
      {"empty", "", 8.3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_NEAR(kdemo::estimate_mp3_seconds(c.bytes), c.seconds, 1e-9);
  }
}

// Raw 16-bit mono PCM of a tone, `seconds` long at 44.1 kHz.
std::string tone_pcm(double seconds) {
  std::string pcm;
  const int samples = static_cast<int>(seconds * 44100);
  for (int i = 0; i < samples; ++i) {
    const auto v = static_cast<std::int16_t>(8000 * std::sin(i * 2 * M_PI * 440 / 44100));
    pcm.push_back(static_cast<char>(v & 0xFF));
    pcm.push_back(static_cast<char>((v >> 8) & 0xFF));
  }
  return pcm;
}

TEST(NarrationClips, EstimateAgreesWithFfprobeOnFilesLameMakes) {
  const std::string lame = trelvo_test::find_program("lame");
  const std::string ffprobe = trelvo_test::find_program("ffprobe");
  ASSERT_FALSE(lame.empty()) << "lame is missing (scripts/install-deps.sh installs it)";
  ASSERT_FALSE(ffprobe.empty()) << "ffprobe is missing (scripts/install-deps.sh installs ffmpeg)";
  const fs::path dir = trelvo_test::make_temp_dir("zelk-narration-");
  const fs::path raw = dir / "tone.raw";
  trelvo_test::write_file(raw, tone_pcm(4.0));
  struct Case {
    const char* name;
    std::vector<std::string> extra;
  };
  const Case cases[] = {{"cbr128", {"-b", "128"}},
                        {"cbr64-tagged", {"-b", "64", "--id3v2-only", "--tt", "The MCU symbol"}},
                        {"mpeg2-32k", {"-b", "32", "--resample", "22.05"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path mp3 = dir / (std::string(c.name) + ".mp3");
    std::vector<std::string> argv = {lame, "--quiet", "-r", "-s", "44.1", "--bitwidth", "16", "--signed", "--little-endian",
                                     "-m", "m", "--cbr"};
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    argv.push_back(raw.string());
    argv.push_back(mp3.string());
    const trelvo_test::ArgvResult made = trelvo_test::run_argv(argv);
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const trelvo_test::ArgvResult probe = trelvo_test::run_argv(
        {ffprobe, "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", mp3.string()});
    ASSERT_EQ(probe.exit_code, 0) << probe.err;
    const double probed = std::stod(probe.out);
    const double estimate = kdemo::estimate_mp3_seconds(trelvo_test::read_file(mp3));
    // The estimate adds 0.3 s of slack; lame's info frame adds one frame.
    EXPECT_NEAR(estimate - 0.3, probed, 0.08) << "ffprobe " << probed << " s";
  }
  fs::remove_all(dir);
}

class NarrationPlayer : public trelvo_test::DesktopApiTest {
 protected:
  NarrationPlayer() {
    clips_ = trelvo_test::make_temp_dir("zelk-clips-");
    trelvo_test::write_file(clips_ / "symbol.mp3", frame_header() + std::string(160000 - 4, '\0'));
    env_.set("ZELK_KICAD_DEMO_AUDIO", clips_.string());
    kdemo::reset_narration();
  }
  ~NarrationPlayer() override {
    kdemo::reset_narration();
    fs::remove_all(clips_);
  }
  std::vector<std::string> mci() const {
    std::vector<std::string> sent;
    for (const auto& call : desk_->calls_of("mci")) sent.push_back(call.detail);
    return sent;
  }
  fs::path clips_;
};

TEST_F(NarrationPlayer, PlaysThroughTheSoundCallAndMuteStopsAndReplaysOnce) {
  desk_->script_mci("open", {0, ""});
  desk_->script_mci("play", {0, ""});
  kdemo::play_narration("symbol");
  EXPECT_TRUE(kdemo::narration_playing());
  EXPECT_GT(kdemo::narration_request_time(), 1.7e9);
  std::string path = (clips_ / "symbol.mp3").string();
  for (char& ch : path)
    if (ch == '/') ch = '\\';
  const std::vector<std::string> first = mci();
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0].substr(0, first[0].find(" alias ")), "open \"" + path + "\" type mpegvideo");
  const std::string alias = first[0].substr(first[0].find(" alias ") + 7);
  EXPECT_EQ(first[1], "setaudio " + alias + " volume to 900");
  EXPECT_EQ(first[2], "play " + alias);

  desk_->clear_calls();
  EXPECT_TRUE(kdemo::set_narration_muted(true));
  EXPECT_FALSE(kdemo::narration_playing());
  EXPECT_EQ(mci(), (std::vector<std::string>{"stop " + alias, "close " + alias}));
  EXPECT_FALSE(kdemo::set_narration_muted(true)) << "muting again changes nothing";
  desk_->clear_calls();
  kdemo::play_narration("symbol");  // muted: remembered, not played
  EXPECT_TRUE(mci().empty());
  EXPECT_TRUE(kdemo::set_narration_muted(false));
  EXPECT_FALSE(kdemo::set_narration_muted(false));
  const std::vector<std::string> replay = mci();
  ASSERT_EQ(replay.size(), 3u) << "unmuting twice replays once";
  EXPECT_NE(replay[0].substr(replay[0].find(" alias ") + 7), alias) << "a fresh alias per attempt";
  EXPECT_TRUE(kdemo::narration_playing());
}

TEST_F(NarrationPlayer, SilentWhereTheDeviceRefusesOrNoClipIsFound) {
  // The stand-in has no sound device unless scripted: open fails.
  kdemo::play_narration("symbol");
  EXPECT_FALSE(kdemo::narration_playing());
  EXPECT_EQ(mci().size(), 1u);
  desk_->clear_calls();
  desk_->script_mci("open", {0, ""});
  desk_->script_mci("play", {263, ""});
  kdemo::play_narration("symbol");
  ASSERT_EQ(mci().size(), 4u);
  EXPECT_EQ(mci()[3].substr(0, 6), "close ") << "a clip that will not play is closed";
  EXPECT_FALSE(kdemo::narration_playing());
  desk_->clear_calls();
  kdemo::play_narration("board3d");  // no such clip
  EXPECT_TRUE(mci().empty());
  // A variable naming a file is no clip folder; the executable's folders are searched instead.
  env_.set("ZELK_KICAD_DEMO_AUDIO", (clips_ / "symbol.mp3").string());
  EXPECT_NE(kdemo::narration_clip_folder(), std::optional<fs::path>(clips_));
}

TEST(TourPanelAddress, CallbackUrlPrecedence) {
  struct Case {
    const char* label;
    kdemo::CallbackSources sources;
    std::optional<std::string> want;
  };
  const std::vector<std::string> argv_port = {"kicad-trelvo", "--port=9000"};
  const Case cases[] = {
      {"port variable wins over the command line", {std::nullopt, std::nullopt, "8123", "127.0.0.1", argv_port},
       "http://127.0.0.1:8123/demo/event?key=K"},
      {"command line --port=", {std::nullopt, std::nullopt, std::nullopt, std::nullopt, argv_port},
       "http://127.0.0.1:9000/demo/event?key=K"},
      {"command line --port N", {std::nullopt, std::nullopt, " x ", std::nullopt, {"k", "--port", "9100"}},
       "http://127.0.0.1:9100/demo/event?key=K"},
      {"no port anywhere", {std::nullopt, std::nullopt, std::nullopt, std::nullopt, {"k"}}, std::nullopt},
      // A server on a port the system chose sends no address, whatever port it got:
      // the presses reach the tour through the panel poll.
      {"port 0 gives no address", {std::nullopt, std::nullopt, "0", "127.0.0.1", {"k", "--port=0"}}, std::nullopt},
      {"no --port gives no address", {std::nullopt, std::nullopt, std::nullopt, "127.0.0.1", {"k"}}, std::nullopt},
      {"host variable", {"localhost", "127.0.0.2", std::nullopt, "127.0.0.1", argv_port},
       "http://localhost:9000/demo/event?key=K"},
      {"blank host variable falls to the bind host", {"   ", "127.0.0.2", std::nullopt, std::nullopt, argv_port},
       "http://127.0.0.2:9000/demo/event?key=K"},
      {"a wildcard bind is never handed out", {std::nullopt, "0.0.0.0", std::nullopt, "0.0.0.0", argv_port},
       "http://127.0.0.1:9000/demo/event?key=K"},
      {"an outside address is never handed out", {"192.168.1.5", std::nullopt, std::nullopt, std::nullopt, argv_port},
       "http://127.0.0.1:9000/demo/event?key=K"},
      {"IPv6 loopback is bracketed", {std::nullopt, std::nullopt, std::nullopt, "::1", argv_port},
       "http://[::1]:9000/demo/event?key=K"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(kdemo::demo_callback_url(c.sources, "K"), c.want);
  }
  EXPECT_EQ(kdemo::demo_callback_url({std::nullopt, std::nullopt, "8123", std::nullopt, {}}, ""), std::nullopt)
      << "no address without a secret";
}

TEST(TourPanelAddress, EachTourGetsAFreshSecretComparedWhole) {
  kdemo::reset_demo_panel_for_tour();
  const std::string first = kdemo::demo_callback_token();
  ASSERT_EQ(first.size(), 48u);
  EXPECT_TRUE(kdemo::demo_callback_key_matches(first));
  for (const std::string& wrong : {std::string(), first.substr(0, 47), first + "0", std::string(48, '0')})
    EXPECT_FALSE(kdemo::demo_callback_key_matches(wrong)) << wrong;
  kdemo::reset_demo_panel_for_tour();
  EXPECT_NE(kdemo::demo_callback_token(), first);
  EXPECT_FALSE(kdemo::demo_callback_key_matches(first)) << "the old tour's secret stops working";
}

class TourPanelCalls : public trelvo_test::DesktopApiTest {
 protected:
  TourPanelCalls() {
    use_fake_host();
    env_.unset("ZELK_KICAD_TRELVO_HOST").unset("ZELK_BIND_HOST").set("ZELK_KICAD_TRELVO_PORT", "8123");
    kdemo::reset_demo_panel_for_tour();
    kdemo::set_demo_panel_retry_wait(std::chrono::milliseconds(0));
    recorder_.merge = [this](const json& members) { state_.update(members); };
    recorder_.push = [this](const std::string& key, const json& item) { state_[key].push_back(item); };
    recorder_.value = [this](const std::string& key) { return state_.value(key, json()); };
    recorder_.muted = [] { return true; };
    recorder_.stopped = [this] { return stopped_; };
  }
  json state_ = json::object();
  bool stopped_ = false;
  kdemo::DemoRecorder recorder_;
};

TEST_F(TourPanelCalls, FirstShowCarriesTheCallbackLaterShowsOnlyAChangedState) {
  kdemo::show_demo_panel(recorder_, 0, std::nullopt, {"symbol", "board"});
  kdemo::show_demo_panel(recorder_, 1, "playing", {});
  kdemo::show_demo_panel(recorder_, 2, "paused", {});
  kdemo::show_demo_panel(recorder_, 3, "paused", {});
  const std::vector<json> sent = api_.command_args("desktop_demo_panel");
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0]["eventCallbackUrl"], "http://127.0.0.1:8123/demo/event?key=" + kdemo::demo_callback_token());
  EXPECT_EQ(sent[0]["title"], "KiCad trelvo tour");
  EXPECT_EQ(sent[0]["state"], "playing");
  EXPECT_EQ(sent[0]["muted"], true);
  EXPECT_EQ(sent[0]["stops"], json::array({"symbol", "board"}));
  EXPECT_EQ(sent[1].value("state", ""), "playing") << "the first show recorded no last state";
  EXPECT_FALSE(sent[1].contains("eventCallbackUrl"));
  EXPECT_EQ(sent[2]["state"], "paused");
  EXPECT_FALSE(sent[3].contains("state"));
  EXPECT_EQ(kdemo::demo_panel_availability(), 1);
  // The record agents can read keeps the address but never its secret.
  EXPECT_EQ(state_["panel"]["callbackUrl"], "http://127.0.0.1:8123/demo/event");
  EXPECT_EQ(state_["panel"]["stage"], 3);
  EXPECT_EQ(state_.dump().find(kdemo::demo_callback_token()), std::string::npos);
}

TEST_F(TourPanelCalls, AHostWithoutThePanelFallsBackToTheToast) {
  api_.set_responder([this](const trelvo_test::RecordedRequest& r) -> trelvo_test::FakeDesktopReply {
    if (r.json().value("command", "") == "desktop_demo_panel")
      return {200, R"({"success":false,"code":"unknown_command","error":"Unknown verb desktop_demo_panel"})"};
    return api_.default_reply(r);
  });
  kdemo::show_demo_panel(recorder_, 0, std::nullopt, {});
  EXPECT_EQ(kdemo::demo_panel_availability(), 0);
  EXPECT_FALSE(state_.contains("panel"));
  kdemo::show_control_toast("Beat 1", true);
  const std::vector<json> toast = api_.command_args("notify_user");
  ASSERT_EQ(toast.size(), 1u);
  EXPECT_EQ(toast[0]["id"], "kicad-demo-ctl");
  EXPECT_EQ(toast[0]["buttons"][0]["label"], "Play");
  EXPECT_EQ(toast[0]["body"], "Beat 1");
}

TEST_F(TourPanelCalls, CaptionsAreSentWholeAndRecordedShort) {
  const std::string long_text(100, 'c');
  kdemo::demo_caption_note(recorder_, "Remote: next");
  kdemo::narration_caption(recorder_, long_text, 25000);
  stopped_ = true;
  kdemo::narration_caption(recorder_, "after the stop", 25000);
  const std::vector<json> sent = api_.command_args("desktop_caption");
  ASSERT_EQ(sent.size(), 2u) << "a stopped tour puts up no further lines";
  EXPECT_EQ(sent[0]["id"], "kicad-demo-note");
  EXPECT_EQ(sent[0]["duration"], 3500);
  EXPECT_EQ(sent[1]["text"], long_text);
  EXPECT_EQ(sent[1]["position"], "bottom-left");
  ASSERT_EQ(state_["captions"].size(), 2u);
  EXPECT_EQ(state_["captions"][0]["ack"], true);
  EXPECT_EQ(state_["captions"][1]["text"], std::string(60, 'c'));
  EXPECT_EQ(state_["captions"][1]["ok"], true);

  // A text that tries to pass for more members stays one text of the caption call.
  const std::string sly = R"(", "command": "desktop_close_window", "hwnd": 1, "x": ")";
  kdemo::demo_window_caption(recorder_, sly, 2000);
  const trelvo_test::RecordedRequest last = api_.requests().back();
  EXPECT_EQ(last.json()["command"], "desktop_caption");
  EXPECT_EQ(last.json()["args"]["text"], sly);
  EXPECT_FALSE(last.json()["args"].contains("hwnd"));
}

}  // namespace
