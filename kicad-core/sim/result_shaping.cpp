#include "kicad-core/sim/result_shaping.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/sim/spice_values.h"

namespace kcore {

namespace {

using json = nlohmann::json;

constexpr double kDegreesPerRadian = 57.29577951308232;

const json& vectors_of(const json& result) {
  static const json kNone = json::array();
  const json* v = result.is_object() ? arg_ptr(result, "vectors") : nullptr;
  return v && v->is_array() ? *v : kNone;
}

bool has_array(const json& vector, std::string_view key) {
  const json* v = vector.is_object() ? arg_ptr(vector, key) : nullptr;
  return v && v->is_array();
}

std::string sweep_unit(std::string_view lower_name) {
  if (lower_name == "time") return "s";
  if (lower_name == "frequency") return "Hz";
  if (lower_name == "i-sweep") return "A";
  if (lower_name == "temp-sweep") return "C";
  return "V";
}

std::string_view without_leading_slashes(std::string_view name) {
  while (name.starts_with('/')) name.remove_prefix(1);
  return name;
}

}  // namespace

json trace_json(const Trace& trace) {
  json out = {{"signal", trace.signal}, {"x", trace.x}, {"y", trace.y}, {"xUnit", trace.x_unit},
              {"yUnit", trace.y_unit}};
  if (trace.phase) out["phase"] = *trace.phase;
  return out;
}

std::vector<double> json_numbers(const json& vector, std::string_view key) {
  std::vector<double> out;
  const json* v = vector.is_object() ? arg_ptr(vector, key) : nullptr;
  if (!v || !v->is_array()) return out;
  out.reserve(v->size());
  for (const json& e : *v) out.push_back(e.is_number() ? e.get<double>() : std::numeric_limits<double>::quiet_NaN());
  return out;
}

std::string json_name_field(const json& object) {
  const json* name = object.is_object() ? arg_ptr(object, "name") : nullptr;
  return name && name->is_string() ? ascii_lower(name->get_ref<const std::string&>()) : std::string();
}

bool is_sweep_vector(std::string_view lower_name) {
  return lower_name == "time" || lower_name == "frequency" || lower_name.ends_with("-sweep");
}

std::size_t vector_sample_count(const json& vector) {
  if (has_array(vector, "real")) return vector["real"].size();
  if (has_array(vector, "re")) return vector["re"].size();
  return 0;
}

std::vector<std::string> vector_names(const json& vectors, std::size_t n) {
  std::vector<std::string> out;
  if (!vectors.is_array()) return out;
  for (std::size_t i = 0; i < vectors.size() && i < n; ++i) out.push_back(json_name_field(vectors[i]));
  return out;
}

std::optional<std::vector<double>> find_vector_real(const json& result, std::string_view name) {
  const std::string wanted = ascii_lower(name);
  for (const json& vector : vectors_of(result)) {
    if (json_name_field(vector) != wanted) continue;
    if (!has_array(vector, "real")) return std::nullopt;
    return json_numbers(vector, "real");
  }
  return std::nullopt;
}

std::vector<double> pick_rounded(const std::vector<double>& values, const std::vector<std::size_t>& indices) {
  std::vector<double> out;
  out.reserve(indices.size());
  for (std::size_t i : indices) out.push_back(i < values.size() ? round_for_display(values[i]) : std::nan(""));
  return out;
}

std::string vector_display_name(std::string_view lower_name) {
  if (lower_name.ends_with("_spectrum")) return std::string(lower_name.substr(0, lower_name.size() - 9));
  if (const std::size_t branch = lower_name.find("#branch");
      branch != std::string_view::npos && lower_name.ends_with("#branch"))
    return "I(" + std::string(lower_name.substr(0, branch)) + ")";
  return "V(" + std::string(without_leading_slashes(lower_name)) + ")";
}

std::vector<std::size_t> decimate_indices(const std::vector<double>& values, std::size_t budget) {
  const std::size_t len = values.size();
  std::vector<std::size_t> keep;
  if (len <= std::max<std::size_t>(budget, 2)) {
    keep.resize(len);
    for (std::size_t i = 0; i < len; ++i) keep[i] = i;
    return keep;
  }
  const std::size_t buckets = (std::max<std::size_t>(budget, 4) - 2) / 2;
  keep.reserve(2 + 2 * buckets);
  keep.push_back(0);
  for (std::size_t b = 0; b < buckets; ++b) {
    const std::size_t lo = (len - 2) * b / buckets + 1;
    const std::size_t hi = (len - 2) * (b + 1) / buckets + 1;
    if (lo >= hi) continue;
    // NaN never wins; a bucket of nothing else keeps its first index.
    std::size_t least = hi, greatest = hi;
    for (std::size_t i = lo; i < hi; ++i) {
      if (std::isnan(values[i])) continue;
      if (least == hi || values[i] < values[least]) least = i;
      if (greatest == hi || values[i] > values[greatest]) greatest = i;
    }
    if (least == hi) least = greatest = lo;
    // Within a bucket the two keep their order, so the list stays sorted.
    keep.push_back(std::min(least, greatest));
    if (least != greatest) keep.push_back(std::max(least, greatest));
  }
  keep.push_back(len - 1);
  return keep;
}

std::vector<double> unwrap_phase_degrees(const std::vector<double>& raw) {
  std::vector<double> phase(raw.size());
  double offset = 0;
  for (std::size_t j = 0; j < raw.size(); ++j) {
    if (j == 0) {
      phase[0] = raw[0];
      continue;
    }
    const double d = raw[j] + offset - phase[j - 1];
    if (d > 180) offset -= std::floor((d + 180) / 360) * 360;
    else if (d < -180) offset += std::floor((180 - d) / 360) * 360;
    phase[j] = raw[j] + offset;
  }
  return phase;
}

ShapedTraces shape_traces(const json& result, const std::vector<std::string>& probes, std::size_t budget) {
  const json& vectors = vectors_of(result);
  ShapedTraces out;

  const json* sweep = nullptr;
  for (const json& v : vectors) {
    if (is_sweep_vector(json_name_field(v))) {
      sweep = &v;
      break;
    }
  }
  const std::string x_unit = sweep ? sweep_unit(json_name_field(*sweep)) : std::string();
  const std::vector<double> sweep_samples =
      sweep ? json_numbers(*sweep, has_array(*sweep, "real") ? "real" : "re") : std::vector<double>{};

  std::vector<const json*> candidates;
  for (const json& v : vectors)
    if (!json_name_field(v).ends_with("noise_total")) candidates.push_back(&v);

  std::vector<const json*> chosen;
  if (probes.empty()) {
    for (const json* v : candidates) {
      if (chosen.size() == kDefaultTraceCount) break;
      if (!is_sweep_vector(json_name_field(*v))) chosen.push_back(v);
    }
  } else {
    for (const std::string& probe : probes) {
      const json* found = nullptr;
      for (const json* v : candidates) {
        if (json_name_field(*v) == probe) {
          found = v;
          break;
        }
      }
      if (!found) {
        for (const json* v : candidates) {
          if (without_leading_slashes(json_name_field(*v)) == without_leading_slashes(probe)) {
            found = v;
            break;
          }
        }
      }
      if (found) chosen.push_back(found);
      else out.missing.push_back(probe);
    }
  }

  for (const json* v : chosen) {
    const std::string name = json_name_field(*v);
    Trace trace;
    trace.signal = vector_display_name(name);
    trace.x_unit = x_unit;
    std::vector<std::size_t> kept;
    if (!has_array(*v, "real")) {
      const std::vector<double> re = json_numbers(*v, "re");
      const std::vector<double> im = json_numbers(*v, "im");
      const std::size_t n = std::min(re.size(), im.size());
      std::vector<double> magnitude(n), raw_phase(n);
      for (std::size_t j = 0; j < n; ++j) {
        magnitude[j] = 20.0 * std::log10(std::hypot(re[j], im[j]));
        raw_phase[j] = std::atan2(im[j], re[j]) * kDegreesPerRadian;
      }
      kept = decimate_indices(magnitude, budget);
      trace.y = pick_rounded(magnitude, kept);
      trace.phase = pick_rounded(unwrap_phase_degrees(raw_phase), kept);
      trace.y_unit = "dB";
    } else {
      const std::vector<double> values = json_numbers(*v, "real");
      kept = decimate_indices(values, budget);
      trace.y = pick_rounded(values, kept);
      trace.y_unit = name.ends_with("noise_spectrum") ? "V/rtHz" : name.ends_with("#branch") ? "A" : "V";
    }
    if (sweep && vector_sample_count(*v) == sweep_samples.size()) {
      trace.x = pick_rounded(sweep_samples, kept);
    } else {
      trace.x.reserve(kept.size());
      for (std::size_t i : kept) trace.x.push_back(static_cast<double>(i));
    }
    out.traces.push_back(std::move(trace));
  }
  return out;
}

}  // namespace kcore
