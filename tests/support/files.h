#pragma once
// Whole-file reads and writes for tests.

#include <filesystem>
#include <string>
#include <string_view>

namespace trelvo_test {

// The file's bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view text);

// The s-expression list that opens at `open` (quoted parentheses are not
// told apart: fine for the board items tests cut out); empty when it never closes.
std::string list_text_at(std::string_view text, std::size_t open);

}  // namespace trelvo_test
