#pragma once
// What a key text means to the posted-input verbs: a modifier chord (which
// only a menu accelerator can deliver: chords are never posted as
// keystrokes), a named key, one character, or nothing postable; and where a
// click lands in a window. Nothing here touches a window.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kicad-platform/desktop/menu.h"

namespace kcore::windows {

// A key to post: its virtual-key code, and the character for WM_CHAR (none
// for a named key).
struct PostedKey {
  std::uint16_t vk = 0;
  std::optional<char16_t> character;
  bool operator==(const PostedKey&) const = default;
};

// "enter", "esc", "f5", … (trimmed, any case): the code.
std::optional<std::uint16_t> named_key_code(std::string_view key);
// Holds "+" and splits into two or more non-empty pieces, all but the last a
// modifier word (ctrl, control, alt, menu, shift, win, super, lwin).
bool is_key_chord(std::string_view key);
// A named key, else exactly one character (a letter's code is its upper
// case, a digit's its own, anything else 0); none for other texts.
std::optional<PostedKey> posted_key_for(std::string_view key);
// The first menu command whose accelerator reads the same as the chord
// (case and white space ignored), passing over items without one or with id 0.
std::optional<kplat::desktop::MenuItem> chord_menu_item(const std::vector<kplat::desktop::MenuItem>& items,
                                                        std::string_view chord);

// A coordinate in pixels: truncated toward zero and held within 32 bits
// (not a number gives 0).
std::int32_t saturating_pixel(double value);

}  // namespace kcore::windows
