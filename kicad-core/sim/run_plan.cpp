#include "kicad-core/sim/run_plan.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <variant>

#include <nlohmann/json.hpp>

#include "kicad-core/sim/circuit_text.h"
#include "kicad-core/sim/spice_values.h"
#include "kicad-platform/files.h"

namespace kcore {

namespace fs = std::filesystem;

namespace {

using json = nlohmann::json;

CoreError plan_error(std::string message) { return core_error("bad_args", std::move(message)); }

struct StartStopStep {
  double start = 0, stop = 0, step = 0;
};

std::optional<double> number_field(const json& object, const char* key) {
  const json* v = object.is_object() ? arg_ptr(object, key) : nullptr;
  return v ? parse_spice_value(*v) : std::nullopt;
}

Result<StartStopStep> parse_start_stop_step(const json& value, const std::string& label) {
  StartStopStep out;
  double* slots[] = {&out.start, &out.stop, &out.step};
  const char* keys[] = {"start", "stop", "step"};
  for (int i = 0; i < 3; ++i) {
    std::optional<double> v = number_field(value, keys[i]);
    if (!v) return plan_error(label + " needs " + keys[i] + " (a number, or SPICE text like 100p)");
    *slots[i] = *v;
  }
  return out;
}

std::string unquoted(std::string word) {
  auto quote = [](char c) { return c == '"' || c == '\''; };
  while (!word.empty() && quote(word.front())) word.erase(word.begin());
  while (!word.empty() && quote(word.back())) word.pop_back();
  return word;
}

// The model names of the netlist and of the files its include lines name
// (one level: files included by those are not read).
std::vector<std::string> model_names(std::string_view netlist_text, const fs::path& schematic_folder) {
  std::vector<std::string> names = spice_model_names(netlist_text);
  const std::vector<std::string> lines = circuit_lines(netlist_text);
  std::size_t pos = 0;
  while (std::optional<std::string> include = next_include_line(lines, pos)) {
    const std::vector<std::string> words = spice_words(*include);
    if (words.size() < 2) continue;
    fs::path file(unquoted(words[1]));
    if (file.empty()) continue;
    if (file.is_relative()) file = schematic_folder / file;
    std::string text;
    if (kplat::read_file(file, text)) continue;
    for (std::string& name : spice_model_names(lossy_utf8(text))) names.push_back(std::move(name));
  }
  return names;
}

struct SweepStep {
  std::string label;
  std::string command;
};

Result<std::vector<SweepStep>> sweep_steps(const json& sweep, std::string_view netlist_text,
                                           const fs::path& schematic_folder) {
  const json* parameter = sweep.is_object() ? arg_ptr(sweep, "parameter") : nullptr;
  if (!parameter || !parameter->is_string() || trim_ws(parameter->get<std::string>()).empty())
    return plan_error("sweep needs parameter: \"R4\" or \"Q1.BF\"");
  const std::string p = trim_ws(parameter->get<std::string>());
  Result<StartStopStep> range = parse_start_stop_step(sweep, "sweep");
  if (!range) return range.error();
  const json* scale_arg = arg_ptr(sweep, "scale");
  const std::string scale = scale_arg && scale_arg->is_string() ? scale_arg->get<std::string>() : "lin";
  auto values = sweep_points(range->start, range->stop, range->step, scale);
  if (const std::string* e = std::get_if<std::string>(&values)) return plan_error("sweep: " + *e);

  const std::size_t dot = p.find('.');
  const std::string designator = p.substr(0, dot);
  const std::optional<std::string> parameter_name =
      dot == std::string::npos ? std::nullopt : std::optional<std::string>(p.substr(dot + 1));
  const std::string upper = ascii_upper(designator);
  std::vector<std::string> element;
  for (const std::string& line : circuit_lines(netlist_text)) {
    if (!is_element_line(line)) continue;
    std::vector<std::string> words = spice_words(line);
    const std::string first = ascii_upper(words.front());
    if (first == upper || (first.size() == upper.size() + 1 && first.ends_with(upper))) {
      element = std::move(words);
      break;
    }
  }
  if (element.empty())
    return plan_error(designator + " is not in the netlist (a part without a model, or no such designator)");
  std::string model;
  if (parameter_name) {
    const std::vector<std::string> models = model_names(netlist_text, schematic_folder);
    for (std::size_t i = 1; i < element.size() && model.empty(); ++i)
      for (const std::string& m : models)
        if (ascii_lower(m) == ascii_lower(element[i])) {
          model = element[i];
          break;
        }
    if (model.empty())
      return plan_error(designator + "'s model is not one the netlist defines (.model), so " + *parameter_name +
                        " cannot be stepped");
  }
  std::vector<SweepStep> steps;
  for (double v : std::get<std::vector<double>>(values)) {
    SweepStep step;
    step.command = parameter_name ? "altermod " + model + " " + *parameter_name + " = " + exponent_text(v)
                                  : "alter " + element.front() + " = " + exponent_text(v);
    step.label = p + " = " + format_spice_value(v);
    steps.push_back(std::move(step));
  }
  return steps;
}

Result<std::vector<SimRun>> monte_carlo_runs(const json& mc, std::string_view netlist_text) {
  const json* runs_arg = mc.is_object() ? arg_ptr(mc, "runs") : nullptr;
  const bool runs_ok = runs_arg && runs_arg->is_number_integer() && runs_arg->get<long long>() >= 1 &&
                       runs_arg->get<long long>() <= static_cast<long long>(kMaxSimRuns);
  if (!runs_ok) return plan_error("monteCarlo needs runs, 1 to " + std::to_string(kMaxSimRuns));
  const std::size_t runs = static_cast<std::size_t>(runs_arg->get<long long>());
  const json* dist_arg = arg_ptr(mc, "distribution");
  const std::string distribution = dist_arg && dist_arg->is_string() ? dist_arg->get<std::string>() : "uniform";
  if (distribution != "uniform" && distribution != "gaussian" && distribution != "gauss")
    return plan_error("distribution is uniform or gaussian, not " + distribution);
  const bool gaussian = distribution != "uniform";

  const json* tol_arg = arg_ptr(mc, "tolerances");
  const json tolerances = tol_arg && tol_arg->is_object() ? *tol_arg : json::object();
  std::string refused;
  for (const char* kind : {"transistor", "digital"}) {
    const json* t = arg_ptr(tolerances, kind);
    if (t && t->is_number() && t->get<double>() > 0) refused += (refused.empty() ? "" : " or ") + std::string(kind);
  }
  if (!refused.empty())
    return core_error("not_supported", "KiCad's simulation cannot draw " + refused + " tolerances");

  std::vector<ToleranceCandidate> candidates;
  for (const std::string& line : circuit_lines(netlist_text)) {
    if (!is_element_line(line)) continue;
    const std::vector<std::string> words = spice_words(line);
    const char kind = static_cast<char>(std::toupper(static_cast<unsigned char>(words[0][0])));
    const char* key = kind == 'R' ? "resistor" : kind == 'C' ? "capacitor" : kind == 'L' ? "inductor"
                    : kind == 'V' ? "dcSource" : nullptr;
    if (!key) continue;
    std::optional<std::string> value_word;
    if (kind == 'V')
      for (std::size_t i = 1; i + 1 < words.size() && !value_word; ++i)
        if (ascii_lower(words[i]) == "dc") value_word = words[i + 1];
    if (!value_word && words.size() >= 4) value_word = words[3];
    if (!value_word) continue;
    const std::optional<double> nominal = parse_spice_value(json(*value_word));
    if (!nominal || *nominal == 0) continue;
    candidates.push_back({words[0], key, *nominal});
  }

  const json* seed_arg = arg_ptr(mc, "seed");
  std::uint64_t state = 1;
  if (seed_arg && seed_arg->is_number_unsigned()) state = seed_arg->get<std::uint64_t>();
  else if (seed_arg && seed_arg->is_number_integer() && seed_arg->get<long long>() >= 0)
    state = static_cast<std::uint64_t>(seed_arg->get<long long>());
  std::vector<SimRun> plan;
  for (std::size_t r = 0; r < runs; ++r) {
    SimRun run;
    std::string label;
    std::size_t pos = 0;
    while (auto draw = sample_tolerance_value(candidates, pos, tolerances, gaussian, state)) {
      label += (label.empty() ? "" : ", ") + draw->first + " = " + monte_carlo_number_text(draw->second);
      run.commands.push_back("alter " + draw->first + " = " + exponent_text(draw->second));
    }
    if (r == 0 && run.commands.empty())
      return plan_error(
          "monteCarlo drew nothing: give tolerances (%) for resistor, capacitor, inductor or dcSource, for parts the "
          "netlist has");
    run.label = std::move(label);
    plan.push_back(std::move(run));
  }
  return plan;
}

}  // namespace

std::string exponent_text(double value) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string text(buf, res.ptr);
  const std::size_t e = text.find('e');
  if (e == std::string::npos) return text;  // inf, nan
  std::string mantissa = text.substr(0, e), exponent = text.substr(e + 1);
  bool negative = false;
  if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
    negative = exponent[0] == '-';
    exponent.erase(0, 1);
  }
  while (exponent.size() > 1 && exponent[0] == '0') exponent.erase(0, 1);
  return mantissa + "e" + (negative ? "-" : "") + exponent;
}

std::string monte_carlo_number_text(double value) {
  if (value == 0) return "0";
  const double lg = std::floor(std::log10(std::fabs(value)));
  const int e = std::isnan(lg) ? 0
                : lg > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                : lg < std::numeric_limits<int>::min() ? std::numeric_limits<int>::min()
                                                       : static_cast<int>(lg);
  char buf[128];
  if (e >= -3 && e <= 5) {
    std::snprintf(buf, sizeof buf, "%.*f", 5 - e, value);
    std::string text(buf);
    if (text.find('.') != std::string::npos) {
      while (text.back() == '0') text.pop_back();
      if (text.back() == '.') text.pop_back();
    }
    return text;
  }
  std::snprintf(buf, sizeof buf, "%.5e", value);
  std::string text(buf);
  const std::size_t at = text.find('e');
  std::string exponent = text.substr(at + 1);
  bool negative = false;
  if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
    negative = exponent[0] == '-';
    exponent.erase(0, 1);
  }
  while (exponent.size() > 1 && exponent[0] == '0') exponent.erase(0, 1);
  return text.substr(0, at) + "e" + (negative ? "-" : "") + exponent;
}

Result<std::vector<SimRun>> plan_sim_runs(const json* sweep, const json* temperatures, const json* monte_carlo,
                                          std::string_view netlist_text, const fs::path& schematic_folder) {
  std::vector<SweepStep> steps;
  if (sweep) {
    Result<std::vector<SweepStep>> s = sweep_steps(*sweep, netlist_text, schematic_folder);
    if (!s) return s.error();
    steps = std::move(*s);
  }
  if (monte_carlo) {
    if (!steps.empty() || temperatures) return plan_error("monteCarlo runs on its own: leave out sweep and temperatures");
    return monte_carlo_runs(*monte_carlo, netlist_text);
  }
  std::vector<double> temps;
  if (temperatures) {
    Result<StartStopStep> range = parse_start_stop_step(*temperatures, "temperatures");
    if (!range) return range.error();
    auto points = sweep_points(range->start, range->stop, range->step, "lin");
    if (const std::string* e = std::get_if<std::string>(&points)) return plan_error("temperatures: " + *e);
    temps = std::get<std::vector<double>>(points);
  }
  const std::size_t values = std::max<std::size_t>(steps.size(), 1), temp_count = std::max<std::size_t>(temps.size(), 1);
  const std::size_t total = values * temp_count;
  if (total > kMaxSimRuns)
    return plan_error(std::to_string(total) + " runs (" + std::to_string(values) + " values x " +
                      std::to_string(temp_count) + " temperatures); at most " + std::to_string(kMaxSimRuns));
  std::vector<SimRun> plan;
  if (!steps.empty() && !temps.empty()) {
    for (const SweepStep& s : steps)
      for (double t : temps) plan.push_back({t, s.label + ", T = " + format_spice_value(t), {s.command}});
  } else if (!steps.empty()) {
    for (const SweepStep& s : steps) plan.push_back({std::nullopt, s.label, {s.command}});
  } else if (!temps.empty()) {
    for (double t : temps) plan.push_back({t, "T = " + format_spice_value(t), {}});
  } else {
    plan.push_back({});
  }
  return plan;
}

}  // namespace kcore
