#include "kicad-core/sim/ngspice_worker.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <mutex>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kicad-platform/json_read.h"
#include "kicad-core/base/hashing.h"
#include "kicad-core/base/util.h"
#include "kicad-core/sim/ngspice_job.h"
#include "kicad-core/sim/script_filter.h"
#include "kicad-platform/ngspice.h"

namespace kcore {

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// What the simulator printed: ngspice may call the output callback from
// threads of its own, so the list has one lock, never held across a call
// into the library. It keeps the first lines of a run, not the last.
std::mutex g_output_mutex;
std::vector<std::string> g_output;

int ngspice_capture_output(char* text, int, void*) {
  if (!text) return 0;
  std::string line = lossy_utf8(text);
  std::lock_guard lock(g_output_mutex);
  if (g_output.size() < kWorkerLogLines) g_output.push_back(std::move(line));
  return 0;
}

int ngspice_ignore_status(char*, int, void*) { return 0; }

// The worker does not end when ngspice asks to quit: it reports what it has.
int ngspice_ignore_exit(int, bool, bool, int, void*) { return 0; }

std::vector<std::string> output_copy() {
  std::lock_guard lock(g_output_mutex);
  return g_output;
}

std::size_t output_size() {
  std::lock_guard lock(g_output_mutex);
  return g_output.size();
}

std::vector<std::string> output_since(std::size_t n) {
  std::lock_guard lock(g_output_mutex);
  if (n >= g_output.size()) return {};
  return {g_output.begin() + static_cast<std::ptrdiff_t>(n), g_output.end()};
}

std::string summary() { return ngspice_error_text(output_copy()); }

bool mentions(const std::string& line, std::string_view word) {
  return ascii_lower(line).find(word) != std::string::npos;
}

std::string reply_line(const json& reply) { return json_text(reply) + "\n"; }
std::string error_line(const std::string& message) { return reply_line(json{{"error", message}}); }

// The samples as the job asks: their bytes in Base64, which the server reads
// back far faster (worker_reply_from_output), or numbers, null where one is
// not finite.
json samples_json(const double* data, int length, bool packed) {
  if (packed)
    return base64_encode(std::string_view(reinterpret_cast<const char*>(data),
                                          static_cast<std::size_t>(length) * sizeof(double)));
  json out = json::array();
  auto& array = out.get_ref<json::array_t&>();
  array.reserve(static_cast<std::size_t>(length));
  for (int i = 0; i < length; ++i) {
    if (std::isfinite(data[i])) array.emplace_back(data[i]);
    else array.emplace_back(nullptr);
  }
  return out;
}

json read_plot_vectors(const kplat::NgspiceApi& api, const std::string& plot, bool packed) {
  const std::string prefix = packed ? std::string(kPackedSamplesKey) : std::string();
  json vectors = json::array();
  std::string plot_copy = plot;
  char** names = api.all_vecs(plot_copy.data());
  if (!names) return vectors;
  for (char** name = names; *name; ++name) {
    std::string full = plot + "." + *name;
    const kplat::NgVectorInfo* info = api.get_vec_info(full.data());
    if (!info) continue;
    const int n = info->v_length < 0 ? 0 : info->v_length;
    json vector = {{"name", std::string(*name)}, {"type", info->v_type}};
    if (info->v_realdata) {
      vector[prefix + "real"] = samples_json(info->v_realdata, n, packed);
    } else if (info->v_compdata) {
      std::vector<double> re(static_cast<std::size_t>(n)), im(static_cast<std::size_t>(n));
      for (int i = 0; i < n; ++i) {
        re[static_cast<std::size_t>(i)] = info->v_compdata[i].cx_real;
        im[static_cast<std::size_t>(i)] = info->v_compdata[i].cx_imag;
      }
      vector[prefix + "re"] = samples_json(re.data(), n, packed);
      vector[prefix + "im"] = samples_json(im.data(), n, packed);
    } else {
      continue;
    }
    vectors.push_back(std::move(vector));
  }
  return vectors;
}

std::optional<std::string> nul_key(const NgspiceJob& job, std::string_view request) {
  // A NUL inside a JSON text arrives as \u0000; a C string would end there.
  if (request.find(std::string_view("\0", 1)) != std::string_view::npos) return "the request";
  auto has_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  if (has_nul(job.dll)) return "dll";
  if (has_nul(job.cwd)) return "cwd";
  for (const auto* list : {&job.codemodels, &job.commands, &job.lines})
    for (const std::string& s : *list)
      if (has_nul(s)) return list == &job.codemodels ? "codemodels" : list == &job.commands ? "commands" : "lines";
  return std::nullopt;
}

}  // namespace

std::string ngspice_error_text(const std::vector<std::string>& lines) {
  std::string out;
  std::size_t taken = 0;
  for (const std::string& line : lines) {
    if (taken == 8) break;
    const std::string lower = ascii_lower(line);
    if ((lower.find("error") == std::string::npos && lower.find("aborted") == std::string::npos) ||
        lower.find("spinit") != std::string::npos)
      continue;
    if (taken++) out += " | ";
    out += line;
  }
  if (taken) return out;
  for (std::size_t i = 0; i < 6 && i < lines.size(); ++i) {
    if (i) out += " | ";
    out += lines[lines.size() - 1 - i];
  }
  return out;
}

std::optional<std::string> ngspice_version_from_lines(const json& log) {
  if (!log.is_array()) return std::nullopt;
  for (const json& entry : log) {
    if (!entry.is_string()) continue;
    const std::string& line = entry.get_ref<const std::string&>();
    const std::size_t at = line.find("ngspice-");
    if (at == std::string::npos) continue;
    const std::size_t start = line.find_first_not_of(" \t\r\n", at + 8);
    if (start == std::string::npos) continue;  // nothing but white space follows
    const std::size_t end = line.find_first_of(" \t\r\n", start);
    return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
  }
  return std::nullopt;
}

std::optional<NoisePlots> noise_plot_partner(std::string_view plot, bool has_frequency) {
  if (!plot.starts_with("noise")) return std::nullopt;
  const std::optional<std::uint32_t> n = parse_u32_decimal(plot.substr(5));
  if (!n) return std::nullopt;
  if (has_frequency) return NoisePlots{"noise" + std::to_string(std::uint64_t{*n} + 1), std::string(plot)};
  const std::string partner = *n == 0 ? std::string(plot) : "noise" + std::to_string(*n - 1);
  return NoisePlots{partner, partner};
}

namespace {

// What a request asks beyond the library and its folder: refused before any
// of it reaches the simulator.
std::optional<std::string> request_refusal(const NgspiceJob& job, std::string_view request) {
  if (std::optional<std::string> key = nul_key(job, request))
    return error_line("the request holds a NUL character in " + *key);
  for (const std::string& command : job.commands)
    if (std::optional<std::string> why = refused_command(command))
      return error_line("refused the command " + json_text(json(command)) + ": " + *why);
  return std::nullopt;
}

std::optional<std::string> circuit_refusal(const NgspiceJob& job) {
  std::error_code ec;
  const fs::path folder = fs::absolute(fs::path(job.cwd), ec).lexically_normal();
  if (std::optional<std::string> why = unsafe_circuit_line(job.lines, folder))
    return error_line("refused the circuit: " + *why);
  return std::nullopt;
}

// The library of the job's dll loaded in the job's folder with its code
// models: an error line, or none with `api` set.
std::optional<std::string> start_simulator(const NgspiceJob& job, std::optional<kplat::NgspiceApi>& api) {
  std::vector<std::string> codemodel_commands;
  for (const std::string& path : job.codemodels) {
    std::optional<std::string> command = codemodel_command(path);
    if (!command) return error_line("refused the code model " + json_text(json(path)) + ": it cannot be quoted");
    codemodel_commands.push_back(std::move(*command));
  }
  std::error_code ec;
  const fs::path folder = fs::absolute(fs::path(job.cwd), ec).lexically_normal();
  if (std::optional<std::string> why = kplat::enter_simulation_folder(folder))
    return error_line("cannot work in " + job.cwd + ": " + *why);
  // ngspice runs the commands of a .spiceinit in the folder it starts in.
  if (fs::exists(folder / ".spiceinit", ec))
    return error_line("cannot work in " + job.cwd + ": it holds a .spiceinit, whose commands ngspice would run");

  std::string load_error;
  api = kplat::load_ngspice(job.dll, &load_error);
  if (!api) return error_line(load_error);
  api->init(ngspice_capture_output, ngspice_ignore_status, ngspice_ignore_exit, nullptr, nullptr, nullptr, nullptr);

  // A code model that fails to load shows in the log, not as a failure.
  for (std::string& command : codemodel_commands) api->command(command.data());
  // Without it the library reads the process's CPU time at every point it
  // saves (a system call each), to show a progress line no one sees here.
  std::string no_progress = "set norefvalue";
  api->command(no_progress.data());
  // ngspice reads the free memory at every point it saves (a file read
  // each time, most of a small run's cost); under a memory limit the limit
  // bounds what a run may take instead.
  if (kplat::memory_is_limited()) {
    std::string no_mem_check = "set no_mem_check";
    api->command(no_mem_check.data());
  }
  return std::nullopt;
}

std::string run_circuit(const kplat::NgspiceApi& api, const NgspiceJob& job) {
  std::vector<std::string> circuit = job.lines;
  std::vector<char*> pointers;
  pointers.reserve(circuit.size() + 1);
  for (std::string& line : circuit) pointers.push_back(line.data());
  pointers.push_back(nullptr);
  if (api.circ(pointers.data()) != 0) return error_line("ngspice did not take the circuit: " + summary());

  for (const std::string& command : job.commands) {
    const std::size_t before = output_size();
    std::string text = command;
    const int result = api.command(text.data());
    for (const std::string& line : output_since(before))
      if (mentions(line, "error") || mentions(line, "no such"))
        return error_line("ngspice refused " + json_text(json(command)) + ": " + line);
    if (result != 0) return error_line("ngspice refused " + json_text(json(command)) + ": " + summary());
  }

  std::string run = "run";
  if (api.command(run.data()) != 0) return error_line("the analysis did not run: " + summary());
  const char* current = api.cur_plot();
  std::string plot = current ? current : "";
  for (const std::string& line : output_copy())
    if (mentions(line, "aborted") || mentions(line, "fatal error"))
      return error_line("the analysis did not run: " + summary());
  if (plot.empty() || plot == "const") return error_line("the analysis did not run: " + summary());

  json vectors = read_plot_vectors(api, plot, job.packed_samples);
  bool has_frequency = false;
  std::set<std::string> names;
  for (const json& v : vectors) {
    names.insert(v["name"].get<std::string>());
    has_frequency = has_frequency || v["name"] == "frequency";
  }
  if (std::optional<NoisePlots> noise = noise_plot_partner(plot, has_frequency)) {
    for (json& v : read_plot_vectors(api, noise->partner, job.packed_samples))
      if (!names.contains(v["name"].get<std::string>())) vectors.push_back(std::move(v));
    plot = noise->reported;
  }
  if (vectors.empty()) return error_line("the analysis gave no vectors: " + summary());
  return reply_line(json{{"log", output_copy()}, {"plot", plot}, {"vectors", std::move(vectors)}});
}

// A header line {"preload": true, dll, cwd, codemodels}: the worker starts
// the simulator with it, then waits for the job on the lines after it.
std::optional<NgspiceJob> preload_of(std::string_view line) {
  const json header = kplat::outside_json_or_discarded(line);
  const json* flag = header.is_object() ? arg_ptr(header, "preload") : nullptr;
  if (!flag || !flag->is_boolean() || !flag->get<bool>()) return std::nullopt;
  return parse_ngspice_job(line);
}

std::string preloaded_reply(const NgspiceJob& setup, std::string_view header, std::istream& rest) {
  // Everything but the library and its folder is checked once the job comes.
  if (std::optional<std::string> key = nul_key(setup, header))
    return error_line("the request holds a NUL character in " + *key);
  std::optional<kplat::NgspiceApi> api;
  if (std::optional<std::string> failed = start_simulator(setup, api)) return *failed;
  const std::string request((std::istreambuf_iterator<char>(rest)), std::istreambuf_iterator<char>());
  if (trim_ws(request).empty()) return error_line("no job came after the simulator was started");
  const NgspiceJob job = parse_ngspice_job(request);
  if (std::optional<std::string> refused = request_refusal(job, request)) return *refused;
  if (job.dll != setup.dll || job.cwd != setup.cwd || job.codemodels != setup.codemodels)
    return error_line("the job names another library, folder or code models than the simulator was started with");
  if (std::optional<std::string> refused = circuit_refusal(job)) return *refused;
  // The same answer as a worker started with its job gives.
  std::error_code ec;
  if (fs::exists(fs::path(".spiceinit"), ec))
    return error_line("cannot work in " + job.cwd + ": it holds a .spiceinit, whose commands ngspice would run");
  return run_circuit(*api, job);
}

}  // namespace

std::string ngspice_worker_reply(std::string_view request) {
  const NgspiceJob job = parse_ngspice_job(request);

  // Everything the request asks of ngspice is checked before the library is
  // loaded: a refused request never starts the simulator.
  if (std::optional<std::string> refused = request_refusal(job, request)) return *refused;
  if (std::optional<std::string> refused = circuit_refusal(job)) return *refused;
  std::optional<kplat::NgspiceApi> api;
  if (std::optional<std::string> failed = start_simulator(job, api)) return *failed;
  return run_circuit(*api, job);
}

void run_ngspice_worker() {
  // ngspice and its code models print some lines straight to standard
  // output: from here on only the reply goes there.
  const int reply_fd = kplat::reserve_stdout_for_reply();
  std::string first;
  std::getline(std::cin, first);
  const bool one_line = std::cin.eof();  // no line feed: the whole input
  std::string reply;
  if (std::optional<NgspiceJob> setup = preload_of(first)) {
    reply = preloaded_reply(*setup, first, std::cin);
  } else {
    const std::string rest((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    reply = ngspice_worker_reply(one_line ? first : first + "\n" + rest);
  }
  kplat::write_all(reply_fd >= 0 ? reply_fd : 1, reply);
  std::fflush(nullptr);
  // Ending here skips the library's teardown: its threads and atexit
  // handlers have nothing left to do for a reply already written.
  std::_Exit(0);
}

}  // namespace kcore
