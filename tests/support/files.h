#pragma once
// Whole-file reads and writes for tests.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <thread>

namespace trelvo_test {

// The file's bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view text);

// Copies a project folder, as fs::copy(from, to, recursive) does, for a test's
// working copy of a shared one such as a KiCad demo: KiCad's lock files are
// left behind, and an entry that goes while the copy runs is skipped (kicad-cli,
// run on the same demo by another test, makes and removes the project's lock
// beside it). A file is copied as one file. With `overwrite`, files already in
// `to` are replaced.
void copy_project(const std::filesystem::path& from, const std::filesystem::path& to, bool overwrite = false);

// Every file under `folder` (its path relative to the folder) with the
// SHA-256 of its bytes: a file written, replaced, added or removed changes it.
std::map<std::string, std::string> folder_digests(const std::filesystem::path& folder);

// Removes a folder a running test server may still write into: its state
// files (the timings) land just after each reply, so an entry can come or go
// while the folder is walked. Tries again for a while, then throws as
// fs::remove_all does.
void remove_tree(const std::filesystem::path& path);

// The s-expression list that opens at `open` (quoted parentheses are not
// told apart: fine for the board items tests cut out); empty when it never closes.
std::string list_text_at(std::string_view text, std::size_t open);

// Opens a FIFO for writing once a reader waits on it, so a reader that
// (wrongly) waits for a writer is released and its test fails instead of
// hanging. Gives up after `patience` or when dropped.
class FifoReleaser {
 public:
  FifoReleaser(std::filesystem::path fifo, std::chrono::milliseconds patience);
  ~FifoReleaser();
  FifoReleaser(const FifoReleaser&) = delete;
  FifoReleaser& operator=(const FifoReleaser&) = delete;

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace trelvo_test
