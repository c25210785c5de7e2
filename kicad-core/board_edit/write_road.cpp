#include "kicad-core/board_edit/write_road.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "kicad-core/board_model/revision.h"
#include "kicad-core/base/file_write.h"
#include "kicad-core/base/hashing.h"
#include "kicad-core/sexpr/numbers.h"

namespace kcore {

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// One mutex per board path: the re-read, backup, rename and read-back of two
// writers of the same file never interleave, so the second one either sees
// the first's result (and is refused as stale) or runs entirely after it.
std::shared_ptr<std::mutex> path_mutex(const fs::path& board) {
  static std::mutex table_lock;
  static std::map<std::string, std::weak_ptr<std::mutex>> table;
  std::error_code ec;
  fs::path key = fs::weakly_canonical(fs::absolute(board, ec), ec);
  if (ec) key = board;
  std::lock_guard<std::mutex> hold(table_lock);
  for (auto it = table.begin(); it != table.end();) {  // drop mutexes nobody holds
    if (it->second.expired()) it = table.erase(it);
    else ++it;
  }
  std::weak_ptr<std::mutex>& slot = table[key.string()];
  std::shared_ptr<std::mutex> m = slot.lock();
  if (!m) {
    m = std::make_shared<std::mutex>();
    slot = m;
  }
  return m;
}

bool read_file(const fs::path& file, std::string& out, std::string& error) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  out.clear();
  char buf[1 << 16];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

// Writes the temporary sibling, syncs it and renames it over the board.
// Nothing on success; else the OS error text (the temporary file removed).
std::optional<std::string> replace_board(const fs::path& board, std::string_view text) {
  const fs::path dir = board.has_parent_path() ? board.parent_path() : fs::path(".");
  const std::string uuid = new_uuid();
  const fs::path temp = dir / (board.filename().string() + "." + std::to_string(::getpid()) + "." +
                               uuid.substr(0, uuid.find('-')) + ".zelk-tmp");
  struct stat st {};
  const mode_t mode = (::stat(board.c_str(), &st) == 0) ? (st.st_mode & 07777) : 0644;
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::string(std::strerror(errno));
  std::size_t done = 0;
  int err = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n == 0 ? EIO : errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (!err && ::fchmod(fd, mode) != 0) err = errno;
  if (!err && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (!err && ::rename(temp.c_str(), board.c_str()) != 0) err = errno;
  if (err) {
    ::unlink(temp.c_str());
    return std::string(std::strerror(err));
  }
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);  // the rename itself survives a power cut; best effort
    ::close(dfd);
  }
  return std::nullopt;
}

BoardEditOutcome stopped(EditStop stop, CoreError error) {
  BoardEditOutcome out;
  out.stop = stop;
  out.error = std::move(error);
  return out;
}

BoardEditOutcome file_failure(CoreError error) { return stopped(EditStop::FileEdit, std::move(error)); }

bool is_hex16(std::string_view s) {
  if (s.size() != 16) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

}  // namespace

BoardWriteLock::BoardWriteLock(const fs::path& board) : mutex_(path_mutex(board)) { mutex_->lock(); }
BoardWriteLock::~BoardWriteLock() { mutex_->unlock(); }

bool revision_matches(std::string_view expected, std::string_view text,
                      std::string_view sha256_revision) {
  if (expected == sha256_revision) return true;
  if (!is_hex16(expected)) return false;
  Result<std::string> standard = standard_revision_of_text(text);
  return standard && *standard == expected;
}

json footprint_at_json(const std::optional<PcbAt>& at) {
  if (!at) return nullptr;
  json out = {{"x", at->x}, {"y", at->y}};
  if (at->rotation) out["rotation"] = *at->rotation;
  return out;
}

std::pair<bool, json> verify_placements(const Pcb& pcb, const std::vector<PlacementCheck>& checks) {
  bool verified = true;
  json rows = json::array();
  for (const PlacementCheck& check : checks) {
    const PcbFootprint* fp = nullptr;
    for (const PcbFootprint& f : pcb.footprints) {
      if (f.reference == check.reference) {
        fp = &f;
        break;
      }
    }
    bool ok = false;
    if (check.present && fp) {
      ok = true;
      if (check.checkPose) {
        ok = fp->at.has_value() && std::abs(fp->at->x - check.x) < 1e-4 &&
             std::abs(fp->at->y - check.y) < 1e-4 &&
             std::abs(normalize_angle_deg(fp->at->rotation.value_or(0)) -
                      normalize_angle_deg(check.rotation)) < 0.001;
      }
      if (ok && check.side) ok = fp->layer && *fp->layer == *check.side;
    } else if (!check.present) {
      ok = fp == nullptr;
    }
    if (!ok) verified = false;
    rows.push_back({{"ref", check.reference},
                    {"present", fp != nullptr},
                    {"expected", check.present},
                    {"at", fp ? footprint_at_json(fp->at) : json(nullptr)},
                    {"side", fp && fp->layer ? json(*fp->layer) : json(nullptr)},
                    {"ok", ok}});
  }
  return {verified, std::move(rows)};
}

BoardEditOutcome write_board_edit(const BoardEditRequest& request, const BoardEditRoutine& routine) {
  const bool dry_run = request.dryRun;

  Result<LoadedBoard> loaded = load_board_for_edit(request.boardFile, /*read_only=*/dry_run);
  if (!loaded) return stopped(EditStop::BoardLoad, loaded.error());
  const std::string& text = loaded->text;
  const fs::path board(loaded->path);
  const std::string revision = sha256_hex(text);

  if (request.expectedRevision && !revision_matches(*request.expectedRevision, text, revision))
    return stopped(EditStop::StaleFile,
                   with_detail(core_error("stale_board", "expectedRevision must match the board file"),
                               "currentRevision", revision));

  Result<BoardEditResult> result = routine(text);
  if (!result) return file_failure(result.error());
  const std::string& edited = result->text;

  BoardEditOutcome out;
  out.record = result->record;
  BoardWritten& written = out.file;
  written.boardPath = to_forward_slashes(board);

  if (edited == text) {
    written.unchanged = true;
    written.revision = revision;
    return out;
  }

  // A dry run must not promise an edit that the real run refuses: it parses
  // the edited text exactly as the write below does.
  auto parse_check = [&]() -> std::optional<CoreError> {
    Result<SpanNode> spans = parse_span_tree(edited);
    if (!spans)
      return unchanged_error("edit_failed", "the edited board does not parse: " + spans.error().message);
    Result<Pcb> pcb = parse_pcb(edited, loaded->path);
    if (!pcb)
      return unchanged_error("edit_failed", "the edited board does not parse: " + pcb.error().message);
    return std::nullopt;
  };

  if (dry_run) {
    if (auto failed = parse_check()) return file_failure(*failed);
    written.dryRun = true;
    written.revision = revision;
    return out;
  }

  std::optional<BoardWriteLock> hold(std::in_place, board);

  if (kicad_lock_file(board)) {
    CoreError err = unchanged_error(
        "board_open",
        "KiCad has this board open (its lock file is present); a file edit would be overwritten "
        "by the editor");
    return file_failure(with_detail(std::move(err), "_hint",
                                    "Close the board in KiCad, or turn on the IPC API (kicad_ipc_api "
                                    "{\"enable\":true}, relaunch) so the bridge edits it live."));
  }
  if (auto failed = parse_check()) return file_failure(*failed);

  std::string now, os_error;
  if (!read_file(board, now, os_error)) return file_failure(unchanged_error("board_unreadable", os_error));
  if (now != text)
    return file_failure(unchanged_error(
        "stale_board", "The board file changed while this edit was prepared; read it again"));

  const fs::path backup = backup_path_for(board);
  if (auto failed = write_file_atomic(backup, text))
    return file_failure(unchanged_error("board_write_refused", "cannot back up the board: " + *failed));
  if (auto failed = replace_board(board, edited))
    return file_failure(unchanged_error("board_write_refused", *failed));

  std::string back;
  if (!read_file(board, back, os_error)) return file_failure(unchanged_error("board_unreadable", os_error));
  if (back != edited) {
    CoreError err = with_detail(core_error("write_unverified", "The board file does not read back as written"),
                                "mutated", nullptr);
    return file_failure(err);
  }
  hold.reset();

  written.mutated = true;
  written.backup = to_forward_slashes(backup);
  written.revision = sha256_hex(edited);
  json rows = json::array();
  if (Result<Pcb> pcb = parse_pcb(edited, loaded->path)) {
    std::tie(written.verified, rows) = verify_placements(*pcb, result->placementChecks);
  }
  written.readback = std::make_shared<const json>(std::move(rows));
  return out;
}

}  // namespace kcore
