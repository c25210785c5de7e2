#include "tests/support/occt_draw.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/run_argv.h"

namespace trelvo_test {

namespace fs = std::filesystem;

OcctDraw::OcctDraw() {
  const std::string exe = find_program("occt-draw");
  if (exe.empty()) throw std::runtime_error("OpenCascade's Draw (package occt-draw) is needed to check 3D bodies");
  fs::create_directories(libs_.path);
  for (const auto& e : fs::directory_iterator("/usr/lib/x86_64-linux-gnu")) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("libTK") && name.ends_with(".so.7")) fs::create_symlink(e.path(), libs_.path / name.substr(0, name.size() - 2));
  }
  exe_ = exe;
}

std::string OcctDraw::run(const std::string& script) const {
  const fs::path file = libs_.path / "script.tcl";
  write_file(file, "pload MODELING XSDRAW\n" + script + "\nexit\n");
  const std::string res = "/usr/share/opencascade/resources";
  const ArgvResult r = run_argv(
      {exe_, "-b", "-f", file.string()},
      {"LD_LIBRARY_PATH=" + libs_.path.string(), "CASROOT=/usr/share/opencascade", "DRAWHOME=" + res + "/DrawResources",
       "DRAWDEFAULT=" + res + "/DrawResources/DrawDefault", "CSF_DrawPluginDefaults=" + res + "/DrawResources",
       "CSF_OCCTResourcePath=" + res},
      120);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

}  // namespace trelvo_test
