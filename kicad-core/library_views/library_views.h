#pragma once
// Pictures of library parts as KiCad plots them: a symbol (each unit and body
// style kicad-cli writes), a footprint, one unit in one body style, and the
// page that pairs each symbol pin with its footprint pad. kicad-cli plots into
// a private scratch folder; only finished pictures reach the caller's folder,
// each written atomically.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"

namespace kcore {

// The name with every character that is not a letter, a digit (any UTF-8
// sequence counts as one) or one of "-_.+" turned into "_".
std::string safe_file_name(std::string_view name);
// "&", "<", ">" and '"' as XML entities; apostrophes stay.
std::string xml_escape(std::string_view text);
// The folder's files whose extension is exactly ".svg", sorted by path.
std::vector<std::filesystem::path> list_svg_files(const std::filesystem::path& folder);
// Reads, rasterises at the width and writes the PNG atomically; the reason
// when any step fails.
std::optional<std::string> svg_file_to_png(const std::filesystem::path& svg, const std::filesystem::path& png,
                                           std::uint32_t width);

// A fresh private folder in the system's temporary folder, removed with
// everything in it when this ends. No two calls ever share one.
class ScratchFolder {
 public:
  static Result<ScratchFolder> make(std::string_view prefix);
  ScratchFolder(ScratchFolder&& other) noexcept;
  ScratchFolder& operator=(ScratchFolder&&) = delete;
  ScratchFolder(const ScratchFolder&) = delete;
  ~ScratchFolder();
  const std::filesystem::path& path() const { return path_; }
  // A new, existing subfolder of that name.
  std::filesystem::path sub(std::string_view name) const;

 private:
  explicit ScratchFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// What every view of one call shares.
struct ViewRun {
  std::filesystem::path cli;        // kicad-cli
  std::filesystem::path scratch;    // the call's scratch folder
  std::filesystem::path outputDir;  // exists
  std::uint32_t width = 800;
};

// A footprint found for a part: the name people read, the file and its text.
struct FootprintSource {
  std::string label;
  std::filesystem::path file;
  std::string text;
};

// The view failures are plain texts (code "view_failed"): each becomes one
// capture entry's error.

// {path, paths, units, pins}: every SVG kicad-cli plots for the symbol as
// "<safe>-symbol.png", or "<safe>-symbol-unit<i>.png" when there are several.
Result<nlohmann::json> symbol_view(const ViewRun& run, const std::string& part, const std::string& safe,
                                   const std::filesystem::path& symbol_library, const nlohmann::json& info);
// {path, footprint, pads}: "<safe>-footprint.png" with pad numbers.
Result<nlohmann::json> footprint_view(const ViewRun& run, const std::string& safe, const FootprintSource& fp);
// {path, footprint, matches, pinsWithoutPad, padsWithoutPin}: "<safe>-device.svg",
// one row per distinct pin with its pad or "no pad".
Result<nlohmann::json> device_view(const ViewRun& run, const std::string& part, const std::string& safe,
                                   const std::string& symbol_label, const nlohmann::json& info,
                                   const FootprintSource& fp);
// The page alone (for device_view and its tests).
struct DeviceRow {
  std::string pin, name;
  bool pad = false;
};
struct DeviceRows {
  std::vector<DeviceRow> rows;  // one per distinct pin, in pin order
  std::vector<std::string> pinsWithoutPad, padsWithoutPin;
};
DeviceRows device_rows(const nlohmann::json& pins, const nlohmann::json& pads);
std::string device_page(const std::string& part, const std::string& symbol_label, const std::string& footprint_label,
                        const DeviceRows& rows);

// One unit of a symbol in one body style (0 standard, 1 De Morgan), as PNG.
struct SymbolModePicture {
  std::filesystem::path png;
  std::uint32_t units = 1;
  bool deMorgan = false;
};
// Fails with "symbol_not_found" (kicad-cli plotted nothing), "no_such_mode",
// "no_such_unit" or "render_failed".
Result<SymbolModePicture> plot_symbol_mode(const std::filesystem::path& cli, const std::filesystem::path& library,
                                           const std::string& symbol, std::uint32_t mode, std::uint32_t unit,
                                           std::uint32_t width, const std::filesystem::path& output_dir);

}  // namespace kcore
