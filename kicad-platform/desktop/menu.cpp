#include "kicad-platform/desktop/menu.h"

#include <algorithm>

#include "kicad-platform/desktop/enumerate.h"
#include "kicad-platform/utf8.h"

namespace kplat::desktop {

namespace {

constexpr std::size_t kMenuTextUnits = 256;
// The bar is depth 0; a submenu at this depth or deeper is not walked.
constexpr int kDeepestWalkedDepth = 4;

void walk_menu(OsDesktop& os, std::uint64_t menu, int depth, std::vector<std::string>& path,
               std::vector<MenuItem>& out) {
  const int count = std::max(os.menu_item_count(menu), 0);
  for (int pos = 0; pos < count; ++pos) {
    const std::string text = wide_to_string(os.menu_string(menu, pos, kMenuTextUnits));
    const std::size_t tab = text.find('\t');
    const std::string label = trim_ws(strip_ampersands(text.substr(0, tab)));
    std::optional<std::string> accelerator;
    if (tab != std::string::npos) {
      std::string accel = trim_ws(text.substr(tab + 1));
      if (!accel.empty()) accelerator = std::move(accel);
    }
    if (const std::uint64_t sub = os.sub_menu(menu, pos)) {
      if (depth < kDeepestWalkedDepth) {
        path.push_back(label);
        walk_menu(os, sub, depth + 1, path, out);
        path.pop_back();
      }
      continue;
    }
    if (label.empty()) continue;  // separators and blank items
    const std::uint32_t id = os.menu_item_id(menu, pos);
    if (id == 0 || id == 0xFFFFFFFFu) continue;
    MenuItem item{path, std::move(accelerator), id};
    item.path.push_back(label);
    out.push_back(std::move(item));
  }
}

}  // namespace

std::string strip_ampersands(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '&') out += c;
  }
  return out;
}

Outcome<std::vector<MenuItem>> menu_tree(Hwnd h) {
  if (Outcome<Hwnd> ok = require_window(h); !ok) return fail(ok.error());
  OsDesktop& os = os_desktop();
  const std::uint64_t bar = os.menu_bar(h);
  if (bar == 0)
    return fail("window " + std::to_string(h) +
                " has no Win32 menu bar (wrong hwnd, a dialog, or a custom-drawn bar)");
  std::vector<MenuItem> out;
  out.reserve(128);
  std::vector<std::string> path;
  walk_menu(os, bar, 0, path, out);
  return out;
}

}  // namespace kplat::desktop
