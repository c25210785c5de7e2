#pragma once
// The system's own version, shown in the banner and in every reply.

namespace kplat {
inline constexpr const char* kTrelvoVersion = "0.1.0";
}  // namespace kplat
