// Every verb an agent is told to call exists: each kicad_... word in the
// catalogue's texts and in the string literals of the server's sources names
// a catalogued verb or an alias the road answers. Words of that shape that
// are no verb (file kinds, error codes, settings) are listed here by name.
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "kicad-trelvo/catalog.h"
#include "kicad-trelvo/road/families.h"
#include "tests/support/test_paths.h"

namespace {

namespace fs = std::filesystem;

// kicad_... words that are not verbs: file kinds and their s-expression
// heads, settings files and keys, error codes, and prefixes of a family of
// verbs (kicad_sch_* and the like, which end in '_').
const std::set<std::string, std::less<>> kNotVerbs = {
    "kicad_pcb", "kicad_sch", "kicad_pro", "kicad_prl", "kicad_sym", "kicad_mod", "kicad_dru", "kicad_wks",
    "kicad_jobset", "kicad_dbl", "kicad_httplib", "kicad_symbol_lib", "kicad_common", "kicad_default",
    "kicad_version", "kicad_version_max", "kicad_user_dir_not_found", "kicad_running", "kicad_exe_not_found",
    "kicad_refuses_library", "kicad_refuses_footprint", "kicad_refuses_symbol", "kicad_refuses_merged_library",
    "kicad_refuses_pruned_library", "kicad_cli_unavailable", "kicad_cli_missing", "kicad_verdict_unknown",
    "kicad_not_installed"};

bool names_a_verb(std::string_view word) {
  return trelvo::find_verb(word) != nullptr || trelvo::resolve_alias(word).has_value();
}

// The kicad_... words of a text that stand alone (not the tail of a longer
// name, a path or an extension such as .kicad_pcb).
std::vector<std::string> verb_words(std::string_view text) {
  static const std::regex word("kicad_[a-z0-9_]+");
  std::vector<std::string> out;
  const std::string s(text);
  for (auto it = std::sregex_iterator(s.begin(), s.end(), word); it != std::sregex_iterator(); ++it) {
    const std::size_t at = static_cast<std::size_t>(it->position());
    const char before = at > 0 ? s[at - 1] : ' ';
    if (std::isalnum(static_cast<unsigned char>(before)) || std::string_view("_.$/{-").find(before) != std::string_view::npos)
      continue;
    const std::string w = it->str();
    if (w.ends_with('_') || kNotVerbs.contains(w)) continue;
    out.push_back(w);
  }
  return out;
}

// The contents of a source file's ordinary string literals, line comments
// skipped (raw strings hold no agent texts here).
std::vector<std::pair<int, std::string>> string_literals(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::pair<int, std::string>> out;
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    std::size_t i = 0;
    while (i < line.size()) {
      if (line.compare(i, 2, "//") == 0) break;
      if (line[i] == '\'') {  // a character literal, '"' among them
        const std::size_t close = line.find('\'', i + (line.compare(i, 2, "'\\") == 0 ? 3 : 2));
        i = close == std::string::npos ? line.size() : close + 1;
        continue;
      }
      if (line[i] != '"') {
        ++i;
        continue;
      }
      std::string text;
      std::size_t j = i + 1;
      while (j < line.size() && line[j] != '"') {
        if (line[j] == '\\' && j + 1 < line.size()) {  // an escape ends a word
          text.push_back(' ');
          j += 2;
          continue;
        }
        text.push_back(line[j++]);
      }
      out.emplace_back(n, std::move(text));
      i = j + 1;
    }
  }
  return out;
}

TEST(VerbNamesInTexts, EveryVerbTheCatalogueNamesExists) {
  for (const trelvo::VerbSpec* spec : trelvo::verb_catalogue()) {
    std::vector<std::string_view> texts = {spec->summary, spec->input, spec->example, spec->hint};
    for (std::string_view p : trelvo::pitfalls_of(*spec)) texts.push_back(p);
    for (std::string_view r : trelvo::related_of(*spec)) texts.push_back(r);
    for (std::string_view text : texts)
      for (const std::string& w : verb_words(text))
        EXPECT_TRUE(names_a_verb(w)) << spec->name << " names " << w << " in: " << text;
  }
}

TEST(VerbNamesInTexts, EveryVerbTheServersRepliesNameExists) {
  std::size_t scanned = 0;
  for (const char* folder : {"kicad-trelvo", "kicad-core", "kicad-platform"}) {
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(trelvo_test::source_dir() / folder)) {
      const std::string ext = e.path().extension().string();
      if (!e.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
      ++scanned;
      for (const auto& [line, text] : string_literals(e.path()))
        for (const std::string& w : verb_words(text))
          EXPECT_TRUE(names_a_verb(w)) << e.path().lexically_relative(trelvo_test::source_dir()).string() << ":"
                                       << line << " names " << w << " in: " << text;
    }
  }
  EXPECT_GT(scanned, 500u);
}

// The scan itself: a misspelt verb is found, file kinds and longer names are not.
TEST(VerbNamesInTexts, TheScanFindsVerbWordsOnly) {
  EXPECT_EQ(verb_words("run kicad_create_project, then kicad_run_erc"),
            (std::vector<std::string>{"kicad_create_project", "kicad_run_erc"}));
  EXPECT_TRUE(verb_words("a .kicad_pcb beside x.kicad_pro; (kicad_pcb ...) zelk_kicad_x ${kicad_y}").empty());
  EXPECT_TRUE(verb_words("every kicad_sch_* edit").empty());
  EXPECT_FALSE(names_a_verb("kicad_create_project"));
  EXPECT_TRUE(names_a_verb("kicad_project_create"));
}

}  // namespace
