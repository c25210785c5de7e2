#include "kicad-core/kicad_env/kicad_python.h"

#include <cmath>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kicad-platform/json_read.h"
#include "kicad-core/base/kicad_limits.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/base/util.h"
#include "kicad-platform/folders.h"
#include "kicad-platform/process.h"
#include "kicad-platform/files.h"

namespace kcore {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHarness =
    "import json\n"
    "import sys\n"
    "import pcbnew\n"
    "board = None\n"
    "if len(sys.argv) > 2 and sys.argv[2]:\n"
    "    why = ''\n"
    "    try:\n"
    "        board = pcbnew.LoadBoard(sys.argv[2])\n"
    "    except Exception as e:\n"
    "        why = str(e)\n"
    "    if board is None:\n"
    "        print(\"\\n@@ZELK_BOARD_UNLOADED@@\" + json.dumps({\"kicad\": pcbnew.GetBuildVersion(), \"why\": why}))\n"
    "        sys.exit(3)\n"
    "result = None\n"
    "with open(sys.argv[1], encoding=\"utf-8\") as f:\n"
    "    snippet = f.read()\n"
    "ns = {\"pcbnew\": pcbnew, \"board\": board, \"__name__\": \"__kicad_eval__\", \"result\": None, \"json\": json}\n"
    "exec(compile(snippet, sys.argv[3], \"exec\"), ns)\n"
    "result = ns.get(\"result\")\n"
    "try:\n"
    "    text = json.dumps(result)\n"
    "except TypeError:\n"
    "    text = json.dumps(str(result))\n"
    "print(\"\\n@@ZELK_RESULT@@\" + text)\n";

// Variables that must never reach caller code, whatever their names.
constexpr const char* kScrubbed[] = {"ZELK_BRIDGE_TOKEN", "ZELK_SERVER_TOKEN", "ZELK_DIRECT_API_URL"};

bool write_file(const fs::path& p, std::string_view text) { return !kplat::replace_file_atomic(p, text); }

// Deletes a private run folder whatever happened in it.
struct FolderGuard {
  fs::path dir;
  ~FolderGuard() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

}  // namespace

std::string keep_last_chars(std::string_view text, std::size_t limit) {
  std::size_t chars = 0;
  for (char c : text) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  if (chars <= limit) return std::string(text);
  std::size_t skip = chars - limit, i = 0;
  for (; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (skip == 0) break;
      --skip;
    }
  }
  return std::string(text.substr(i));
}

std::string clean_python_stderr(std::string_view text) {
  std::string out;
  bool first = true;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    std::string line(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find("Adding duplicate image handler") == std::string::npos) {
      if (!first) out += "\n";
      out += line;
      first = false;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
    // A final line end closes the last line; it does not open an empty one.
    if (start == text.size()) break;
  }
  return out;
}

Result<fs::path> find_kicad_python() {
  const KicadDetection d = cached_kicad_install();
  if (d.installs.empty()) return core_error("not_installed", "KiCad not installed");
  // KiCad's Windows installer puts python.exe beside kicad-cli; on Linux the
  // distribution's python3 beside its kicad-cli imports pcbnew, and a KiCad
  // run through a wrapper (a chroot shim) has none, so the next one serves.
  for (const KicadInstall& install : d.installs) {
    const fs::path folder = fs::path(install.kicadCli).parent_path();
    for (const char* name : {"python.exe", "python3", "python"}) {
      std::error_code ec;
      if (fs::is_regular_file(folder / name, ec)) return folder / name;
    }
  }
  const fs::path folder = fs::path(d.installs.front().kicadCli).parent_path();
  return core_error("python_missing", "KiCad's Python is not in " + to_forward_slashes(folder));
}

Result<ScriptRun> run_script_process(const fs::path& python, const std::vector<std::string>& args,
                                     const fs::path& working_dir, std::uint64_t timeout_seconds) {
  kplat::ChildSpec spec;
  spec.program = python;
  spec.args = args;
  spec.working_dir = working_dir;
  spec.time_limit = std::chrono::seconds(timeout_seconds);
  spec.env.emplace_back("PYTHONIOENCODING", "utf-8");
  for (const char* name : kScrubbed) spec.env.emplace_back(name, std::nullopt);
  const kplat::ChildRun run = kplat::run_child(spec);
  if (!run.started) {
    std::string why = run.stderr_text;
    if (why.rfind("spawn failed: ", 0) == 0) why = why.substr(14);
    return core_error("spawn_failed", "cannot start " + to_forward_slashes(python) + ": " + why);
  }
  if (run.timed_out)
    return core_error("timeout", "the script ran past " + std::to_string(timeout_seconds) + " s and was stopped");
  ScriptRun out;
  out.stdout_text = lossy_utf8(run.stdout_text);
  out.stderr_text = lossy_utf8(run.stderr_text);
  out.exitCode = run.term_signal ? -1 : run.exit_code;
  if (run.term_signal != 0) {
    const std::string said = trim_ws(out.stderr_text);
    out.stderr_text =
        kplat::crash_text(path_to_utf8(python.filename()), run.term_signal) + (said.empty() ? "" : ": " + said);
  }
  out.seconds = std::round(static_cast<double>(run.elapsed_ms) / 10.0) / 100.0;
  return out;
}

std::string_view eval_harness() { return kHarness; }

Result<ScriptOutcome> run_kicad_script(const fs::path& script, const std::vector<std::string>& args,
                                       std::uint64_t timeout_seconds) {
  Result<fs::path> python = find_kicad_python();
  if (!python) return python.error();
  std::error_code ec;
  const fs::path absolute = fs::absolute(script, ec);
  std::vector<std::string> argv = {to_forward_slashes(absolute)};
  argv.insert(argv.end(), args.begin(), args.end());
  // The script runs in its own folder, so the files it names beside it are found.
  const fs::path working = absolute.has_parent_path() ? absolute.parent_path() : fs::path(".");
  Result<ScriptRun> run = run_script_process(*python, argv, working, timeout_seconds);
  if (!run) return run.error();
  return ScriptOutcome{std::move(*python), std::move(*run)};
}

Result<EvalOutcome> eval_kicad_python(std::string_view code, const std::optional<fs::path>& board,
                                      std::uint64_t timeout_seconds, std::string_view source_name) {
  Result<fs::path> python = find_kicad_python();
  if (!python) return python.error();
  // A folder of its own per call (mkdtemp), so two calls in one millisecond
  // never share one; without a board it is also the snippet's working folder.
  std::string error;
  FolderGuard folder{kplat::make_temp_dir("zelk-kicad-eval-", &error)};
  if (folder.dir.empty() || !write_file(folder.dir / "harness.py", kHarness) ||
      !write_file(folder.dir / "snippet.py", code))
    return core_error("write_failed", "cannot write to " + to_forward_slashes(folder.dir));
  std::error_code ec;
  const fs::path board_file = board ? fs::absolute(*board, ec) : fs::path();
  const std::string board_arg = board ? to_forward_slashes(board_file) : std::string();
  // With a board the snippet runs in the board's folder: what it writes by a
  // relative name lands beside the board, not in the run folder removed below.
  const fs::path working = !board ? folder.dir : board_file.has_parent_path() ? board_file.parent_path() : fs::path(".");
  Result<ScriptRun> run = run_script_process(*python,
                                             {to_forward_slashes(folder.dir / "harness.py"),
                                              to_forward_slashes(folder.dir / "snippet.py"), board_arg,
                                              std::string(source_name)},
                                             working, timeout_seconds);
  if (!run) return run.error();
  // A board this KiCad's Python cannot load stops the snippet before it runs
  // against no board at all.
  if (const std::size_t at = run->stdout_text.find(kBoardUnloadedMarker); board && at != std::string::npos) {
    std::string kicad = "unknown", why;
    const std::string report = trim_ws(run->stdout_text.substr(at + kBoardUnloadedMarker.size()));
    if (const nlohmann::json j = kplat::outside_json_or_discarded(report); j.is_object()) {
      kicad = j.value("kicad", kicad);
      why = j.value("why", "");
    }
    std::string text;
    // 0 stands for a version the file does not state (or a file not read).
    const std::int64_t version = kplat::read_file(*board, text) ? 0 : kicad_file_version(text).value_or(0);
    std::string message = "KiCad " + kicad + "'s Python could not load " + file_name_or_path(*board) + " (file version " +
                          (version ? std::to_string(version) : std::string("unknown"));
    if (version > kLastKicad9BoardVersion && kicad.rfind("9.", 0) == 0)
      message += ", newer than the " + std::to_string(kLastKicad9BoardVersion) + " KiCad 9 reads";
    message += ")";
    if (!why.empty()) message += ": " + why;
    CoreError e = core_error("board_not_loaded", message + "; the snippet did not run");
    e = with_detail(std::move(e), "kicadVersion", kicad);
    return with_detail(std::move(e), "boardFileVersion", version ? nlohmann::json(version) : nlohmann::json(nullptr));
  }
  EvalOutcome out;
  out.printed = run->stdout_text;
  if (const std::size_t at = run->stdout_text.find(kResultMarker); at != std::string::npos) {
    out.printed = run->stdout_text.substr(0, at);
    out.resultText = trim_ws(run->stdout_text.substr(at + kResultMarker.size()));
  }
  out.run = std::move(*run);
  return out;
}

}  // namespace kcore
