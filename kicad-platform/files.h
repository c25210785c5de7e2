#pragma once
// The one file reader and the one atomic replace. Every file the server reads
// whole or replaces goes through here, so links, read-only files, crashes in
// the middle of a write and leftovers of a killed writer are handled once.
// The POSIX side is files_posix.cpp, the Windows side win/files_win.cpp.
//
// A replace writes the new bytes to a unique sibling "{name}.{pid}.{stamp}.zelk-tmp",
// forces it to disk, then renames it over the target in one step: a reader
// sees the old file or the new one, never a part. The target is never written
// in place, so a failed replace leaves it exactly as it was.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace kplat {

// ---- reading ----

// The whole file into `out`. Nothing on success, else the system's reason
// ("No such file or directory"); `out` is then empty.
[[nodiscard]] std::optional<std::string> read_file(const std::filesystem::path& file,
                                                   std::string& out);
// The whole file, or none when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& file);
// At most the first `max_bytes` of the file into `out` (a header check needs
// no more). Nothing on success, else the system's reason; `out` is then empty.
[[nodiscard]] std::optional<std::string> read_file_head(const std::filesystem::path& file, std::size_t max_bytes,
                                                        std::string& out);
// What tells one state of a file from another by its status alone. A write
// moves the change time, which no program can set, to the clock's present.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
// How long a file's times must lie behind the clock before its stamp names
// its bytes: a file system's clock may tick coarsely (a FAT time counts two
// seconds), so a write just after a read could otherwise leave the times as
// they were.
inline constexpr std::int64_t kSettledForNs = 3'000'000'000;

// A whole file held for a reader that keeps views into its bytes: a copy,
// or, from `read_file_text`, a large file mapped where the system allows.
// A mapping's pages are the system's cache of the file as it stands, so a
// read costs no fresh memory, also after an idle spell in which the server
// gave its own back (Machinery::MappedReads). A mapped file that another
// program cuts short meanwhile reads as zeros from the cut on instead of
// stopping the server, and `changed()` says so, as it does after a write
// into the file: the bytes may then mix two versions, so a reader checks
// it before it answers. Bytes that go back into the file must be a copy,
// which no other program can change under them.
class FileText {
 public:
  FileText() = default;
  explicit FileText(std::string bytes) : owned_(std::move(bytes)) {}
  FileText(FileText&& other) noexcept;
  FileText& operator=(FileText&& other) noexcept;
  FileText(const FileText&) = delete;
  FileText& operator=(const FileText&) = delete;
  ~FileText();

  std::string_view view() const { return mapped_ ? std::string_view(mapped_, mapped_size_) : std::string_view(owned_); }
  operator std::string_view() const { return view(); }
  // The bytes as a string: a copy is itself; a mapping is copied here, once,
  // for code that needs a string.
  const std::string& str() const { return mapped_ ? mapped_copy() : owned_; }
  friend bool operator==(const FileText& a, std::string_view b) { return a.view() == b; }
  const char* data() const { return view().data(); }
  std::size_t size() const { return view().size(); }
  bool empty() const { return size() == 0; }
  bool mapped() const { return mapping_ != nullptr; }
  // The bytes as a string of the caller's: a copy moves out whole.
  std::string into_string() && { return mapped_ ? std::string(view()) : std::move(owned_); }
  // A mapped file cut short, or written, since it was mapped; never for a copy.
  bool changed() const;
  // The mapped file's stamp when it had been left alone for kSettledForNs
  // before it was mapped; none for a copy or a file written lately. Any later
  // write gives the file another stamp, so while `changed()` stays false the
  // bytes are those every other text of that stamp held.
  std::optional<FileStamp> settled_stamp() const;

  struct Mapping;  // the system's side
  struct Unmap {
    void operator()(Mapping* mapping) const;
  };
  // Its share of the large-read budget, given back with the bytes.
  struct Lease;
  struct EndLease {
    void operator()(Lease* lease) const;
  };
  // A large copy's bytes, in a block kept for the next read of its size.
  struct Block;
  struct FreeBlock {
    void operator()(Block* block) const;
  };

 private:
  friend std::optional<std::string> read_file_text(const std::filesystem::path& file, FileText& out, bool may_map);
  const std::string& mapped_copy() const;
  // First, so it is given back after the bytes are.
  std::unique_ptr<Lease, EndLease> lease_;
  std::string owned_;
  std::unique_ptr<Mapping, Unmap> mapping_;
  std::unique_ptr<Block, FreeBlock> block_;
  const char* mapped_ = nullptr;  // a mapping's or a block's bytes
  std::size_t mapped_size_ = 0;
};
// The whole file as read_file reads it, with its refusals. Unless the caller
// needs a copy (`may_map` false), a file of at least kSmallestMappedFile
// bytes is mapped where the system can.
[[nodiscard]] std::optional<std::string> read_file_text(const std::filesystem::path& file, FileText& out,
                                                        bool may_map = true);
inline constexpr std::uint64_t kSmallestMappedFile = std::uint64_t{1} << 20;

// Both readers open regular files only (a link is followed to one): a FIFO
// would block the reader until someone writes to it, and a device such as
// the zero device never ends. Anything else is refused unread with
// kNotARegularFile and what it is ("a FIFO", "a character device", ...).
inline constexpr std::string_view kNotARegularFile = "it is not a regular file";
// A file of a kernel file system (/proc, /sys, ...) says it is regular but
// is none: /proc/kmsg blocks its reader until the kernel logs, and others
// never end. Both readers and the replace refuse it with kNotARegularFile.
// A path holding a NUL character names another file than the text says (the
// system stops at the NUL): it is refused unread and unwritten.
inline constexpr std::string_view kNulInPath = "the path holds a NUL character";

// A large file that does not start the way its kind starts (a board with
// "(kicad_pcb") is refused before it is read whole, with this reason and
// what it should start with; a small one is read and its reader judges it.
inline constexpr std::string_view kWrongHead = "it does not start the way";

// A whole read is refused unread when the file is larger than the limit of
// its kind, so a huge or sparse file never fills memory: far above any real
// design, and the reason names the file, its size and the limit.
struct ReadLimit {
  std::uint64_t bytes = 0;
  std::string_view kind;  // "a board", "a rules file", ...
};
// The limit of a file by its extension or name; every other file reads up
// to kAnyFileReadLimit.
ReadLimit read_limit_for(const std::filesystem::path& file);
inline constexpr std::uint64_t kAnyFileReadLimit = 4ull << 30;
// A board four times the size of the largest demo (vme-wren, about 66 MB) is
// about 265 MB; the limit leaves that much room and no more.
inline constexpr std::uint64_t kBoardReadLimit = 300ull << 20;

// Whole reads of kSmallestMappedFile bytes or more share one process-wide
// budget of the bytes they hold (a FileText holds its bytes for its life, a
// read into a string while it reads), so a few callers at once on large
// files cannot take the machine's memory. A read that would pass the budget
// waits for room, unless its thread already holds bytes of the budget (it
// could wait for itself), and after kLargeReadWait it is refused with
// kReadBudgetBusy. One read alone may always take the whole budget.
inline constexpr std::string_view kReadBudgetBusy = "the server is holding other large files for other calls";
inline constexpr std::uint64_t kDefaultLargeReadBudget = 1ull << 30;
inline constexpr int kLargeReadWaitSeconds = 120;
// Sets the budget (tests make it small); answers the one before.
std::uint64_t set_large_read_budget(std::uint64_t bytes);
// The bytes held under the budget now, and the reads waiting for room.
std::uint64_t large_read_bytes_held();
std::size_t large_reads_waiting();
// Why a file of this size may not be read whole, or none.
std::optional<std::string> read_limit_refusal(const std::filesystem::path& file, std::uint64_t size);

// A regular file read at offsets, piece by piece: archives are read from
// their end without holding the whole file. Its size is taken once, at open.
class FileAtOffsets {
 public:
  // The file, or the reason it cannot be read (kNotARegularFile for anything
  // but a regular file). Nothing is read yet.
  static std::variant<FileAtOffsets, std::string> open(const std::filesystem::path& file);
  FileAtOffsets(FileAtOffsets&& other) noexcept;
  FileAtOffsets& operator=(FileAtOffsets&&) = delete;
  FileAtOffsets(const FileAtOffsets&) = delete;
  ~FileAtOffsets();

  std::uint64_t size() const { return size_; }
  // Exactly `n` bytes at `offset` into `out`; the reason when they cannot be
  // read (also when the file has since become shorter).
  [[nodiscard]] std::optional<std::string> read_at(std::uint64_t offset, std::size_t n, void* out) const;

 private:
  FileAtOffsets(std::intptr_t handle, std::uint64_t size) : handle_(handle), size_(size) {}
  std::intptr_t handle_;
  std::uint64_t size_;
};

// The file read from its start piece by piece (at most 1 MiB each) into
// `each`, opened as the readers open files (regular files only, no NUL), so
// a digest or a copy never holds it whole; `each` answers false to stop.
// Nothing on success (also when stopped), else the reason.
[[nodiscard]] std::optional<std::string> read_file_pieces(const std::filesystem::path& file,
                                                          const std::function<bool(std::string_view)>& each);

// Whether the file holds exactly `pieces` joined, compared through one
// reused buffer, so a large file is checked without being held whole.
// Nothing when it could be read (`same` then says); else the system's reason,
// as read_file gives it. A file of another length is told apart unread.
[[nodiscard]] std::optional<std::string> file_holds(const std::filesystem::path& file,
                                                    std::span<const std::string_view> pieces, bool& same);
[[nodiscard]] std::optional<std::string> file_holds(const std::filesystem::path& file, std::string_view contents,
                                                    bool& same);

// A new file written piece by piece, for outputs too large to hold whole. It
// is created only where nothing stands yet (never over a file or a link);
// finish() forces it to disk and closes it. A writer dropped before finish()
// removes what it wrote.
class NewFileStream {
 public:
  static std::variant<NewFileStream, std::string> create(const std::filesystem::path& file);
  NewFileStream(NewFileStream&& other) noexcept;
  NewFileStream& operator=(NewFileStream&&) = delete;
  NewFileStream(const NewFileStream&) = delete;
  ~NewFileStream();

  [[nodiscard]] std::optional<std::string> write(std::string_view bytes);
  [[nodiscard]] std::optional<std::string> finish();

 private:
  NewFileStream(std::intptr_t handle, std::filesystem::path path) : handle_(handle), path_(std::move(path)) {}
  std::intptr_t handle_;
  std::filesystem::path path_;
};

// ---- replacing ----

struct FileBackup {
  std::filesystem::path path;  // e.g. the target's name plus ".zelk-bak"
  // What the backup holds; none: the target's bytes, read just before.
  std::optional<std::string_view> contents{};
  // The caller has just compared the target with `contents` under its own
  // lock: the target's file itself then becomes the backup, linked under
  // the backup's name, with no byte copied, where the system can link it
  // and it has no other name; else the backup is written as above.
  bool link_target = false;
};

struct ReplaceOptions {
  // Written (itself atomically) after the new bytes are on disk and before
  // the rename, so no failure replaces an earlier backup while the target
  // stays as it was. A link at the backup's path is replaced, never followed:
  // the backup is our own file.
  std::optional<FileBackup> backup{};
  // Create the target's folder when it is missing.
  bool create_folder = false;
  // A link at the target is followed (the user's file it points to is
  // replaced and the link stays). False for the server's own files, such as
  // backups: a link planted at their name is replaced, never written through.
  bool follow_links = true;
  // The part of the temporary name after the process id; empty: the time in
  // nanoseconds. Board writes name it after a fresh UUID.
  std::string temp_tag{};
};

struct ReplaceFailure {
  enum class Stage {
    ReadOnly,  // the target may not be written; nothing was touched
    Temp,      // the temporary file could not be made, written or synced
    Backup,    // the backup could not be written; the target is unchanged
    Rename,    // the rename failed; the target is unchanged
  };
  Stage stage = Stage::Temp;
  std::filesystem::path path;  // the file the reason is about
  std::string reason;          // the system's text, or why we refused
};

// Replaces the file with `contents`. A target that is a symbolic link is
// followed (unless `follow_links` is off): the file it points to is replaced
// and the link stays a link. A
// target that is read-only (no write permission in its mode, or one the
// system would refuse) is refused the way KiCad's own save refuses it. The
// replacement keeps the old file's permissions. Before writing, temporary
// files of the same target left by a writer whose process is gone are
// removed. Nothing on success.
[[nodiscard]] std::optional<ReplaceFailure> replace_file_atomic(const std::filesystem::path& target,
                                                                std::string_view contents,
                                                                const ReplaceOptions& options = {});
// The same with the contents given as pieces written one after the other, so
// a large file made of an old text's parts is never joined in memory.
[[nodiscard]] std::optional<ReplaceFailure> replace_file_atomic(const std::filesystem::path& target,
                                                                std::span<const std::string_view> pieces,
                                                                const ReplaceOptions& options = {});

// The file a path names once its symbolic links are followed (the path
// itself when it is no link or the link is broken).
std::filesystem::path link_target(const std::filesystem::path& path);

// Why the file may not be replaced ("the file is read-only (mode 0444)"), or
// none when it may or does not exist.
std::optional<std::string> write_refusal(const std::filesystem::path& file);

// Removes "{name}.{pid}.*.zelk-tmp" siblings of the file whose process is
// gone. Answers how many were removed.
std::size_t remove_stale_temps(const std::filesystem::path& file);

// ---- outputs written for a caller ----

// A fresh folder inside `parent` that only this user can enter, named
// prefix plus a unique part. Outputs are written there and then moved into
// the caller's folder with move_into_place. The empty path when it cannot be
// made; `error` then says why.
std::filesystem::path make_private_dir(const std::filesystem::path& parent, std::string_view prefix,
                                       std::string* error = nullptr);

// Renames `from` over `to` in one step. Whatever stands at `to` (a file or a
// symbolic link, also one planted there) is replaced and never followed.
// Nothing on success, else the system's reason.
[[nodiscard]] std::optional<std::string> move_into_place(const std::filesystem::path& from,
                                                         const std::filesystem::path& to);

}  // namespace kplat
