#pragma once
// The ngspice command-line program as the tests' oracle: a batch run of a
// circuit file writing its raw file, the raw file read back, and the way its
// vector names map onto those of the shared library.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace trelvo_test {

// Debian's ngspice program; empty when it is not installed.
std::filesystem::path ngspice_program();

struct RawVector {
  std::string name;  // as the raw file names it: v(out), i(v1), time
  std::vector<double> re, im;  // im empty for a real plot
};
struct RawPlot {
  std::string title, plot_name;
  bool complex = false;
  std::vector<RawVector> vectors;
};
// Every plot of an ngspice binary (or ASCII) raw file; empty when unreadable.
std::vector<RawPlot> read_ngspice_raw(const std::filesystem::path& file);

struct BatchRun {
  int exit_code = -1;
  std::string output;  // standard output and error
  std::vector<RawPlot> plots;
};
// `ngspice -b -r <raw> <circuit>` with `folder` as the working and home
// folder (so a .spiceinit there runs, as it would for a user).
BatchRun run_ngspice_batch(const std::filesystem::path& circuit, const std::filesystem::path& folder);

// The shared library's name for a raw file's vector: v(out) is "out",
// i(v1) is "v1#branch", others unchanged.
std::string shared_vector_name(std::string_view raw_name);

}  // namespace trelvo_test
