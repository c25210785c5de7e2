#include "kicad-core/kicad_env/library_bundle.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <system_error>
#include <variant>

#include <nlohmann/json.hpp>

#include "kicad-core/base/archive.h"
#include "kicad-core/kicad_env/library_install.h"
#include "kicad-core/kicad_env/library_install_format.h"
#include "kicad-core/sexpr/lossless_tree.h"
#include "kicad-platform/files.h"

namespace kcore {

namespace {

bool ascii_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 && static_cast<unsigned char>(c) < 0x80; }

}  // namespace

bool is_usable_library_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxBundleNameLength || !ascii_alnum(name.front())) return false;
  for (char c : name)
    if (!ascii_alnum(c) && c != ' ' && c != '.' && c != '-' && c != '_') return false;
  return true;
}

bool is_code_member(std::string_view entry_name) {
  static constexpr std::array<std::string_view, 9> kCode = {".py", ".sh", ".exe", ".dll", ".so",
                                                            ".bat", ".cmd", ".ps1", ".js"};
  std::string lower(entry_name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view ext : kCode)
    if (lower.size() > ext.size() && lower.ends_with(ext)) return true;
  return false;
}

Result<BundleDirectory> read_bundle_directory(const std::filesystem::path& zip) {
  Result<ZipDirectory> directory = open_zip_file(zip, kMaxBundleBytes);
  if (!directory) return directory.error();
  BundleDirectory out;
  for (const ZipEntry& entry : directory->entries) {
    out.entries.push_back(entry.name);
    if (!is_safe_entry_name(bundle_entry_path(entry.name))) out.unsafe.push_back(entry.name);
    else if (is_code_member(entry.name)) out.code.push_back(entry.name);
  }
  return out;
}

namespace {

namespace fs = std::filesystem;

std::string bundle_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool bundle_unit_symbol_name(std::string_view name) {
  // <name>_<digits>_<digits>
  const std::size_t last = name.rfind('_');
  if (last == std::string_view::npos || last + 1 >= name.size()) return false;
  const std::size_t mid = name.rfind('_', last - 1);
  if (mid == std::string_view::npos || mid == 0 || mid + 1 >= last) return false;
  auto digits = [](std::string_view t) {
    return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  return digits(name.substr(last + 1)) && digits(name.substr(mid + 1, last - mid - 1));
}

// The top-level symbols of a library text: "(symbol", white space, a quoted
// name that is not a unit's.
std::size_t count_bundle_symbols(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t at = text.find("(symbol"); at != std::string_view::npos; at = text.find("(symbol", at + 1)) {
    std::size_t pos = at + 7;
    const std::size_t blanks = pos;
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    if (pos == blanks || pos >= text.size() || text[pos] != '"') continue;
    const std::size_t close = text.find('"', pos + 1);
    if (close == std::string_view::npos) continue;
    if (!bundle_unit_symbol_name(text.substr(pos + 1, close - pos - 1))) ++n;
  }
  return n;
}

std::string bundle_forward(const fs::path& p) { return to_forward_slashes(p); }

}  // namespace

std::string bundle_entry_path(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

Result<std::size_t> unpack_bundle(const fs::path& zip, const fs::path& staging) {
  Result<ZipDirectory> directory = open_zip_file(zip, kMaxBundleBytes);
  if (!directory) return directory.error();
  if (directory->entries.size() > kMaxBundleEntries)
    return core_error("bundle_too_large", "bundle holds " + std::to_string(directory->entries.size()) +
                                              " entries, more than the " + std::to_string(kMaxBundleEntries) +
                                              " a library bundle may");
  // The whole directory passes before a byte is unpacked.
  std::uint64_t total = 0;
  for (const ZipEntry& entry : directory->entries) {
    if (!is_safe_entry_name(bundle_entry_path(entry.name)))
      return core_error("unsafe_bundle", "unsafe zip entry: " + entry.name);
    total += zip_entry_output_bound(entry);
  }
  if (total > kMaxBundleUnpackedBytes) return core_error("bundle_too_large", "bundle unpacks past the size cap");

  std::size_t written = 0;
  for (const ZipEntry& entry : directory->entries) {
    const std::string name = bundle_entry_path(entry.name);
    if (name.empty() || name.back() == '/' || is_code_member(name)) continue;
    const fs::path file = staging / fs::u8path(name);
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return core_error("unpack_failed", "cannot create " + path_to_utf8(file.parent_path()) + ": " + ec.message());
    std::variant<kplat::NewFileStream, std::string> out = kplat::NewFileStream::create(file);
    if (auto* why = std::get_if<std::string>(&out))
      return core_error("unpack_failed", "cannot write " + path_to_utf8(file) + ": " + *why);
    kplat::NewFileStream& stream = std::get<kplat::NewFileStream>(out);
    Result<std::uint64_t> n = extract_zip_entry(*directory, entry, zip_entry_output_bound(entry), [&](ByteView piece) {
      return stream.write(std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size()));
    });
    if (!n) return core_error("unpack_failed", entry.name + ": " + n.error().message);
    if (std::optional<std::string> why = stream.finish())
      return core_error("unpack_failed", "cannot write " + path_to_utf8(file) + ": " + *why);
    ++written;
  }
  if (written == 0) return core_error("bundle_empty", "The bundle zip is empty");
  return written;
}

Result<BundleLayout> find_bundle_layout(const fs::path& staging) {
  std::vector<fs::path> symbol_files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_regular_file(type_ec) && bundle_lower(it->path().extension().string()) == ".kicad_sym")
      symbol_files.push_back(it->path());
  }
  if (symbol_files.empty()) return core_error("no_symbol_library", "No .kicad_sym found in the bundle");
  auto depth = [&](const fs::path& p) {
    const fs::path rel = p.lexically_relative(staging);
    return static_cast<std::size_t>(std::distance(rel.begin(), rel.end()));
  };
  std::sort(symbol_files.begin(), symbol_files.end(), [&](const fs::path& a, const fs::path& b) {
    const std::size_t da = depth(a), db = depth(b);
    return da != db ? da < db : bundle_forward(a) < bundle_forward(b);
  });
  BundleLayout layout;
  layout.symbolFile = symbol_files.front();
  layout.libraryDir = layout.symbolFile.parent_path();
  std::vector<fs::path> folders;
  for (fs::directory_iterator it(layout.libraryDir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec) && bundle_lower(it->path().extension().string()) == ".pretty")
      folders.push_back(it->path());
  }
  std::sort(folders.begin(), folders.end());
  if (!folders.empty()) layout.footprintDir = folders.front();
  if (fs::is_directory(layout.libraryDir / "3dmodels", ec)) layout.modelsDir = layout.libraryDir / "3dmodels";
  return layout;
}

BundlePlan plan_library_bundle(const BundleLayout& layout, bool capture) {
  BundlePlan plan;
  std::string text;
  (void)kplat::read_file(layout.symbolFile, text);
  const std::vector<fs::path> footprints =
      layout.footprintDir ? list_kicad_mod_files(*layout.footprintDir) : std::vector<fs::path>{};
  plan.footprints = footprints.size();
  std::vector<std::string> stems;
  std::uint64_t model_bytes = 0;
  std::error_code ec;
  if (layout.modelsDir)
    for (fs::directory_iterator it(*layout.modelsDir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string stem = it->path().stem().string();
      if (stem.empty()) continue;
      stems.push_back(bundle_lower(stem));
      std::error_code size_ec;
      const std::uintmax_t size = fs::file_size(it->path(), size_ec);
      if (!size_ec) model_bytes += size;
    }
  plan.models = stems.size();

  if (Result<SexprDoc> doc = parse_sexpr_file(text)) {
    for (const SexprNode& symbol : doc->root.children) {
      if (!symbol.is_list() || !sexpr_head_is(symbol, "symbol")) continue;
      if (symbol.children.size() < 2 || !symbol.children[1].is_atom()) continue;
      BundleEvidence e;
      e.part = sexpr_arg(symbol, 0).value_or("");
      for (const SexprNode& c : symbol.children)
        if (c.is_list() && sexpr_head_is(c, "property") && sexpr_arg(c, 0) == std::optional<std::string>("Footprint")) {
          e.footprint = sexpr_arg(c, 1).value_or("");
          break;
        }
      e.slots = {"symbol"};
      const std::size_t colon = e.footprint.rfind(':');
      const std::string wanted = colon == std::string::npos ? e.footprint : e.footprint.substr(colon + 1);
      if (!wanted.empty())
        for (const fs::path& file : footprints) {
          if (file.stem().string() != wanted) continue;
          std::string fp;
          if (!kplat::read_file(file, fp)) {
            e.slots.push_back("footprint");
            for (const ModelReference& ref : model_references(fp)) {
              std::string base = ref.path.substr(ref.path.find_last_of("/\\") == std::string::npos
                                                     ? 0
                                                     : ref.path.find_last_of("/\\") + 1);
              const std::size_t dot = base.rfind('.');
              base = dot == std::string::npos ? std::string() : bundle_lower(base.substr(0, dot));
              if (!base.empty() && std::find(stems.begin(), stems.end(), base) != stems.end()) {
                e.slots.push_back("3d");
                break;
              }
            }
          }
          break;
        }
      plan.evidence.push_back(std::move(e));
    }
  }
  const std::size_t n = plan.evidence.size();
  plan.steps.push_back({"unpack", "Unpack the bundle", 1, false});
  plan.steps.push_back({"symbols", "Install " + std::to_string(n) + " symbol(s)", std::ceil(n * 0.05 + 1), true});
  if (plan.footprints > 0)
    plan.steps.push_back({"footprints", "Install " + std::to_string(plan.footprints) + " footprint(s)",
                          std::ceil(plan.footprints * 0.05 + 1), true});
  if (plan.models > 0)
    plan.steps.push_back({"models", "Carry " + std::to_string(plan.models) + " 3D model(s)",
                          std::ceil(static_cast<double>(model_bytes) / 50'000'000.0 + 1), true});
  plan.steps.push_back({"register", "Register both library tables", 1, false});
  if (capture) plan.steps.push_back({"frame", "One frame of the library in the Symbol Editor", 15, false});
  for (const BundlePlanStep& step : plan.steps) plan.totalEtaSec += step.etaSec;
  return plan;
}

Status bundle_in_install_format(const KicadPaths& paths, const BundleLayout& layout) {
  const LibraryFormat format = install_library_format(paths);
  if (format == LibraryFormat::Kicad10) return ok_status();
  std::vector<std::pair<fs::path, const char*>> files = {{layout.symbolFile, "symbols"}};
  if (layout.footprintDir)
    for (const fs::path& file : list_kicad_mod_files(*layout.footprintDir)) files.emplace_back(file, "footprints");
  // Every file is judged before any is rewritten, so a refusal leaves the
  // staging as unpacked.
  std::vector<std::pair<fs::path, std::string>> rewritten;
  for (const auto& [file, step] : files) {
    std::string text;
    if (kplat::read_file(file, text)) continue;
    Result<std::string> now = file == layout.symbolFile ? symbol_library_in_format(format, text)
                                                        : footprint_in_format(format, text);
    if (!now)
      return with_detail(with_detail(now.error(), "file", to_forward_slashes(file.lexically_relative(
                                                              layout.libraryDir))),
                         "step", step);
    if (*now != text) rewritten.emplace_back(file, std::move(*now));
  }
  for (const auto& [file, text] : rewritten)
    if (std::optional<kplat::ReplaceFailure> failed = kplat::replace_file_atomic(file, text))
      return core_error("copy_failed", "cannot rewrite " + to_forward_slashes(file) + ": " + failed->reason);
  return ok_status();
}

Result<BundleInstall> install_library_bundle(const KicadPaths& paths, const BundleLayout& layout,
                                             const std::string& name) {
  const auto start = std::chrono::steady_clock::now();
  BundleInstall out;
  auto record = [&](const char* id) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    out.steps.push_back({id, static_cast<std::uint64_t>(ms.count())});
  };
  auto step_ids = [&] {
    nlohmann::json ids = nlohmann::json::array();
    for (const BundleStep& s : out.steps) ids.push_back(s.id);
    return ids;
  };
  auto failed = [&](CoreError error, const char* step, bool symbols_installed) {
    error = with_detail(std::move(error), "step", step);
    error = with_detail(std::move(error), "steps", step_ids());
    if (symbols_installed) error = with_detail(std::move(error), "symbolsInstalled", true);
    return error;
  };
  record("unpack");
  if (Status formatted = bundle_in_install_format(paths, layout); !formatted) {
    const std::string step = formatted.error().detail_or_empty().value("step", "symbols");
    return failed(formatted.error(), step == "footprints" ? "footprints" : "symbols", false);
  }
  std::string text;
  (void)kplat::read_file(layout.symbolFile, text);
  out.symbols = count_bundle_symbols(text);

  // KiCad's own parser sees the library before it is installed.
  out.verdict = kicad_parser_check(paths.kicadCli, layout.symbolFile);
  if (out.verdict.ok == std::optional<bool>(false)) {
    CoreError refused = core_error("kicad_refuses_library", "KiCad's parser refuses the bundle's symbol library: " +
                                                                out.verdict.error);
    return failed(with_detail(std::move(refused), "kicadParser", parser_verdict_json(out.verdict)), "symbols", false);
  }
  // The installed file takes the library's name, so two bundles that ship
  // the same file name never share (and overwrite) one installed file.
  fs::path symbol_file = layout.symbolFile;
  if (symbol_file.filename() != fs::u8path(name + ".kicad_sym")) {
    const fs::path renamed = layout.libraryDir / fs::u8path(name + ".kicad_sym");
    std::error_code ec;
    if (!fs::exists(renamed, ec) && !kplat::move_into_place(symbol_file, renamed)) symbol_file = renamed;
  }
  Result<LibraryInstall> symbols =
      install_symbol_library(paths, SymbolLibraryRequest{symbol_file, name, "Zelk wiki Cloud Library"});
  if (!symbols) return failed(symbols.error(), "symbols", false);
  record("symbols");
  if (layout.footprintDir) {
    FootprintLibraryRequest request{*layout.footprintDir, name, "Zelk wiki Cloud Library", {},
                                    layout.modelsDir.value_or(fs::path())};
    Result<LibraryInstall> footprints = install_footprint_library(paths, request);
    if (!footprints) return failed(footprints.error(), "footprints", true);
    out.footprints = list_kicad_mod_files(*layout.footprintDir).size();
    out.modelsInstalled = footprints->modelsInstalled;
    out.modelRefsRewritten = footprints->modelRefsRewritten;
    record("footprints");
    if (layout.modelsDir) record("models");
  }
  record("register");
  return out;
}

}  // namespace kcore
