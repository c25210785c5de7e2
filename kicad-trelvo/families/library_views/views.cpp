// Pictures of library parts: the symbol, the footprint, the 3D body on its
// footprint and the pin-to-pad page, one capture entry per part and view.
#include "kicad-trelvo/families/library_views/handlers.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/kicad_env/lib_tables.h"
#include "kicad-core/library_views/library_views.h"
#include "kicad-core/library_views/model_check.h"
#include "kicad-core/schematic/symedit.h"
#include "kicad-platform/files.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/replies.h"

namespace trelvo::library_views_family {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 4> kViews = {"symbol", "footprint", "3d", "device"};

std::string trim_trailing_slashes(std::string path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.pop_back();
  return path;
}

std::vector<std::string> parts_arg(const json& args) {
  std::vector<std::string> out;
  const json* parts = kcore::arg_ptr(args, "parts");
  if (parts == nullptr) return out;
  if (parts->is_array()) {
    for (const json& p : *parts)
      if (p.is_string()) out.push_back(p.get<std::string>());
  } else if (parts->is_string()) {
    const std::string& text = parts->get_ref<const std::string&>();
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t end = text.find(';', start);
      if (end == std::string::npos) end = text.size();
      std::string piece = kcore::trim_ws(std::string_view(text).substr(start, end - start));
      if (!piece.empty()) out.push_back(std::move(piece));
      start = end + 1;
    }
  }
  return out;
}

std::vector<std::string> views_arg(const json& args) {
  const json* views = kcore::arg_ptr(args, "views");
  if (views == nullptr || !views->is_array()) return {kViews.begin(), kViews.end()};
  std::vector<std::string> out;
  for (const json& v : *views)
    if (v.is_string()) out.push_back(kcore::ascii_lower(v.get<std::string>()));
  return out;
}

std::uint32_t clamped_width(const json& args, std::uint32_t most) {
  const json* w = kcore::arg_ptr(args, "width");
  if (w == nullptr || !w->is_number_unsigned()) return 800;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(w->get<std::uint64_t>(), 64, most));
}

fs::path parent_or_dot(const fs::path& p) { return p.has_parent_path() ? p.parent_path() : fs::path("."); }

// Either the source or the reason none was found.
using FootprintOr = std::variant<kcore::FootprintSource, std::string>;

FootprintOr read_footprint_source(const fs::path& folder, const std::string& name, std::string label) {
  const fs::path file = folder / (name + ".kicad_mod");
  std::optional<std::string> text = kplat::read_file(file);
  if (!text) return name + ".kicad_mod is not in " + kcore::to_forward_slashes(folder);
  return kcore::FootprintSource{std::move(label), file, std::move(*text)};
}

}  // namespace

json library_views(const json& args) {
  const std::optional<std::string> given = first_string_arg(args, {"libraryPath", "library"});
  if (!given)
    return error_reply("missing_arg", "libraryPath is required",
                       "A symbol library (.kicad_sym) or a footprint library (.pretty folder).");
  const std::vector<std::string> parts = parts_arg(args);
  if (parts.empty())
    return error_reply("missing_arg", "parts is required",
                       "parts: [\"name\", ...], the symbol or footprint names in the library.");
  const std::vector<std::string> views = views_arg(args);
  for (const std::string& v : views)
    if (std::find(kViews.begin(), kViews.end(), v) == kViews.end())
      return error_reply("bad_args", "unknown view " + v, "views are symbol, footprint, 3d and device.");

  const std::string library = trim_trailing_slashes(*given);
  const fs::path library_path(library);
  const bool footprint_mode = kcore::lowercase_extension(library_path) == "pretty";
  std::optional<fs::path> symbol_library, footprint_library;
  if (footprint_mode) {
    footprint_library = library_path;
    if (std::optional<std::string> s = string_arg(args, "symbolLibraryPath")) symbol_library = fs::path(*s);
  } else {
    symbol_library = library_path;
    if (std::optional<std::string> f = string_arg(args, "footprintLibraryPath"))
      footprint_library = fs::path(trim_trailing_slashes(*f));
  }
  std::error_code ec;
  if (!fs::exists(library_path, ec))
    return error_reply("file_not_found", kcore::to_forward_slashes(library_path) + " does not exist",
                       "Use the desktop's absolute path of the .kicad_sym or the .pretty folder.");
  const kcore::KicadDetection detection = kcore::cached_kicad_install();
  if (detection.installs.empty()) {
    json reply = error_reply("not_installed", "KiCad not installed", "The views are drawn by kicad-cli.");
    reply["alternatives"] = kicad_alternatives();
    return reply;
  }
  const kcore::KicadInstall& install = detection.installs.front();
  const std::uint32_t width = clamped_width(args, 4096);

  std::string stem = kcore::file_stem_string(library_path);
  if (stem.empty()) stem = "library";
  const fs::path output_dir = string_arg(args, "outputDir")
                                  ? fs::path(*string_arg(args, "outputDir"))
                                  : parent_or_dot(library_path) / (stem + "-views");
  fs::create_directories(output_dir, ec);
  if (ec || !fs::is_directory(output_dir))
    return error_reply("output_dir",
                       "cannot create " + kcore::to_forward_slashes(output_dir) + ": " +
                           (ec ? ec.message() : std::string("not a folder")),
                       "Pass an outputDir the desktop user can write.");
  kcore::Result<kcore::ScratchFolder> scratch = kcore::ScratchFolder::make("zelk-kicad-views-");
  if (!scratch) return error_reply("output_dir", scratch.error().message, "The system's temporary folder must be writable.");

  // The symbol library is read and parsed once for every part.
  std::optional<kcore::SexprDoc> symbols;
  std::string symbols_failure =
      "a footprint library has no symbols: pass symbolLibraryPath (a .kicad_sym with a symbol of the same name)";
  if (symbol_library) {
    if (std::optional<std::string> text = kplat::read_file(*symbol_library)) {
      kcore::Result<kcore::SexprDoc> doc = kcore::parse_symbol_library(*text);
      if (doc) symbols = std::move(*doc);
      else symbols_failure = kcore::to_forward_slashes(*symbol_library) + ": " + doc.error().message;
    } else {
      symbols_failure = kcore::to_forward_slashes(*symbol_library) + ": " +
                        (fs::exists(*symbol_library, ec) ? "cannot be read" : "No such file or directory");
    }
  }
  const kcore::KicadPaths paths = kcore::kicad_path_context(install);
  const kcore::KicadUserPaths user_paths = kcore::kicad_user_paths(install);
  const kcore::ViewRun run{.cli = install.kicadCli, .scratch = scratch->path(), .outputDir = output_dir, .width = width};
  std::string symbol_stem = symbol_library ? kcore::file_stem_string(*symbol_library) : std::string();

  json captured = json::array();
  std::size_t ok_count = 0;
  for (const std::string& part : parts) {
    std::variant<json, std::string> info = symbols_failure;
    if (symbols) {
      kcore::Result<json> found = kcore::symbol_info(symbols->root, part);
      if (found) info = std::move(*found);
      else info = found.error().message;
    }
    FootprintOr footprint = std::string();
    if (footprint_mode) {
      footprint = read_footprint_source(library_path, part, stem + ":" + part);
    } else if (const std::string* failed = std::get_if<std::string>(&info)) {
      footprint = "no symbol to take the footprint from (" + *failed + ")";
    } else {
      const json& symbol = std::get<json>(info);
      const json* fields = kcore::arg_ptr(symbol, "fields");
      const std::string reference = fields ? kcore::json_str_or_empty(kcore::arg_ptr(*fields, "Footprint")) : "";
      if (reference.empty()) {
        footprint = "the symbol " + part + " names no footprint (its Footprint field is empty)";
      } else {
        const std::size_t colon = reference.find(':');
        const std::string name = colon == std::string::npos ? reference : reference.substr(colon + 1);
        if (footprint_library) {
          footprint = read_footprint_source(*footprint_library, name, reference);
        } else {
          kcore::Result<fs::path> file = kcore::load_library_footprint(reference, parent_or_dot(library_path), paths);
          if (!file) footprint = file.error().message;
          else footprint = read_footprint_source(parent_or_dot(*file), name, reference);
        }
      }
    }
    const std::string safe = kcore::safe_file_name(part);
    for (const std::string& view : views) {
      json entry = {{"part", part}, {"view", view}, {"ok", false}};
      kcore::Result<json> result = kcore::core_error("view_failed", "");
      const kcore::FootprintSource* fp = std::get_if<kcore::FootprintSource>(&footprint);
      const std::string fp_error = fp ? std::string() : std::get<std::string>(footprint);
      const json* symbol = std::get_if<json>(&info);
      const std::string symbol_error = symbol ? std::string() : std::get<std::string>(info);
      if (view == "symbol") {
        result = symbol ? kcore::symbol_view(run, part, safe, *symbol_library, *symbol)
                        : kcore::Result<json>(kcore::core_error("view_failed", symbol_error));
      } else if (view == "footprint") {
        result = fp ? kcore::footprint_view(run, safe, *fp) : kcore::Result<json>(kcore::core_error("view_failed", fp_error));
      } else if (view == "3d") {
        result = fp ? kcore::library_3d_view(run, safe, *fp, user_paths)
                    : kcore::Result<json>(kcore::core_error("view_failed", fp_error));
      } else if (!symbol) {
        result = kcore::core_error("view_failed", "no symbol: " + symbol_error);
      } else if (!fp) {
        result = kcore::core_error("view_failed", "no footprint: " + fp_error);
      } else {
        result = kcore::device_view(run, part, safe, symbol_stem + ":" + part, *symbol, *fp);
      }
      if (result) {
        entry["ok"] = true;
        for (auto it = result->begin(); it != result->end(); ++it) entry[it.key()] = it.value();
        ++ok_count;
      } else {
        entry["error"] = result.error().message;
      }
      captured.push_back(std::move(entry));
    }
  }
  const std::string out = kcore::to_forward_slashes(output_dir);
  return json{{"success", ok_count > 0},
              {"captured", std::move(captured)},
              {"outputDir", out},
              {"output", std::to_string(ok_count) + " of " + std::to_string(parts.size() * views.size()) +
                             " view(s) captured in " + out},
              {"_hint",
               "Pull the images (zq pull_file) and look at them: pin names on the symbol, pad numbers on the "
               "footprint, the body over its pads; the device entry lists any pin without a pad."}};
}

}  // namespace trelvo::library_views_family
