#pragma once
// A window's Win32 menu bar as a list of commands, for the menu-command road
// of the window verbs (a menu command is posted as WM_COMMAND with its id).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kicad-platform/desktop/os_desktop.h"

namespace kplat::desktop {

struct MenuItem {
  std::vector<std::string> path;  // labels from the bar down, the item's own last
  std::optional<std::string> accelerator;  // "Ctrl+S", the text after the tab
  std::uint32_t id = 0;  // the command id WM_COMMAND carries
  bool operator==(const MenuItem&) const = default;
};

// The text without any '&' ("&&" disappears too).
std::string strip_ampersands(std::string_view text);

// The commands of the window's menu bar, depth first in menu order; paths
// hold at most five labels (the bar's and four nested levels).
Outcome<std::vector<MenuItem>> menu_tree(Hwnd h);

}  // namespace kplat::desktop
