#include "kicad-core/library_views/library_views.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/base/file_write.h"
#include "kicad-core/board_model/fpedit.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/schematic/designators.h"
#include "kicad-core/schematic/sch_render.h"
#include "kicad-platform/files.h"
#include "kicad-platform/folders.h"

namespace kcore {
namespace library_views_file {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::chrono::seconds kPlotLimit{120};

CoreError view_error(std::string text) { return core_error("view_failed", std::move(text)); }

std::string trimmed_stderr(const CliRun& run) { return trim_ws(run.stderr_text); }

std::string number_text(double v) {
  if (std::floor(v) == v && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v));
  return json(v).dump();
}

bool pin_before(const std::string& a, const std::string& b) {
  return designator_order(upper_designator_sort_key(a), upper_designator_sort_key(b));
}

}  // namespace library_views_file

using namespace library_views_file;

std::string safe_file_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c >= 0x80) {
      // A whole UTF-8 sequence: letters and digits of other scripts stay.
      std::size_t len = (c >= 0xF0) ? 4 : (c >= 0xE0) ? 3 : (c >= 0xC0) ? 2 : 1;
      len = std::min(len, name.size() - i);
      out.append(name.substr(i, len));
      i += len;
      continue;
    }
    const bool keep = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
                      c == '_' || c == '.' || c == '+';
    out += keep ? static_cast<char>(c) : '_';
    ++i;
  }
  return out;
}

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::vector<fs::path> list_svg_files(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension().string() == ".svg" && it->is_regular_file(ec)) out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::string> svg_file_to_png(const fs::path& svg, const fs::path& png, std::uint32_t width) {
  std::string text;
  if (std::optional<std::string> failed = kplat::read_file(svg, text)) return to_forward_slashes(svg) + ": " + *failed;
  Result<RasterImage> image = rasterize_svg(text, width);
  if (!image) return image.error().message;
  Status written = write_png(*image, png);
  if (!written) return written.error().message;
  return std::nullopt;
}

Result<ScratchFolder> ScratchFolder::make(std::string_view prefix) {
  std::string why;
  fs::path made = kplat::make_temp_dir(prefix, &why);
  if (made.empty()) return core_error("scratch_failed", "cannot make a scratch folder: " + why);
  return ScratchFolder(std::move(made));
}

ScratchFolder::ScratchFolder(ScratchFolder&& other) noexcept : path_(std::exchange(other.path_, fs::path())) {}

ScratchFolder::~ScratchFolder() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

fs::path ScratchFolder::sub(std::string_view name) const {
  const fs::path dir = path_ / fs::path(std::string(name));
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

Result<json> symbol_view(const ViewRun& run, const std::string& part, const std::string& safe,
                         const fs::path& symbol_library, const json& info) {
  const fs::path dir = run.scratch / ("sym-" + safe);
  std::error_code ec;
  fs::create_directories(dir, ec);
  const CliRun cli = run_kicad_cli(run.cli,
                                   {"sym", "export", "svg", "--symbol", part, "-o", to_forward_slashes(dir),
                                    to_forward_slashes(symbol_library)},
                                   kPlotLimit);
  const std::vector<fs::path> svgs = list_svg_files(dir);
  if (svgs.empty())
    return view_error("kicad-cli sym export svg wrote nothing (rc " + std::to_string(cli.exitCode) +
                      "): " + trimmed_stderr(cli));
  json paths = json::array();
  for (std::size_t i = 0; i < svgs.size(); ++i) {
    const std::string name = svgs.size() == 1 ? safe + "-symbol.png"
                                              : safe + "-symbol-unit" + std::to_string(i + 1) + ".png";
    const fs::path png = run.outputDir / name;
    if (std::optional<std::string> failed = svg_file_to_png(svgs[i], png, run.width)) return view_error(*failed);
    paths.push_back(to_forward_slashes(png));
  }
  json out = {{"path", paths[0]}, {"paths", paths}};
  const json* units = info.is_object() ? arg_ptr(info, "unitCount") : nullptr;
  const json* pins = info.is_object() ? arg_ptr(info, "pinCount") : nullptr;
  out["units"] = units ? *units : json(nullptr);
  out["pins"] = pins ? *pins : json(nullptr);
  return out;
}

Result<json> footprint_view(const ViewRun& run, const std::string& safe, const FootprintSource& fp) {
  const fs::path dir = run.scratch / ("fp-" + safe);
  // kicad-cli 10 cannot make a missing output folder and still exits 0, so
  // the folder is made first and only a file that exists counts.
  std::error_code ec;
  fs::create_directories(dir, ec);
  const fs::path library = fp.file.has_parent_path() ? fp.file.parent_path() : fs::path(".");
  const CliRun cli = run_kicad_cli(run.cli,
                                   {"fp", "export", "svg", "--fp", file_stem_string(fp.file), "--sp", "--layers",
                                    "F.Cu,B.Cu,F.SilkS,F.Fab,F.CrtYd", "-o", to_forward_slashes(dir),
                                    to_forward_slashes(library)},
                                   kPlotLimit);
  const std::vector<fs::path> svgs = list_svg_files(dir);
  if (svgs.empty())
    return view_error("kicad-cli fp export svg wrote nothing (rc " + std::to_string(cli.exitCode) +
                      "): " + trimmed_stderr(cli));
  const fs::path png = run.outputDir / (safe + "-footprint.png");
  if (std::optional<std::string> failed = svg_file_to_png(svgs.front(), png, run.width)) return view_error(*failed);
  json out = {{"path", to_forward_slashes(png)}, {"footprint", fp.label}, {"pads", nullptr}};
  if (Result<json> record = read_footprint_file(fp.text)) {
    if (const json* count = arg_ptr(*record, "padCount")) out["pads"] = *count;
  }
  return out;
}

DeviceRows device_rows(const json& pins, const json& pads) {
  std::vector<std::string> pad_numbers;
  if (pads.is_array())
    for (const json& pad : pads)
      if (const json* n = pad.is_object() ? arg_ptr(pad, "number") : nullptr; n && n->is_string() &&
                                                                            !n->get_ref<const std::string&>().empty())
        pad_numbers.push_back(n->get<std::string>());
  const std::set<std::string> pad_set(pad_numbers.begin(), pad_numbers.end());

  using Row = DeviceRow;
  std::vector<Row> rows;
  std::set<std::string> seen;
  if (pins.is_array())
    for (const json& pin : pins) {
      const json* n = pin.is_object() ? arg_ptr(pin, "number") : nullptr;
      if (!n || !n->is_string() || !seen.insert(n->get<std::string>()).second) continue;
      const json* name = arg_ptr(pin, "name");
      rows.push_back({n->get<std::string>(), name && name->is_string() ? name->get<std::string>() : "",
                      pad_set.contains(n->get<std::string>())});
    }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return pin_before(a.pin, b.pin); });

  DeviceRows out;
  for (const Row& r : rows)
    if (!r.pad) out.pinsWithoutPad.push_back(r.pin);
  out.rows = std::move(rows);
  for (const std::string& pad : pad_numbers)
    if (!seen.contains(pad)) out.padsWithoutPin.push_back(pad);
  std::stable_sort(out.padsWithoutPin.begin(), out.padsWithoutPin.end(), pin_before);
  out.padsWithoutPin.erase(std::unique(out.padsWithoutPin.begin(), out.padsWithoutPin.end()),
                           out.padsWithoutPin.end());
  return out;
}

std::string device_page(const std::string& part, const std::string& symbol_label, const std::string& footprint_label,
                        const DeviceRows& rows) {
  const std::size_t n = rows.rows.size();
  const double width = 520;
  const double height = static_cast<double>(n + (rows.padsWithoutPin.empty() ? 0 : 2)) * 22 + 96;
  std::string page = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + number_text(width) + "\" height=\"" +
                     number_text(height) + "\" viewBox=\"0 0 " + number_text(width) + " " + number_text(height) +
                     "\" font-family=\"Segoe UI, Arial, sans-serif\" font-size=\"14\">\n";
  page += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
  page += "<text x=\"16\" y=\"26\" font-size=\"17\" font-weight=\"bold\">" + xml_escape(part) + "</text>\n";
  page += "<text x=\"16\" y=\"46\" fill=\"#555\">" + xml_escape(symbol_label) + " \u2192 " +
          xml_escape(footprint_label) + "</text>\n";
  page +=
      "<text x=\"16\" y=\"78\" font-weight=\"bold\">Pin</text><text x=\"96\" y=\"78\" "
      "font-weight=\"bold\">Name</text><text x=\"380\" y=\"78\" font-weight=\"bold\">Pad</text>\n";
  double y = 78;
  for (const DeviceRow& row : rows.rows) {
    y += 22;
    const std::string ys = number_text(y);
    const std::string pin = xml_escape(row.pin);
    const bool pad = row.pad;
    page += "<text x=\"16\" y=\"" + ys + "\">" + pin + "</text><text x=\"96\" y=\"" + ys + "\">" +
            xml_escape(row.name) + "</text><text x=\"380\" y=\"" + ys + "\" fill=\"" +
            (pad ? "#1a7f37" : "#cf222e") + "\">" + (pad ? pin : std::string("no pad")) + "</text>\n";
  }
  if (!rows.padsWithoutPin.empty()) {
    std::string joined;
    for (const std::string& p : rows.padsWithoutPin) joined += (joined.empty() ? "" : ", ") + xml_escape(p);
    page += "<text x=\"16\" y=\"" + number_text(y + 33) + "\" fill=\"#cf222e\">Pads with no pin: " + joined +
            "</text>\n";
  }
  page += "</svg>\n";
  return page;
}

Result<json> device_view(const ViewRun& run, const std::string& part, const std::string& safe,
                         const std::string& symbol_label, const json& info, const FootprintSource& fp) {
  Result<json> record = read_footprint_file(fp.text);
  if (!record) return view_error(record.error().message);
  const json* pins = info.is_object() ? arg_ptr(info, "pins") : nullptr;
  const json* pads = arg_ptr(*record, "pads");
  const DeviceRows rows = device_rows(pins ? *pins : json(), pads ? *pads : json());
  const fs::path svg = run.outputDir / (safe + "-device.svg");
  if (std::optional<std::string> failed = write_file_atomic(svg, device_page(part, symbol_label, fp.label, rows)))
    return view_error(to_forward_slashes(svg) + ": " + *failed);
  return json{{"path", to_forward_slashes(svg)},
              {"footprint", fp.label},
              {"matches", rows.pinsWithoutPad.empty() && rows.padsWithoutPin.empty()},
              {"pinsWithoutPad", rows.pinsWithoutPad},
              {"padsWithoutPin", rows.padsWithoutPin}};
}

Result<SymbolModePicture> plot_symbol_mode(const fs::path& cli, const fs::path& library, const std::string& symbol,
                                           std::uint32_t mode, std::uint32_t unit, std::uint32_t width,
                                           const fs::path& output_dir) {
  Result<ScratchFolder> scratch = ScratchFolder::make("zelk-kicad-symbol-mode-");
  if (!scratch) return scratch.error();
  const fs::path plot = scratch->path();
  const CliRun run = run_kicad_cli(
      cli, {"sym", "export", "svg", "-s", symbol, "-o", to_forward_slashes(plot), to_forward_slashes(library)},
      std::chrono::seconds(100));
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(plot, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(path_to_utf8(it->path().filename()));
  std::sort(names.begin(), names.end());
  if (names.empty())
    return core_error("symbol_not_found", "kicad-cli plotted nothing for " + symbol + " (rc " +
                                              std::to_string(run.exitCode) + "): " + trimmed_stderr(run));
  SymbolModePicture out;
  std::uint32_t units = 0;
  for (const std::string& n : names) {
    if (n.find("_demorgan") != std::string::npos) out.deMorgan = true;
    else ++units;
  }
  out.units = std::max<std::uint32_t>(units, 1);
  const std::string suffix = "_unit" + std::to_string(unit) + (mode == 1 ? "_demorgan.svg" : ".svg");
  const auto hit = std::find_if(names.begin(), names.end(), [&](const std::string& n) { return n.ends_with(suffix); });
  if (hit == names.end()) {
    if (mode == 1 && !out.deMorgan) return core_error("no_such_mode", symbol + " has no De Morgan body style");
    return core_error("no_such_unit", symbol + " has no unit " + std::to_string(unit) + " (it has " +
                                          std::to_string(out.units) + ")");
  }
  std::string stem = symbol;
  for (char& c : stem)
    if (c == '/' || c == '\\' || c == ':') c = '_';
  out.png = output_dir / (stem + "-unit" + std::to_string(unit) + "-mode" + std::to_string(mode) + ".png");
  if (std::optional<std::string> failed = svg_file_to_png(plot / *hit, out.png, width))
    return core_error("render_failed", *failed);
  return out;
}

}  // namespace kcore
