#include "kicad-platform/secret_compare.h"

namespace kplat {

bool secret_equals(std::string_view given, std::string_view expected) {
  if (expected.empty()) return false;
  // volatile: the compiler may not stop at the first difference.
  volatile unsigned char diff = given.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff = static_cast<unsigned char>(diff | (g ^ static_cast<unsigned char>(expected[i])));
  }
  return diff == 0;
}

}  // namespace kplat
