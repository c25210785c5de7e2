// The one file reader and the one atomic replace, on the POSIX side.
#include "kicad-platform/files.h"

#include "kicad-platform/process.h"
#include "tests/support/files.h"
#include "tests/support/test_paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using trelvo_test::read_file;
using trelvo_test::write_file;
using Stage = kplat::ReplaceFailure::Stage;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// The pid of a process that has ended and been reaped.
std::uint32_t gone_pid() {
  kplat::ChildSpec spec;
  spec.program = "true";
  const kplat::ChildRun run = kplat::run_child(spec);
  EXPECT_TRUE(run.started);
  return static_cast<std::uint32_t>(run.pid);
}

TEST(PlatformFiles, ReadGivesEveryByteOrTheSystemsReason) {
  trelvo_test::TempDir tmp("files-read-");
  std::string bytes(300000, 'x');
  bytes[5] = '\0';
  bytes[299999] = '\xff';
  write_file(tmp.path / "all", bytes);
  write_file(tmp.path / "empty", "");
  // Large enough to be mapped, and not a whole number of pages.
  std::string large(2 * kplat::kSmallestMappedFile + 123, 'y');
  large[kplat::kSmallestMappedFile] = '\0';
  large.back() = '\x80';
  write_file(tmp.path / "large", large);
  struct Case {
    fs::path file;
    std::optional<std::string> bytes;
    std::string reason;
  };
  const Case cases[] = {
      {tmp.path / "all", bytes, ""},
      {tmp.path / "large", large, ""},
      {tmp.path / "empty", std::string(), ""},
      {tmp.path / "missing", std::nullopt, "No such file or directory"},
      {tmp.path, std::nullopt, "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.string());
    std::string out = "stale";
    const std::optional<std::string> why = kplat::read_file(c.file, out);
    EXPECT_EQ(why.value_or(""), c.reason);
    EXPECT_EQ(out, c.bytes.value_or(""));
    EXPECT_EQ(kplat::read_file(c.file), c.bytes);
    // The head: the first 512 bytes at most, with the same reasons.
    out = "stale";
    EXPECT_EQ(kplat::read_file_head(c.file, 512, out).value_or(""), c.reason);
    EXPECT_EQ(out, c.bytes.value_or("").substr(0, 512));
    // The text a parse keeps views into: the same bytes and reasons, a
    // large file mapped rather than copied.
    kplat::FileText text(std::string("stale"));
    EXPECT_EQ(kplat::read_file_text(c.file, text).value_or(""), c.reason);
    EXPECT_EQ(text.view(), c.bytes.value_or(""));
    EXPECT_EQ(text.mapped(), c.bytes && c.bytes->size() >= kplat::kSmallestMappedFile);
    EXPECT_FALSE(text.changed());
    EXPECT_EQ(text.str(), c.bytes.value_or("")) << "a string of its own, for code that needs one";
    kplat::FileText moved = std::move(text);
    EXPECT_EQ(moved.view(), c.bytes.value_or(""));
    EXPECT_TRUE(text.empty());
  }
}

// A mapped file that another program cuts short reads as zeros past the cut
// instead of stopping the server with SIGBUS, and says it changed; so does
// one written in place. A copy never changes. A bus error that is not a
// mapped file's still ends the process.
TEST(PlatformFiles, AMappedFileCutShortOrWrittenSaysSoAndNeverStopsTheServer) {
  trelvo_test::TempDir tmp("files-mapped-");
  const std::size_t size = 4 * kplat::kSmallestMappedFile;
  const std::string bytes = "(kicad_pcb" + std::string(size - 10, 'b');
  enum class Then { Cut, Written, Renamed };
  for (Then then : {Then::Cut, Then::Written, Then::Renamed}) {
    SCOPED_TRACE(static_cast<int>(then));
    const fs::path file = tmp.path / "board.kicad_pcb";
    write_file(file, bytes);
    kplat::FileText text, copy;
    ASSERT_EQ(kplat::read_file_text(file, text), std::nullopt);
    ASSERT_TRUE(text.mapped());
    copy = kplat::FileText(std::string(bytes));
    // Coarse file times: a change in the same tick would keep the time.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    switch (then) {
      case Then::Cut: fs::resize_file(file, size / 4); break;
      case Then::Written: {
        const int fd = ::open(file.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, "c", 1, 10), 1);
        ::close(fd);
        break;
      }
      case Then::Renamed:  // a replace leaves the mapped file as it was
        write_file(tmp.path / "new", "(kicad_pcb)");
        fs::rename(tmp.path / "new", file);
        break;
    }
    const std::string_view view = text.view();
    ASSERT_EQ(view.size(), size);
    std::size_t zeros = 0;
    for (std::size_t at = 0; at < size; at += 4096) zeros += view[at] == '\0';
    EXPECT_EQ(zeros, then == Then::Cut ? size / 4096 / 4 * 3 : 0);
    EXPECT_EQ(view[size - 1], then == Then::Cut ? '\0' : 'b');
    EXPECT_EQ(text.changed(), then != Then::Renamed);
    EXPECT_FALSE(copy.changed());
  }
  EXPECT_DEATH(std::raise(SIGBUS), "");
}

// A stamp stands for a file's bytes only once the file has been left alone
// for a while: a file just written has none, nor has one whose modification
// time was set back (the change time moves on), nor a copy.
TEST(PlatformFiles, AFileWrittenLatelyHasNoSettledStamp) {
  trelvo_test::TempDir tmp("files-stamp-");
  const fs::path file = tmp.path / "board.kicad_pcb";
  write_file(file, "(kicad_pcb" + std::string(2 * kplat::kSmallestMappedFile, 'b'));
  kplat::FileText fresh, copy, set_back;
  ASSERT_EQ(kplat::read_file_text(file, fresh), std::nullopt);
  ASSERT_TRUE(fresh.mapped());
  EXPECT_EQ(fresh.settled_stamp(), std::nullopt);
  ASSERT_EQ(kplat::read_file_text(file, copy, /*may_map=*/false), std::nullopt);
  EXPECT_EQ(copy.settled_stamp(), std::nullopt);
  const struct timespec an_hour_ago[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), an_hour_ago, 0), 0);
  ASSERT_EQ(kplat::read_file_text(file, set_back), std::nullopt);
  ASSERT_TRUE(set_back.mapped());
  EXPECT_EQ(set_back.settled_stamp(), std::nullopt);
}

// A whole read of a file larger than its kind's limit is refused before a
// byte is read: sparse files of each kind just over their limit. The head
// of such a file still reads.
TEST(PlatformFiles, WholeReadsStopAtTheLimitOfTheFilesKind) {
  trelvo_test::TempDir tmp("files-limits-");
  constexpr std::uint64_t MiB = 1ull << 20, GiB = 1ull << 30;
  struct Case {
    const char* name;
    std::uint64_t limit;
    const char* kind;
  };
  const Case cases[] = {
      {"big.kicad_pcb", 300 * MiB, "a board"},
      {"big.KICAD_SCH", 1 * GiB, "a schematic sheet"},
      {"big.kicad_sym", 1 * GiB, "a symbol library"},
      {"big.kicad_mod", 256 * MiB, "a footprint"},
      {"big.net", 1 * GiB, "a netlist"},
      {"big.kicad_dru", 32 * MiB, "a rules file"},
      {"big.kicad_pro", 32 * MiB, "a project file"},
      {"fp-lib-table", 32 * MiB, "a library table"},
      {"big.bin", kplat::kAnyFileReadLimit, "a file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = tmp.path / c.name;
    write_file(file, "(head");
    fs::resize_file(file, c.limit + 1);
    std::string out = "stale";
    EXPECT_EQ(kplat::read_file(file, out).value_or("<read>"),
              file.string() + " is " + std::to_string(c.limit + 1) + " bytes (" +
                  std::to_string(c.limit / MiB + 1) + " MiB), over the " + std::to_string(c.limit / MiB) +
                  " MiB limit for " + c.kind + "; it was not read");
    EXPECT_EQ(out, "");
    kplat::FileText text;
    EXPECT_EQ(kplat::read_file_text(file, text), kplat::read_file(file, out));
    EXPECT_EQ(kplat::read_file_head(file, 5, out), std::nullopt);
    EXPECT_EQ(out, "(head");
    EXPECT_EQ(kplat::read_limit_refusal(file, c.limit), std::nullopt) << "the limit itself is allowed";
  }
}

// The compare reads through a 1 MiB buffer: a file over two buffers long
// tells a change in any byte, at a buffer's edge too, from the same bytes,
// whole or in pieces that do not line up with the buffer.
TEST(PlatformFiles, FileHoldsTellsEveryChangedByteAndLength) {
  trelvo_test::TempDir tmp("files-holds-");
  std::string bytes((std::size_t{5} << 19) + 7, 'a');  // 2.5 MiB and a little
  for (std::size_t i = 0; i < bytes.size(); i += 4093) bytes[i] = static_cast<char>('b' + i % 20);
  const fs::path file = tmp.path / "board";
  write_file(file, bytes);
  const std::size_t mib = std::size_t{1} << 20;
  const std::string_view all = bytes;
  const std::string_view cut[] = {all.substr(0, 3), all.substr(3, 0), all.substr(3, mib), all.substr(3 + mib)};
  struct Case {
    const char* what;
    std::string expected;
    bool same;
  };
  auto changed_at = [&](std::size_t at) {
    std::string other = bytes;
    other[at] = static_cast<char>(other[at] ^ 1);
    return other;
  };
  const Case cases[] = {
      {"the same bytes", bytes, true},
      {"first byte", changed_at(0), false},
      {"last byte of a buffer", changed_at(mib - 1), false},
      {"first byte of the next", changed_at(mib), false},
      {"last byte", changed_at(bytes.size() - 1), false},
      {"one byte shorter", bytes.substr(0, bytes.size() - 1), false},
      {"one byte longer", bytes + "x", false},
      {"empty", std::string(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool same = !c.same;
    EXPECT_FALSE(kplat::file_holds(file, c.expected, same));
    EXPECT_EQ(same, c.same);
  }
  bool same = false;
  EXPECT_FALSE(kplat::file_holds(file, std::span<const std::string_view>(cut), same));
  EXPECT_TRUE(same);
  std::string last_changed = bytes;
  last_changed.back() = 'z';
  const std::string_view other_end[] = {all.substr(0, 3 + mib), std::string_view(last_changed).substr(3 + mib)};
  EXPECT_FALSE(kplat::file_holds(file, std::span<const std::string_view>(other_end), same));
  EXPECT_FALSE(same);
  // An empty file holds the empty text; a missing one gives the reader's reason.
  write_file(tmp.path / "empty", "");
  EXPECT_FALSE(kplat::file_holds(tmp.path / "empty", std::string_view(), same));
  EXPECT_TRUE(same);
  EXPECT_EQ(kplat::file_holds(tmp.path / "missing", bytes, same).value_or(""), "No such file or directory");
  EXPECT_FALSE(same);
}

TEST(PlatformFiles, ReplaceFollowsLinksRefusesReadOnlyAndClearsDeadWritersLeftovers) {
  struct Case {
    const char* why;
    std::function<void(const fs::path& dir)> setup;  // the target is dir/"board.kicad_pcb"
    kplat::ReplaceOptions options;
    std::optional<Stage> fails;
    std::function<void(const fs::path& dir)> check;
  };
  const std::uint32_t dead = gone_pid();
  const std::string own = std::to_string(::getpid());
  const Case cases[] = {
      {"a plain file is replaced and keeps its mode",
       [](const fs::path& d) {
         write_file(d / "board.kicad_pcb", "old");
         ::chmod((d / "board.kicad_pcb").c_str(), 0640);
       },
       {}, std::nullopt,
       [](const fs::path& d) {
         EXPECT_EQ(read_file(d / "board.kicad_pcb"), "new");
         EXPECT_EQ(mode_of(d / "board.kicad_pcb"), 0640u);
         EXPECT_EQ(names_in(d), std::vector<std::string>{"board.kicad_pcb"});
       }},
      {"a link is followed: the real file changes and the link stays a link",
       [](const fs::path& d) {
         fs::create_directories(d / "real");
         write_file(d / "real" / "b.kicad_pcb", "old");
         fs::create_symlink("real/b.kicad_pcb", d / "board.kicad_pcb");
       },
       {}, std::nullopt,
       [](const fs::path& d) {
         EXPECT_TRUE(fs::is_symlink(d / "board.kicad_pcb"));
         EXPECT_EQ(fs::read_symlink(d / "board.kicad_pcb"), "real/b.kicad_pcb");
         EXPECT_EQ(read_file(d / "real" / "b.kicad_pcb"), "new");
         EXPECT_EQ(names_in(d / "real"), std::vector<std::string>{"b.kicad_pcb"});
       }},
      {"a read-only file is refused and untouched, also for root",
       [](const fs::path& d) {
         write_file(d / "board.kicad_pcb", "old");
         ::chmod((d / "board.kicad_pcb").c_str(), 0444);
       },
       {}, Stage::ReadOnly,
       [](const fs::path& d) {
         EXPECT_EQ(read_file(d / "board.kicad_pcb"), "old");
         EXPECT_EQ(mode_of(d / "board.kicad_pcb"), 0444u);
         EXPECT_EQ(names_in(d), std::vector<std::string>{"board.kicad_pcb"});
       }},
      {"a read-only file behind a link is refused too",
       [](const fs::path& d) {
         write_file(d / "ro.kicad_pcb", "old");
         ::chmod((d / "ro.kicad_pcb").c_str(), 0444);
         fs::create_symlink("ro.kicad_pcb", d / "board.kicad_pcb");
       },
       {}, Stage::ReadOnly, [](const fs::path& d) { EXPECT_EQ(read_file(d / "ro.kicad_pcb"), "old"); }},
      {"a dead writer's leftovers go; a live one's and other names stay",
       [&](const fs::path& d) {
         write_file(d / "board.kicad_pcb", "old");
         write_file(d / ("board.kicad_pcb." + std::to_string(dead) + ".17.zelk-tmp"), "half");
         write_file(d / ("board.kicad_pcb." + own + ".18.zelk-tmp"), "busy");
         write_file(d / ("other.kicad_pcb." + std::to_string(dead) + ".19.zelk-tmp"), "not ours");
         write_file(d / "board.kicad_pcb.x.20.zelk-tmp", "no pid");
       },
       {}, std::nullopt,
       [&](const fs::path& d) {
         EXPECT_EQ(names_in(d), (std::vector<std::string>{"board.kicad_pcb", "board.kicad_pcb." + own + ".18.zelk-tmp",
                                                          "board.kicad_pcb.x.20.zelk-tmp",
                                                          "other.kicad_pcb." + std::to_string(dead) + ".19.zelk-tmp"}));
       }},
      {"the backup holds the old bytes; a link planted at its name is replaced, not followed",
       [](const fs::path& d) {
         write_file(d / "board.kicad_pcb", "old");
         write_file(d / "victim", "precious");
         fs::create_symlink("victim", d / "board.kicad_pcb.zelk-bak");
       },
       {.backup = kplat::FileBackup{fs::path(), std::nullopt}}, std::nullopt,
       [](const fs::path& d) {
         EXPECT_EQ(read_file(d / "victim"), "precious");
         EXPECT_FALSE(fs::is_symlink(d / "board.kicad_pcb.zelk-bak"));
         EXPECT_EQ(read_file(d / "board.kicad_pcb.zelk-bak"), "old");
         EXPECT_EQ(read_file(d / "board.kicad_pcb"), "new");
       }},
      {"a backup that cannot be written stops the replace",
       [](const fs::path& d) {
         write_file(d / "board.kicad_pcb", "old");
         fs::create_directories(d / "board.kicad_pcb.zelk-bak" / "in");
       },
       {.backup = kplat::FileBackup{fs::path(), std::string_view("given")}}, Stage::Backup,
       [](const fs::path& d) {
         EXPECT_EQ(read_file(d / "board.kicad_pcb"), "old");
         EXPECT_EQ(names_in(d), (std::vector<std::string>{"board.kicad_pcb", "board.kicad_pcb.zelk-bak"}));
       }},
      {"new bytes that cannot be put beside the file stop the replace, the backup written beside them gone too",
       [](const fs::path& d) {
         // A name so long that no temporary name fits beside it.
         const std::string longest(240, 'b');
         write_file(d / longest, "old");
         fs::create_symlink(longest, d / "board.kicad_pcb");
         write_file(d / "b.bak", "older");
       },
       {.backup = kplat::FileBackup{fs::path("b.bak"), std::string_view("old")}}, Stage::Temp,
       [](const fs::path& d) {
         const std::string longest(240, 'b');
         EXPECT_EQ(read_file(d / longest), "old");
         EXPECT_EQ(read_file(d / "b.bak"), "older");
         std::vector<std::string> names{"b.bak", "board.kicad_pcb", longest};
         std::sort(names.begin(), names.end());
         EXPECT_EQ(names_in(d), names);
       }},
      {"a file with one name becomes the backup itself: no byte copied, the link planted there replaced",
       [](const fs::path& d) {
         write_file(d / "board.kicad_pcb", "old");
         write_file(d / "victim", "precious");
         fs::create_symlink("victim", d / "board.kicad_pcb.zelk-bak");
         write_file(d / "inode", std::to_string(inode_of(d / "board.kicad_pcb")));
       },
       {.backup = kplat::FileBackup{fs::path(), std::string_view("old"), true}}, std::nullopt,
       [](const fs::path& d) {
         EXPECT_EQ(read_file(d / "victim"), "precious");
         EXPECT_EQ(read_file(d / "board.kicad_pcb.zelk-bak"), "old");
         EXPECT_EQ(std::to_string(inode_of(d / "board.kicad_pcb.zelk-bak")), read_file(d / "inode"));
         EXPECT_EQ(fs::hard_link_count(d / "board.kicad_pcb.zelk-bak"), 1u);
         EXPECT_EQ(read_file(d / "board.kicad_pcb"), "new");
         EXPECT_EQ(names_in(d), (std::vector<std::string>{"board.kicad_pcb", "board.kicad_pcb.zelk-bak", "inode",
                                                          "victim"}));
       }},
      {"a file with a second name is copied to its backup, and the other name keeps the old bytes",
       [](const fs::path& d) {
         write_file(d / "board.kicad_pcb", "old");
         fs::create_hard_link(d / "board.kicad_pcb", d / "other-name");
       },
       {.backup = kplat::FileBackup{fs::path(), std::string_view("old"), true}}, std::nullopt,
       [](const fs::path& d) {
         EXPECT_EQ(read_file(d / "board.kicad_pcb.zelk-bak"), "old");
         EXPECT_NE(inode_of(d / "board.kicad_pcb.zelk-bak"), inode_of(d / "other-name"));
         EXPECT_EQ(read_file(d / "other-name"), "old");
         EXPECT_EQ(read_file(d / "board.kicad_pcb"), "new");
       }},
      {"a missing folder is made when asked", [](const fs::path&) {},
       {.create_folder = true}, std::nullopt, [](const fs::path& d) {
         EXPECT_EQ(read_file(d / "board.kicad_pcb"), "new");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    trelvo_test::TempDir tmp("files-replace-");
    c.setup(tmp.path);
    kplat::ReplaceOptions options = c.options;
    if (options.backup && options.backup->path.empty())
      options.backup->path = tmp.path / "board.kicad_pcb.zelk-bak";
    else if (options.backup && options.backup->path.is_relative())
      options.backup->path = tmp.path / options.backup->path;
    const std::optional<kplat::ReplaceFailure> failed =
        kplat::replace_file_atomic(tmp.path / "board.kicad_pcb", "new", options);
    ASSERT_EQ(failed.has_value(), c.fails.has_value()) << (failed ? failed->reason : "no failure");
    if (failed) {
      EXPECT_EQ(failed->stage, *c.fails) << failed->reason;
      if (failed->stage == Stage::ReadOnly) {
        EXPECT_EQ(failed->reason, "the file is read-only (mode 0444)");
      }
    }
    c.check(tmp.path);
    ::chmod(tmp.path.c_str(), 0700);
  }
}

TEST(PlatformFiles, OutputsMovedIntoPlaceReplaceAPlantedLink) {
  trelvo_test::TempDir tmp("files-move-");
  write_file(tmp.path / "victim", "precious");
  fs::create_symlink(tmp.path / "victim", tmp.path / "b-pos.csv");
  std::string error;
  const fs::path priv = kplat::make_private_dir(tmp.path, ".zelk-out-", &error);
  ASSERT_FALSE(priv.empty()) << error;
  EXPECT_EQ(mode_of(priv), 0700u);
  EXPECT_EQ(priv.parent_path(), tmp.path);
  write_file(priv / "b-pos.csv", "ref,x,y");
  EXPECT_FALSE(kplat::move_into_place(priv / "b-pos.csv", tmp.path / "b-pos.csv"));
  EXPECT_FALSE(fs::is_symlink(tmp.path / "b-pos.csv"));
  EXPECT_EQ(read_file(tmp.path / "b-pos.csv"), "ref,x,y");
  EXPECT_EQ(read_file(tmp.path / "victim"), "precious");
  const std::optional<std::string> why = kplat::move_into_place(priv / "gone", tmp.path / "gone");
  EXPECT_EQ(why.value_or(""), "No such file or directory");
}

}  // namespace

namespace {

}  // namespace

// A FIFO would hold a worker until someone writes to it, and a device such
// as the zero device never ends: only regular files are read.
TEST(PlatformFiles, OnlyRegularFilesAreRead) {
  trelvo_test::TempDir tmp("files-kinds-");
  const fs::path fifo = tmp.path / "pipe.zip";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", tmp.path / "zero.zip");
  const fs::path socket_path = tmp.path / "sock";
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  struct Case {
    fs::path file;
    std::string reason;
    bool whole;  // read_file too (not on a device that never ends)
  };
  const Case cases[] = {
      {fifo, "it is not a regular file (a FIFO)", true},
      {"/dev/null", "it is not a regular file (a character device)", true},
      {"/dev/zero", "it is not a regular file (a character device)", false},
      {tmp.path / "zero.zip", "it is not a regular file (a character device)", false},
      {socket_path, "No such device or address", true},
      // Kernel files say they are regular: the kernel log blocks its reader
      // until the kernel writes, for good on a quiet machine.
      {"/proc/self/status", "it is not a regular file (a kernel file of procfs)", true},
      {"/sys/devices/system/cpu/online", "it is not a regular file (a kernel file of sysfs)", true},
      {tmp.path / "kmsg.kicad_sch", "it is not a regular file (a kernel file of procfs)", true},
      {fs::path(std::string("/etc/hostname") + std::string(1, '\0') + ".kicad_pcb"), "the path holds a NUL character",
       true},
  };
  fs::create_symlink("/proc/kmsg", tmp.path / "kmsg.kicad_sch");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.string());
    std::optional<trelvo_test::FifoReleaser> release;
    if (c.file == fifo) release.emplace(fifo, std::chrono::seconds(3));
    std::string out = "stale";
    EXPECT_EQ(kplat::read_file_head(c.file, 64, out).value_or("<read>"), c.reason);
    EXPECT_EQ(out, "");
    if (c.whole) {
      EXPECT_EQ(kplat::read_file(c.file, out).value_or("<read>"), c.reason);
      kplat::FileText text;
      EXPECT_EQ(kplat::read_file_text(c.file, text).value_or("<read>"), c.reason);
    }
    auto opened = kplat::FileAtOffsets::open(c.file);
    ASSERT_TRUE(std::holds_alternative<std::string>(opened));
    EXPECT_EQ(std::get<std::string>(opened), c.reason);
  }
  ::close(sock);
}

TEST(PlatformFiles, FileAtOffsetsReadsPiecesAndNewFilesNeverOpenWhatStands) {
  trelvo_test::TempDir tmp("files-pieces-");
  std::string bytes(100000, 'a');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
  write_file(tmp.path / "data", bytes);
  auto opened = kplat::FileAtOffsets::open(tmp.path / "data");
  ASSERT_TRUE(std::holds_alternative<kplat::FileAtOffsets>(opened)) << std::get<std::string>(opened);
  const kplat::FileAtOffsets& file = std::get<kplat::FileAtOffsets>(opened);
  EXPECT_EQ(file.size(), bytes.size());
  std::string piece(10, '\0');
  EXPECT_FALSE(file.read_at(99990, 10, piece.data()));
  EXPECT_EQ(piece, bytes.substr(99990));
  EXPECT_EQ(file.read_at(99995, 10, piece.data()).value_or(""),
            "the file ends early (it became shorter while it was read)");

  write_file(tmp.path / "taken", "mine");
  fs::create_symlink(tmp.path / "taken", tmp.path / "link");
  for (const char* name : {"taken", "link"}) {
    auto refused = kplat::NewFileStream::create(tmp.path / name);
    ASSERT_TRUE(std::holds_alternative<std::string>(refused)) << name;
    EXPECT_EQ(std::get<std::string>(refused), "File exists");
  }
  EXPECT_EQ(read_file(tmp.path / "taken"), "mine");
  {
    auto made = kplat::NewFileStream::create(tmp.path / "kept");
    ASSERT_TRUE(std::holds_alternative<kplat::NewFileStream>(made));
    kplat::NewFileStream& out = std::get<kplat::NewFileStream>(made);
    EXPECT_FALSE(out.write("first "));
    EXPECT_FALSE(out.write("second"));
    EXPECT_FALSE(out.finish());
  }
  EXPECT_EQ(read_file(tmp.path / "kept"), "first second");
  {
    auto dropped = kplat::NewFileStream::create(tmp.path / "dropped");
    ASSERT_TRUE(std::holds_alternative<kplat::NewFileStream>(dropped));
    EXPECT_FALSE(std::get<kplat::NewFileStream>(dropped).write("half"));
  }
  EXPECT_FALSE(fs::exists(tmp.path / "dropped")) << "a writer dropped before finish() leaves nothing";
}

namespace {

// A character device of our own (the null device's numbers), so that a
// faulty replace could only ever hurt this node.
fs::path make_null_node(const fs::path& at) {
  EXPECT_EQ(::mknod(at.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0) << "mknod needs root: " << std::strerror(errno);
  return at;
}

bool is_char_device(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

}  // namespace

// Whatever a link names is checked before a replace: a rename over a device
// node, a FIFO or a kernel file would put a text file in its place. The
// node survives and nothing is left beside it.
TEST(PlatformFiles, ReplaceRefusesEveryTargetButARegularFile) {
  trelvo_test::TempDir tmp("files-replace-kinds-");
  const fs::path node = make_null_node(tmp.path / "node");
  const fs::path fifo = tmp.path / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(node, tmp.path / "x.kicad_dru");
  fs::create_symlink(fifo, tmp.path / "y.kicad_dru");
  fs::create_symlink("/proc/self/status", tmp.path / "z.kicad_dru");
  struct Case {
    fs::path target;
    std::string reason;
  };
  const Case cases[] = {
      {tmp.path / "x.kicad_dru", "it is not a regular file (a character device)"},
      {node, "it is not a regular file (a character device)"},
      {tmp.path / "y.kicad_dru", "it is not a regular file (a FIFO)"},
      {tmp.path / "z.kicad_dru", "it is not a regular file (a kernel file of procfs)"},
      {fs::path((tmp.path / "nul").string() + std::string(1, '\0') + ".kicad_sym"), "the path holds a NUL character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target.string());
    EXPECT_EQ(kplat::write_refusal(kplat::link_target(c.target)).value_or("<allowed>"), c.reason);
    kplat::ReplaceOptions options;
    options.backup = kplat::FileBackup{fs::path(c.target.string() + ".zelk-bak")};
    const std::optional<kplat::ReplaceFailure> failed = kplat::replace_file_atomic(c.target, "(version 1)\n", options);
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->stage, Stage::ReadOnly);
    EXPECT_EQ(failed->reason, c.reason);
  }
  EXPECT_TRUE(is_char_device(node)) << "the device node survives";
  EXPECT_EQ(names_in(tmp.path), (std::vector<std::string>{"node", "pipe", "x.kicad_dru", "y.kicad_dru", "z.kicad_dru"}));
  EXPECT_FALSE(kplat::NewFileStream::create(cases[4].target).index() == 0) << "a new file is refused a NUL too";
  EXPECT_EQ(kplat::write_refusal(tmp.path / "absent.kicad_dru"), std::nullopt) << "an absent target may be made";
}

// A large file of a kind with a fixed head is judged by its first bytes
// before it is read whole; a small one is read and its reader judges it.
TEST(PlatformFiles, ALargeBoardIsJudgedByItsHeadBeforeItIsRead) {
  trelvo_test::TempDir tmp("files-heads-");
  const auto sparse = [&](const char* name, std::string_view head, std::uint64_t bytes) {
    const fs::path file = tmp.path / name;
    write_file(file, std::string(head));
    fs::resize_file(file, bytes);
    return file;
  };
  const std::uint64_t large = kplat::kSmallestMappedFile * 2;
  struct Case {
    fs::path file;
    bool refused;
  };
  const Case cases[] = {
      {sparse("zeros.kicad_pcb", "", large), true},
      {sparse("sheet.kicad_pcb", "(kicad_sch (version 20231120)", large), true},
      {sparse("board.kicad_pcb", "\xEF\xBB\xBF\n  (kicad_pcb (version 20240108)", large), false},
      {sparse("small.kicad_pcb", "(kicad_sch", 100), false},
      {sparse("other.bin", "", large), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.string());
    for (const bool may_map : {true, false}) {
      kplat::FileText text;
      const std::optional<std::string> why = kplat::read_file_text(c.file, text, may_map);
      EXPECT_EQ(why.has_value(), c.refused) << why.value_or("");
      if (c.refused) {
        EXPECT_EQ(*why, c.file.string() + " was not read: it does not start the way a board does (with \"(kicad_pcb\")");
        EXPECT_TRUE(text.empty());
      }
    }
    std::string out;
    EXPECT_EQ(kplat::read_file(c.file, out).has_value(), c.refused);
  }
  EXPECT_EQ(kplat::large_read_bytes_held(), 0u);
}

// Large whole reads share one budget: a second caller waits while the
// first holds its text and goes on once it is given back; a thread that
// already holds a share never waits (it could wait for itself).
TEST(PlatformFiles, LargeReadsWaitForRoomInOneBudget) {
  trelvo_test::TempDir tmp("files-budget-");
  const std::uint64_t size = kplat::kSmallestMappedFile * 2;
  std::vector<fs::path> files;
  for (const char* name : {"a.kicad_pcb", "b.kicad_pcb", "c.kicad_pcb"}) {
    files.push_back(tmp.path / name);
    write_file(files.back(), "(kicad_pcb");
    fs::resize_file(files.back(), size);
  }
  struct BudgetBack {
    std::uint64_t before = kplat::set_large_read_budget(3 * kplat::kSmallestMappedFile);
    ~BudgetBack() { kplat::set_large_read_budget(before); }
  } budget;

  for (const bool may_map : {false, true}) {
    SCOPED_TRACE(may_map ? "mapped" : "copied");
    auto first = std::make_optional<kplat::FileText>();
    ASSERT_EQ(kplat::read_file_text(files[0], *first, may_map), std::nullopt);
    EXPECT_EQ(kplat::large_read_bytes_held(), size);
    {
      kplat::FileText same_thread;
      ASSERT_EQ(kplat::read_file_text(files[1], same_thread, may_map), std::nullopt) << "a holder never waits";
      EXPECT_EQ(kplat::large_read_bytes_held(), 2 * size);
    }
    std::atomic<bool> read{false};
    std::optional<std::string> why = std::string("<not run>");
    std::thread other([&] {
      kplat::FileText text;
      why = kplat::read_file_text(files[2], text, may_map);
      read = true;
    });
    while (kplat::large_reads_waiting() == 0 && !read) std::this_thread::yield();
    EXPECT_FALSE(read) << "the second caller waits for room";
    first.reset();
    other.join();
    EXPECT_EQ(why, std::nullopt);
    EXPECT_EQ(kplat::large_read_bytes_held(), 0u);
  }
  // Reads into a string hold their share while they read, and one read
  // alone may take more than the whole budget.
  kplat::set_large_read_budget(kplat::kSmallestMappedFile);
  std::string out;
  EXPECT_EQ(kplat::read_file(files[0], out), std::nullopt);
  EXPECT_EQ(out.size(), size);
  EXPECT_EQ(kplat::large_read_bytes_held(), 0u);
}
