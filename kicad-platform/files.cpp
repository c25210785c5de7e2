// The file reader's and the atomic replace's steps that every system shares.
#include "kicad-platform/files.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>
#include <utility>
#include <variant>

#include "kicad-platform/files_native.h"
#include "kicad-platform/machine.h"
#include "kicad-platform/speed_machinery.h"

namespace kplat {

namespace fs = std::filesystem;

namespace {

std::uint64_t temp_stamp() {
  static std::atomic<std::uint64_t> bump{0};
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return (ns > 0 ? static_cast<std::uint64_t>(ns) : 0) + bump.fetch_add(1);
}

// A new sibling "{name}.{pid}.{tag or time stamp}.zelk-tmp" of `beside`
// holding the whole contents on disk, or why it could not be made.
std::variant<fs::path, ReplaceFailure> write_temp_sibling(const fs::path& beside,
                                                          std::span<const std::string_view> pieces,
                                                          const fs::path* mode_of, std::string_view tag) {
  const fs::path dir = native::folder_of(beside);
  const std::string prefix = beside.filename().string() + "." + std::to_string(process_id()) + ".";
  fs::path temp;
  std::string reason;
  for (int attempt = 0; attempt < 64; ++attempt) {
    const std::string stamp = tag.empty() || attempt > 0 ? std::to_string(temp_stamp()) : std::string(tag);
    temp = dir / (prefix + stamp + ".zelk-tmp");
    switch (native::write_new_file(temp, pieces, mode_of, reason)) {
      case native::NewFile::Written: return temp;
      case native::NewFile::Taken: continue;
      case native::NewFile::Failed: return ReplaceFailure{ReplaceFailure::Stage::Temp, temp, reason};
    }
  }
  return ReplaceFailure{ReplaceFailure::Stage::Temp, temp, "no free temporary name"};
}

// A "{name}.{pid}.{time stamp}.zelk-tmp" sibling of `beside` that is a
// second name of `file`, or none when the system will not link it.
std::optional<fs::path> link_temp_sibling(const fs::path& beside, const fs::path& file) {
  const fs::path dir = native::folder_of(beside);
  const std::string prefix = beside.filename().string() + "." + std::to_string(process_id()) + ".";
  for (int attempt = 0; attempt < 64; ++attempt) {
    fs::path temp = dir / (prefix + std::to_string(temp_stamp()) + ".zelk-tmp");
    switch (native::link_sole_name(file, temp)) {
      case native::NewFile::Written: return temp;
      case native::NewFile::Taken: continue;
      case native::NewFile::Failed: return std::nullopt;
    }
  }
  return std::nullopt;
}

// The pid of a "{name}.{pid}.{stamp}.zelk-tmp" sibling of `name`, or none.
std::optional<std::uint32_t> temp_owner_pid(std::string_view entry, std::string_view name) {
  constexpr std::string_view kSuffix = ".zelk-tmp";
  if (entry.size() <= name.size() + 1 + kSuffix.size() || !entry.starts_with(name) ||
      entry[name.size()] != '.' || !entry.ends_with(kSuffix))
    return std::nullopt;
  const std::string_view middle = entry.substr(name.size() + 1, entry.size() - name.size() - 1 - kSuffix.size());
  const std::size_t dot = middle.find('.');
  if (dot == 0 || dot == std::string_view::npos) return std::nullopt;
  std::uint32_t pid = 0;
  const auto [end, ec] = std::from_chars(middle.data(), middle.data() + dot, pid);
  if (ec != std::errc() || end != middle.data() + dot || pid == 0) return std::nullopt;
  return pid;
}

}  // namespace

// Moved whole: a mapping's view goes with the mapping.
FileText::FileText(FileText&& other) noexcept
    : lease_(std::move(other.lease_)),
      owned_(std::move(other.owned_)),
      mapping_(std::move(other.mapping_)),
      block_(std::move(other.block_)),
      mapped_(std::exchange(other.mapped_, nullptr)),
      mapped_size_(std::exchange(other.mapped_size_, 0)) {}

FileText& FileText::operator=(FileText&& other) noexcept {
  if (this != &other) {
    owned_ = std::move(other.owned_);
    mapping_ = std::move(other.mapping_);
    block_ = std::move(other.block_);
    mapped_ = std::exchange(other.mapped_, nullptr);
    mapped_size_ = std::exchange(other.mapped_size_, 0);
    lease_ = std::move(other.lease_);
  }
  return *this;
}

FileText::~FileText() = default;

struct FileText::Lease {
  native::BudgetShare share;
};

void FileText::EndLease::operator()(Lease* lease) const { delete lease; }

struct FileText::Block {
  char* bytes = nullptr;
  std::once_flag copied;
  std::string copy;
  ~Block() { free_large_block(bytes); }
};

void FileText::FreeBlock::operator()(Block* block) const { delete block; }

namespace {

// The large-read budget: bytes held by whole reads of large files.
struct LargeReadBudget {
  std::mutex mutex;
  std::condition_variable room;
  std::uint64_t limit = kDefaultLargeReadBudget;
  std::uint64_t held = 0;
  std::size_t waiting = 0;
};

LargeReadBudget& large_read_budget() {
  static LargeReadBudget budget;
  return budget;
}

// Bytes of the budget this thread holds: such a thread never waits, since
// the room it waits for might be its own.
thread_local std::uint64_t t_budget_held = 0;

std::string mib_text(std::uint64_t bytes) { return std::to_string((bytes + (1ull << 20) - 1) >> 20) + " MiB"; }

}  // namespace

std::uint64_t set_large_read_budget(std::uint64_t bytes) {
  LargeReadBudget& b = large_read_budget();
  std::lock_guard lock(b.mutex);
  const std::uint64_t before = b.limit;
  b.limit = bytes;
  b.room.notify_all();
  return before;
}

std::uint64_t large_read_bytes_held() {
  LargeReadBudget& b = large_read_budget();
  std::lock_guard lock(b.mutex);
  return b.held;
}

std::size_t large_reads_waiting() {
  LargeReadBudget& b = large_read_budget();
  std::lock_guard lock(b.mutex);
  return b.waiting;
}

namespace native {

std::optional<std::string> BudgetShare::take(const fs::path& file, std::uint64_t bytes) {
  if (bytes < kSmallestMappedFile || bytes_ != 0) return std::nullopt;
  LargeReadBudget& b = large_read_budget();
  std::unique_lock lock(b.mutex);
  // One read alone may take the whole budget: held 0 always has room.
  const auto fits = [&] { return b.held == 0 || b.held + bytes <= b.limit; };
  if (!fits() && t_budget_held == 0) {
    ++b.waiting;
    const bool got = b.room.wait_for(lock, std::chrono::seconds(kLargeReadWaitSeconds), fits);
    --b.waiting;
    if (!got)
      return file.string() + " was not read: " + std::string(kReadBudgetBusy) + " (" + mib_text(b.held) +
             " of the " + mib_text(b.limit) + " budget of large reads); try again when they are done";
  }
  b.held += bytes;
  bytes_ = bytes;
  t_budget_held += bytes;
  return std::nullopt;
}

BudgetShare::~BudgetShare() {
  if (bytes_ == 0) return;
  LargeReadBudget& b = large_read_budget();
  {
    std::lock_guard lock(b.mutex);
    b.held -= bytes_;
  }
  // A share dropped on another thread than the one that took it leaves that
  // thread's count alone.
  t_budget_held -= std::min(t_budget_held, bytes_);
  b.room.notify_all();
}

namespace {

// The text a large file of a kind with a fixed head must begin with.
std::optional<std::string_view> known_head(const fs::path& file) {
  std::string ext = file.extension().string();
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (ext == ".kicad_pcb") return std::string_view("(kicad_pcb");
  return std::nullopt;
}

}  // namespace

bool head_judged(const fs::path& file, std::uint64_t size) {
  return size >= kSmallestMappedFile && known_head(file).has_value();
}

std::optional<std::string> head_refusal(const fs::path& file, std::uint64_t size, std::string_view head) {
  if (!head_judged(file, size)) return std::nullopt;
  const std::string_view want = *known_head(file);
  std::size_t at = head.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  while (at < head.size() && (head[at] == ' ' || head[at] == '\t' || head[at] == '\n' || head[at] == '\r')) ++at;
  if (head.substr(at).starts_with(want)) return std::nullopt;
  return file.string() + " was not read: " + std::string(kWrongHead) + " " + std::string(read_limit_for(file).kind) +
         " does (with \"" + std::string(want) + "\")";
}

}  // namespace native

std::optional<std::string> read_file(const fs::path& file) {
  std::string out;
  if (read_file(file, out)) return std::nullopt;
  return out;
}

std::optional<std::string> read_file_pieces(const fs::path& file, const std::function<bool(std::string_view)>& each) {
  auto opened = FileAtOffsets::open(file);
  if (auto* reason = std::get_if<std::string>(&opened)) return std::move(*reason);
  const FileAtOffsets& f = std::get<FileAtOffsets>(opened);
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  std::unique_ptr<char[]> buffer(new char[kPiece]);
  for (std::uint64_t at = 0; at < f.size();) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, f.size() - at));
    if (std::optional<std::string> why = f.read_at(at, n, buffer.get())) return why;
    if (!each(std::string_view(buffer.get(), n))) break;
    at += n;
  }
  return std::nullopt;
}

std::optional<std::string> file_holds(const fs::path& file, std::span<const std::string_view> pieces, bool& same) {
  same = false;
  std::uint64_t total = 0;
  for (std::string_view piece : pieces) total += piece.size();
  auto opened = FileAtOffsets::open(file);
  if (auto* reason = std::get_if<std::string>(&opened)) return std::move(*reason);
  const FileAtOffsets& f = std::get<FileAtOffsets>(opened);
  if (f.size() != total) return std::nullopt;
  constexpr std::size_t kBuffer = std::size_t{1} << 20;
  std::unique_ptr<char[]> buffer(new char[static_cast<std::size_t>(std::min<std::uint64_t>(kBuffer, total) + 1)]);
  std::uint64_t at = 0;
  std::size_t piece = 0, in_piece = 0;
  while (at < total) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kBuffer, total - at));
    if (std::optional<std::string> why = f.read_at(at, n, buffer.get())) {
      // A file that became shorter meanwhile differs; any other failure is the reader's.
      auto again = FileAtOffsets::open(file);
      if (auto* now = std::get_if<FileAtOffsets>(&again); now && now->size() != total) return std::nullopt;
      return why;
    }
    for (std::size_t done = 0; done < n;) {
      while (in_piece == pieces[piece].size()) {
        ++piece;
        in_piece = 0;
      }
      const std::size_t k = std::min(n - done, pieces[piece].size() - in_piece);
      if (std::memcmp(buffer.get() + done, pieces[piece].data() + in_piece, k) != 0) return std::nullopt;
      done += k;
      in_piece += k;
    }
    at += n;
  }
  // A file that grew after its size was taken differs too.
  same = static_cast<bool>(f.read_at(total, 1, buffer.get()));
  return std::nullopt;
}

ReadLimit read_limit_for(const fs::path& file) {
  std::string ext = file.extension().string();
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  const std::string name = file.filename().string();
  constexpr std::uint64_t MiB = 1ull << 20, GiB = 1ull << 30;
  if (ext == ".kicad_pcb") return {kBoardReadLimit, "a board"};
  if (ext == ".kicad_sch") return {1 * GiB, "a schematic sheet"};
  if (ext == ".kicad_sym") return {1 * GiB, "a symbol library"};
  if (ext == ".kicad_mod") return {256 * MiB, "a footprint"};
  if (ext == ".net" || ext == ".xml") return {1 * GiB, "a netlist"};
  if (ext == ".kicad_dru") return {32 * MiB, "a rules file"};
  if (ext == ".kicad_pro" || ext == ".kicad_prl") return {32 * MiB, "a project file"};
  if (name == "fp-lib-table" || name == "sym-lib-table" || name == "design-block-lib-table")
    return {32 * MiB, "a library table"};
  return {kAnyFileReadLimit, "a file"};
}

std::optional<std::string> read_limit_refusal(const fs::path& file, std::uint64_t size) {
  const ReadLimit limit = read_limit_for(file);
  if (size <= limit.bytes) return std::nullopt;
  const auto mib = [](std::uint64_t bytes) { return std::to_string((bytes + (1ull << 20) - 1) >> 20) + " MiB"; };
  return file.string() + " is " + std::to_string(size) + " bytes (" + mib(size) + "), over the " + mib(limit.bytes) +
         " limit for " + std::string(limit.kind) + "; it was not read";
}

std::optional<std::string> file_holds(const fs::path& file, std::string_view contents, bool& same) {
  return file_holds(file, std::span<const std::string_view>(&contents, 1), same);
}

std::size_t remove_stale_temps(const fs::path& file) {
  const std::string name = file.filename().string();
  if (name.empty()) return 0;
  std::size_t removed = 0;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(native::folder_of(file), ec)) {
    const std::optional<std::uint32_t> pid = temp_owner_pid(e.path().filename().string(), name);
    // A pid that a new process took over keeps its file: never guess.
    if (!pid || !native::process_gone(*pid)) continue;
    std::error_code gone;
    if (fs::remove(e.path(), gone)) ++removed;
  }
  return removed;
}

std::optional<ReplaceFailure> replace_file_atomic(const fs::path& target, std::string_view contents,
                                                  const ReplaceOptions& options) {
  return replace_file_atomic(target, std::span<const std::string_view>(&contents, 1), options);
}

std::optional<ReplaceFailure> replace_file_atomic(const fs::path& target, std::span<const std::string_view> pieces,
                                                  const ReplaceOptions& options) {
  using Stage = ReplaceFailure::Stage;
  if (native::nul_in_path(target)) return ReplaceFailure{Stage::ReadOnly, target, std::string(kNulInPath)};
  const fs::path real = options.follow_links ? link_target(target) : target;
  if (options.create_folder && real.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(real.parent_path(), ec);
  }
  // A link that is not followed is replaced as it stands: what it points to
  // has no say.
  const bool unfollowed_link = !options.follow_links && native::is_link(real);
  if (std::optional<std::string> refused = unfollowed_link ? std::nullopt : write_refusal(real))
    return ReplaceFailure{Stage::ReadOnly, real, std::move(*refused)};
  remove_stale_temps(real);

  const fs::path* mode_of = unfollowed_link ? nullptr : &real;
  // A backup whose bytes are given is written beside the new bytes, their
  // waits for the disk overlapping; neither is renamed before both are on
  // disk, so every outcome is the one-after-the-other one.
  std::future<std::variant<fs::path, ReplaceFailure>> backup_beside;
  if (options.backup && !options.backup->link_target && options.backup->contents) {
    try {
      backup_beside = std::async(std::launch::async, [&backup = *options.backup, mode_of] {
        remove_stale_temps(backup.path);
        const std::string_view bytes = *backup.contents;
        return write_temp_sibling(backup.path, std::span<const std::string_view>(&bytes, 1), mode_of, {});
      });
    } catch (const std::system_error&) {
      // No thread to spare: the backup is written after the new bytes.
    }
  }
  auto temp = write_temp_sibling(real, pieces, mode_of, options.temp_tag);
  if (auto* failed = std::get_if<ReplaceFailure>(&temp)) {
    if (backup_beside.valid())
      if (const auto written = backup_beside.get(); std::holds_alternative<fs::path>(written))
        native::remove_file(std::get<fs::path>(written));
    return std::move(*failed);
  }
  const fs::path& temp_path = std::get<fs::path>(temp);

  if (options.backup) {
    const FileBackup& backup = *options.backup;
    std::string old;
    std::optional<std::string> reason;
    std::optional<fs::path> linked;
    if (backup.link_target) {
      remove_stale_temps(backup.path);
      linked = link_temp_sibling(backup.path, real);
    }
    if (linked) {
      reason = native::replace_with(*linked, backup.path, /*keep_target=*/false);
      // A rename between two names of one file does nothing: drop the extra name.
      if (!reason) native::remove_file(*linked);
    }
    if (!linked && !backup.contents) reason = read_file(real, old);
    if (!linked && !reason) {
      std::variant<fs::path, ReplaceFailure> backup_temp;
      if (backup_beside.valid()) {
        backup_temp = backup_beside.get();
      } else {
        remove_stale_temps(backup.path);
        const std::string_view backup_bytes = backup.contents.value_or(old);
        backup_temp = write_temp_sibling(backup.path, std::span<const std::string_view>(&backup_bytes, 1), mode_of, {});
      }
      if (auto* failed = std::get_if<ReplaceFailure>(&backup_temp)) reason = failed->reason;
      else reason = native::replace_with(std::get<fs::path>(backup_temp), backup.path, /*keep_target=*/false);
    }
    if (reason) {
      native::remove_file(temp_path);
      return ReplaceFailure{Stage::Backup, backup.path, std::move(*reason)};
    }
  }

  if (std::optional<std::string> why = native::replace_with(temp_path, real, !unfollowed_link))
    return ReplaceFailure{Stage::Rename, real, std::move(*why)};
  return std::nullopt;
}

}  // namespace kplat
