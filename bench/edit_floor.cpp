// The floor of a board edit: the least any closed-board edit must do, with
// nothing of the write road around it (no revision, no checks, no backup, no
// read-back). Reads the board, parses it once, splices the first footprint's
// value and, for the write, writes a temporary sibling and renames it over a
// copy. bench/edit_vs_kicad.py prints it beside the server's edits.
//
// Usage: edit_floor <board> <folder for the written copy> [runs]
// Prints one line: {"dry": s, "write": s} (medians of the runs).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "kicad-core/sexpr/span_tree.h"
#include "kicad-platform/files.h"

namespace {

namespace fs = std::filesystem;

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Where the first footprint's value atom lies, as [start, end).
std::optional<std::pair<std::size_t, std::size_t>> first_value(const kcore::SpanDoc& root) {
  for (const kcore::SpanNode& item : root.children()) {
    if (!kcore::span_head_is("footprint", item.children())) continue;
    for (const kcore::SpanNode& child : item.children()) {
      const kcore::SpanList c = child.children();
      if (kcore::span_head_is("property", c) && c.size() > 2 && kcore::span_text_at(c, 1) == "Value")
        return std::pair<std::size_t, std::size_t>(c[2].start, c[2].end);
    }
  }
  return std::nullopt;
}

// One edit; the spliced text is written when `write_to` is given.
bool edit_once(const fs::path& board, const fs::path* write_to, int n) {
  std::optional<std::string> text = kplat::read_file(board);
  if (!text) return false;
  kcore::Result<kcore::SpanDoc> root = kcore::parse_span_tree(*text);
  if (!root) return false;
  const auto value = first_value(*root);
  if (!value) return false;
  std::string edited;
  edited.reserve(text->size() + 16);
  edited.append(*text, 0, value->first).append("\"F" + std::to_string(n) + "\"").append(*text, value->second);
  if (!write_to) return !edited.empty();
  const fs::path temp = write_to->string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(edited.data(), static_cast<std::streamsize>(edited.size()));
    if (!out.flush()) return false;
  }
  std::error_code ec;
  fs::rename(temp, *write_to, ec);
  return !ec;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: edit_floor <board> <folder> [runs]\n");
    return 2;
  }
  const fs::path board = argv[1];
  const fs::path copy = fs::path(argv[2]) / ("floor-" + board.filename().string());
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  std::vector<double> dry, write;
  for (int i = 0; i <= runs; ++i) {  // the first of each is a warm-up
    auto t0 = std::chrono::steady_clock::now();
    if (!edit_once(board, nullptr, i)) return 1;
    if (i) dry.push_back(since(t0));
    t0 = std::chrono::steady_clock::now();
    if (!edit_once(board, &copy, i)) return 1;
    if (i) write.push_back(since(t0));
  }
  std::error_code ec;
  fs::remove(copy, ec);
  std::printf("{\"dry\": %.4f, \"write\": %.4f}\n", median(dry), median(write));
  return 0;
}
