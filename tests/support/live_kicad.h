#pragma once
// Real KiCad programs that the code under test starts through the stand-in
// desktop, on one private X display a suite: each started program gets its
// stand-in frame window once its process runs, and whatever a test started is
// killed when the test ends.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "kicad-platform/process.h"
#include "kicad-platform/standin/standin_desktop.h"
#include "tests/support/live_editor.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_paths.h"

namespace trelvo_test {

// True while `pid` runs; with a `program`, only while it runs as that program.
bool live_process_runs(std::uint32_t pid, const std::string& program = "");

// KiCad on `display` with `home` as its home: its temporary folder and KiCad 9's
// settings folder made inside it, C.UTF-8, no Wayland and no APPDATA.
void use_live_kicad_home(ScopedEnv& env, const std::filesystem::path& home, const std::string& display);

// KiCad 9's first-run dialog marked shown in `home`'s settings.
void skip_kicad9_first_run(const std::filesystem::path& home);

// Waits up to 60 s for `pid` to run (as `program` when given), then adds the
// frame window KiCad shows for it, titled `title`. With `close_ends_it`,
// closing that window ends the program, as KiCad's own close does.
void add_live_window(kplat::desktop::StandinDesktop& desk, std::uint32_t pid, const std::string& title,
                     const std::string& program, bool close_ends_it);

// A fixture on `Base` with a scratch folder (root_) and one Xvfb display
// (xvfb_) for its suite.
template <class Base>
class LiveKicadTest : public Base {
 protected:
  using TitleOf = std::function<std::string(const kplat::desktop::DetachedStart&)>;

  static void SetUpTestSuite() {
    root_ = new std::filesystem::path(make_temp_dir("zelk-live-kicad-"));
    xvfb_ = new XvfbDisplay(*root_ / "xvfb.log");
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
    std::error_code ec;
    std::filesystem::remove_all(*root_, ec);
    delete root_;
    root_ = nullptr;
  }
  ~LiveKicadTest() override {
    for (int pid : started_) kplat::kill_detached_child(pid);
  }

  // Every program `desk` starts from now on is kept in started_ and gets the
  // window `title_of` names for its start.
  void bind_started(kplat::desktop::StandinDesktop& desk, TitleOf title_of, const std::string& program,
                    bool close_ends_it) {
    desk.on_spawn([this, title_of, program, close_ends_it](kplat::desktop::StandinDesktop& d, std::uint32_t pid,
                                                           const kplat::desktop::DetachedStart& s) {
      started_.push_back(static_cast<int>(pid));
      add_live_window(d, pid, title_of(s), program, close_ends_it);
    });
  }

  static inline std::filesystem::path* root_ = nullptr;
  static inline XvfbDisplay* xvfb_ = nullptr;
  std::vector<int> started_;
};

}  // namespace trelvo_test
