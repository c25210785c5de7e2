// KiCad's parser as the judge of a symbol library: one kicad-cli plot run in a
// scratch folder, its report read back.
#include "kicad-core/kicad_env/cli.h"

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kicad-core/base/util.h"
#include "kicad-platform/folders.h"

namespace kcore {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPlotting = "Plotting symbol '";

bool starts_with_digit(std::string_view text) {
  const std::string trimmed = trim_ws(text);
  return !trimmed.empty() && trimmed[0] >= '0' && trimmed[0] <= '9';
}

// wxWidgets' log warning, "11:50:31: Warning: Invalid lock file ...": KiCad
// prints one when its instance lock is unreadable (another kicad-cli taking
// it, or one killed while it did), on success and refusal alike, and then
// prints no reason of its own. It is never the reason a file was refused.
bool is_wx_log_warning(std::string_view line) {
  const auto digits = [&](std::size_t at) {
    return line[at] >= '0' && line[at] <= '9' && line[at + 1] >= '0' && line[at + 1] <= '9';
  };
  if (line.size() > 10 && digits(0) && line[2] == ':' && digits(3) && line[5] == ':' && digits(6) &&
      line.substr(8, 2) == ": ")
    line.remove_prefix(10);
  return line.starts_with("Warning: ");
}

// Report lines that are not plot lines, trimmed and non-blank, at most
// `count` of them: the reason kicad-cli gives for a refusal, or with
// `warnings` its log warnings.
std::string report_text(const std::vector<std::string>& lines, std::size_t count, bool warnings) {
  std::string out;
  std::size_t taken = 0;
  for (const std::string& line : lines) {
    if (taken == count) break;
    const std::string trimmed = trim_ws(line);
    if (trimmed.empty() || plotted_symbol_name(trimmed) || is_wx_log_warning(trimmed) != warnings) continue;
    out += (taken++ == 0 ? "" : " | ") + trimmed;
  }
  // Cut at 400 characters, never inside one.
  std::size_t end = 0;
  for (std::size_t seen = 0; end < out.size() && seen < 400; ++seen) {
    ++end;
    while (end < out.size() && (static_cast<unsigned char>(out[end]) & 0xC0) == 0x80) ++end;
  }
  return out.substr(0, end);
}

std::vector<std::string> report_lines(const CliRun& run) {
  std::vector<std::string> lines;
  const std::string report = run.stdout_text + "\n" + run.stderr_text;
  std::size_t start = 0;
  while (start <= report.size()) {
    std::size_t lf = report.find('\n', start);
    if (lf == std::string::npos) lf = report.size();
    std::string line = report.substr(start, lf - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = lf + 1;
  }
  return lines;
}

}  // namespace

std::optional<std::string> plotted_symbol_name(std::string_view line) {
  const std::size_t mark = line.find(kPlotting);
  if (mark == std::string_view::npos) return std::nullopt;
  const std::string_view rest = line.substr(mark + kPlotting.size());
  const std::size_t unit = rest.find("' unit ");
  if (unit == std::string_view::npos || !starts_with_digit(rest.substr(unit + 7))) return std::nullopt;
  return std::string(rest.substr(0, unit));
}

std::optional<std::string> parse_plotting_symbol_line(std::string_view line) {
  const std::size_t mark = line.find(kPlotting);
  if (mark == std::string_view::npos) return std::nullopt;
  const std::string_view rest = line.substr(mark + kPlotting.size());
  const std::size_t quote = rest.find('\'');
  if (quote == std::string_view::npos) return std::nullopt;
  const std::string_view after = rest.substr(quote + 1);
  if (!after.starts_with(" unit ") || after.size() < 7 || after[6] < '0' || after[6] > '9') return std::nullopt;
  return std::string(rest.substr(0, quote));
}

ParserVerdict kicad_parser_check(const std::optional<fs::path>& cli, const fs::path& library,
                                 const ParserCheckOptions& options) {
  ParserVerdict verdict;
  std::error_code ec;
  if (!cli || !fs::is_regular_file(*cli, ec)) {
    verdict.error = "kicad-cli not found; KiCad's parser could not be asked";
    return verdict;
  }
  verdict.available = true;
  if (!options.footprints && fs::is_directory(library, ec)) {
    verdict.error = to_forward_slashes(library) + " is a folder, not a library file";
    return verdict;
  }
  if (!fs::exists(library, ec)) {
    verdict.error = "file not found: " + to_forward_slashes(library);
    return verdict;
  }
  // A private folder nobody can plant files in beforehand; kicad-cli needs
  // somewhere to write the plots, which are never read.
  std::string why;
  const fs::path scratch = kplat::make_temp_dir("zelk-kicad-parse-", &why);
  if (scratch.empty()) {
    verdict.error = "scratch dir failed: " + why;
    return verdict;
  }
  std::vector<std::string> args = {options.footprints ? "fp" : "sym", "export", "svg", "-o", to_forward_slashes(scratch)};
  if (options.symbol) {
    args.push_back(options.footprints ? "--footprint" : "-s");
    args.push_back(*options.symbol);
  }
  args.push_back(to_forward_slashes(library));
  const CliRun run = run_kicad_cli(*cli, args, options.timeLimit);
  fs::remove_all(scratch, ec);

  if (run.timedOut) {
    verdict.timedOut = true;
    verdict.error = "kicad-cli did not answer within " + std::to_string(options.timeLimit.count()) + "s";
    return verdict;
  }
  if (!run.started) {
    verdict.error = "kicad-cli could not be started: " + trim_ws(run.stderr_text);
    return verdict;
  }
  const std::vector<std::string> lines = report_lines(run);
  for (const std::string& line : lines) {
    std::optional<std::string> name = plotted_symbol_name(line);
    if (!name) continue;
    ++verdict.units;
    if (std::find(verdict.symbols.begin(), verdict.symbols.end(), *name) == verdict.symbols.end())
      verdict.symbols.push_back(std::move(*name));
  }
  verdict.exitCode = run.exitCode;
  verdict.durationMs = run.elapsedMs;
  if (run.exitCode == 0) {
    verdict.ok = true;
    return verdict;
  }
  verdict.error = report_text(lines, 3, false);
  // Killed by a signal or never waited for: kicad-cli gave no verdict.
  if (run.exitCode == -1) {
    if (verdict.error.empty()) verdict.error = "kicad-cli ended without an exit code";
    return verdict;
  }
  verdict.ok = false;
  if (verdict.error.empty()) {
    verdict.error = "kicad-cli exit " + std::to_string(run.exitCode);
    if (const std::string said = report_text(lines, 3, true); !said.empty())
      verdict.error += " without a reason; its log said: " + said;
  }
  return verdict;
}

nlohmann::json parser_verdict_json(const ParserVerdict& verdict) {
  nlohmann::json out = {{"available", verdict.available},
                        {"ok", verdict.ok ? nlohmann::json(*verdict.ok) : nlohmann::json(nullptr)},
                        {"symbols", verdict.symbols},
                        {"units", verdict.units},
                        {"error", verdict.error}};
  if (verdict.exitCode) out["exitCode"] = *verdict.exitCode;
  if (verdict.durationMs) out["durationMs"] = *verdict.durationMs;
  if (verdict.timedOut) out["timedOut"] = true;
  return out;
}

}  // namespace kcore
