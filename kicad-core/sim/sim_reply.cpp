#include "kicad-core/sim/sim_reply.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "kicad-core/part_rules/csv_text.h"
#include "kicad-core/sim/result_shaping.h"
#include "kicad-core/sim/spice_values.h"

namespace kcore {

namespace {

using json = nlohmann::json;

constexpr double kDegrees = 57.29577951308232;
constexpr std::size_t kAvailableNames = 60;
constexpr std::size_t kMissingListNames = 40;
constexpr std::size_t kLogLines = 12;

// A finite number rounded for reading, or null.
json shown(double v) {
  const double r = round_for_display(v);
  return std::isfinite(r) ? json(r) : json(nullptr);
}

json shown_at(const std::vector<double>& values, const std::vector<std::size_t>& indices) {
  json out = json::array();
  for (std::size_t i : indices)
    if (i < values.size()) out.push_back(shown(values[i]));
  return out;
}

std::pair<json, json> extremes(const std::vector<double>& values) {
  double lo = std::numeric_limits<double>::quiet_NaN(), hi = lo;
  for (double v : values) {
    if (std::isnan(v)) continue;
    if (std::isnan(lo) || v < lo) lo = v;
    if (std::isnan(hi) || v > hi) hi = v;
  }
  return {shown(lo), shown(hi)};
}

bool has_array(const json& v, const char* key) {
  const json* a = v.is_object() ? arg_ptr(v, key) : nullptr;
  return a && a->is_array();
}

std::string raw_name(const json& v) {
  const json* n = v.is_object() ? arg_ptr(v, "name") : nullptr;
  return n && n->is_string() ? n->get<std::string>() : std::string();
}

std::string_view no_leading_slashes(std::string_view s) {
  while (s.starts_with('/')) s.remove_prefix(1);
  return s;
}

json probe_object(const json& v, const std::vector<std::size_t>& indices) {
  const std::string name = raw_name(v);
  if (has_array(v, "real")) {
    const std::vector<double> values = json_numbers(v, "real");
    if (values.empty()) return nullptr;
    auto [lo, hi] = extremes(values);
    return {{"name", name},  {"first", shown(values.front())}, {"last", shown(values.back())},
            {"min", lo},     {"max", hi},                      {"values", shown_at(values, indices)}};
  }
  const std::vector<double> re = json_numbers(v, "re"), im = json_numbers(v, "im");
  const std::size_t m = std::min(re.size(), im.size());
  if (m == 0) return nullptr;
  std::vector<double> db(m), phase(m);
  for (std::size_t i = 0; i < m; ++i) {
    db[i] = 20.0 * std::log10(std::hypot(re[i], im[i]));
    phase[i] = std::atan2(im[i], re[i]) * kDegrees;
  }
  auto [lo, hi] = extremes(db);
  return {{"name", name},         {"complex", true},  {"firstDb", shown(db.front())},
          {"lastDb", shown(db.back())}, {"minDb", lo}, {"maxDb", hi},
          {"db", shown_at(db, indices)}, {"phaseDeg", shown_at(phase, indices)}};
}

std::string joined(const std::vector<std::string>& items, std::size_t limit) {
  std::string out;
  for (std::size_t i = 0; i < items.size() && i < limit; ++i) out += (i ? ", " : "") + items[i];
  return out;
}

std::string csv_cell(const json& entry) {
  return entry.is_number() ? spice_number_text(entry.get<double>()) : std::string();
}

}  // namespace

std::vector<std::size_t> point_indices(std::size_t of, std::size_t n) {
  n = std::clamp<std::size_t>(n, 2, kMaxSimPoints);
  std::vector<std::size_t> out;
  if (of <= n) {
    for (std::size_t i = 0; i < of; ++i) out.push_back(i);
    return out;
  }
  for (std::size_t k = 0; k < n; ++k) out.push_back(k * (of - 1) / (n - 1));
  return out;
}

Result<json> shape_sim_result(const std::vector<SimRunResult>& runs, const std::vector<std::string>& probes,
                              std::size_t points, bool noise) {
  static const json kNoVectors = json::array();
  const json& first = runs.empty() ? json::object() : runs.front().reply;
  const json* vectors_arg = first.is_object() ? arg_ptr(first, "vectors") : nullptr;
  const json& vectors = vectors_arg && vectors_arg->is_array() ? *vectors_arg : kNoVectors;

  const json* sweep = nullptr;
  std::size_t of = 0;
  for (const json& v : vectors) {
    if (!sweep && is_sweep_vector(json_name_field(v))) sweep = &v;
    of = std::max(of, vector_sample_count(v));
  }
  std::vector<const json*> selected;
  std::vector<std::string> missing;
  if (!probes.empty()) {
    for (const std::string& p : probes) {
      const json* found = nullptr;
      for (const json& v : vectors) {
        const std::string lower = json_name_field(v);
        if (lower == p || no_leading_slashes(lower) == no_leading_slashes(p)) {
          found = &v;
          break;
        }
      }
      if (found) selected.push_back(found);
      else missing.push_back(p);
    }
  } else {
    for (const json& v : vectors) {
      if (selected.size() == kDefaultTraceCount) break;
      if (!sweep || v != *sweep) selected.push_back(&v);
    }
  }
  const std::vector<std::string> names = vector_names(vectors, vectors.size());
  if (selected.empty())
    return core_error("no_such_probe", "none of the probes is a vector of this run (" + joined(probes, probes.size()) +
                                           "); it has: " + joined(names, kMissingListNames));

  const std::vector<std::size_t> indices = point_indices(of, points);
  json probe_list = json::array();
  for (const json* v : selected)
    if (json p = probe_object(*v, indices); !p.is_null()) probe_list.push_back(std::move(p));
  json sweep_json = nullptr;
  if (sweep) {
    const std::vector<double> series = json_numbers(*sweep, has_array(*sweep, "real") ? "real" : "re");
    const json* name = arg_ptr(*sweep, "name");
    sweep_json = {{"name", name ? *name : json(nullptr)},
                  {"first", series.empty() ? json(nullptr) : shown(series.front())},
                  {"last", series.empty() ? json(nullptr) : shown(series.back())},
                  {"values", shown_at(series, indices)}};
  }
  const json* plot = first.is_object() ? arg_ptr(first, "plot") : nullptr;
  json out = {{"plot", plot ? *plot : json(nullptr)},
              {"points", indices.size()},
              {"of", of},
              {"sweep", sweep_json},
              {"probes", probe_list},
              {"available", vector_names(vectors, kAvailableNames)}};

  json signals = json::array();
  const bool stepped = runs.size() > 1 || (runs.size() == 1 && runs.front().label);
  for (std::size_t r = 0; r < runs.size(); ++r) {
    ShapedTraces traces = shape_traces(runs[r].reply, probes, points);
    if (r == 0) missing = std::move(traces.missing);
    for (const Trace& t : traces.traces) {
      json trace = trace_json(t);
      if (stepped) trace["step"] = runs[r].label.value_or("");
      signals.push_back(std::move(trace));
    }
  }
  out["missing"] = missing;
  out["signals"] = std::move(signals);
  if (stepped) out["runs"] = runs.size();
  if (noise) {
    auto total = [&](const char* name) -> json {
      std::optional<std::vector<double>> v = find_vector_real(first, name);
      return v && !v->empty() && std::isfinite(v->front()) ? json(v->front()) : json(nullptr);
    };
    json onoise = total("onoise_total"), inoise = total("inoise_total");
    out["totals"] = onoise.is_null() && inoise.is_null() ? json(nullptr) : json{{"onoise", onoise}, {"inoise", inoise}};
  }
  json log = json::array();
  if (const json* l = first.is_object() ? arg_ptr(first, "log") : nullptr; l && l->is_array()) {
    const std::size_t from = l->size() > kLogLines ? l->size() - kLogLines : 0;
    for (std::size_t i = from; i < l->size(); ++i) log.push_back((*l)[i]);
  }
  out["log"] = std::move(log);
  return out;
}

std::string sim_csv_text(const json& shaped) {
  struct Column {
    std::string header;
    json entries;
  };
  std::vector<Column> columns;
  const json* sweep = arg_ptr(shaped, "sweep");
  const bool has_sweep = sweep && sweep->is_object();
  const json* sweep_name = has_sweep ? arg_ptr(*sweep, "name") : nullptr;
  const json* sweep_values = has_sweep ? arg_ptr(*sweep, "values") : nullptr;
  columns.push_back({sweep_name && sweep_name->is_string() ? sweep_name->get<std::string>() : "index",
                     sweep_values && sweep_values->is_array() ? *sweep_values : json::array()});
  if (const json* probes = arg_ptr(shaped, "probes"); probes && probes->is_array()) {
    for (const json& p : *probes) {
      const std::string name = raw_name(p);
      const json* complex = arg_ptr(p, "complex");
      auto entries = [&](const char* key) {
        const json* a = arg_ptr(p, key);
        return a && a->is_array() ? *a : json::array();
      };
      if (complex && complex->is_boolean() && complex->get<bool>()) {
        columns.push_back({name + " dB", entries("db")});
        columns.push_back({name + " deg", entries("phaseDeg")});
      } else {
        columns.push_back({name, entries("values")});
      }
    }
  }
  std::size_t rows = 0;
  for (const Column& c : columns) rows = std::max(rows, c.entries.size());
  std::string out;
  for (std::size_t i = 0; i < columns.size(); ++i) out += (i ? "," : "") + part_rules::csv_cell(columns[i].header);
  out += "\n";
  for (std::size_t r = 0; r < rows; ++r) {
    const Column& x = columns.front();
    out += r < x.entries.size() ? csv_cell(x.entries[r]) : std::to_string(r);
    for (std::size_t i = 1; i < columns.size(); ++i) {
      out += ",";
      if (r < columns[i].entries.size()) out += csv_cell(columns[i].entries[r]);
    }
    out += "\n";
  }
  return out;
}

std::string sim_csv_name(const std::filesystem::path& schematic, const json& shaped) {
  std::string stem = file_stem_string(schematic);
  if (stem.empty()) stem = "sim";
  const json* plot = arg_ptr(shaped, "plot");
  std::string name = plot && plot->is_string() ? plot->get<std::string>() : std::string("run");
  // The plot name comes from the simulator: it never leaves the folder.
  for (char& c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) c = '_';
  return stem + "-" + name + ".csv";
}

}  // namespace kcore
