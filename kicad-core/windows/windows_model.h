#pragma once
// What KiCad's library editors and viewers show, told from their titles and
// pixels alone: the symbol or footprint an editor title names, whether a
// captured canvas holds a drawing, and the small selectors the window verbs
// apply to menus and window lists. Nothing here touches a window.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-platform/desktop/enumerate.h"
#include "kicad-platform/desktop/menu.h"

namespace kcore::windows {

// ---- library editor titles ----
struct EditorTitle {
  std::string library;
  std::string item;
  bool operator==(const EditorTitle&) const = default;
};
// "*Device:R_Small [Read Only] — Symbol Editor" gives {Device, R_Small};
// a title without "lib:item" gives two empty texts. `editor` is "Symbol
// Editor" or "Footprint Editor".
EditorTitle parse_editor_title(std::string_view title, std::string_view editor);
// The editor shows that item (a symbol also as one of its units, "LM358_1_1"),
// from that library when one is given; ASCII case ignored.
bool symbol_editor_shows(std::string_view title, std::string_view symbol, std::string_view library);
bool footprint_editor_shows(std::string_view title, std::string_view footprint, std::string_view library);
// {resolvedLibrary, resolvedSymbol, resolvedFrom, resolvedReadOnly?}, or {}
// when the title names no item.
nlohmann::json symbol_resolution_report(std::string_view title, std::string_view requested_library,
                                        std::string_view editor);

// ---- the canvas ----
struct PixelRegion {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;  // right and bottom exclusive
};
// Whether a screenshot (3 bytes a pixel, rows top first) shows a drawn
// canvas rather than a blank or black one: a sample grid of about 60 x 60
// over the region (inset by a 25th) or over the usual canvas area.
nlohmann::json canvas_render_check(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height,
                                   const std::optional<PixelRegion>& region);

// ---- menus ----
// Lower-cased with every white space removed: "Zoom to  Fit" -> "zoomtofit".
std::string menu_label_key(std::string_view label);
// {path (no '&'), id, accel or null} of each item whose path holds the
// lower-cased query (every item for an empty query).
std::vector<nlohmann::json> menu_item_json(const std::vector<kplat::desktop::MenuItem>& items,
                                           std::string_view query);
// The item whose path is exactly View > Refresh.
std::optional<kplat::desktop::MenuItem> find_view_refresh_item(const std::vector<kplat::desktop::MenuItem>& items);

// ---- first matches over lists the window verbs read ----
// The first `name` that is a text.
std::optional<std::string> windows_find_by_name(const std::vector<nlohmann::json>& values);
// The title of the first child of class exactly "Static".
std::optional<std::string> find_static_control(const std::vector<kplat::desktop::WindowRecord>& children);
// The titles, each in double quotes, of the dialog entries whose `benign` is
// not true, in entry order.
std::vector<std::string> nonbenign_dialog_titles(const std::vector<nlohmann::json>& entries);
// "library:name" of each library tree entry whose `visible` is not true.
std::vector<std::string> hidden_library_entries(const std::vector<nlohmann::json>& entries);
// The records that are KiCad's: by their image or title, or a "#32770" box of
// one of KiCad's processes.
std::vector<kplat::desktop::WindowInfo> kicad_dialog_filter(const std::vector<kplat::desktop::WindowInfo>& records,
                                                           const std::vector<std::uint32_t>& kicad_pids);
// The first control that can be KiCad's library tree: a child (or grandchild
// through a listed child) of the target, not the excluded one, taller than
// 200 px or of a "wxDataView" class.
std::optional<kplat::desktop::WindowRecord> find_wxdataview(const std::vector<kplat::desktop::WindowRecord>& controls,
                                                           kplat::desktop::Hwnd target,
                                                           std::optional<kplat::desktop::Hwnd> excluded);
// The first part not blank, trimmed and lower-cased.
std::optional<std::string> first_nonempty_lower_part(const std::vector<std::string>& parts);
// The first item whose `ref` equals one of the references, ASCII case ignored.
std::optional<nlohmann::json> item_with_ref_in(const std::vector<nlohmann::json>& items,
                                               const std::vector<std::string>& refs);

}  // namespace kcore::windows
