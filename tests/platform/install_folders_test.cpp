// The folders KiCad's installation leaves on Windows, through the stand-in
// that holds the same contract here: fixed drives from the logical-drive
// mask, the Start Menu folders of a KiCad version, and the version folders
// of a KiCad root that hold kicad-cli. The Windows bodies are compiled and
// linked by the MinGW build, whose smoke program asks the real system.
#include "kicad-platform/install_folders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "tests/platform/env_guard.h"
#include "tests/support/test_paths.h"

namespace {

namespace fs = std::filesystem;
using kplat::DriveType;

std::vector<std::string> pull_roots(kplat::FixedDriveRoots roots) {
  std::vector<std::string> out;
  while (auto r = roots.next()) out.push_back(*r);
  return out;
}

std::uint32_t bits(std::initializer_list<char> letters) {
  std::uint32_t mask = 0;
  for (char c : letters) mask |= std::uint32_t{1} << (c - 'A');
  return mask;
}

}  // namespace

TEST(InstallFolders, FixedDrivesComeFromTheMaskInLetterOrder) {
  kplat::stand_in_drives_clear();
  kplat::stand_in_drive_set('A', DriveType::Removable);
  kplat::stand_in_drive_set('c', DriveType::Fixed);
  kplat::stand_in_drive_set('D', DriveType::CdRom);
  kplat::stand_in_drive_set('N', DriveType::Remote);
  kplat::stand_in_drive_set('R', DriveType::RamDisk);
  kplat::stand_in_drive_set('Z', DriveType::Fixed);
  struct Case {
    const char* why;
    std::uint32_t mask;
    int first, last;
    std::vector<std::string> roots;
  };
  const Case cases[] = {
      {"A removable, C and Z fixed: C then Z", bits({'A', 'C', 'Z'}), 0, 25, {"C:\\", "Z:\\"}},
      {"optical, network and RAM drives are not fixed", bits({'D', 'N', 'R'}), 0, 25, {}},
      {"a bit without a drive behind it", bits({'C', 'Q'}), 0, 25, {"C:\\"}},
      {"the range bounds the sweep", bits({'C', 'Z'}), 3, 25, {"Z:\\"}},
      {"indexes past Z or below A are passed over", ~std::uint32_t{0}, -3, 40, {"C:\\", "Z:\\"}},
      {"an empty mask", 0, 0, 25, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(pull_roots(kplat::FixedDriveRoots(c.mask, c.first, c.last)), c.roots);
  }
  EXPECT_EQ(kplat::logical_drives_mask(), bits({'A', 'C', 'D', 'N', 'R', 'Z'}));
  EXPECT_EQ(kplat::fixed_drive_roots(), (std::vector<fs::path>{"C:\\", "Z:\\"}));
  kplat::stand_in_drives_clear();
  EXPECT_EQ(kplat::logical_drives_mask(), 0u) << "the running server starts without drive letters";
  EXPECT_TRUE(kplat::fixed_drive_roots().empty());
}

TEST(InstallFolders, StartMenuFoldersOfTheSetVariables) {
  trelvo_test::EnvGuard env;
  struct Case {
    const char* why;
    std::optional<std::string> appdata, programdata;
    std::vector<fs::path> dirs;
  };
  const fs::path tail = fs::path("Microsoft") / "Windows" / "Start Menu" / "Programs" / "KiCad 9.0";
  const Case cases[] = {
      {"APPDATA set, ProgramData unset: one folder", "/u/AppData/Roaming", std::nullopt,
       {fs::path("/u/AppData/Roaming") / tail}},
      {"both, in the order asked", "/u/Roaming", "/ProgramData", {fs::path("/u/Roaming") / tail, fs::path("/ProgramData") / tail}},
      {"an empty value is no folder (it would be relative)", "", "/ProgramData", {fs::path("/ProgramData") / tail}},
      {"neither", std::nullopt, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    env.set("APPDATA", c.appdata);
    env.set("ProgramData", c.programdata);
    kplat::StartMenuProgramsDirs dirs({"APPDATA", "ProgramData"}, "9.0");
    std::vector<fs::path> got;
    while (auto d = dirs.next()) got.push_back(*d);
    EXPECT_EQ(got, c.dirs);
  }
}

TEST(InstallFolders, VersionFoldersWithKicadCliInTheirBin) {
  trelvo_test::TempDir root("zelk-kicad-root-");
  const auto make_cli = [&](const fs::path& folder) {
    fs::create_directories(root.path / folder / "bin");
    std::ofstream(root.path / folder / "bin" / "kicad-cli.exe") << "x";
  };
  make_cli("9.0");
  fs::create_directories(root.path / "10.0" / "bin");  // no kicad-cli
  make_cli("share");                                    // not a version
  make_cli("8.0");
  std::ofstream(root.path / "7.0") << "a file, not a folder";
  fs::create_directories(root.path / "6.0" / "bin" / "kicad-cli.exe");  // a folder named like it

  kplat::KicadBinScan scan(fs::directory_iterator(root.path), "kicad-cli.exe");
  std::vector<std::pair<std::string, fs::path>> got;
  while (auto found = scan.next()) got.push_back(*found);
  std::sort(got.begin(), got.end());  // the listing's order is the system's
  const std::vector<std::pair<std::string, fs::path>> want = {
      {"8.0", root.path / "8.0" / "bin" / "kicad-cli.exe"},
      {"9.0", root.path / "9.0" / "bin" / "kicad-cli.exe"},
  };
  EXPECT_EQ(got, want);
  EXPECT_FALSE(scan.next()) << "a finished scan stays finished";
}
