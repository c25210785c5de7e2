// Every s-expression file KiCad ships (demos of KiCad 9 and 10, the symbol
// and footprint libraries) parses and writes back byte for byte through the
// lossless tree, and the span tree covers each file exactly; also with CRLF
// line ends and mixed white space.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kicad-core/sexpr/lossless_tree.h"
#include "kicad-core/sexpr/span_tree.h"
#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/test_paths.h"

namespace fs = std::filesystem;

namespace {

using trelvo_test::read_file;

using trelvo_test::kDemos10;
using trelvo_test::kDemos9;
const char kSymbols[] = "/usr/share/kicad/symbols";
const char kFootprints[] = "/usr/share/kicad/footprints";

// Boards of 70 and 85 MB: bench/sexpr_bench.cpp reads them; here they would
// take most of the suite's time.
const std::vector<std::string> kBenchOnly = {"vme-wren.kicad_pcb",
                                             "jetson-agx-thor-baseboard.kicad_pcb"};

bool is_sexpr_file(const fs::path& p) {
  static const char* kExts[] = {".kicad_pcb", ".kicad_sch", ".kicad_sym", ".kicad_mod", ".kicad_dru"};
  const std::string name = p.filename().string();
  if (name == "fp-lib-table" || name == "sym-lib-table") return true;
  const std::string ext = p.extension().string();
  return std::any_of(std::begin(kExts), std::end(kExts), [&](const char* e) { return ext == e; });
}

// Sorted, so that samples and failures are the same on every run.
std::vector<fs::path> sexpr_files_under(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; it != end; it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file() && is_sexpr_file(it->path())) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Each top-level form through the span tree: it covers exactly its bytes,
// and splicing every child back as itself changes nothing.
std::string check_spans(const std::string& text) {
  std::size_t pos = 0;
  while (true) {
    pos = text.find_first_not_of(" \t\r\n\f", pos);
    if (pos == std::string::npos || text[pos] == ')') return "";
    const std::string_view rest = std::string_view(text).substr(pos);
    auto span = kcore::parse_span_tree(rest);
    if (!span) return "span parse: " + span.error().message;
    if (span->start != 0) return "span root does not start at its parenthesis";
    std::vector<kcore::TextEdit> edits;
    for (const kcore::SpanNode& c : span->children())
      edits.push_back({c.start, c.end, std::string(rest.substr(c.start, c.end - c.start))});
    auto same = kcore::apply_text_edits(rest, std::move(edits));
    if (!same || *same != rest) return "identity splice differs";
    pos += span->end;
  }
}

// The failures of one text, empty when both trees pass. Files with several
// forms (design rules) or bytes after the root go through the forms reader.
std::string check_text(const std::string& text) {
  auto doc = kcore::parse_sexpr_file(text);
  if (doc) {
    if (kcore::sexpr_to_text(*doc) != text) return "lossless write-back differs";
  } else {
    if (doc.error().message != "trailing content after the root list")
      return "lossless parse: " + doc.error().message;
    auto forms = kcore::parse_sexpr_forms(text);
    if (!forms) return "forms parse: " + forms.error().message;
    if (kcore::sexpr_forms_to_text(*forms) != text) return "forms write-back differs";
  }
  return check_spans(text);
}

// Checks each file; `skip` names files left to the benchmark (too big here).
void expect_round_trips(const std::vector<fs::path>& files, std::size_t at_least,
                        const std::vector<std::string>& skip = {}) {
  ASSERT_GE(files.size(), at_least) << "too few KiCad files found; is the package installed?";
  std::size_t failures = 0;
  for (const fs::path& f : files) {
    if (std::find(skip.begin(), skip.end(), f.filename().string()) != skip.end()) continue;
    const std::string problem = check_text(read_file(f));
    if (problem.empty()) continue;
    ADD_FAILURE() << f << ": " << problem;
    if (++failures > 10) return;
  }
}

std::string to_crlf(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

// Tabs become runs of tabs and spaces, blank lines appear, and a form feed
// and trailing spaces end the file.
std::string mix_white_space(const std::string& text) {
  std::string out;
  out.reserve(text.size() * 2);
  std::size_t n = 0;
  for (char c : text) {
    if (c == '\t') {
      out += (++n % 3 == 0) ? " \t  " : "\t";
    } else if (c == '\n') {
      out += (++n % 5 == 0) ? "\n  \n" : "\n";
    } else {
      out.push_back(c);
    }
  }
  return out + " \f\n  ";
}

}  // namespace

TEST(SexprRoundTrip, KiCad9DemoFiles) {
  const auto files = sexpr_files_under(kDemos9);
  expect_round_trips(files, 300, kBenchOnly);
}

TEST(SexprRoundTrip, KiCad10DemoFiles) {
  ASSERT_TRUE(fs::exists(kDemos10))
      << kDemos10 << " is missing: scripts/install-deps.sh builds the KiCad 10 chroot with its demos";
  expect_round_trips(sexpr_files_under(kDemos10), 300, kBenchOnly);
}

TEST(SexprRoundTrip, DemoFilesWithCrlfAndMixedWhiteSpace) {
  const auto files = sexpr_files_under(kDemos9);
  ASSERT_GE(files.size(), 300u);
  std::size_t checked = 0;
  for (std::size_t i = 0; i < files.size(); i += 7) {
    if (files[i].filename() == "vme-wren.kicad_pcb") continue;
    const std::string text = read_file(files[i]);
    EXPECT_EQ(check_text(to_crlf(text)), "") << files[i] << " with CRLF";
    EXPECT_EQ(check_text(mix_white_space(text)), "") << files[i] << " with mixed white space";
    ++checked;
  }
  EXPECT_GT(checked, 40u);
}

// Every symbol library of KiCad 9, in two shards so they run in parallel.
class SymbolShard : public ::testing::TestWithParam<int> {};

TEST_P(SymbolShard, RoundTrips) {
  static const std::vector<fs::path> all = sexpr_files_under(kSymbols);
  ASSERT_GE(all.size(), 200u) << "the kicad-symbols package is missing";
  std::vector<fs::path> shard;
  for (std::size_t i = GetParam(); i < all.size(); i += 2) shard.push_back(all[i]);
  expect_round_trips(shard, 100);
}

INSTANTIATE_TEST_SUITE_P(KiCad9Symbols, SymbolShard, ::testing::Values(0, 1));

// Every footprint of KiCad 9's library, in four shards so they run in parallel.
class FootprintShard : public ::testing::TestWithParam<int> {};

TEST_P(FootprintShard, RoundTrips) {
  static const std::vector<fs::path> all = sexpr_files_under(kFootprints);
  ASSERT_GE(all.size(), 10000u) << "the kicad-footprints package is missing";
  std::vector<fs::path> shard;
  for (std::size_t i = GetParam(); i < all.size(); i += 4) shard.push_back(all[i]);
  expect_round_trips(shard, 2500);
}

INSTANTIATE_TEST_SUITE_P(KiCad9Footprints, FootprintShard, ::testing::Values(0, 1, 2, 3));
