// Windows: msiexec's administrative install, with no console window, no
// standard handles, and killed past its time limit. Compiled only under _WIN32.
#include "kicad-platform/package_extractor.h"

#include "kicad-platform/win/win_text.h"

#include <string>
#include <thread>
#include <vector>

#include "kicad-platform/win/hidden_child.h"

namespace kplat {

namespace {

// msiexec from the system folder, never from PATH or the working folder.
std::wstring msiexec_program() {
  wchar_t dir[MAX_PATH] = {0};
  const UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
  std::wstring path = (n > 0 && n < MAX_PATH) ? std::wstring(dir, n) : std::wstring(L"C:\\Windows\\System32");
  return path + L"\\msiexec.exe";
}

class MsiexecExtractor final : public PackageExtractor {
 public:
  ExtractRun extract(const std::filesystem::path& package, const std::filesystem::path& image,
                     std::chrono::milliseconds limit) override {
    ExtractRun run;
    const std::wstring program = msiexec_program();
    const std::vector<std::string> args = msiexec_admin_args(package, image);
    // TARGETDIR="..." (the last) goes on as it is, since msiexec parses it.
    std::vector<win::HiddenChildArg> argv(args.begin(), args.end());
    if (!argv.empty()) argv.back() = win::HiddenChildArg::as_is(args.back());
    const win::HiddenChildRun child =
        win::run_hidden_child(program, argv, limit, "msiexec launch failed: ", "msiexec");
    run.started = child.started;
    run.exit_code = child.exit_code;
    run.timed_out = child.timed_out;
    run.error = child.error;
    return run;
  }
};

}  // namespace

std::unique_ptr<PackageExtractor> system_package_extractor() { return std::make_unique<MsiexecExtractor>(); }

}  // namespace kplat
