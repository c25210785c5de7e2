#pragma once
// Comparing a secret a peer sent with the one in force, in time that depends
// on the expected secret's length only, so the answer's timing tells a guesser
// nothing about how much of the guess was right.

#include <string_view>

namespace kplat {

// True when `given` equals `expected`; an empty `expected` matches nothing.
bool secret_equals(std::string_view given, std::string_view expected);

}  // namespace kplat
