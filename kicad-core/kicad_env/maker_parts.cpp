#include "kicad-core/kicad_env/maker_parts.h"

#include "kicad-core/kicad_env/lib_tables.h"

namespace kcore {

OptPath maker_symbol_library_file(const KicadPaths& paths) {
  if (std::optional<MakerLibraryLocation> found = zelk_library_location(paths)) return found->file;
  if (!paths.documentsDir) return std::nullopt;
  return *paths.documentsDir / "symbols" / "Zelk.kicad_sym";
}

}  // namespace kcore
