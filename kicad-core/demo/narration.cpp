#include "kicad-core/demo/narration.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <system_error>

#include "kicad-core/server_state/state_files.h"
#include "kicad-platform/desktop/os_desktop.h"
#include "kicad-platform/files.h"
#include "kicad-platform/ngspice.h"

namespace kcore::demo {
namespace {

constexpr double kDefaultClipSeconds = 8.3;
constexpr int kNarrationVolume = 900;
constexpr int kClipFolderLevels = 6;

struct Narration {
  std::mutex mutex;
  bool muted = false;
  std::optional<std::string> key;
  double requested = 0;
  std::optional<std::uint64_t> alias;
  std::optional<std::chrono::steady_clock::time_point> expected_end;
  std::uint64_t next_alias = 0;
};

Narration& narration() {
  static Narration* n = new Narration;
  return *n;
}

std::string narration_alias(std::uint64_t number) { return "zelknarr" + std::to_string(number); }

// Layer III bitrates in kbit/s by bitrate index: MPEG-1, then MPEG-2 and 2.5.
constexpr std::array<int, 16> kLayer3Mpeg1 = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
constexpr std::array<int, 16> kLayer3Mpeg2 = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};

void close_open_clip(Narration& n) {
  if (n.alias) {
    const std::string alias = narration_alias(*n.alias);
    auto& desktop = kplat::desktop::os_desktop();
    (void)desktop.mci_send("stop " + alias);
    (void)desktop.mci_send("close " + alias);
  }
  n.alias.reset();
  n.expected_end.reset();
}

// Holds the narration lock.
void play_locked(Narration& n, std::string_view key) {
  n.requested = now_unix_seconds();
  n.key = std::string(key);
  if (n.muted) return;
  const std::optional<std::filesystem::path> clip = find_narration_clip(key);
  if (!clip) return;
  close_open_clip(n);
  const std::optional<std::string> bytes = kplat::read_file(*clip);
  const double seconds = bytes ? estimate_mp3_seconds(*bytes) : kDefaultClipSeconds;
  std::error_code ec;
  const std::uint64_t number = n.next_alias++;
  if (!std::filesystem::is_regular_file(*clip, ec)) return;
  std::string path = clip->string();
  for (char& c : path)
    if (c == '/') c = '\\';
  const std::string alias = narration_alias(number);
  auto& desktop = kplat::desktop::os_desktop();
  if (desktop.mci_send("open \"" + path + "\" type mpegvideo alias " + alias).code != 0) return;
  (void)desktop.mci_send("setaudio " + alias + " volume to " + std::to_string(kNarrationVolume));
  if (desktop.mci_send("play " + alias).code != 0) {
    (void)desktop.mci_send("close " + alias);
    return;
  }
  n.alias = number;
  n.expected_end = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

double estimate_mp3_seconds(std::string_view bytes) {
  std::size_t start = 0;
  if (bytes.size() > 10 && bytes.substr(0, 3) == "ID3") {
    std::size_t size = 0;
    for (std::size_t i = 6; i <= 9; ++i) size = (size << 7) | (static_cast<unsigned char>(bytes[i]) & 0x7F);
    start = size + 10;
  }
  for (std::size_t i = start; i + 4 <= bytes.size(); ++i) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    const auto b1 = static_cast<unsigned char>(bytes[i + 1]);
    const auto b2 = static_cast<unsigned char>(bytes[i + 2]);
    if (b0 != 0xFF || (b1 & 0xE0) != 0xE0) continue;
    const int version = (b1 >> 3) & 0x3;  // 0: 2.5, 1: reserved, 2: 2, 3: 1
    const int layer = (b1 >> 1) & 0x3;    // 1: Layer III
    const int bitrate_index = (b2 >> 4) & 0xF;
    const int rate_index = (b2 >> 2) & 0x3;
    if (version == 1 || layer != 1 || bitrate_index == 0 || bitrate_index == 15 || rate_index == 3) continue;
    const int kbps = version == 3 ? kLayer3Mpeg1[bitrate_index] : kLayer3Mpeg2[bitrate_index];
    const double data_bytes = static_cast<double>(bytes.size() - i);
    return data_bytes * 8.0 / (kbps * 1000.0) + 0.3;
  }
  return kDefaultClipSeconds;
}

std::optional<std::filesystem::path> narration_clip_folder() {
  std::error_code ec;
  if (const std::optional<std::string> env = env_value("ZELK_KICAD_DEMO_AUDIO");
      env && !env->empty() && std::filesystem::is_directory(*env, ec))
    return std::filesystem::path(*env);
  const std::optional<std::filesystem::path> exe = kplat::own_executable();
  if (!exe) return std::nullopt;
  std::filesystem::path folder = exe->parent_path();
  for (int level = 0; level < kClipFolderLevels && !folder.empty(); ++level) {
    const std::filesystem::path audio = folder / "resources" / "demo-audio";
    if (std::filesystem::is_regular_file(audio / "manifest.json", ec) ||
        std::filesystem::is_regular_file(audio / "prepare.mp3", ec))
      return audio;
    if (folder == folder.parent_path()) break;
    folder = folder.parent_path();
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> find_narration_clip(std::string_view key) {
  const std::optional<std::filesystem::path> folder = narration_clip_folder();
  if (!folder) return std::nullopt;
  std::filesystem::path clip = *folder / (std::string(key) + ".mp3");
  std::error_code ec;
  if (!std::filesystem::is_regular_file(clip, ec)) return std::nullopt;
  return clip;
}

void play_narration(std::string_view key) {
  Narration& n = narration();
  std::lock_guard lock(n.mutex);
  play_locked(n, key);
}

void stop_narration() {
  Narration& n = narration();
  std::lock_guard lock(n.mutex);
  close_open_clip(n);
}

bool narration_playing() {
  Narration& n = narration();
  std::lock_guard lock(n.mutex);
  return n.alias && n.expected_end && std::chrono::steady_clock::now() < *n.expected_end;
}

double narration_request_time() {
  Narration& n = narration();
  std::lock_guard lock(n.mutex);
  return n.requested;
}

bool set_narration_muted(bool muted) {
  Narration& n = narration();
  bool was = false;
  std::optional<std::string> key;
  {
    std::lock_guard lock(n.mutex);
    was = n.muted;
    key = n.key;
    n.muted = muted;
  }
  if (muted && !was) stop_narration();
  if (!muted && was && key) play_narration(*key);
  return muted != was;
}

bool narration_muted() {
  Narration& n = narration();
  std::lock_guard lock(n.mutex);
  return n.muted;
}

void reset_narration() {
  Narration& n = narration();
  std::lock_guard lock(n.mutex);
  close_open_clip(n);
  n.muted = false;
  n.key.reset();
  n.requested = 0;
}

double now_unix_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const double seconds =
      static_cast<double>(std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>(since).count()) /
      1e7;
  return seconds < 0 ? 0 : seconds;
}

}  // namespace kcore::demo
