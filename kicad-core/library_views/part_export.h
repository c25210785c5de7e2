#pragma once
// One part of the maker's shared libraries written out as standalone
// single-entry files: a symbol library holding only its symbol (a derived
// symbol flattened with its parents, since KiCad refuses one whose parent is
// missing), a footprint library folder holding only its footprint, and the
// bare 3D model file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kicad-core/base/util.h"
#include "kicad-core/kicad_env/kicad_common.h"

namespace kcore {

struct PartExportRequest {
  std::string partName;
  std::string footprintName;
  std::vector<std::string> what;  // "symbol", "footprint", "model", each once
  std::filesystem::path outputDir;
  // The system's own folder above outputDir (the default place): made and
  // marked with the residue manifest so an uninstall removes it. None for a
  // folder the caller chose.
  std::optional<std::filesystem::path> residueRoot;
};

struct ExportedSymbol {
  std::string path;
  std::vector<std::string> symbolsInLibrary;
  bool single = false;
  bool flattened = false;  // a derived symbol written with its parents' body
};

struct ExportedFootprint {
  std::string path;
  std::string library;
  std::vector<std::string> footprintsInLibrary;
  bool single = false;
};

struct ExportedModel {
  std::string path;
  std::string source;
  std::uint64_t bytes = 0;
};

struct PartExport {
  std::optional<ExportedSymbol> symbol;
  std::optional<ExportedFootprint> footprint;
  std::optional<ExportedModel> model;
  std::vector<std::string> errors;  // one per asset that could not be written
};

// The symbol block as a one-symbol library text; a derived symbol flattened.
// Fails ("part_not_installed") when the library holds no symbol of that name.
Result<std::string> single_symbol_library_text(std::string_view library_text, std::string_view name,
                                               bool* flattened = nullptr);

// Fails only when the output folder cannot be made ("output_dir": "cannot
// create {folder}: {why}"); a missing asset is one of `errors`. Every file is
// replaced atomically, its earlier contents kept in "{file}.zelk-bak".
Result<PartExport> export_part(const KicadPaths& paths, const PartExportRequest& request);

}  // namespace kcore
