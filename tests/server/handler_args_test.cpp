// Every argument a verb's handler reads is one its table takes: the road
// lists what a verb does not take as ignored and refuses an untaken safety
// flag, so a name the handler honours but the table misses would be listed
// as doing nothing, or refused. The keys are found in the handlers' sources:
// the string literals passed to the argument readers over `args`.
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "kicad-trelvo/catalog.h"
#include "kicad-trelvo/road/arg_table.h"
#include "tests/support/test_paths.h"

namespace {

namespace fs = std::filesystem;

std::string file_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The keys an argument reader over `args` is given in a piece of source:
// reader(args, "key"), reader(args, {"a", "b"}), args.contains("key"),
// args.value("key", ...), args.find("key"), args.at("key"), args["key"].
std::set<std::string> read_keys(const std::string& body) {
  static const std::regex one(R"re(\b\w*_arg\w*\(\s*args\s*,\s*"(\w+)")re");
  static const std::regex list(R"re(\b\w*_arg\w*\(\s*args\s*,\s*\{([^}]*)\})re");
  static const std::regex member(R"re(\bargs\s*(?:\.|->)\s*(?:contains|value|find|at|count)\(\s*"(\w+)")re");
  static const std::regex index(R"re(\bargs\s*\[\s*"(\w+)"\s*\])re");
  static const std::regex quoted(R"re("(\w+)")re");
  std::set<std::string> out;
  for (const std::regex* re : {&one, &member, &index})
    for (auto it = std::sregex_iterator(body.begin(), body.end(), *re); it != std::sregex_iterator(); ++it)
      out.insert((*it)[1].str());
  for (auto it = std::sregex_iterator(body.begin(), body.end(), list); it != std::sregex_iterator(); ++it) {
    const std::string names = (*it)[1].str();
    for (auto q = std::sregex_iterator(names.begin(), names.end(), quoted); q != std::sregex_iterator(); ++q)
      out.insert((*q)[1].str());
  }
  return out;
}

// The body of the function `name` defined in `text` (its first definition:
// a line that opens with a type and names it, then the braces it opens).
std::string body_of(const std::string& text, const std::string& name) {
  const std::regex def("(^|\\n)[A-Za-z_][\\w:<>, ]*[ *&]" + name + "\\s*\\(");
  std::smatch m;
  if (!std::regex_search(text, m, def)) return {};
  std::size_t at = static_cast<std::size_t>(m.position(0) + m.length(0));
  int paren = 1;
  while (at < text.size() && paren > 0) paren += text[at] == '(' ? 1 : text[at] == ')' ? -1 : 0, ++at;
  while (at < text.size() && text[at] != '{' && text[at] != ';') ++at;
  if (at >= text.size() || text[at] == ';') return {};
  const std::size_t open = at;
  int depth = 0;
  for (; at < text.size(); ++at) {
    if (text[at] == '{') ++depth;
    if (text[at] == '}' && --depth == 0) return text.substr(open, at - open + 1);
  }
  return {};
}

struct Sources {
  std::map<std::string, std::string> texts;  // by path under the source folder
  std::multimap<std::string, std::string> verbs_of;  // handler name -> verb
};

Sources scan() {
  Sources s;
  static const std::regex row(R"re(\.name\s*=\s*"(kicad_\w+)")re");
  static const std::regex run(R"re(\.run\s*=\s*serve(?:_object)?<([\w:]+)>)re");
  const fs::path root = trelvo_test::source_dir() / "kicad-trelvo";
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) {
    const std::string ext = e.path().extension().string();
    if (!e.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
    std::string text = file_text(e.path());
    // Each row's run is the first after its name and before the next row.
    std::vector<std::pair<std::size_t, std::string>> names;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), row); it != std::sregex_iterator(); ++it)
      names.emplace_back(static_cast<std::size_t>(it->position()), (*it)[1].str());
    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::size_t end = i + 1 < names.size() ? names[i + 1].first : text.size();
      const std::string part = text.substr(names[i].first, end - names[i].first);
      std::smatch m;
      if (!std::regex_search(part, m, run)) continue;
      std::string fn = m[1].str();
      if (const std::size_t colons = fn.rfind("::"); colons != std::string::npos) fn = fn.substr(colons + 2);
      s.verbs_of.emplace(fn, names[i].second);
    }
    s.texts.emplace(e.path().lexically_relative(root).string(), std::move(text));
  }
  return s;
}

// Keys a handler reads only to word an error or a hint for a caller who sent
// them (they are refused or redirected, never honoured), by verb.
const std::set<std::pair<std::string, std::string>> kReadForWording = {
    // Read to list it as ignored: the library is the project's own.
    {"kicad_install_symbol", "libraryName"},
};
// Readers one handler shares with sibling rows: they read every sibling's
// keys, and each key is honoured only on the rows whose input names it.
const std::set<std::string> kSharedReaders = {"standard_query_args", "run_cli_export", "run_exchange_export",
                                              "read_sheet_parts", "copy_footprint_file"};

// The body of `fn` in the first source that defines it, and where.
std::pair<std::string, std::string> find_body(const Sources& sources, const std::string& fn) {
  for (const auto& [path, text] : sources.texts) {
    if (text.find(fn + "(") == std::string::npos) continue;
    std::string body = body_of(text, fn);
    if (!body.empty()) return {std::move(body), path};
  }
  return {};
}

// The keys `fn` reads and those of the helpers it hands the arguments on
// to (helper(args, ...) or helper(call, args, ...)), a few calls deep.
void reads_through(const Sources& sources, const std::string& fn, int depth, std::set<std::string>& seen,
                   std::map<std::string, std::string>& keys) {
  static const std::regex hands_on(R"re(\b([A-Za-z_]\w*)\(\s*(?:call\s*,\s*)?args\s*[,)])re");
  if (depth > 3 || !seen.insert(fn).second) return;
  const auto [body, where] = find_body(sources, fn);
  if (body.empty()) return;
  if (depth > 0 && kSharedReaders.contains(fn)) return;
  for (const std::string& key : read_keys(body)) keys.emplace(key, fn + " in " + where);
  for (auto it = std::sregex_iterator(body.begin(), body.end(), hands_on); it != std::sregex_iterator(); ++it) {
    const std::string callee = (*it)[1].str();
    reads_through(sources, callee, depth + 1, seen, keys);
  }
}

TEST(HandlerArgs, EveryKeyAHandlerReadsIsTaken) {
  const Sources sources = scan();
  std::size_t handlers = 0, read = 0;
  for (const auto& [fn, verb] : sources.verbs_of) {
    const trelvo::VerbSpec* spec = trelvo::find_verb(verb);
    if (spec == nullptr) continue;
    std::set<std::string> seen;
    std::map<std::string, std::string> keys;
    reads_through(sources, fn, 0, seen, keys);
    if (keys.empty()) continue;
    ++handlers;
    for (const auto& [key, where] : keys) {
      ++read;
      if (key.starts_with('_') || kReadForWording.contains({verb, key})) continue;
      EXPECT_TRUE(trelvo::takes_arg(*spec, key))
          << verb << " reads " << key << " (" << where << ") but its table does not take it";
    }
  }
  // The scan reaches the handlers: the handlers of most verbs that read arguments are found.
  EXPECT_GT(handlers, 120u);
  EXPECT_GT(read, 350u);
}

// The scan itself: readers over args are found, other objects' keys are not.
TEST(HandlerArgs, TheScanFindsTheKeysReadFromArgs) {
  const std::string src = R"(json f(const json& args) {
    auto a = first_string_arg(args, {"outputPath", "output"});
    bool d = bool_arg_or(args, "dryRun", false);
    if (args.contains("force") && args["mode"] == 1) {}
    int n = args.value("count", 0);
    json r; r["notRead"] = reply.value("other", 1);
  })";
  EXPECT_EQ(read_keys(src), (std::set<std::string>{"outputPath", "output", "dryRun", "force", "mode", "count"}));
  EXPECT_EQ(body_of("int g();\njson f(const json& args) {\n  if (x) { y(); }\n}\n", "f"), "{\n  if (x) { y(); }\n}");
}

}  // namespace
