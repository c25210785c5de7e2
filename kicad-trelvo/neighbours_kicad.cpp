#include "kicad-trelvo/neighbours_kicad.h"

#include <chrono>
#include <mutex>
#include <optional>

namespace trelvo {
namespace {

constexpr auto kCacheAge = std::chrono::seconds(59);

struct Cache {
  std::mutex mutex;
  std::optional<KicadDetection> detection;
  std::chrono::steady_clock::time_point at;
};

Cache& cache() {
  static Cache* c = new Cache;
  return *c;
}

// Stand-in until KiCad discovery is built: no installation is known.
KicadDetection detect_kicad() { return {}; }

}  // namespace

KicadDetection refresh_kicad_install_cache() {
  KicadDetection fresh = detect_kicad();
  std::lock_guard lock(cache().mutex);
  cache().detection = fresh;
  cache().at = std::chrono::steady_clock::now();
  return fresh;
}

KicadDetection cached_kicad_install() {
  {
    std::lock_guard lock(cache().mutex);
    if (cache().detection && std::chrono::steady_clock::now() - cache().at <= kCacheAge)
      return *cache().detection;
  }
  return refresh_kicad_install_cache();
}

}  // namespace trelvo
