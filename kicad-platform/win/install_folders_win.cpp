// The Windows side of install_folders.h: the drives as the system knows them.
#if defined(_WIN32)

#include "kicad-platform/win/win_text.h"

#include "kicad-platform/install_folders.h"

namespace kplat {

std::uint32_t logical_drives_mask() { return static_cast<std::uint32_t>(::GetLogicalDrives()); }

DriveType drive_type(const std::string& root) {
  const std::wstring wide(root.begin(), root.end());  // "C:\" is ASCII
  switch (::GetDriveTypeW(wide.c_str())) {
    case DRIVE_NO_ROOT_DIR: return DriveType::NoRootDir;
    case DRIVE_REMOVABLE: return DriveType::Removable;
    case DRIVE_FIXED: return DriveType::Fixed;
    case DRIVE_REMOTE: return DriveType::Remote;
    case DRIVE_CDROM: return DriveType::CdRom;
    case DRIVE_RAMDISK: return DriveType::RamDisk;
    default: return DriveType::Unknown;
  }
}

// Windows has real drives: the table of the stand-in has nothing to hold.
void stand_in_drive_set(char, DriveType) {}
void stand_in_drives_clear() {}

}  // namespace kplat

#endif  // _WIN32
