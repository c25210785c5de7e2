// One unit of a library symbol in one body style, plotted by kicad-cli.
#include "kicad-trelvo/families/library_views/handlers.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/library_views/library_views.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/replies.h"

namespace trelvo::library_views_family {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

std::uint64_t unsigned_or(const json& args, std::string_view key, std::uint64_t fallback) {
  const json* v = kcore::arg_ptr(args, key);
  return v && v->is_number_unsigned() ? v->get<std::uint64_t>() : fallback;
}

}  // namespace

json symbol_mode(const json& args) {
  const std::optional<std::string> library = first_string_arg(args, {"libraryPath", "filePath"});
  if (!library) return error_reply("missing_arg", "libraryPath is required", "The .kicad_sym that holds the symbol.");
  const std::optional<std::string> symbol = first_string_arg(args, {"symbol", "symbolName", "name"});
  if (!symbol) return error_reply("missing_arg", "symbol is required", "The symbol's name in the library.");
  const std::uint64_t mode = unsigned_or(args, "mode", 0);
  if (mode > 1)
    return error_reply("no_such_mode",
                       "mode " + std::to_string(mode) + ": KiCad symbols have two body styles (0 standard, 1 De Morgan)",
                       "Pass mode 0 or 1.");
  const std::uint64_t unit_arg = unsigned_or(args, "unit", 1);
  const std::uint32_t unit = unit_arg == 0 ? 1 : static_cast<std::uint32_t>(std::min<std::uint64_t>(unit_arg, 1u << 20));
  const kcore::KicadDetection detection = kcore::cached_kicad_install();
  std::error_code ec;
  if (detection.installs.empty() || detection.installs.front().kicadCli.empty() ||
      !fs::is_regular_file(detection.installs.front().kicadCli, ec))
    return error_reply("not_installed", "kicad-cli not found", "The plot comes from KiCad's own kicad-cli.");
  const std::uint32_t width =
      static_cast<std::uint32_t>(std::clamp<std::uint64_t>(unsigned_or(args, "width", 800), 64, 4000));
  const fs::path output_dir = string_arg(args, "outputDir")
                                  ? fs::path(*string_arg(args, "outputDir"))
                                  : fs::temp_directory_path(ec) / "zelk-kicad-symbol-mode";

  kcore::Result<kcore::SymbolModePicture> picture =
      kcore::plot_symbol_mode(detection.installs.front().kicadCli, fs::path(*library), *symbol,
                              static_cast<std::uint32_t>(mode), unit, width, output_dir);
  if (!picture) {
    const std::string& code = picture.error().code;
    const char* hint = code == "symbol_not_found" ? "kicad_sym_info lists the library's symbols."
                       : code == "no_such_mode"   ? "Mode 0 is its only body style."
                       : code == "no_such_unit"   ? "Pass a unit from 1 to the symbol's unit count."
                                                  : "Pass an outputDir the desktop user can write.";
    return error_reply(code == "scratch_failed" ? "render_failed" : code, picture.error().message, hint);
  }
  return json{{"success", true},
              {"symbol", *symbol},
              {"mode", mode},
              {"unit", unit},
              {"modes", picture->deMorgan ? json::array({0, 1}) : json::array({0})},
              {"units", picture->units},
              {"png", kcore::to_forward_slashes(picture->png)},
              {"output", *symbol + " unit " + std::to_string(unit) + ", " +
                             (mode == 1 ? "De Morgan" : "standard") + " body"},
              {"_hint", "Read png to see the body style. KiCad plotted it; no editor was opened."}};
}

}  // namespace trelvo::library_views_family
