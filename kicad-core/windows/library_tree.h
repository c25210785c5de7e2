#pragma once
// Loading one symbol or footprint in a library editor without the mouse and
// without the user's focus: a filter typed into the tree's search box, keys
// posted to the tree, and the editor's title watched until it names the item.
// Every message goes to the editor's own child windows; nothing is
// synthesised through the desktop's input stream and nothing is activated.
// Every wait is bounded; a navigation never fails its caller, it reports how
// far it got.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/windows/window_list.h"
#include "kicad-platform/desktop/os_desktop.h"

namespace kcore::windows {

// One child window of an editor, in screen pixels.
struct ChildControl {
  std::string className;
  std::string title;
  Hwnd hwnd = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  Hwnd parent = 0;  // the listed window itself when the system names none
  bool visible = false;
};

enum class TreeItemKind { Symbol, Footprint, Browse };

// What the navigation is after: an item of a library, or (Browse) only the
// filter.
struct TreeTarget {
  TreeItemKind kind = TreeItemKind::Browse;
  std::string name;
  std::string library;  // empty: any library
};

struct TreeCandidate {
  Hwnd hwnd = 0;
  std::string className;
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
};

struct TreeNavigation {
  // The report: what was typed, where, what the title said and every step.
  std::string filter;
  Hwnd editorHwnd = 0;
  std::string titleBefore;
  std::optional<Hwnd> editHwnd;
  std::optional<std::vector<TreeCandidate>> treeCandidates;
  std::vector<std::string> steps;
  bool confirmed = false;   // the editor's title shows the target
  // The window verb's deadline came first: the navigation stopped where it was.
  bool outOfTime = false;
  std::string method = "post";  // how the filter was set: "uia" or "post"
};

// {filter, editorHwnd, titleBefore, editHwnd?, treeCandidates?, steps}.
nlohmann::json tree_navigation_report(const TreeNavigation& navigation);

TreeNavigation navigate_library_tree(Hwnd editor, std::string_view filter, const TreeTarget& target);
// The editor's title shows the target (never for a browse).
bool window_matches(Hwnd editor, const TreeTarget& target);
// Empty when the children cannot be listed.
std::vector<ChildControl> list_child_controls(Hwnd hwnd);
// The first "Edit" child whose parent is a child titled exactly "searchCtrl".
std::optional<ChildControl> find_tree_search_edit(Hwnd editor);
// The method that set the text ("uia" or "post"), or the error text.
kplat::desktop::Outcome<std::string> set_edit_text(Hwnd hwnd, std::string_view text);
// The filter that shows one library: "Name:" (a name with white space stays
// as it is, since KiCad then matches words).
std::string library_filter_text(std::string_view library);

// Forgets when each editor's tree pane was last toggled.
void clear_library_tree_toggles();

}  // namespace kcore::windows
