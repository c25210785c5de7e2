#include "kicad-core/sim/ngspice_job.h"

#include <cmath>
#include <cstring>
#include <future>

#include <nlohmann/json.hpp>

#include "kicad-platform/json_read.h"
#include "kicad-core/base/hashing.h"
#include "kicad-platform/ngspice.h"
#include "kicad-platform/process.h"

namespace kcore {

namespace {

using json = nlohmann::json;

std::vector<std::string> string_elements(const json& object, const char* key) {
  std::vector<std::string> out;
  const json* v = arg_ptr(object, key);
  if (!v || !v->is_array()) return out;
  for (const json& e : *v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

bool allowed_in_alter(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view(" _.+-=@[](),:").find(c) != std::string_view::npos;
}

std::vector<std::string> alter_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (c == ' ' || c == '=' || c == ',' || c == '(' || c == ')' || c == '[' || c == ']') {
      if (!word.empty()) words.push_back(ascii_lower(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(ascii_lower(word));
  return words;
}

// The packed samples of every vector back as numbers; false when some do
// not read.
bool unpack_samples(json& reply) {
  json* vectors = reply.contains("vectors") ? &reply["vectors"] : nullptr;
  if (!vectors || !vectors->is_array()) return true;
  for (json& vector : *vectors) {
    if (!vector.is_object()) continue;
    for (const char* key : {"real", "re", "im"}) {
      const std::string packed_key = std::string(kPackedSamplesKey) + key;
      const auto packed = vector.find(packed_key);
      if (packed == vector.end()) continue;
      if (!packed->is_string()) return false;
      Result<std::string> bytes = base64_decode(packed->get_ref<const std::string&>());
      if (!bytes || bytes->size() % sizeof(double) != 0) return false;
      json samples = json::array();
      auto& array = samples.get_ref<json::array_t&>();
      array.reserve(bytes->size() / sizeof(double));
      for (std::size_t at = 0; at < bytes->size(); at += sizeof(double)) {
        double value = 0;
        std::memcpy(&value, bytes->data() + at, sizeof(double));
        if (std::isfinite(value)) array.emplace_back(value);
        else array.emplace_back(nullptr);
      }
      vector.erase(packed);
      vector[key] = std::move(samples);
    }
  }
  return true;
}

constexpr const char* kNoAnswer = "the simulation worker ended without an answer (ngspice may have crashed on this circuit)";

}  // namespace

std::string ngspice_job_text(const NgspiceJob& job) {
  json request = {{"codemodels", job.codemodels}, {"commands", job.commands}, {"cwd", job.cwd},
                  {"dll", job.dll},               {"lines", job.lines}};
  if (job.packed_samples) request["packedSamples"] = true;
  return json_text(request);
}

std::string ngspice_preload_text(const NgspiceJob& setup) {
  const json header = {{"codemodels", setup.codemodels}, {"cwd", setup.cwd}, {"dll", setup.dll}, {"preload", true}};
  return json_text(header) + "\n";
}

NgspiceJob parse_ngspice_job(std::string_view text) {
  json request = kplat::outside_json_or_discarded(text);
  if (!request.is_object()) request = json::object();
  NgspiceJob job;
  job.dll = json_str_or_empty(arg_ptr(request, "dll"));
  const json* cwd = arg_ptr(request, "cwd");
  job.cwd = cwd && cwd->is_string() ? cwd->get<std::string>() : ".";
  job.codemodels = string_elements(request, "codemodels");
  job.commands = string_elements(request, "commands");
  job.lines = string_elements(request, "lines");
  const json* packed = arg_ptr(request, "packedSamples");
  job.packed_samples = packed && packed->is_boolean() && packed->get<bool>();
  return job;
}

std::optional<std::string> refused_command(std::string_view command) {
  std::string_view rest;
  bool altermod = false;
  if (command.starts_with("alter ")) rest = command.substr(6);
  else if (command.starts_with("altermod ")) rest = command.substr(9), altermod = true;
  else return "a run sends only alter and altermod commands to ngspice";
  if (trim_ws(rest).empty()) return "the command names nothing to alter";
  for (char c : rest)
    if (!allowed_in_alter(c))
      return "the character " + json_text(json(std::string(1, c))) +
             " is not taken: ngspice's command language would read it";
  if (altermod)
    for (const std::string& word : alter_words(rest))
      if (word == "file") return "altermod ... file reads a model file";
  return std::nullopt;
}

std::optional<std::string> codemodel_command(std::string_view path) {
  if (path.empty()) return std::nullopt;
  std::string slashed(path);
  for (char& c : slashed) {
    if (c == '\\') c = '/';
    if (c == '\'' || static_cast<unsigned char>(c) < 0x20) return std::nullopt;
  }
  return "codemodel '" + slashed + "'";
}

std::optional<json> worker_reply_from_output(std::string_view output) {
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t first = line.find_first_not_of(" \t\v\f");
    if (first != std::string_view::npos && line[first] == '{') {
      json reply = kplat::outside_json_or_discarded(line);
      if (!reply.is_object() || !unpack_samples(reply)) return std::nullopt;
      return reply;
    }
    start = end + 1;
  }
  return std::nullopt;
}

namespace {

// The worker child of `options` working in `cwd`; none when this program
// cannot be found.
Result<kplat::ChildSpec> worker_spec(const std::string& cwd, const WorkerRunOptions& options) {
  std::filesystem::path exe = options.executable;
  if (exe.empty()) {
    std::optional<std::filesystem::path> own = kplat::own_executable();
    if (!own) return core_error("worker_failed", "cannot find this bridge's binary: /proc/self/exe cannot be read");
    exe = *own;
  }
  kplat::ChildSpec spec;
  spec.program = exe;
  spec.args = {"--ngspice-worker"};
  spec.address_space_limit = options.address_space_limit;
  // Nothing of the server's environment but the basics: ngspice reads
  // SPICE_* variables for its start-up scripts, and its home is the run
  // folder, so no .spiceinit of the user's runs.
  spec.inherit_only = std::vector<std::string>{"PATH", "LANG", "LANGUAGE", "LC_*", "TZ", "TMPDIR", "SystemRoot",
                                               "windir", "TEMP", "TMP"};
  spec.env = {{"HOME", cwd}};
  return spec;
}

// Zero means "no limit" to the runner; here it means "already due".
std::chrono::milliseconds due_limit(const WorkerRunOptions& options) {
  return std::max(options.time_limit, std::chrono::milliseconds(1));
}

Result<json> job_result(const kplat::ChildRun& run, const NgspiceJob& job, const WorkerRunOptions& options) {
  if (!run.started)
    return core_error("worker_failed", "cannot start the simulation worker: " + lossy_utf8(run.stderr_text));
  if (run.timed_out) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(options.time_limit).count();
    return core_error("simulation_timeout", "the simulation ran past " + std::to_string(seconds) + " s and was stopped");
  }
  if (run.exit_code == -1 && run.term_signal == 0 && run.stderr_text.starts_with("wait failed"))
    return core_error("worker_failed", run.stderr_text);
  std::optional<json> reply = worker_reply_from_output(run.stdout_text);
  if (!reply) return core_error("simulation_failed", kNoAnswer);
  if (const json* error = arg_ptr(*reply, "error"); error && error->is_string()) {
    std::string message = error->get<std::string>();
    if (options.label) message += " (the run with " + *options.label + ")";
    return with_detail(core_error("simulation_failed", std::move(message)), "netlist", job.lines);
  }
  return std::move(*reply);
}

}  // namespace

struct NgspiceWorker::State {
  std::optional<CoreError> unstarted;  // the program could not be found
  std::promise<kplat::LateInput> input;
  std::future<kplat::ChildRun> child;
  kplat::CancelToken cancel;
  bool handed = false;
};

NgspiceWorker::NgspiceWorker(const NgspiceJob& setup, const WorkerRunOptions& options)
    : state_(std::make_unique<State>()) {
  Result<kplat::ChildSpec> spec = worker_spec(setup.cwd, options);
  if (!spec) {
    state_->unstarted = spec.error();
    return;
  }
  spec->stdin_text = ngspice_preload_text(setup);
  spec->late_input = state_->input.get_future().share();
  spec->cancel = &state_->cancel;
  state_->child = std::async(std::launch::async, [spec = std::move(*spec)] { return kplat::run_child(spec); });
}

NgspiceWorker::~NgspiceWorker() {
  if (!state_ || state_->unstarted) return;
  // A worker never handed a job (a call refused after the export) is
  // stopped at once, not left to finish loading ngspice; its run is waited
  // for here.
  if (!state_->handed) {
    state_->cancel.request();
    state_->input.set_value(kplat::LateInput{"", std::chrono::seconds(5)});
  }
  if (state_->child.valid()) state_->child.wait();
}

Result<json> NgspiceWorker::run(const NgspiceJob& job, const WorkerRunOptions& options) {
  if (state_->unstarted) return *state_->unstarted;
  if (state_->handed) return core_error("worker_failed", "this simulation worker was already handed its job");
  state_->handed = true;
  state_->input.set_value(kplat::LateInput{ngspice_job_text(job), due_limit(options)});
  return job_result(state_->child.get(), job, options);
}

}  // namespace kcore
