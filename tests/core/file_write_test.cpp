#include "kicad-core/base/file_write.h"
#include "kicad-core/base/path_lock.h"
#include "kicad-core/board_edit/write_road.h"

#include "tests/support/files.h"
#include "tests/support/test_paths.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include <sys/resource.h>
#include <sys/stat.h>

namespace {

using trelvo_test::read_file;

namespace fs = std::filesystem;

void put(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

// Everything in the folder but the given names: leftovers such as temporary files.
std::vector<std::string> others(const fs::path& dir, std::initializer_list<std::string> known) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (std::find(known.begin(), known.end(), name) == known.end()) out.push_back(name);
  }
  return out;
}

class FileWrite : public testing::Test {
 protected:
  void SetUp() override { dir_ = trelvo_test::make_temp_dir(); }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// Makes every write past 4 KiB fail (EFBIG): a full disk without root's
// bypass of folder permissions. Restored when the scope ends.
class FileSizeLimit {
 public:
  FileSizeLimit() {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old_;
    small.rlim_cur = 4096;
    ::setrlimit(RLIMIT_FSIZE, &small);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

TEST_F(FileWrite, AtomicWriteReplacesTheFileAndLeavesNoTemporaryFile) {
  const fs::path target = dir_ / "board.kicad_pcb";
  put(target, "old");
  ::chmod(target.c_str(), 0640);
  ASSERT_FALSE(kcore::write_file_atomic(target, "new contents"));
  EXPECT_EQ(read_file(target), "new contents");
  struct stat st {};
  ::stat(target.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "a replaced file keeps its permissions";
  EXPECT_TRUE(others(dir_, {"board.kicad_pcb"}).empty());

  ASSERT_FALSE(kcore::write_file_atomic(dir_ / "Makefile", ""));
  EXPECT_EQ(read_file(dir_ / "Makefile"), "");
  EXPECT_TRUE(others(dir_, {"board.kicad_pcb", "Makefile"}).empty());
}

TEST_F(FileWrite, AtomicWriteFailuresNameThePathAndKeepTheTarget) {
  const auto missing = kcore::write_file_atomic(dir_ / "no-folder" / "board.kicad_pcb", "x");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->rfind("cannot write " + (dir_ / "no-folder").string() + "/board.kicad_pcb.", 0), 0u)
      << *missing;
  EXPECT_NE(missing->find(".zelk-tmp: No such file or directory"), std::string::npos) << *missing;

  // A rename refused (the target is a folder) must not turn into a direct write.
  fs::create_directories(dir_ / "taken" / "inside");
  const auto refused = kcore::write_file_atomic(dir_ / "taken", "x");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->rfind("cannot write " + (dir_ / "taken").string() + ": ", 0), 0u) << *refused;
  EXPECT_TRUE(fs::is_directory(dir_ / "taken" / "inside"));
  EXPECT_TRUE(others(dir_, {"taken"}).empty()) << "the temporary file is removed";

  const fs::path target = dir_ / "big.kicad_pcb";
  put(target, "old");
  {
    FileSizeLimit limit;
    const auto full = kcore::write_file_atomic(target, std::string(100000, 'x'));
    ASSERT_TRUE(full);
    EXPECT_NE(full->find("File too large"), std::string::npos) << *full;
  }
  EXPECT_EQ(read_file(target), "old");
  EXPECT_TRUE(others(dir_, {"taken", "big.kicad_pcb"}).empty());
}

// Several files written side by side stop where a one-by-one run would: at
// the first that may not be replaced, with none after it touched; a failure
// only the write itself finds (a full disk) keeps that file's old contents.
TEST_F(FileWrite, FilesWrittenTogetherStopAtTheFirstRefusedOne) {
  struct Case {
    const char* name;
    int folder_at;    // a folder at this file's name, or -1
    int read_only_at; // a read-only file at this name, or -1
    int large_at;     // this file's text passes a 4 KiB size limit, or -1
    int failed;       // the index that stops the run, or -1
    std::vector<bool> written;
  };
  const Case cases[] = {
      {"all written", -1, -1, -1, -1, {true, true, true, true, true, true}},
      {"folder third", 2, -1, -1, 2, {true, true, false, false, false, false}},
      {"read-only first", -1, 0, -1, 0, {false, false, false, false, false, false}},
      {"disk full fifth", -1, -1, 4, 4, {true, true, true, true, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = dir_ / c.name;
    fs::create_directories(dir);
    std::vector<std::pair<fs::path, std::string>> files;
    for (int i = 0; i < 6; ++i) {
      const fs::path target = dir / ("f" + std::to_string(i) + ".csv");
      put(target, "old " + std::to_string(i));
      files.emplace_back(target, i == c.large_at ? std::string(100000, 'x') : "new " + std::to_string(i));
    }
    if (c.folder_at >= 0) {
      fs::remove(files[c.folder_at].first);
      fs::create_directories(files[c.folder_at].first / "inside");
    }
    if (c.read_only_at >= 0) fs::permissions(files[c.read_only_at].first, fs::perms::owner_read);
    kcore::FilesWrite wrote;
    {
      std::optional<FileSizeLimit> limit;
      if (c.large_at >= 0) limit.emplace();
      wrote = kcore::write_files_atomic(files);
    }
    EXPECT_EQ(wrote.written, c.written);
    ASSERT_EQ(wrote.failed.has_value(), c.failed >= 0);
    if (wrote.failed) {
      EXPECT_EQ(wrote.failed->first, static_cast<std::size_t>(c.failed));
      EXPECT_EQ(wrote.failed->second.rfind("cannot write ", 0), 0u) << wrote.failed->second;
    }
    for (int i = 0; i < 6; ++i) {
      if (i == c.folder_at) {
        EXPECT_TRUE(fs::is_directory(files[i].first / "inside"));
        continue;
      }
      EXPECT_EQ(read_file(files[i].first), c.written[i] ? files[i].second : "old " + std::to_string(i)) << i;
    }
    for (const auto& e : fs::directory_iterator(dir))
      EXPECT_EQ(e.path().extension(), ".csv") << "a temporary file is left: " << e.path();
  }
}

TEST_F(FileWrite, CheckedWriteKeepsABackupOfThePreviousContents) {
  const fs::path target = dir_ / "board.kicad_dru";
  put(target, "version 1");
  auto backup = kcore::write_checked_with_backup(target, "version 2", "version 1");
  ASSERT_TRUE(backup) << backup.error().message;
  EXPECT_EQ(*backup, kcore::to_forward_slashes(dir_ / "board.kicad_dru.zelk-bak"));
  EXPECT_EQ(read_file(target), "version 2");
  EXPECT_EQ(read_file(dir_ / "board.kicad_dru.zelk-bak"), "version 1");

  backup = kcore::write_checked_with_backup(target, "version 3");
  ASSERT_TRUE(backup);
  EXPECT_EQ(read_file(dir_ / "board.kicad_dru.zelk-bak"), "version 2") << "an earlier backup is replaced";
  EXPECT_TRUE(others(dir_, {"board.kicad_dru", "board.kicad_dru.zelk-bak"}).empty());

  const fs::path fresh = dir_ / "new.kicad_sch";
  backup = kcore::write_checked_with_backup(fresh, "(kicad_sch)");
  ASSERT_TRUE(backup);
  EXPECT_EQ(*backup, kcore::to_forward_slashes(dir_ / "new.kicad_sch.zelk-bak"));
  EXPECT_FALSE(fs::exists(dir_ / "new.kicad_sch.zelk-bak")) << "nothing to back up";
  EXPECT_EQ(read_file(fresh), "(kicad_sch)");

  // A file that cannot be read counts as empty text.
  backup = kcore::write_checked_with_backup(dir_ / "other.kicad_sch", "x", "");
  EXPECT_TRUE(backup);
}

TEST_F(FileWrite, CheckedWriteFailuresLeaveTargetAndBackupUntouched) {
  const fs::path target = dir_ / "board.kicad_pcb";
  const fs::path backup = dir_ / "board.kicad_pcb.zelk-bak";
  struct Case {
    const char* why;
    std::optional<std::string> expected;
    std::string contents;
    bool fill_disk;
    std::string code;
    std::string message_start;
  };
  const Case cases[] = {
      {"changed since read", std::string("current texT"), "new", false, "file_changed",
       target.string() + " changed while the edit was planned; read it again"},
      {"no room for the new contents", std::nullopt, std::string(100000, 'n'), true,
       "write_failed", "cannot replace " + target.string() + ": File too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    put(target, "current text");
    put(backup, "earlier backup");
    kcore::Result<std::string> result = std::string();
    {
      std::optional<FileSizeLimit> limit;
      if (c.fill_disk) limit.emplace();
      result = kcore::write_checked_with_backup(target, c.contents, c.expected);
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, c.code);
    EXPECT_EQ(result.error().message.rfind(c.message_start, 0), 0u) << result.error().message;
    EXPECT_EQ(result.error().detail_or_empty().value("mutated", true), false);
    EXPECT_EQ(read_file(target), "current text");
    EXPECT_EQ(read_file(backup), "earlier backup");
    EXPECT_TRUE(others(dir_, {"board.kicad_pcb", "board.kicad_pcb.zelk-bak"}).empty());
  }
}

TEST_F(FileWrite, CheckedWriteStopsWhenTheBackupCannotBeMade) {
  // The backup's place is taken by a folder: the copy fails, so nothing is written.
  const fs::path target = dir_ / "lib.kicad_sym";
  put(target, "library");
  fs::create_directories(dir_ / "lib.kicad_sym.zelk-bak" / "x");
  // A sound library text, so the write reaches the backup.
  const auto result = kcore::write_checked_with_backup(target, "(kicad_symbol_lib (version 20241209))\n");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "write_failed");
  EXPECT_EQ(result.error().message.rfind("cannot back up " + target.string() + ": ", 0), 0u)
      << result.error().message;
  EXPECT_EQ(read_file(target), "library");
  EXPECT_TRUE(others(dir_, {"lib.kicad_sym", "lib.kicad_sym.zelk-bak"}).empty());
}

TEST_F(FileWrite, ConcurrentWritersNeverTearTheFile) {
  const fs::path target = dir_ / "shared.kicad_pcb";
  const std::string a(300000, 'a'), b(200000, 'b'), c(250000, 'c');
  put(target, a);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, reads{0};
  std::thread reader([&] {
    while (!stop) {
      const std::string seen = read_file(target);
      ++reads;
      if (seen != a && seen != b && seen != c) ++torn;
    }
  });
  std::atomic<int> failures{0};
  auto writer = [&](const std::string& text, bool checked) {
    for (int i = 0; i < 30; ++i) {
      const bool ok = checked ? static_cast<bool>(kcore::write_checked_with_backup(target, text))
                              : !kcore::write_file_atomic(target, text);
      if (!ok) ++failures;
    }
  };
  std::thread w1(writer, std::cref(b), false), w2(writer, std::cref(c), false),
      w3(writer, std::cref(a), true);
  w1.join();
  w2.join();
  w3.join();
  stop = true;
  reader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  EXPECT_GT(reads, 0);
  const std::string last_backup = read_file(dir_ / "shared.kicad_pcb.zelk-bak");
  EXPECT_TRUE(last_backup == a || last_backup == b || last_backup == c);
  EXPECT_TRUE(others(dir_, {"shared.kicad_pcb", "shared.kicad_pcb.zelk-bak"}).empty());
}

// A verb holds a file's lock from its read to its write, and the writers
// below it take the same lock again: by whatever spelling of the path, the
// holder's own thread passes (a wait here would never end).
TEST_F(FileWrite, TheHolderOfAFilesLockWritesItThroughEveryLockedWriter) {
  const fs::path target = dir_ / "notes.txt";
  put(target, "0");
  fs::create_symlink(target, dir_ / "link.txt");
  const fs::path spellings[] = {target, dir_ / "." / "notes.txt", dir_ / "link.txt"};
  int n = 0;
  for (const fs::path& held : spellings) {
    SCOPED_TRACE(held.string());
    const kcore::PathLock hold = kcore::lock_path(held);
    const std::string text = std::to_string(++n);
    const kcore::BoardWriteLock board(target);
    ASSERT_TRUE(kcore::write_checked_with_backup(target, text, read_file(target))) << "the checked writer";
    const std::vector<kcore::PathLock> both = kcore::lock_paths({dir_ / "link.txt", target, dir_ / "other.txt"});
    EXPECT_EQ(both.size(), 2u) << "one lock per file, not per spelling";
    EXPECT_EQ(read_file(target), text);
  }
}

}  // namespace
