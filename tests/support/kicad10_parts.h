#pragma once
// KiCad 10 library parts made by kicad-cli 10 from KiCad 9's own, for tests
// that install or bundle parts of either format.

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/run_argv.h"

namespace trelvo_test {

// The footprint both formats hold (from KiCad 9's Resistor_SMD library).
inline constexpr const char* kKicad10PartsFootprint = "R_0603_1608Metric";

// KiCad 9's resistor "R" alone in dir/R9.kicad_sym (its Footprint field set
// to `footprint_field` when that is given and the field is empty) and
// kKicad10PartsFootprint in dir/R9.pretty, then kicad-cli 10's upgrade of
// both as dir/R10.kicad_sym and dir/R10.pretty, run with `home` as its home.
// False when either upgrade failed.
bool make_kicad10_resistor(const std::filesystem::path& dir, const std::filesystem::path& home,
                           const std::string& footprint_field = "");

// kicad-cli 9 run as `what` (e.g. {"sym", "export", "svg"}) on `library`
// into a fresh folder `out`, with `home` as its home.
ArgvResult plot_with_kicad9(const std::vector<std::string>& what, const std::filesystem::path& library,
                            const std::filesystem::path& out, const std::filesystem::path& home);

}  // namespace trelvo_test
