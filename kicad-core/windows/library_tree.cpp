#include "kicad-core/windows/library_tree.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/windows/editor_windows.h"
#include "kicad-core/windows/launch.h"
#include "kicad-core/windows/windows_model.h"
#include "kicad-platform/desktop/clock.h"
#include "kicad-platform/desktop/enumerate.h"
#include "kicad-platform/desktop/tour_input.h"
#include "kicad-platform/desktop/windows.h"

namespace kcore::windows {

namespace {
namespace kd = kplat::desktop;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::uint16_t kTreeVkDown = 0x28;
constexpr std::uint16_t kTreeVkReturn = 0x0D;
// The menu item toggles the pane: a second toggle soon after would hide it again.
constexpr auto kToggleQuiet = 60s;

struct ToggleList {
  std::mutex mutex;
  std::map<Hwnd, kd::SteadyTime> last;
};
ToggleList& tree_toggles() {
  static ToggleList list;
  return list;
}

// Every wait ends at the window verb's deadline.
void tree_sleep(std::chrono::milliseconds span) { (void)window_work_sleep(span); }

// The deadline came: the navigation stops where it is and says so.
bool tree_out_of_time(TreeNavigation& nav) {
  if (!window_work_deadline_reached()) return false;
  nav.outOfTime = true;
  nav.steps.push_back("stopped: this call's time ran out; title " + window_title(nav.editorHwnd));
  return true;
}

std::string tree_title_or_unknown(Hwnd hwnd) {
  std::string title = window_title(hwnd);
  return title.empty() ? "unknown" : title;
}

// Looks at the title up to `looks` times, `gap` apart (the first look comes
// after the first gap: KiCad loads the item after it handles the key).
bool tree_title_confirms(Hwnd editor, const TreeTarget& target, int looks, std::chrono::milliseconds gap) {
  for (int i = 0; i < looks; ++i) {
    if (i > 0 && window_work_deadline_reached()) break;
    tree_sleep(gap);
    if (window_matches(editor, target)) return true;
  }
  return false;
}

bool tree_toggled_recently(Hwnd editor) {
  ToggleList& list = tree_toggles();
  std::lock_guard lock(list.mutex);
  const auto it = list.last.find(editor);
  return it != list.last.end() && kd::desktop_clock().steady_now() - it->second < kToggleQuiet;
}

void tree_record_toggle(Hwnd editor) {
  ToggleList& list = tree_toggles();
  std::lock_guard lock(list.mutex);
  list.last[editor] = kd::desktop_clock().steady_now();
}

const ChildControl* tree_control(const std::vector<ChildControl>& controls, Hwnd hwnd) {
  const auto it = std::find_if(controls.begin(), controls.end(), [&](const ChildControl& c) { return c.hwnd == hwnd; });
  return it == controls.end() ? nullptr : &*it;
}

// The tree controls: children of the search box's grandparent (or of one of
// its children) that are tall or of a wxDataView class.
std::vector<ChildControl> tree_candidates(Hwnd editor, const ChildControl& edit) {
  const std::vector<ChildControl> controls = list_child_controls(editor);
  const ChildControl* listed_edit = tree_control(controls, edit.hwnd);
  const Hwnd p = listed_edit ? listed_edit->parent : editor;
  Hwnd root = p;
  if (const ChildControl* pc = tree_control(controls, p); pc && pc->parent != 0) root = pc->parent;
  std::vector<ChildControl> out;
  for (const ChildControl& c : controls) {
    if (c.hwnd == edit.hwnd) continue;
    const ChildControl* parent = tree_control(controls, c.parent);
    const bool placed = c.parent == root || (parent && parent->parent == root);
    if (!placed) continue;
    if (c.height > 200 || c.className.starts_with("wxDataView")) out.push_back(c);
  }
  return out;
}

void tree_post_to_all(const std::vector<ChildControl>& candidates, std::uint16_t vk) {
  for (const ChildControl& c : candidates) (void)kd::post_key(c.hwnd, vk, std::nullopt);
}

bool tree_edit_shown(const std::optional<ChildControl>& edit) { return edit && edit->visible; }

}  // namespace

json tree_navigation_report(const TreeNavigation& n) {
  json report = {{"filter", n.filter}, {"editorHwnd", n.editorHwnd}, {"titleBefore", n.titleBefore}, {"steps", n.steps}};
  if (n.editHwnd) report["editHwnd"] = *n.editHwnd;
  if (n.treeCandidates) {
    json list = json::array();
    for (const TreeCandidate& c : *n.treeCandidates)
      list.push_back({{"hwnd", c.hwnd}, {"class", c.className}, {"rect", {c.left, c.top, c.right, c.bottom}}});
    report["treeCandidates"] = std::move(list);
  }
  return report;
}

bool window_matches(Hwnd editor, const TreeTarget& target) {
  if (target.kind == TreeItemKind::Browse) return false;
  const std::string title = window_title(editor);
  if (target.kind == TreeItemKind::Symbol) return symbol_editor_shows(title, target.name, target.library);
  return footprint_editor_shows(title, target.name, target.library);
}

std::vector<ChildControl> list_child_controls(Hwnd hwnd) {
  kd::Outcome<std::vector<kd::WindowRecord>> children = kd::list_child_windows(hwnd);
  std::vector<ChildControl> out;
  if (!children) return out;
  for (const kd::WindowRecord& r : *children) {
    const Hwnd parent = r.owner.value_or(0);
    out.push_back({r.className, r.title, r.hwnd, r.rect.x, r.rect.y, r.rect.width, r.rect.height,
                   parent == 0 ? hwnd : parent, r.visible});
  }
  return out;
}

std::optional<ChildControl> find_tree_search_edit(Hwnd editor) {
  const std::vector<ChildControl> controls = list_child_controls(editor);
  for (const ChildControl& c : controls) {
    if (c.className != "Edit") continue;
    const ChildControl* parent = tree_control(controls, c.parent);
    if (parent && parent->title == "searchCtrl") return c;
  }
  return std::nullopt;
}

kd::Outcome<std::string> set_edit_text(Hwnd hwnd, std::string_view text) {
  const bool is_window = static_cast<bool>(kd::require_window(hwnd));
  if (is_window && kd::ensure_responsive(hwnd, "uia_set_value", 500)) {
    if (kd::Outcome<std::unique_ptr<kd::UiaSession>> session = kd::os_desktop().open_uia(hwnd)) {
      // Ref 0 is the element of the window the session was opened on.
      const kd::PatternCall set = (*session)->set_value(0, text);
      if (set.kind == kd::PatternCall::Kind::Done) return std::string("uia");
    }
  }
  if (!is_window) return kd::fail("hwnd " + std::to_string(hwnd) + " is not a window");
  const std::u16string wide = kd::to_wide_nul(text);
  const kd::SendOutcome sent = kd::send_message_timeout(
      hwnd, kd::kWmSetText, 0, static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(wide.c_str())), 1500);
  if (sent.status == kd::SendStatus::Delivered) return std::string("post");
  if (sent.status == kd::SendStatus::TimedOut)
    return kd::fail("timeout: WM_SETTEXT to " + std::to_string(hwnd) +
                    " was delivered but the control did not return within 1500 ms (the text may still have landed; "
                    "verify by reading it back)");
  return kd::fail("not_delivered: WM_SETTEXT to " + std::to_string(hwnd) + " (window hung or gone)");
}

std::string library_filter_text(std::string_view library) {
  std::string name = trim_ws(library);
  while (name.ends_with(':')) name.pop_back();
  const bool spaced = std::any_of(name.begin(), name.end(), [](char c) {
    return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ';
  });
  return spaced ? name : name + ":";
}

void clear_library_tree_toggles() {
  ToggleList& list = tree_toggles();
  std::lock_guard lock(list.mutex);
  list.last.clear();
}

TreeNavigation navigate_library_tree(Hwnd editor, std::string_view filter, const TreeTarget& target) {
  TreeNavigation nav;
  nav.filter = std::string(filter);
  nav.editorHwnd = editor;
  nav.titleBefore = window_title(editor);
  std::vector<std::string>& steps = nav.steps;

  std::optional<ChildControl> edit = find_tree_search_edit(editor);
  if (!tree_edit_shown(edit)) {
    if (!tree_toggled_recently(editor)) {
      const MenuFire fired = fire_menu_item(editor, "library tree");
      if (const std::string* error = std::get_if<std::string>(&fired)) {
        steps.push_back("search Edit not visible; menu walk failed: " + *error);
      } else if (std::holds_alternative<std::monostate>(fired)) {
        steps.push_back("search Edit not visible and no 'Library Tree' menu item found");
      } else {
        steps.push_back("library tree pane was hidden: View menu toggled (id " +
                        std::to_string(std::get<FiredMenuItem>(fired).id) + ")");
        tree_record_toggle(editor);
      }
    }
    for (int i = 0; i < 16 && !tree_edit_shown(edit) && !window_work_deadline_reached(); ++i) {
      tree_sleep(250ms);
      edit = find_tree_search_edit(editor);
    }
    if (!tree_edit_shown(edit) && tree_out_of_time(nav)) return nav;
    if (!tree_edit_shown(edit)) {
      steps.push_back(
          "search Edit under a 'searchCtrl' parent NOT FOUND (library tree pane hidden, or a different child layout)");
      return nav;
    }
  }
  nav.editHwnd = edit->hwnd;

  kd::Outcome<std::string> set = set_edit_text(edit->hwnd, filter);
  if (!set) {
    steps.push_back("filter text not accepted yet (" + set.error() + "); waiting for the editor to become responsive");
    for (int i = 0; i < 40 && !window_work_deadline_reached(); ++i) {
      if (!kd::require_window(editor)) break;
      if (kd::window_answers_null(editor, 500)) break;
      tree_sleep(500ms);
    }
    tree_sleep(800ms);
    if (tree_out_of_time(nav)) return nav;
    set = set_edit_text(edit->hwnd, filter);
    if (!set) {
      steps.push_back("could not set the filter text: " + set.error());
      return nav;
    }
  }
  nav.method = *set;
  steps.push_back("filter text set via " + nav.method);
  tree_sleep(1400ms);

  if (target.kind == TreeItemKind::Browse) {
    steps.push_back("library browse: filter set, no part loaded");
    nav.confirmed = true;
    return nav;
  }
  if (tree_out_of_time(nav)) return nav;

  (void)kd::post_key(edit->hwnd, kTreeVkDown, std::nullopt);
  tree_sleep(500ms);
  steps.push_back("VK_DOWN posted to edit; title now " + tree_title_or_unknown(editor));
  if (tree_out_of_time(nav)) return nav;

  const std::vector<ChildControl> candidates = tree_candidates(editor, *edit);
  nav.treeCandidates.emplace();
  for (const ChildControl& c : candidates)
    nav.treeCandidates->push_back({c.hwnd, c.className, c.x, c.y, c.x + c.width, c.y + c.height});

  tree_post_to_all(candidates, kTreeVkReturn);
  if (tree_title_confirms(editor, target, 6, 700ms)) {
    steps.push_back("VK_RETURN to tree candidates -> title confirms");
    nav.confirmed = true;
    return nav;
  }

  for (int pass = 1; pass <= 3; ++pass) {
    if (tree_out_of_time(nav)) return nav;
    if (pass == 1)
      steps.push_back("VK_RETURN to " + std::to_string(candidates.size()) + " tree candidate(s); title still " +
                      tree_title_or_unknown(editor));
    else
      steps.push_back("Down x" + std::to_string(pass - 1) + " then VK_RETURN to tree; title still " +
                      tree_title_or_unknown(editor));
    tree_post_to_all(candidates, kTreeVkDown);
    tree_sleep(400ms);
    if (tree_out_of_time(nav)) return nav;
    tree_post_to_all(candidates, kTreeVkReturn);
    if (tree_title_confirms(editor, target, 5, 600ms)) {
      steps.push_back("Down x" + std::to_string(pass) + " then VK_RETURN to tree candidates -> title confirms");
      nav.confirmed = true;
      return nav;
    }
  }

  steps.push_back("Down x3 then VK_RETURN to tree; title still " + tree_title_or_unknown(editor));
  if (tree_out_of_time(nav)) return nav;
  for (const ChildControl& c : candidates) {
    const std::int32_t x = std::max(c.width / 3, 10);
    (void)kd::post_click(c.hwnd, x, 58, false);
    (void)kd::post_click(c.hwnd, x, 58, true);
  }
  if (tree_title_confirms(editor, target, 8, 700ms)) {
    steps.push_back("posted double-click on first row -> title confirms");
    nav.confirmed = true;
    return nav;
  }
  steps.push_back("posted double-click on first row; title still " + tree_title_or_unknown(editor));
  return nav;
}

}  // namespace kcore::windows
