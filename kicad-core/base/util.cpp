#include "kicad-core/base/util.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "kicad-core/base/lookup_trace.h"
#include "kicad-platform/ngspice.h"
#include "kicad-platform/utf8.h"

namespace kcore {

using nlohmann::json;

const json& CoreError::detail_or_empty() const {
  static const json kEmpty = json::object();
  return detail ? *detail : kEmpty;
}

CoreError core_error(std::string code, std::string message) {
  return CoreError{std::move(code), std::move(message), nullptr, std::nullopt};
}

CoreError with_detail(CoreError error, const std::string& key, json value) {
  auto copy = std::make_shared<json>(error.detail ? *error.detail : json::object());
  (*copy)[key] = std::move(value);
  error.detail = std::move(copy);
  return error;
}

// ---- text helpers ----

std::string trim_ws(std::string_view text) { return kplat::trim_ws(text); }

std::string trim_ws_start(std::string_view text) { return kplat::trim_ws_start(text); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::optional<std::uint32_t> parse_u32_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

const json* arg_ptr(const json& object, std::string_view key) {
  note_lookup(object, key);
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string record_name(const json& record) {
  return json_str_or_empty(arg_ptr(record, "name"));
}

// ---- value coercions ----

double as_f64_or_zero(const json* value) {
  return value && value->is_number() ? value->get<double>() : 0.0;
}
double as_f64_or_zero(const json& value) { return as_f64_or_zero(&value); }

std::string json_str_or_empty(const json* value) {
  return value && value->is_string() ? value->get<std::string>() : std::string();
}
std::string json_str_or_empty(const json& value) { return json_str_or_empty(&value); }

bool json_truthy(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return false;
    case json::value_t::boolean: return value.get<bool>();
    case json::value_t::number_integer: return value.get<std::int64_t>() != 0;
    case json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
    case json::value_t::number_float: return value.get<double>() != 0.0;
    case json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object: return !value.empty();
    default: return false;
  }
}

std::optional<std::uint64_t> json_as_u64(const json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    const auto i = value->get<std::int64_t>();
    return i < 0 ? 0 : static_cast<std::uint64_t>(i);
  }
  if (value->is_number_float()) {
    const double d = std::trunc(value->get<double>());
    if (!(d > 0)) return 0;
    if (d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(d);
  }
  if (value->is_string()) {
    std::string t = trim_ws(value->get_ref<const std::string&>());
    if (!t.empty() && t[0] == '+') t.erase(0, 1);
    if (t.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return std::nullopt;
      const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
      if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
      n = n * 10 + digit;
    }
    return n;
  }
  return std::nullopt;
}

std::optional<std::int64_t> json_as_i64(const json* value) {
  if (!value) return std::nullopt;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<std::int64_t>();
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u);
  }
  if (value->is_number_float()) {
    const double d = std::trunc(value->get<double>());
    if (d >= 9223372036854775808.0) return kMax;
    if (d <= -9223372036854775808.0) return kMin;
    return static_cast<std::int64_t>(d);
  }
  if (value->is_string()) {
    std::string t = trim_ws(value->get_ref<const std::string&>());
    bool neg = false;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
      neg = t[0] == '-';
      t.erase(0, 1);
    }
    if (t.empty()) return std::nullopt;
    std::uint64_t n = 0;
    const std::uint64_t limit = neg ? static_cast<std::uint64_t>(kMax) + 1 : static_cast<std::uint64_t>(kMax);
    for (char c : t) {
      if (c < '0' || c > '9') return std::nullopt;
      const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
      if (n > (limit - digit) / 10) return std::nullopt;  // checked before it could wrap
      n = n * 10 + digit;
    }
    if (neg) return n == static_cast<std::uint64_t>(kMax) + 1 ? kMin : -static_cast<std::int64_t>(n);
    return static_cast<std::int64_t>(n);
  }
  return std::nullopt;
}

// ---- shared JSON operations ----

void merge_json_object(json& target, const json& source) {
  if (!target.is_object() || !source.is_object()) return;
  for (const auto& [key, value] : source.items()) target[key] = value;
}

std::string python_repr(const json& value) {
  if (value.is_null()) return "None";
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_string()) {
    std::string out = "'";
    for (char c : value.get_ref<const std::string&>()) {
      if (c == '\\') out += "\\\\";
      else if (c == '\'') out += "\\'";
      else out += c;
    }
    return out + "'";
  }
  return value.dump();
}

std::size_t count_with_severity(const json& records, std::string_view severity) {
  if (!records.is_array()) return 0;
  std::size_t n = 0;
  for (const json& r : records) {
    const json* s = arg_ptr(r, "severity");
    if (s && s->is_string() && s->get_ref<const std::string&>() == severity) ++n;
  }
  return n;
}

// ---- path helpers ----

std::string lossy_utf8(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    const auto c = static_cast<unsigned char>(raw[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    bool valid = len > 0 && i + len <= raw.size();
    for (std::size_t k = 1; valid && k < len; ++k) {
      valid = (static_cast<unsigned char>(raw[i + k]) & 0xc0) == 0x80;
    }
    if (valid && len == 2 && c < 0xc2) valid = false;  // overlong
    if (valid && len == 3) {
      const auto d = static_cast<unsigned char>(raw[i + 1]);
      if ((c == 0xe0 && d < 0xa0) || (c == 0xed && d >= 0xa0)) valid = false;
    }
    if (valid && len == 4) {
      const auto d = static_cast<unsigned char>(raw[i + 1]);
      if ((c == 0xf0 && d < 0x90) || (c == 0xf4 && d >= 0x90) || c > 0xf4) valid = false;
    }
    if (!valid) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(raw, i, len);
    i += len;
  }
  return out;
}

std::string path_to_utf8(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

std::string to_forward_slashes(const std::filesystem::path& path) {
  std::string s = path_to_utf8(path);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  return s;
}

std::string lowercase_slash_path(const std::filesystem::path& path) {
  return ascii_lower(to_forward_slashes(path));
}

std::string file_name_string(const std::filesystem::path& path) {
  std::string s = path_to_utf8(path);
  // A trailing separator is ignored; "." components are not names.
  while (true) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    if (s == "." ) return "";
    if (s.size() >= 2 && s.compare(s.size() - 2, 2, "/.") == 0) {
      s.resize(s.size() - 2);
      continue;
    }
    break;
  }
  const auto slash = s.rfind('/');
  std::string name = slash == std::string::npos ? s : s.substr(slash + 1);
  if (name == "..") return "";
  return name;
}

namespace {
// Position of the extension dot in a file name, or npos.
std::size_t ext_dot(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::string::npos;
  return dot;
}
}  // namespace

std::string file_stem_string(const std::filesystem::path& path) {
  const std::string name = file_name_string(path);
  const auto dot = ext_dot(name);
  return dot == std::string::npos ? name : name.substr(0, dot);
}

std::string lowercase_extension(const std::filesystem::path& path) {
  const std::string name = file_name_string(path);
  const auto dot = ext_dot(name);
  return dot == std::string::npos ? std::string() : ascii_lower(name.substr(dot + 1));
}

bool has_extension(const std::filesystem::path& path, std::string_view ext) {
  const std::string name = file_name_string(path);
  if (ext_dot(name) == std::string::npos) return false;
  return lowercase_extension(path) == ascii_lower(ext);
}

std::string file_name_or_path(const std::filesystem::path& path) {
  std::string name = file_name_string(path);
  return name.empty() ? to_forward_slashes(path) : name;
}

std::optional<std::filesystem::path> shipped_resource(std::string_view file_name) {
  const std::optional<std::filesystem::path> exe = kplat::own_executable();
  if (!exe) return std::nullopt;
  std::filesystem::path dir = exe->parent_path();
  for (int level = 0; level < 3; ++level) {
    const std::filesystem::path candidate = dir / "resources" / std::string(file_name);
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    if (!dir.has_parent_path() || dir.parent_path() == dir) break;
    dir = dir.parent_path();
  }
  return std::nullopt;
}

}  // namespace kcore
