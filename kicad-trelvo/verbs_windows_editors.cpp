// Window verbs: see window_arms.h for what this file serves.
#include "kicad-trelvo/window_arms.h"

namespace trelvo {

std::span<const WindowVerbArm> window_arms_editors() { return {}; }

}  // namespace trelvo
