#include "kicad-core/library_views/part_export.h"

#include <algorithm>
#include <system_error>

#include "kicad-core/base/file_write.h"
#include "kicad-core/kicad_env/lib_tables.h"
#include "kicad-core/kicad_env/library_install.h"
#include "kicad-core/kicad_env/maker_parts.h"
#include "kicad-core/library_views/residue_removal.h"
#include "kicad-core/schematic/symbol_library_text.h"
#include "kicad-core/sexpr/lossless_tree.h"
#include "kicad-platform/files.h"

namespace kcore {

namespace fs = std::filesystem;

namespace {

std::string rtrimmed(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\n' || text[end - 1] == '\r'))
    --end;
  return std::string(text.substr(0, end));
}

// Writes the bytes with a backup of what stood there before.
std::optional<std::string> export_write(const fs::path& target, std::string_view bytes) {
  Result<std::string> written = write_checked_with_backup(target, bytes);
  if (!written) return written.error().message;
  return std::nullopt;
}

void export_symbol(const KicadPaths& paths, const PartExportRequest& request, PartExport& out) {
  const OptPath library = maker_symbol_library_file(paths);
  std::string text;
  if (std::optional<std::string> why = kplat::read_file(library.value_or(fs::path()), text)) {
    out.errors.push_back("symbol export: " + *why);
    return;
  }
  bool flattened = false;
  Result<std::string> single = single_symbol_library_text(text, request.partName, &flattened);
  if (!single) {
    out.errors.push_back(single.error().code == "part_not_installed"
                             ? "symbol '" + request.partName + "' not in " + to_forward_slashes(*library)
                             : "symbol export: " + single.error().message);
    return;
  }
  const fs::path target = request.outputDir / (request.partName + "-symbol-only.kicad_sym");
  if (std::optional<std::string> why = export_write(target, *single)) {
    out.errors.push_back("symbol export: " + *why);
    return;
  }
  ExportedSymbol symbol{to_forward_slashes(target), {}, false, flattened};
  if (Result<std::vector<SymbolBlock>> blocks = validate_symbol_library_text(*single))
    for (const SymbolBlock& b : *blocks) symbol.symbolsInLibrary.push_back(b.name);
  symbol.single = symbol.symbolsInLibrary == std::vector<std::string>{request.partName};
  out.symbol = std::move(symbol);
}

fs::path maker_footprint_file(const KicadPaths& paths, const std::string& footprint) {
  return zelk_footprint_library_dir(paths, paths.documentsDir.value_or(fs::path())) / (footprint + ".kicad_mod");
}

void export_footprint(const KicadPaths& paths, const PartExportRequest& request, PartExport& out) {
  const fs::path source = maker_footprint_file(paths, request.footprintName);
  std::error_code ec;
  std::string bytes;
  if (!fs::is_regular_file(source, ec) || kplat::read_file(source, bytes)) {
    out.errors.push_back("footprint '" + request.footprintName + "' not in Zelk.pretty");
    return;
  }
  const fs::path folder = request.outputDir / (request.partName + "-footprint-only.pretty");
  fs::create_directories(folder, ec);
  if (ec) {
    out.errors.push_back("footprint export: cannot create " + to_forward_slashes(folder) + ": " + ec.message());
    return;
  }
  const fs::path target = folder / (request.footprintName + ".kicad_mod");
  if (std::optional<std::string> why = export_write(target, bytes)) {
    out.errors.push_back("footprint export: " + *why);
    return;
  }
  ExportedFootprint footprint{to_forward_slashes(target), to_forward_slashes(folder), {}, false};
  for (const fs::path& p : list_kicad_mod_files(folder)) footprint.footprintsInLibrary.push_back(p.filename().string());
  footprint.single = footprint.footprintsInLibrary == std::vector<std::string>{request.footprintName + ".kicad_mod"};
  out.footprint = std::move(footprint);
}

// The maker's model of that footprint, else the first model the footprint
// itself names (as written, then with its path variables expanded).
std::optional<fs::path> find_part_model(const KicadPaths& paths, const std::string& footprint) {
  std::error_code ec;
  if (paths.documentsDir)
    for (const char* ext : {".step", ".stp", ".wrl"}) {
      const fs::path model = zelk_model_dir(*paths.documentsDir) / (footprint + ext);
      if (fs::is_regular_file(model, ec)) return model;
    }
  std::string text;
  if (kplat::read_file(maker_footprint_file(paths, footprint), text)) return std::nullopt;
  const std::vector<ModelReference> refs = model_references(text);
  if (refs.empty()) return std::nullopt;
  const std::string& first = refs.front().path;
  if (fs::is_regular_file(fs::path(first), ec)) return fs::path(first);
  if (std::optional<std::string> expanded = expand_library_uri(first, paths))
    if (fs::is_regular_file(fs::path(*expanded), ec)) return fs::path(*expanded);
  return std::nullopt;
}

void export_model(const KicadPaths& paths, const PartExportRequest& request, PartExport& out) {
  const std::optional<fs::path> source = find_part_model(paths, request.footprintName);
  if (!source) {
    out.errors.push_back("no 3D model for '" + request.footprintName + "' in 3dmodels/Zelk");
    return;
  }
  std::string bytes;
  if (std::optional<std::string> why = kplat::read_file(*source, bytes)) {
    out.errors.push_back("model export: " + *why);
    return;
  }
  const fs::path target = request.outputDir / (request.partName + "-model-only" + source->extension().string());
  if (std::optional<std::string> why = export_write(target, bytes)) {
    out.errors.push_back("model export: " + *why);
    return;
  }
  out.model = ExportedModel{to_forward_slashes(target), to_forward_slashes(*source), bytes.size()};
}

}  // namespace

Result<std::string> single_symbol_library_text(std::string_view library_text, std::string_view name,
                                               bool* flattened) {
  Result<std::vector<SymbolBlock>> blocks = validate_symbol_library_text(library_text);
  if (!blocks) return blocks.error();
  const SymbolBlock* found = nullptr;
  for (const SymbolBlock& b : *blocks)
    if (b.name == name) {
      found = &b;
      break;
    }
  if (found == nullptr)
    return core_error("part_not_installed", "symbol '" + std::string(name) + "' is not in the library");
  std::string block = rtrimmed(found->text);
  if (extends_parent(block)) {
    Result<SexprNode> flat = flatten_extends(*blocks, name);
    if (!flat) return core_error("symbol_library_invalid", flat.error().message);
    block.clear();
    sexpr_write(*flat, block);
    block = rtrimmed(block);
    if (flattened) *flattened = true;
  }
  return "(kicad_symbol_lib\n  (version 20231120)\n  (generator \"zelk-export-part\")\n" + block + "\n)\n";
}

Result<PartExport> export_part(const KicadPaths& paths, const PartExportRequest& request) {
  std::error_code ec;
  if (request.residueRoot && !make_residue_folder(*request.residueRoot, "one-off part exports"))
    return core_error("output_dir", "cannot create " + to_forward_slashes(*request.residueRoot));
  fs::create_directories(request.outputDir, ec);
  if (ec || !fs::is_directory(request.outputDir))
    return core_error("output_dir", "cannot create " + to_forward_slashes(request.outputDir) + ": " +
                                        (ec ? ec.message() : std::string("a file stands there")));
  PartExport out;
  auto wanted = [&](std::string_view word) {
    return std::find(request.what.begin(), request.what.end(), word) != request.what.end();
  };
  if (wanted("symbol")) export_symbol(paths, request, out);
  if (wanted("footprint")) export_footprint(paths, request, out);
  if (wanted("model")) export_model(paths, request, out);
  return out;
}

}  // namespace kcore
