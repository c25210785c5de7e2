#pragma once
// The window family's verbs are served from several files; each file lists
// its own arms and the family's dispatcher runs them all inside one frame.

#include <span>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace trelvo {

using WindowArmFn = nlohmann::json (*)(const nlohmann::json& args);

struct WindowVerbArm {
  std::string_view verb;
  WindowArmFn arm;
};

// Screenshots, state, foreground and posted input (shots.cpp).
std::span<const WindowVerbArm> window_arms_shots();
// Symbol and Footprint Editor openers and library trees (editors.cpp).
std::span<const WindowVerbArm> window_arms_editors();
// 3D viewer, camera moves, board-view refresh and rescans (views.cpp).
std::span<const WindowVerbArm> window_arms_views();
// Teardrops, preview board and software OpenGL (tools.cpp).
std::span<const WindowVerbArm> window_arms_tools();

}  // namespace trelvo

namespace trelvo {

// Arms of documents_and_dialogs.cpp that other window verbs run as steps.
nlohmann::json open_editors_verb(const nlohmann::json& args);
nlohmann::json window_info_verb(const nlohmann::json& args);

}  // namespace trelvo
