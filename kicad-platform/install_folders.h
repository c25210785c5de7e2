#pragma once
// The folders KiCad's installation leaves on a Windows machine, pulled one
// at a time: the fixed drives a folder sweep walks, the Start Menu folders
// KiCad's installer puts a version's shortcuts in, and the version folders
// of a KiCad root that hold kicad-cli. Off Windows the drives are a table
// that tests fill (empty at start, so there are no drive letters); the other
// two read the environment and the file system the same way everywhere.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kplat {

// GetDriveTypeW's answers.
enum class DriveType { Unknown, NoRootDir, Removable, Fixed, Remote, CdRom, RamDisk };

// The logical-drive mask (bit 0 for A:) as GetLogicalDrives answers it.
std::uint32_t logical_drives_mask();
// The type of the drive with this root ("C:\").
DriveType drive_type(const std::string& root);

// The roots ("C:\") of the fixed drives whose bits the mask sets, for the
// drive indexes first..last (0 is A:, 25 is Z:) in ascending order.
class FixedDriveRoots {
 public:
  FixedDriveRoots(std::uint32_t mask, int first, int last) : mask_(mask), next_(first), last_(last) {}
  std::optional<std::string> next();

 private:
  std::uint32_t mask_;
  int next_, last_;
};

// Every fixed drive of this machine, A: to Z:.
std::vector<std::filesystem::path> fixed_drive_roots();

// For each variable name, in order, that is set: its value joined with
// Microsoft/Windows/Start Menu/Programs/KiCad {version}. Not checked for
// existence.
class StartMenuProgramsDirs {
 public:
  StartMenuProgramsDirs(std::vector<std::string> names, std::string version)
      : names_(std::move(names)), version_(std::move(version)) {}
  std::optional<std::filesystem::path> next();

 private:
  std::vector<std::string> names_;
  std::string version_;
  std::size_t at_ = 0;
};

// The subfolders of an open listing whose name begins with an ASCII digit
// and whose bin folder holds the executable: (folder name, executable path),
// in the listing's own order. Unreadable entries are passed over.
class KicadBinScan {
 public:
  KicadBinScan(std::filesystem::directory_iterator listing, std::string executable)
      : it_(std::move(listing)), executable_(std::move(executable)) {}
  std::optional<std::pair<std::string, std::filesystem::path>> next();

 private:
  std::filesystem::directory_iterator it_;
  std::string executable_;
};

// The stand-in's drives (not on Windows): a letter with its type joins the
// mask; clear empties the table.
void stand_in_drive_set(char letter, DriveType type);
void stand_in_drives_clear();

}  // namespace kplat
