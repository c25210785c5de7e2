#include "kicad-core/windows/windows_model.h"

#include <algorithm>
#include <cctype>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/windows/window_list.h"

namespace kcore::windows {

namespace {
using nlohmann::json;

bool model_is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

bool model_iequal(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

// item == name, or name + "_<digits>_<digits>" (one unit and body style).
bool model_is_unit_of(std::string_view item, std::string_view name) {
  const std::string lower_item = ascii_lower(item), lower_name = ascii_lower(name);
  if (lower_item == lower_name) return true;
  if (!lower_item.starts_with(lower_name) || lower_item.size() <= lower_name.size()) return false;
  std::string_view rest = std::string_view(lower_item).substr(lower_name.size());
  for (int run = 0; run < 2; ++run) {
    if (rest.empty() || rest.front() != '_') return false;
    rest.remove_prefix(1);
    std::size_t digits = 0;
    while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits]))) ++digits;
    if (digits == 0) return false;
    rest.remove_prefix(digits);
  }
  return rest.empty();
}

bool model_editor_shows(std::string_view title, std::string_view wanted, std::string_view library,
                        std::string_view editor, std::string_view nothing_loaded, bool units) {
  const EditorTitle parsed = parse_editor_title(title, editor);
  if (parsed.item.empty()) return false;
  if (ascii_lower(title).find(nothing_loaded) != std::string::npos) return false;
  const bool match = units ? model_is_unit_of(parsed.item, wanted) : model_iequal(parsed.item, wanted);
  if (!match) return false;
  return library.empty() || model_iequal(parsed.library, library);
}
}  // namespace

EditorTitle parse_editor_title(std::string_view title, std::string_view editor) {
  std::string t = trim_ws(title);
  const std::string suffixes[] = {"\xE2\x80\x94 " + std::string(editor), "- " + std::string(editor),
                                  std::string(editor)};
  for (const std::string& suffix : suffixes) {
    if (t.ends_with(suffix)) {
      t = trim_ws(std::string_view(t).substr(0, t.size() - suffix.size()));
      break;
    }
  }
  std::string_view rest = t;
  while (rest.starts_with("*")) rest.remove_prefix(1);
  const std::string body = trim_ws(rest);
  const std::size_t colon = body.find(':');
  if (colon == std::string::npos) return {};
  EditorTitle out{trim_ws(std::string_view(body).substr(0, colon)), trim_ws(std::string_view(body).substr(colon + 1))};
  for (std::string_view marker : {"[Read Only Library]", "[Read Only]", "(Read Only)"}) {
    if (out.item.ends_with(marker)) out.item = trim_ws(std::string_view(out.item).substr(0, out.item.size() - marker.size()));
  }
  return out;
}

bool symbol_editor_shows(std::string_view title, std::string_view symbol, std::string_view library) {
  return model_editor_shows(title, symbol, library, "Symbol Editor", "no symbol loaded", true);
}

bool footprint_editor_shows(std::string_view title, std::string_view footprint, std::string_view library) {
  return model_editor_shows(title, footprint, library, "Footprint Editor", "no footprint loaded", false);
}

json symbol_resolution_report(std::string_view title, std::string_view requested_library, std::string_view editor) {
  const EditorTitle parsed = parse_editor_title(title, editor);
  if (parsed.item.empty()) return json::object();
  json out = {{"resolvedLibrary", parsed.library.empty() ? json(nullptr) : json(parsed.library)},
              {"resolvedSymbol", parsed.item},
              {"resolvedFrom",
               requested_library.empty() || model_iequal(requested_library, parsed.library) ? "requested" : "fallback"}};
  if (ascii_lower(title).find("read only") != std::string::npos) out["resolvedReadOnly"] = true;
  return out;
}

json canvas_render_check(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height,
                         const std::optional<PixelRegion>& region) {
  const json unchecked = {{"checked", false}};
  const std::uint64_t w = width, h = height;
  if (w == 0 || h == 0 || rgb.size() < w * h * 3) return unchecked;
  std::int64_t x0, x1, y0, y1;
  if (region) {
    const std::int64_t dx = (std::int64_t{region->right} - region->left) / 25;
    const std::int64_t dy = (std::int64_t{region->bottom} - region->top) / 25;
    x0 = std::max<std::int64_t>(region->left + dx, 0);
    x1 = region->right - dx;
    y0 = std::max<std::int64_t>(region->top + dy, 0);
    y1 = region->bottom - dy;
  } else {
    x0 = static_cast<std::int64_t>(w * 35 / 100);
    x1 = static_cast<std::int64_t>(w * 95 / 100);
    y0 = static_cast<std::int64_t>(h * 15 / 100);
    y1 = static_cast<std::int64_t>(h * 85 / 100);
  }
  x1 = std::min<std::int64_t>(x1, static_cast<std::int64_t>(w));
  y1 = std::min<std::int64_t>(y1, static_cast<std::int64_t>(h));
  if (x1 - x0 <= 0 || y1 - y0 <= 0) return unchecked;
  const std::int64_t step_x = std::max<std::int64_t>((x1 - x0) / 60, 1);
  const std::int64_t step_y = std::max<std::int64_t>((y1 - y0) / 60, 1);
  std::unordered_set<std::uint32_t> colors;
  std::uint64_t samples = 0, lit = 0, rows = 0, varied = 0;
  for (std::int64_t y = y0; y < y1; y += step_y) {
    ++rows;
    bool row_varied = false;
    std::uint32_t first = 0;
    for (std::int64_t x = x0; x < x1; x += step_x) {
      const std::size_t at = static_cast<std::size_t>((static_cast<std::uint64_t>(y) * w + static_cast<std::uint64_t>(x)) * 3);
      const std::uint8_t r = rgb[at], g = rgb[at + 1], b = rgb[at + 2];
      const std::uint32_t packed = (std::uint32_t{r} << 16) | (std::uint32_t{g} << 8) | b;
      if (x == x0) first = packed;
      else if (packed != first) row_varied = true;
      ++samples;
      colors.insert(packed);
      if (std::max({r, g, b}) >= 25) ++lit;
    }
    if (row_varied) ++varied;
  }
  const double varied_pct = rows == 0 ? 0.0 : static_cast<double>(varied * 1000 / rows) / 10.0;
  return {{"checked", true},
          {"samples", samples},
          {"distinctColors", colors.size()},
          {"litSamples", lit},
          {"variedRowsPct", varied_pct},
          {"rendered", colors.size() >= 4 && lit * 100 >= samples * 3 && varied * 10 >= rows},
          {"method", "canvas color heuristic, not geometry qualification"},
          {"region", region ? "glCanvas" : "approx"}};
}

std::string menu_label_key(std::string_view label) {
  std::string out;
  for (char c : ascii_lower(label)) {
    if (!model_is_space(c)) out += c;
  }
  return out;
}

std::vector<json> menu_item_json(const std::vector<kplat::desktop::MenuItem>& items, std::string_view query) {
  std::vector<json> out;
  for (const kplat::desktop::MenuItem& item : items) {
    std::vector<std::string> path;
    bool keep = query.empty();
    for (const std::string& label : item.path) {
      path.push_back(kplat::desktop::strip_ampersands(label));
      if (!keep && ascii_lower(path.back()).find(query) != std::string::npos) keep = true;
    }
    if (!keep) continue;
    out.push_back({{"path", path}, {"id", item.id}, {"accel", item.accelerator ? json(*item.accelerator) : json(nullptr)}});
  }
  return out;
}

std::optional<kplat::desktop::MenuItem> find_view_refresh_item(const std::vector<kplat::desktop::MenuItem>& items) {
  for (const kplat::desktop::MenuItem& item : items) {
    if (item.path.size() == 2 && menu_label_text(item.path[0]) == "view" && menu_label_text(item.path[1]) == "refresh")
      return item;
  }
  return std::nullopt;
}

namespace {
std::string model_text_field(const json& o, const char* key) {
  if (!o.is_object()) return "";
  const auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}
bool model_true_field(const json& o, const char* key) {
  if (!o.is_object()) return false;
  const auto it = o.find(key);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}
}  // namespace

std::optional<std::string> windows_find_by_name(const std::vector<json>& values) {
  for (const json& v : values) {
    if (v.is_object() && v.contains("name") && v["name"].is_string()) return v["name"].get<std::string>();
  }
  return std::nullopt;
}

std::optional<std::string> find_static_control(const std::vector<kplat::desktop::WindowRecord>& children) {
  for (const kplat::desktop::WindowRecord& c : children) {
    if (c.className == "Static") return c.title;
  }
  return std::nullopt;
}

std::vector<std::string> nonbenign_dialog_titles(const std::vector<json>& entries) {
  std::vector<std::string> out;
  for (const json& e : entries) {
    if (!model_true_field(e, "benign")) out.push_back("\"" + model_text_field(e, "title") + "\"");
  }
  return out;
}

std::vector<std::string> hidden_library_entries(const std::vector<json>& entries) {
  std::vector<std::string> out;
  for (const json& e : entries) {
    if (!model_true_field(e, "visible")) out.push_back(model_text_field(e, "library") + ":" + model_text_field(e, "name"));
  }
  return out;
}

std::vector<kplat::desktop::WindowInfo> kicad_dialog_filter(const std::vector<kplat::desktop::WindowInfo>& records,
                                                           const std::vector<std::uint32_t>& kicad_pids) {
  std::vector<kplat::desktop::WindowInfo> out;
  for (const kplat::desktop::WindowInfo& r : records) {
    const bool kicad_box = r.className == "#32770" && r.pid != 0 &&
                           std::find(kicad_pids.begin(), kicad_pids.end(), r.pid) != kicad_pids.end();
    if (is_kicad_window_title(r) || kicad_box) out.push_back(r);
  }
  return out;
}

std::optional<kplat::desktop::WindowRecord> find_wxdataview(const std::vector<kplat::desktop::WindowRecord>& controls,
                                                           kplat::desktop::Hwnd target,
                                                           std::optional<kplat::desktop::Hwnd> excluded) {
  const auto child_of_target = [&](kplat::desktop::Hwnd parent) {
    if (parent == target) return true;
    return std::any_of(controls.begin(), controls.end(), [&](const kplat::desktop::WindowRecord& c) {
      return c.hwnd == parent && c.owner.value_or(0) == target;
    });
  };
  for (const kplat::desktop::WindowRecord& c : controls) {
    if (excluded && c.hwnd == *excluded) continue;
    if (!child_of_target(c.owner.value_or(0))) continue;
    if (c.rect.height > 200 || c.className.starts_with("wxDataView")) return c;
  }
  return std::nullopt;
}

std::optional<std::string> first_nonempty_lower_part(const std::vector<std::string>& parts) {
  for (const std::string& p : parts) {
    std::string t = trim_ws(p);
    if (!t.empty()) return ascii_lower(t);
  }
  return std::nullopt;
}

std::optional<json> item_with_ref_in(const std::vector<json>& items, const std::vector<std::string>& refs) {
  for (const json& item : items) {
    const std::string ref = model_text_field(item, "ref");
    if (std::any_of(refs.begin(), refs.end(), [&](const std::string& r) { return model_iequal(r, ref); })) return item;
  }
  return std::nullopt;
}

}  // namespace kcore::windows
