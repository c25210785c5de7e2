#pragma once
// The system's own version, shown in the banner and in every reply.

namespace kplat {
inline constexpr const char* kTrelvoVersion = "1.0.108";
}  // namespace kplat
