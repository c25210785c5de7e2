#include "kicad-trelvo/shared/desktop/neighbours_windows.h"

#include <cstdio>

#include "kicad-core/base/file_write.h"
#include "kicad-platform/etiquette/focus_state.h"
#include "kicad-core/windows/window_list.h"

namespace trelvo {

void start_focus_threads() {
  kplat::etiquette::FocusEtiquette& etiquette = kplat::etiquette::focus_etiquette();
  etiquette.set_file_replacer(
      [](const std::filesystem::path& path, std::string_view text) { return kcore::write_file_atomic(path, text); });
  kplat::etiquette::start_focus_threads();
}

bool kicad_windows_open() { return kcore::windows::kicad_windows_open(); }

void eprint_line(const std::string& text) {
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace trelvo
