#include "kicad-core/kicad_env/library_bundle.h"

#include <array>
#include <cctype>

#include "kicad-core/base/archive.h"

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
    if (!is_safe_entry_name(entry.name)) out.unsafe.push_back(entry.name);
    else if (is_code_member(entry.name)) out.code.push_back(entry.name);
  }
  return out;
}

}  // namespace kcore
