#include "kicad-core/kicad_env/kicad_python.h"

#include <cmath>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/base/util.h"
#include "kicad-platform/folders.h"
#include "kicad-platform/process.h"
#include "kicad-platform/files.h"

namespace kcore {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kHarness =
    "import json\n"
    "import sys\n"
    "import pcbnew\n"
    "board = pcbnew.LoadBoard(sys.argv[2]) if len(sys.argv) > 2 and sys.argv[2] else None\n"
    "result = None\n"
    "with open(sys.argv[1], encoding=\"utf-8\") as f:\n"
    "    snippet = f.read()\n"
    "ns = {\"pcbnew\": pcbnew, \"board\": board, \"__name__\": \"__kicad_eval__\", \"result\": None, \"json\": json}\n"
    "exec(compile(snippet, \"<kicad_eval>\", \"exec\"), ns)\n"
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

std::string seconds_text(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", s);
  std::string t = buf;
  while (!t.empty() && t.back() == '0') t.pop_back();
  if (!t.empty() && t.back() == '.') t.pop_back();
  return t.empty() ? "0" : t;
}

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
  }
  return out;
}

std::uint64_t script_timeout(const json& args, std::uint64_t fallback) {
  const json* v = arg_ptr(args, "timeoutSec");
  std::uint64_t t = fallback;
  if (v && v->is_number_unsigned()) t = v->get<std::uint64_t>();
  else if (v && v->is_number_integer() && v->get<std::int64_t>() >= 0) t = static_cast<std::uint64_t>(v->get<std::int64_t>());
  if (t == 0) t = 1;
  if (t > 290) t = 290;
  return t;
}

std::variant<fs::path, json> find_kicad_python() {
  const KicadDetection d = cached_kicad_install();
  if (d.installs.empty()) {
    json reply = error_reply("not_installed", "KiCad not installed", "Its bundled Python runs the script.");
    reply["alternatives"] = kicad_alternatives();
    return reply;
  }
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
  return error_reply("python_missing", "KiCad's Python is not in " + to_forward_slashes(folder),
                     "KiCad's Windows installer ships bin/python.exe; on Linux the distribution's python3 with KiCad's "
                     "pcbnew module is used by kicad-cli instead.");
}

std::variant<ScriptRun, json> run_script_process(const fs::path& python, const std::vector<std::string>& args,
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
    return error_reply("spawn_failed", "cannot start " + to_forward_slashes(python) + ": " + why, "");
  }
  if (run.timed_out)
    return error_reply("timeout", "the script ran past " + std::to_string(timeout_seconds) + " s and was stopped",
                       "Pass timeoutSec for a longer run.");
  ScriptRun out;
  out.stdout_text = lossy_utf8(run.stdout_text);
  out.stderr_text = lossy_utf8(run.stderr_text);
  out.exitCode = run.term_signal ? -1 : run.exit_code;
  out.seconds = std::round(static_cast<double>(run.elapsed_ms) / 10.0) / 100.0;
  return out;
}

std::string_view eval_harness() { return kHarness; }

json run_script_reply(const json& args) {
  const auto script = first_string_arg(args, {"script", "path"});
  if (!script) return error_reply("missing_arg", "script is required", "The .py file to run (an absolute path on this machine).");
  std::error_code ec;
  if (!fs::is_regular_file(*script, ec))
    return error_reply("file_not_found", to_forward_slashes(*script) + " does not exist",
                       "Use the desktop's absolute path; send_files puts a script there.");
  auto python = find_kicad_python();
  if (auto* failed = std::get_if<json>(&python)) return *failed;
  std::vector<std::string> argv = {to_forward_slashes(fs::absolute(*script, ec))};
  if (const json* extra = arg_ptr(args, "args"); extra && extra->is_array())
    for (const json& a : *extra) argv.push_back(a.is_string() ? a.get<std::string>() : a.dump());
  // Caller code runs in a fresh private folder of its own, removed afterwards.
  std::string error;
  FolderGuard folder{kplat::make_temp_dir("zelk-kicad-script-", &error)};
  if (folder.dir.empty()) return error_reply("write_failed", error, "");
  auto run = run_script_process(std::get<fs::path>(python), argv, folder.dir, script_timeout(args, 120));
  if (auto* failed = std::get_if<json>(&run)) return *failed;
  const ScriptRun& r = std::get<ScriptRun>(run);
  const bool ok = r.exitCode == 0;
  return {{"success", ok},
          {"exitCode", r.exitCode},
          {"stdout", keep_last_chars(r.stdout_text)},
          {"stderr", keep_last_chars(clean_python_stderr(r.stderr_text))},
          {"seconds", r.seconds},
          {"python", to_forward_slashes(std::get<fs::path>(python))},
          {"errorCode", ok ? json(nullptr) : json("script_failed")},
          {"output", to_forward_slashes(*script) + " exited " + std::to_string(r.exitCode) + " after " +
                         seconds_text(r.seconds) + " s"},
          {"_hint", ok ? "stdout holds what the script printed." : "The script failed: stderr has Python's traceback."}};
}

json eval_reply(const json& args) {
  const auto code = string_arg(args, "code");
  if (!code || trim_ws(*code).empty())
    return error_reply("missing_arg", "code is required", "Python, e.g. \"result = len(board.GetFootprints())\".");
  const auto board = first_string_arg(args, {"filePath", "boardPath"});
  std::error_code ec;
  if (board && !fs::is_regular_file(*board, ec))
    return error_reply("file_not_found", to_forward_slashes(*board) + " does not exist",
                       "Use the desktop's absolute path of the .kicad_pcb.");
  auto python = find_kicad_python();
  if (auto* failed = std::get_if<json>(&python)) return *failed;
  // A folder of its own per call (mkdtemp), so two calls in one millisecond
  // never share one; it is also the snippet's working folder.
  std::string error;
  FolderGuard folder{kplat::make_temp_dir("zelk-kicad-eval-", &error)};
  if (folder.dir.empty() || !write_file(folder.dir / "harness.py", kHarness) ||
      !write_file(folder.dir / "snippet.py", *code))
    return error_reply("write_failed", "cannot write to " + to_forward_slashes(folder.dir), "");
  const std::string board_arg = board ? to_forward_slashes(fs::absolute(*board, ec)) : std::string();
  auto run = run_script_process(std::get<fs::path>(python),
                                {to_forward_slashes(folder.dir / "harness.py"),
                                 to_forward_slashes(folder.dir / "snippet.py"), board_arg},
                                folder.dir, script_timeout(args, 60));
  if (auto* failed = std::get_if<json>(&run)) return *failed;
  const ScriptRun& r = std::get<ScriptRun>(run);
  std::string printed = r.stdout_text;
  json result = nullptr;
  if (const std::size_t at = r.stdout_text.find(kResultMarker); at != std::string::npos) {
    printed = r.stdout_text.substr(0, at);
    const json parsed = json::parse(trim_ws(r.stdout_text.substr(at + kResultMarker.size())), nullptr, false);
    if (!parsed.is_discarded()) result = parsed;
  }
  const bool ok = r.exitCode == 0;
  return {{"success", ok},
          {"exitCode", r.exitCode},
          {"result", result},
          {"stdout", keep_last_chars(printed)},
          {"stderr", keep_last_chars(clean_python_stderr(r.stderr_text))},
          {"seconds", r.seconds},
          {"errorCode", ok ? json(nullptr) : json("eval_failed")},
          {"output", ok ? "ran in " + seconds_text(r.seconds) + " s" : std::string("the snippet raised: see stderr")},
          {"_hint", ok ? "result is the snippet's result variable as JSON; stdout holds what it printed."
                       : "stderr has Python's traceback; board is null when no filePath was given."}};
}

json license_status_reply() {
  const KicadDetection d = cached_kicad_install();
  const bool installed = !d.installs.empty();
  const json version = installed && !d.installs.front().cliVersion.empty() ? json(d.installs.front().cliVersion)
                                                                             : json(nullptr);
  return {{"success", true},
          {"product", "KiCad"},
          {"installed", installed},
          {"version", version},
          {"licensed", installed},
          {"license", "GPL-3.0-or-later"},
          {"seatRequired", false},
          {"signInRequired", false},
          {"trial", false},
          {"output", installed ? "KiCad " + (version.is_null() ? std::string() : version.get<std::string>()) +
                                     " is free, open-source software (GPL-3.0-or-later): no licence seat, sign-in or trial"
                               : std::string("KiCad is not installed; it is free (GPL-3.0-or-later): kicad_upgrade installs it")},
          {"_hint",
           "There is nothing to claim or renew. KiCad's libraries are CC-BY-SA 4.0 with an exception for designs that "
           "use them."}};
}

}  // namespace kcore
