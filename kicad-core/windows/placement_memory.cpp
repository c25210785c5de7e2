#include "kicad-core/windows/placement_memory.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "kicad-platform/json_read.h"
#include "kicad-core/base/file_write.h"
#include "kicad-core/base/path_lock.h"
#include "kicad-platform/desktop/windows.h"
#include "kicad-platform/files.h"
#include "kicad-platform/time_stamps.h"

namespace kcore::windows {

namespace {

namespace kd = kplat::desktop;
using nlohmann::json;

constexpr std::int32_t kAlreadyThereSlack = 2;

std::optional<std::string> nonempty_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// A JSON integer (not 10.5, not "10") as signed 32 bits; the alias when the
// key is absent.
std::optional<std::int32_t> int_field(const json& entry, const char* key, const char* alias) {
  auto it = entry.find(key);
  if (it == entry.end() && alias) it = entry.find(alias);
  if (it == entry.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return static_cast<std::int32_t>(it->get<std::uint64_t>());
  return static_cast<std::int32_t>(it->get<std::int64_t>());
}

void placement_log(const std::string& reason) {
  const std::string line = "[placement] could not save the placement memory: " + reason + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

std::optional<std::filesystem::path> placement_file_path() {
  std::optional<std::string> home = nonempty_env("ZELK_KICAD_PLACEMENT_HOME");
  if (!home) home = nonempty_env("HOME");
  if (!home) home = nonempty_env("USERPROFILE");
  if (!home) return std::nullopt;
  return std::filesystem::path(*home) / ".zelk" / "kicad-trelvo-placement.json";
}

PlacementMap load_placement_memory() {
  PlacementMap out;
  const std::optional<std::filesystem::path> file = placement_file_path();
  if (!file) return out;
  const std::optional<std::string> text = kplat::read_file(*file);
  if (!text) return out;
  const json doc = kplat::outside_json_or_discarded(*text);
  if (doc.is_discarded()) {
    // A torn or hand-broken file puts no window anywhere; the next save replaces it.
    const std::string line = "[placement] " + file->string() + " is not valid JSON; no placement is restored from it\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return out;
  }
  if (!doc.is_object()) return out;
  const auto windows = doc.find("windows");
  const bool legacy = windows == doc.end();
  if (!legacy && !windows->is_object()) return out;
  // The older file is the map itself, with "kicad" for the project manager
  // and blanks where the kinds have '_'; hand-edited files mix the two, so
  // both forms read the older names too.
  for (const auto& [raw_name, entry] : (legacy ? doc : *windows).items()) {
    if (!entry.is_object()) continue;
    std::string name = raw_name;
    if (name == "kicad") name = "project_manager";
    else std::replace(name.begin(), name.end(), ' ', '_');
    const std::optional<std::int32_t> x = int_field(entry, "x", nullptr), y = int_field(entry, "y", nullptr);
    const std::optional<std::int32_t> w = int_field(entry, "width", "w"), h = int_field(entry, "height", "h");
    if (!x || !y || !w || !h || *w <= 0 || *h <= 0) continue;
    PlacementMemory p;
    p.place.x = *x;
    p.place.y = *y;
    p.place.width = *w;
    p.place.height = *h;
    const auto max = entry.find("maximized");
    p.place.maximized = max != entry.end() && max->is_boolean() && max->get<bool>();
    const auto at = entry.find("at");
    if (at != entry.end() && at->is_string()) p.at = at->get<std::string>();
    out[name] = p;
  }
  return out;
}

std::optional<std::string> save_placement_memory(const PlacementMap& memory) {
  const std::optional<std::filesystem::path> file = placement_file_path();
  if (!file) return "neither HOME nor USERPROFILE is set, so there is nowhere to remember placement";
  std::error_code ec;
  std::filesystem::create_directories(file->parent_path(), ec);
  if (ec) return "cannot create " + file->parent_path().string() + ": " + ec.message();
  json windows = json::object();
  for (const auto& [name, p] : memory) {
    const kd::NormalPlacement& r = p.place;
    windows[name] = {{"x", r.x}, {"y", r.y}, {"width", r.width}, {"height", r.height}, {"maximized", r.maximized},
                     {"at", p.at}};
  }
  const json doc = {{"version", 1},
                    {"why",
                     "KiCad window placement per window kind, so a bridge restart puts each window back where the "
                     "user had it (wiki #48)"},
                    {"windows", windows}};
  if (std::optional<std::string> failed = write_file_atomic(*file, doc.dump(2) + "\n"))
    return "cannot write " + file->string() + ": " + *failed;
  return std::nullopt;
}

std::size_t remember_placements() {
  const std::string stamp = kplat::compact_utc_stamp();
  // Held from the read to the write, so two sweeps at once keep each other's windows.
  std::optional<PathLock> hold;
  if (const std::optional<std::filesystem::path> file = placement_file_path()) hold.emplace(lock_path(*file));
  PlacementMap memory = load_placement_memory();
  std::vector<WindowInfo> windows = window_list_or_empty();
  std::stable_sort(windows.begin(), windows.end(), [](const WindowInfo& a, const WindowInfo& b) {
    if (a.z.has_value() != b.z.has_value()) return a.z.has_value();
    return a.z && b.z && *a.z < *b.z;
  });
  std::vector<WindowKind> handled;
  std::size_t counted = 0;
  for (const WindowInfo& w : windows) {
    const WindowKind kind = classify_kicad_window(w);
    if (kind == WindowKind::Dialog || kind == WindowKind::Other) continue;
    if (std::find(handled.begin(), handled.end(), kind) != handled.end()) continue;
    handled.push_back(kind);
    PlacementMemory p;
    p.at = stamp;
    if (kd::Outcome<kd::NormalPlacement> read = kd::window_placement(w.hwnd)) {
      p.place = *read;
    } else {
      p.place = {w.rect.x, w.rect.y, w.rect.width, w.rect.height, w.maximized};
    }
    if (p.place.width < 1 || p.place.height < 1 || w.minimized) continue;
    memory[std::string(window_kind_name(kind))] = p;
    ++counted;
  }
  if (counted > 0) {
    if (std::optional<std::string> failed = save_placement_memory(memory)) placement_log(*failed);
  }
  return counted;
}

std::optional<json> apply_remembered_placement(const PlacementMap& memory, WindowKind kind, Hwnd hwnd) {
  const auto it = memory.find(std::string(window_kind_name(kind)));
  if (it == memory.end()) return std::nullopt;
  const kd::NormalPlacement& p = it->second.place;
  json report = {{"window", window_kind_name(kind)}, {"hwnd", hwnd}, {"moved", false}};
  kd::Outcome<kd::NormalPlacement> now = kd::window_placement(hwnd);
  if (!now) {
    report["error"] = now.error();
    return report;
  }
  if (!kd::rect_on_connected_monitor(p.x, p.y, p.width, p.height)) {
    report["why"] = "the remembered rect is on no monitor that is connected now";
    return report;
  }
  auto near = [](std::int32_t a, std::int32_t b) { return std::abs(a - b) <= kAlreadyThereSlack; };
  if (!p.maximized && !now->maximized && near(now->x, p.x) && near(now->y, p.y) && near(now->width, p.width) &&
      near(now->height, p.height)) {
    report["why"] = "already where the user had it";
    return report;
  }
  if (p.maximized && now->maximized) {
    report["why"] = "already maximized";
    return report;
  }
  if (kd::Done set = kd::set_placement(hwnd, p); !set) {
    report["error"] = set.error();
    return report;
  }
  report["moved"] = true;
  report["to"] = {{"x", p.x}, {"y", p.y}, {"width", p.width}, {"height", p.height}, {"maximized", p.maximized}};
  report["rememberedAt"] = it->second.at;
  return report;
}

std::vector<json> restore_all_placements() {
  const PlacementMap memory = load_placement_memory();
  std::vector<json> out;
  if (memory.empty()) return out;
  for (const WindowInfo& w : window_list_or_empty()) {
    if (std::optional<json> report = apply_remembered_placement(memory, classify_kicad_window(w), w.hwnd))
      out.push_back(std::move(*report));
  }
  return out;
}

std::optional<json> restore_window_placement(WindowKind kind, Hwnd hwnd) {
  return apply_remembered_placement(load_placement_memory(), kind, hwnd);
}

}  // namespace kcore::windows
