#include "kicad-core/kicad_env/maker_parts.h"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "kicad-core/kicad_env/lib_tables.h"
#include "kicad-platform/folders.h"

namespace kcore {

namespace fs = std::filesystem;

OptPath maker_symbol_library_file(const KicadPaths& paths) {
  if (std::optional<MakerLibraryLocation> found = zelk_library_location(paths)) return found->file;
  if (!paths.documentsDir) return std::nullopt;
  return *paths.documentsDir / "symbols" / "Zelk.kicad_sym";
}

OptPath maker_footprint_library_dir(const KicadPaths& paths) {
  if (!paths.documentsDir) return std::nullopt;
  if (const OptPath table = fp_lib_table_path(paths)) {
    std::error_code ec;
    if (fs::is_regular_file(*table, ec))
      if (Result<LibTable> rows = parse_lib_table(*table))
        if (const LibTableRow* row = lib_table_find(rows->rows, "Zelk"); row && !row->uri.empty())
          if (std::optional<std::string> dir = expand_library_uri(row->uri, paths)) return fs::path(*dir);
  }
  return *paths.documentsDir / "footprints" / "Zelk.pretty";
}

OptPath maker_model_dir(const KicadPaths& paths) {
  if (!paths.documentsDir) return std::nullopt;
  return *paths.documentsDir / "3dmodels" / "Zelk";
}

std::vector<std::string> footprint_model_paths(std::string_view text) {
  std::vector<std::string> out;
  constexpr std::string_view kModel = "(model";
  for (std::size_t at = text.find(kModel); at != std::string_view::npos; at = text.find(kModel, at + 1)) {
    std::size_t pos = at + kModel.size();
    const std::size_t blanks = pos;
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r'))
      ++pos;
    if (pos == blanks || pos >= text.size() || text[pos] != '"') continue;
    const std::size_t close = text.find('"', pos + 1);
    if (close == std::string_view::npos) continue;
    out.emplace_back(text.substr(pos + 1, close - pos - 1));
  }
  return out;
}

std::vector<fs::path> kicad_mod_files_in(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    std::string ext = it->path().extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (ext == ".kicad_mod") out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::string> file_name_problem(std::string_view name) {
  if (name.empty()) return "it is empty";
  if (name == "." || name == "..") return "it names a folder, not a file";
  for (char c : name) {
    if (c == '/' || c == '\\') return "it holds a path separator";
    if (c == ':') return "it holds a colon";
    if (static_cast<unsigned char>(c) < 0x20) return "it holds a control character";
  }
  return std::nullopt;
}

OptPath user_documents_dir() { return kplat::documents_dir(); }

}  // namespace kcore
