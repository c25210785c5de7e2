#include "tests/support/ngspice_peer.h"

#include <cstring>
#include <fstream>
#include <sstream>

#include "kicad-platform/process.h"

namespace trelvo_test {

namespace fs = std::filesystem;

namespace {

std::string trim_header(std::string s) {
  const auto a = s.find_first_not_of(" \t\r");
  const auto b = s.find_last_not_of(" \t\r");
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// "key: value" of a header line, or false.
bool header_field(const std::string& line, const char* key, std::string& value) {
  const std::size_t n = std::strlen(key);
  if (line.compare(0, n, key) != 0) return false;
  value = trim_header(line.substr(n));
  return true;
}

}  // namespace

fs::path ngspice_program() {
  std::error_code ec;
  return fs::exists("/usr/bin/ngspice", ec) ? fs::path("/usr/bin/ngspice") : fs::path();
}

std::vector<RawPlot> read_ngspice_raw(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<RawPlot> plots;
  std::size_t pos = 0;
  auto next_line = [&](std::string& line) {
    if (pos >= bytes.size()) return false;
    std::size_t end = bytes.find('\n', pos);
    if (end == std::string::npos) end = bytes.size();
    line = bytes.substr(pos, end - pos);
    pos = end + 1;
    return true;
  };
  std::string line;
  while (pos < bytes.size()) {
    RawPlot plot;
    std::size_t variables = 0, points = 0;
    bool binary = false, ascii = false;
    while (next_line(line)) {
      std::string value;
      if (header_field(line, "Title:", value)) plot.title = value;
      else if (header_field(line, "Plotname:", value)) plot.plot_name = value;
      else if (header_field(line, "Flags:", value)) plot.complex = value.find("complex") != std::string::npos;
      else if (header_field(line, "No. Variables:", value)) variables = std::stoul(value);
      else if (header_field(line, "No. Points:", value)) points = std::stoul(value);
      else if (line.rfind("Variables:", 0) == 0) {
        for (std::size_t i = 0; i < variables && next_line(line); ++i) {
          std::istringstream words(line);
          std::string index, name;
          words >> index >> name;
          plot.vectors.push_back({name, {}, {}});
        }
      } else if (line.rfind("Binary:", 0) == 0) {
        binary = true;
        break;
      } else if (line.rfind("Values:", 0) == 0) {
        ascii = true;
        break;
      }
    }
    if (!binary && !ascii) break;
    const std::size_t per_value = plot.complex ? 2 : 1;
    for (RawVector& v : plot.vectors) {
      v.re.reserve(points);
      if (plot.complex) v.im.reserve(points);
    }
    if (binary) {
      const std::size_t need = points * plot.vectors.size() * per_value * sizeof(double);
      if (pos + need > bytes.size()) return {};
      for (std::size_t p = 0; p < points; ++p) {
        for (RawVector& v : plot.vectors) {
          double re = 0, im = 0;
          std::memcpy(&re, bytes.data() + pos, sizeof re);
          pos += sizeof re;
          if (plot.complex) {
            std::memcpy(&im, bytes.data() + pos, sizeof im);
            pos += sizeof im;
            v.im.push_back(im);
          }
          v.re.push_back(re);
        }
      }
    } else {
      // "index<TAB>value" then one value per line; complex values as "re,im".
      std::string token;
      for (std::size_t p = 0; p < points; ++p) {
        for (std::size_t k = 0; k < plot.vectors.size(); ++k) {
          if (!next_line(line)) return {};
          std::istringstream words(line);
          if (k == 0) words >> token;  // the point's index
          words >> token;
          const std::size_t comma = token.find(',');
          plot.vectors[k].re.push_back(std::stod(token.substr(0, comma)));
          if (plot.complex) plot.vectors[k].im.push_back(std::stod(token.substr(comma + 1)));
        }
      }
    }
    plots.push_back(std::move(plot));
    // Plots follow one another; a line feed may separate them.
    while (pos < bytes.size() && (bytes[pos] == '\n' || bytes[pos] == '\r')) ++pos;
  }
  return plots;
}

BatchRun run_ngspice_batch(const fs::path& circuit, const fs::path& folder) {
  BatchRun out;
  const fs::path raw = folder / "oracle.raw";
  kplat::ChildSpec spec;
  spec.program = ngspice_program();
  spec.args = {"-b", "-r", raw.string(), circuit.string()};
  spec.working_dir = folder;
  spec.time_limit = std::chrono::seconds(120);
  spec.env = {{"HOME", folder.string()}};
  const kplat::ChildRun run = kplat::run_child(spec);
  out.exit_code = run.exit_code;
  out.output = run.stdout_text + run.stderr_text;
  out.plots = read_ngspice_raw(raw);
  return out;
}

std::string shared_vector_name(std::string_view raw_name) {
  std::string name(raw_name);
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (name.size() > 3 && name.rfind("v(", 0) == 0 && name.back() == ')') return name.substr(2, name.size() - 3);
  if (name.size() > 3 && name.rfind("i(", 0) == 0 && name.back() == ')')
    return name.substr(2, name.size() - 3) + "#branch";
  return name;
}

}  // namespace trelvo_test
