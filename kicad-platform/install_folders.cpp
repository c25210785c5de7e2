#include "kicad-platform/install_folders.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>

#include "kicad-platform/utf8.h"

namespace kplat {
namespace {

std::filesystem::path utf8_path(const std::string& text) { return std::filesystem::path(std::u8string(text.begin(), text.end())); }

// A folder name as text: UTF-16 decoded lossily on Windows, the bytes as
// the system gives them elsewhere.
std::string folder_name_text(const std::filesystem::path& name) {
#if defined(_WIN32)
  const std::wstring& w = name.native();
  return wide_to_string(std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
#else
  return name.native();
#endif
}

}  // namespace

std::optional<std::string> FixedDriveRoots::next() {
  while (next_ <= last_) {
    const int i = next_++;
    if (i < 0 || i > 25 || !(mask_ & (std::uint32_t{1} << i))) continue;
    std::string root = {static_cast<char>('A' + i), ':', '\\'};
    if (drive_type(root) == DriveType::Fixed) return root;
  }
  return std::nullopt;
}

std::vector<std::filesystem::path> fixed_drive_roots() {
  std::vector<std::filesystem::path> out;
  FixedDriveRoots roots(logical_drives_mask(), 0, 25);
  while (std::optional<std::string> root = roots.next()) out.emplace_back(*root);
  return out;
}

std::optional<std::filesystem::path> StartMenuProgramsDirs::next() {
  while (at_ < names_.size()) {
    const char* value = std::getenv(names_[at_++].c_str());
    if (!value || !*value) continue;
    return std::filesystem::path(value) / "Microsoft" / "Windows" / "Start Menu" / "Programs" /
           utf8_path("KiCad " + version_);
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::filesystem::path>> KicadBinScan::next() {
  std::error_code ec;
  for (; it_ != std::filesystem::directory_iterator(); it_.increment(ec)) {
    if (ec) return std::nullopt;
    const std::filesystem::directory_entry& entry = *it_;
    if (!entry.is_directory(ec) || ec) continue;
    const std::string name = folder_name_text(entry.path().filename());
    if (name.empty() || name[0] < '0' || name[0] > '9') continue;
    const std::filesystem::path exe = entry.path() / "bin" / utf8_path(executable_);
    if (!std::filesystem::is_regular_file(exe, ec)) continue;
    it_.increment(ec);  // the caller's next pull starts past this entry
    if (ec) it_ = std::filesystem::directory_iterator();
    return std::make_pair(name, exe);
  }
  return std::nullopt;
}

#if !defined(_WIN32)
namespace {

struct StandInDrives {
  std::mutex mutex;
  std::map<char, DriveType> drives;
};

StandInDrives& stand_in_drives() {
  static StandInDrives* d = new StandInDrives;
  return *d;
}

}  // namespace

std::uint32_t logical_drives_mask() {
  std::lock_guard lock(stand_in_drives().mutex);
  std::uint32_t mask = 0;
  for (const auto& [letter, type] : stand_in_drives().drives) mask |= std::uint32_t{1} << (letter - 'A');
  return mask;
}

DriveType drive_type(const std::string& root) {
  std::lock_guard lock(stand_in_drives().mutex);
  if (root.size() != 3 || root[1] != ':' || root[2] != '\\') return DriveType::NoRootDir;
  const auto it = stand_in_drives().drives.find(root[0]);
  return it == stand_in_drives().drives.end() ? DriveType::NoRootDir : it->second;
}

void stand_in_drive_set(char letter, DriveType type) {
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  if (letter < 'A' || letter > 'Z') return;
  std::lock_guard lock(stand_in_drives().mutex);
  stand_in_drives().drives[letter] = type;
}

void stand_in_drives_clear() {
  std::lock_guard lock(stand_in_drives().mutex);
  stand_in_drives().drives.clear();
}
#endif  // !_WIN32

}  // namespace kplat
