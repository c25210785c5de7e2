#pragma once
// Reading and replacing the small JSON files the server keeps in the user's
// ".zelk" folder (timings, document users, settings).

#include <filesystem>
#include <optional>
#include <string>

namespace kcore {

// The whole file, or none when it cannot be read.
std::optional<std::string> read_state_file(const std::filesystem::path& path);

// Replaces the file through a uniquely named temporary sibling and a rename,
// creating the folder when missing. False when any step failed (the old file
// then stays as it was).
bool write_state_file(const std::filesystem::path& path, const std::string& text);

// The same replacement, made once the reply is on its way: inside a
// StateWritesAfterReply scope on this thread the text waits until the scope
// ends (elsewhere it is written at once). A text given for a path still
// waiting replaces it, so the newest text is the one written last;
// read_state_file answers a waiting text as though it were on disk.
void write_state_file_later(const std::filesystem::path& path, std::string text);

// While one lives on a thread, write_state_file_later waits; its end writes
// what waits (the request worker ends it after handing over the reply).
class StateWritesAfterReply {
 public:
  StateWritesAfterReply();
  ~StateWritesAfterReply();
  StateWritesAfterReply(const StateWritesAfterReply&) = delete;
  StateWritesAfterReply& operator=(const StateWritesAfterReply&) = delete;
};

// An environment variable's value, or none when unset.
std::optional<std::string> env_value(const char* name);

}  // namespace kcore
