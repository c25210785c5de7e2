#include "tests/support/kicad10_parts.h"

#include <vector>

#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/run_argv.h"

namespace trelvo_test {

namespace fs = std::filesystem;

bool make_kicad10_resistor(const fs::path& dir, const fs::path& home, const std::string& footprint_field) {
  fs::create_directories(dir / "R9.pretty");
  const std::string device = read_file("/usr/share/kicad/symbols/Device.kicad_sym");
  const std::size_t at = device.find("\n\t(symbol \"R\"\n");
  const std::size_t end = device.find("\n\t(symbol \"", at + 1);
  std::string r = device.substr(at, end - at);
  const std::string empty_fp = "(property \"Footprint\" \"\"";
  if (!footprint_field.empty() && r.find(empty_fp) != std::string::npos)
    r.replace(r.find(empty_fp), empty_fp.size(), "(property \"Footprint\" \"" + footprint_field + "\"");
  write_file(dir / "R9.kicad_sym", device.substr(0, device.find("\n\t(symbol \"")) + r + "\n)\n");
  const std::string mod = std::string(kKicad10PartsFootprint) + ".kicad_mod";
  fs::copy_file(fs::path("/usr/share/kicad/footprints/Resistor_SMD.pretty") / mod, dir / "R9.pretty" / mod,
                fs::copy_options::overwrite_existing);
  const std::vector<std::string> env = {"HOME=" + home.string(), "TRELVO_KICAD10_HOME=" + home.string()};
  return run_argv({kCli10.string(), "sym", "upgrade", "--force", "-o", (dir / "R10.kicad_sym").string(),
                   (dir / "R9.kicad_sym").string()},
                  env, 120)
                 .exit_code == 0 &&
         run_argv({kCli10.string(), "fp", "upgrade", "--force", "-o", (dir / "R10.pretty").string(),
                   (dir / "R9.pretty").string()},
                  env, 120)
                 .exit_code == 0;
}

ArgvResult plot_with_kicad9(const std::vector<std::string>& what, const fs::path& library, const fs::path& out,
                            const fs::path& home) {
  fs::create_directories(out);
  std::vector<std::string> argv = {kCli9.string()};
  argv.insert(argv.end(), what.begin(), what.end());
  argv.insert(argv.end(), {"-o", out.string(), library.string()});
  return run_argv(argv, {"HOME=" + home.string()}, 120);
}

}  // namespace trelvo_test
