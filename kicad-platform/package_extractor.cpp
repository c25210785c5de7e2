#include "kicad-platform/package_extractor.h"

namespace kplat {

namespace {
// UTF-8 on every system: a Windows path's narrow form would be the ANSI page.
std::string extractor_path_text(const std::filesystem::path& path) {
  const std::u8string units = path.u8string();
  return std::string(units.begin(), units.end());
}
}  // namespace

std::vector<std::string> msiexec_admin_args(const std::filesystem::path& package,
                                            const std::filesystem::path& image) {
  return {"/a", extractor_path_text(package), "/qn", "TARGETDIR=\"" + extractor_path_text(image) + "\""};
}

std::optional<std::string> msiexec_unsafe_target(const std::filesystem::path& image) {
  for (const char c : extractor_path_text(image)) {
    if (c == '"') return "a double quote";
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "a control character";
  }
  return std::nullopt;
}

#if !defined(_WIN32)
// Nothing here unpacks a Windows Installer package.
std::unique_ptr<PackageExtractor> system_package_extractor() { return nullptr; }
#endif

}  // namespace kplat
