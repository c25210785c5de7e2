// How the server meets the platform's desktop: replies for what the build's
// platform lacks, and the warm or cold start that depends on KiCad's windows.
#include "kicad-trelvo/shared/windows/window_replies.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/windows/window_list.h"
#include "kicad-platform/desktop/windows.h"
#include "kicad-platform/standin/standin_desktop.h"
#include "kicad-trelvo/shared/desktop/neighbours_windows.h"

namespace kd = kplat::desktop;

TEST(WindowPlatform, NotSupportedReplyNamesTheFeatureAndThePlatform) {
  EXPECT_EQ(trelvo::not_supported_reply("posted keys (post_key)"),
            nlohmann::json({{"success", false},
                            {"errorCode", "not_supported_on_platform"},
                            {"error", "posted keys (post_key) is not implemented in the linux build of the KiCad trelvo yet"},
                            {"platform", "linux"},
                            {"_hint", "The linux port is owned by the kicad-trelvo maintainer thread. Headless verbs "
                                      "(kicad-cli, file edits) work everywhere; window verbs are per OS."}}));
  // The layer's own errors say when an operation is missing here.
  kd::ScopedStandinDesktop desk;
  const auto sound = kd::mci_play("play chime");
  ASSERT_FALSE(sound);
  EXPECT_TRUE(trelvo::is_not_implemented_error(sound.error()));
  EXPECT_FALSE(trelvo::is_not_implemented_error("hwnd 5 is not a window"));
}

TEST(WindowPlatform, AStartIsWarmOnlyWhileKicadShowsAWindow) {
  kd::ScopedStandinDesktop desk;
  // The window list is cached for 250 ms; each look here asks afresh.
  auto kicad_windows_open = [] {
    kcore::windows::invalidate_window_cache();
    return trelvo::kicad_windows_open();
  };
  EXPECT_FALSE(kicad_windows_open());  // the Linux server's empty desktop
  desk->add_process({300, 1, "pcbnew.exe", "C:\\KiCad\\bin\\pcbnew.exe", std::nullopt});
  desk->add_process({301, 1, "notepad.exe", "C:\\Windows\\notepad.exe", std::nullopt});
  auto window_of = [](const char* title, std::uint32_t pid) {
    kd::WindowSpec spec;
    spec.title = title;
    spec.pid = pid;
    return spec;
  };
  desk->add_window(window_of("Untitled - Notepad", 301));
  EXPECT_FALSE(kicad_windows_open());
  const kd::Hwnd editor = desk->add_window(window_of("amp — PCB Editor", 300));
  EXPECT_TRUE(kicad_windows_open());
  desk->set_visible(editor, false);
  EXPECT_FALSE(kicad_windows_open());
}
