// What an agent reads in kicad_describe must be enough to call a verb: every
// row has its texts, every example is its verb and one JSON object whose
// argument names the input sketch shows, and a served verb run with its own
// example (on copies of a KiCad 10 demo, as a dry run where it writes) takes
// every one of those names.
#include <algorithm>
#include <chrono>
#include <cctype>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-trelvo/args.h"
#include "kicad-trelvo/catalog.h"
#include "kicad-trelvo/road/arg_match.h"
#include "kicad-trelvo/road/families.h"
#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/shared_server.h"
#include "tests/support/test_paths.h"
#include "kicad-trelvo/road/request_road.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The argument names an input sketch shows. Sketches come in a few styles:
// `{filePath,expectedRevision?,dryRun?:true}`, `{"filePath", "waitSeconds" (30)}`,
// `{"filePath": "C:/...", "socketPath"?: "ipc://..."}`, alternatives written
// `a|b`, nested lists `update:[{id,x,y}]` and `...edit args` for the
// arguments every board edit shares. A name is a word in a key position:
// after `{ , | [ (` or before `: , } ) ] | (` (quotes, blanks and `?`
// skipped), and not after `: . / =` (a value). Prose inside a sketch may add
// stray words; that only makes the check lenient, never wrong.
std::set<std::string> sketch_names(std::string_view sketch) {
  std::set<std::string> names;
  auto word_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  std::size_t i = 0;
  while (i < sketch.size()) {
    if (!word_char(sketch[i]) || std::isdigit(static_cast<unsigned char>(sketch[i]))) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < sketch.size() && word_char(sketch[end])) ++end;
    std::size_t after = end;
    while (after < sketch.size() && (sketch[after] == '"' || sketch[after] == '?' || sketch[after] == ' ')) ++after;
    std::size_t before = i;
    while (before > 0 && (sketch[before - 1] == '"' || sketch[before - 1] == ' ')) --before;
    const char next = after < sketch.size() ? sketch[after] : '}';
    const char prev = before > 0 ? sketch[before - 1] : '{';
    const bool value = std::string_view(":./=").find(prev) != std::string_view::npos;
    if (!value && (std::string_view(":,})]|(").find(next) != std::string_view::npos ||
                   std::string_view("{,|[(").find(prev) != std::string_view::npos))
      names.insert(std::string(sketch.substr(i, end - i)));
    i = end;
  }
  // "...edit args": the arguments every board edit shares.
  if (sketch.find("...edit args") != std::string_view::npos)
    for (const char* shared : {"expectedRevision", "dryRun", "save", "socketPath", "ipcTimeoutMs", "validate"})
      names.insert(shared);
  return names;
}

// The example's argument object, or nothing when it is not the verb's name,
// one space and one JSON object.
std::optional<json> example_args(const std::string& verb, const std::string& example) {
  if (!example.starts_with(verb + " ")) return std::nullopt;
  json args = json::parse(example.substr(verb.size() + 1), nullptr, false);
  if (args.is_discarded() || !args.is_object()) return std::nullopt;
  return args;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Why the reply says the example's arguments are not what the verb takes (a
// name it does not know, one it ignores, or a missing or malformed one);
// empty when it does not.
// A reply's text under `key`; "" when absent or not a text (a success reply
// may carry errorCode null).
std::string reply_text(const json& reply, const char* key) {
  const auto it = reply.find(key);
  return it != reply.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string refused_argument(const json& reply, const json& args) {
  if (!reply.is_object()) return {};
  // An example that leaves out or misspells what its verb needs does not work either.
  static const std::set<std::string> kArgumentCodes = {"unknown_argument", "missing_arg", "bad_arg", "bad_args",
                                                       "invalid_args", "invalid_arg"};
  if (kArgumentCodes.contains(reply_text(reply, "errorCode"))) return reply.dump();
  const std::string error = lower(reply_text(reply, "error"));
  for (std::string_view phrase : {"unknown argument", "unexpected argument", "unknown key", "unrecognized argument",
                                  "not an argument", "is not accepted"})
    if (error.find(phrase) != std::string::npos) return reply.dump();
  // Listed as ignored: {key: value sent}.
  if (const auto it = reply.find("ignoredArgs"); it != reply.end() && it->is_object())
    for (const auto& [key, value] : it->items())
      if (args.contains(key)) return reply.dump();
  return {};
}

// Rows whose example is not run here, and why. Every other served row runs.
struct NotRun {
  std::string_view verb;
  std::string_view why;
};
constexpr NotRun kNotRun[] = {
    {"kicad_open_document", "starts KiCad's editor on the desktop"},
    {"kicad_open_project", "starts KiCad's project manager on the desktop"},
    {"kicad_activate_document", "starts or raises KiCad's editor on the desktop"},
    {"kicad_ensure_licensed", "starts KiCad on the desktop when it is not running"},
};
constexpr std::string_view kWindowsWhy = "drives KiCad's windows on a desktop (the windows family)";

// Arguments a verb hands on whole, read where a trace of its own lookups
// does not reach: the checks engine, which reads the arguments it is given.
const std::set<std::pair<std::string, std::string>> kReadElsewhere = {};

// Replies that mean the call needed the PCB editor live on the IPC API. Such
// a verb is still run (it must not refuse its example's names first), but
// what it would do with a live board is not seen here.
const std::set<std::string> kLiveOnly = {"ipc_unavailable", "api_server_off", "no_board_open", "board_mismatch",
                                         "no_pcb_frame",    "unsupported_kicad", "live_required"};

struct CatalogueTextsOptions {
  static const fs::path& home() {
    static const fs::path dir = trelvo_test::make_temp_dir("catalogue-texts-home-");
    return dir;
  }
  // An empty working folder for the server: nothing a call names may land there.
  static fs::path working_folder() { return home() / "cwd"; }
  // KiCad's settings, data and IPC socket of the suite's own: examples that
  // write settings write here, and no live editor of the machine is reached.
  static trelvo_test::ServerOptions options() {
    fs::create_directories(working_folder());
    fs::create_directories(home() / "config");
    fs::create_directories(home() / "data");
    fs::create_directories(home() / "tmp");
    return trelvo_test::ServerOptions{}
        .with_env("XDG_CONFIG_HOME", (home() / "config").string())
        .with_env("XDG_DATA_HOME", (home() / "data").string())
        .with_env("TMPDIR", (home() / "tmp").string())
        .with_env("KICAD_API_SOCKET", "ipc://" + (home() / "no-editor.sock").string())
        // The hooks let a call ask which of its arguments the verb looked up.
        .with_env("ZELK_TEST_HOOKS", "1")
        .in_folder(working_folder());
  }
  static constexpr bool kWarmUp = true;
};

class CatalogueTexts : public trelvo_test::SharedServerTest<CatalogueTextsOptions> {
 protected:
  using Base = trelvo_test::SharedServerTest<CatalogueTextsOptions>;

  static void SetUpTestSuite() {
    Base::SetUpTestSuite();
    // The rule-pack and KiCad-update verbs' examples reach a site nothing
    // listens on, so no example goes to the network.
    const fs::path settings = server_->home() / ".zelk" / "kicad-trelvo-settings.json";
    fs::create_directories(settings.parent_path());
    trelvo_test::write_file(settings, json{{"designRulesSite", "https://127.0.0.1:9/static"},
                                           {"kicadCodeHost", "https://127.0.0.1:9"},
                                           {"kicadDownloadServer", "https://127.0.0.1:9"}}
                                          .dump());
    const json described = command({{"command", "kicad_describe"}, {"args", json::object()}});
    rows_ = new json(described.value("verbs", json::array()));
  }
  static void TearDownTestSuite() {
    delete rows_;
    rows_ = nullptr;
    fs::remove_all(CatalogueTextsOptions::home());
    Base::TearDownTestSuite();
  }
  static const json& rows() { return *rows_; }

  // A served family row this suite runs: its name, input sketch and example
  // arguments. `not_run` gets the rows left out, with why.
  struct RunnableRow {
    std::string name;
    std::string input;
    std::string example;
    json args;
  };
  static std::vector<RunnableRow> runnable_rows(std::vector<std::string>* not_run = nullptr) {
    std::map<std::string, std::string> family_of;
    for (const trelvo::VerbFamily& family : trelvo::family_table())
      for (const trelvo::VerbSpec& spec : family.catalogue()) family_of[std::string(spec.name)] = family.name;
    std::vector<RunnableRow> out;
    for (const json& row : rows()) {
      const std::string name = row.value("name", "");
      const auto family = family_of.find(name);
      if (family == family_of.end()) continue;  // an alias: its target's row runs
      const trelvo::VerbSpec* spec = trelvo::find_verb(name);
      EXPECT_NE(spec, nullptr) << name;
      if (spec == nullptr || !spec->run) continue;
      const std::string example = row.value("example", "");
      if (example.empty()) continue;  // reported by EveryRowHasSummaryInputExampleAndHint
      const auto skip = std::find_if(std::begin(kNotRun), std::end(kNotRun), [&](const NotRun& n) { return n.verb == name; });
      if (family->second == "windows" || skip != std::end(kNotRun)) {
        if (not_run) not_run->push_back(name + ": " + std::string(skip != std::end(kNotRun) ? skip->why : kWindowsWhy));
        continue;
      }
      const std::optional<json> args = example_args(name, example);
      EXPECT_TRUE(args.has_value()) << name << ": " << example;
      if (args) out.push_back({name, row.value("input", ""), example, *args});
    }
    return out;
  }

  static inline json* rows_ = nullptr;
};

// Where an example's path points on this machine: a fresh copy of the
// KiCad 10 ecc83 demo for boards, sheets and projects, a copy of a Debian
// KiCad library for libraries, and a path in the work folder for anything
// else (outputs, inputs that do not exist).
class ExamplePaths {
 public:
  explicit ExamplePaths(const fs::path& work) : work_(work) {
    trelvo_test::copy_project(trelvo_test::kDemos10 / "ecc83", work_ / "demo");
  }

  json rewrite(const std::string& key, const json& value) {
    if (value.is_array()) {
      json out = json::array();
      for (const json& e : value) out.push_back(rewrite(key, e));
      return out;
    }
    if (value.is_object()) {
      json out = json::object();
      for (const auto& [k, v] : value.items()) out[k] = rewrite(k, v);
      return out;
    }
    if (!value.is_string()) return value;
    const std::string text = value.get<std::string>();
    // KiCad's installed libraries are read where they are; any other path an
    // example names (a Windows one, an absolute or a home one) lands in the
    // work folder, so no example writes outside it.
    if (text.starts_with("/usr/share/kicad/")) return value;
    fs::path given;
    if (text.starts_with("C:/")) given = text.substr(2);
    else if (text.starts_with("~/")) given = text.substr(1);
    else if (text.starts_with("/") && path_key(key)) given = text;  // "/SDA" may be a net
    else return value;
    const std::string ext = given.extension().string();
    const fs::path demo = work_ / "demo";
    if (ext == ".kicad_pcb") return (demo / "ecc83-pp.kicad_pcb").string();
    if (ext == ".kicad_sch") return (demo / "ecc83-pp.kicad_sch").string();
    if (ext == ".kicad_pro") return (demo / "ecc83-pp.kicad_pro").string();
    if (ext.empty() && key == "projectPath") return (demo / "ecc83-pp.kicad_pro").string();
    if (ext == ".pretty") return library_copy("/usr/share/kicad/footprints", given.filename(), "Resistor_SMD.pretty");
    if (ext == ".kicad_sym") return library_copy("/usr/share/kicad/symbols", given.filename(), "Device.kicad_sym");
    return (work_ / "elsewhere" / given.relative_path()).string();
  }

 private:
  static bool path_key(const std::string& key) {
    const std::string k = lower(key);
    for (const char* part : {"path", "dir", "file", "out", "script", "sheet"})
      if (k.find(part) != std::string::npos) return true;
    return false;
  }

  std::string library_copy(const fs::path& shelf, const fs::path& name, const char* fallback) {
    const fs::path to = work_ / "libs" / name;
    if (!fs::exists(to)) {
      fs::create_directories(to.parent_path());
      const fs::path from = fs::exists(shelf / name) ? shelf / name : shelf / fallback;
      trelvo_test::copy_project(from, to);
    }
    return to.string();
  }

  fs::path work_;
};

// Every file under a folder with its size and time of last write: a file
// written, replaced (atomically or not), added or removed changes it.
std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> folder_state(const fs::path& folder) {
  std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> out;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(folder)) {
    if (!e.is_regular_file()) continue;
    out[e.path().string()] = {e.file_size(), e.last_write_time()};
  }
  return out;
}

std::string folder_listing(const fs::path& folder) {
  std::string out;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(folder)) out += "  " + e.path().string() + "\n";
  return out;
}

}  // namespace

TEST(CatalogueSketchNames, ReadsTheSketchStylesTheCatalogueUses) {
  struct Case {
    const char* sketch;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"{filePath,expectedRevision?,dryRun?:true}", {"filePath", "expectedRevision", "dryRun"}, {"true"}},
      {R"({"filePath", "waitSeconds" (30), "foreground"})", {"filePath", "waitSeconds", "foreground"}, {}},
      {R"({"filePath": "C:/.../x.kicad_pcb", "socketPath"?: "ipc://...", "ipcTimeoutMs"?: 5000})",
       {"filePath", "socketPath", "ipcTimeoutMs"},
       {"kicad_pcb"}},
      {"{path|filePath|sheet (.kicad_sch), pins?:true}", {"path", "filePath", "sheet", "pins"}, {}},
      {"{filePath, update:[{id,x,y,rotation?}], frame?:\"kicad\"|\"standard\"}",
       {"filePath", "update", "id", "x", "rotation", "frame"},
       {"updates"}},
      {R"({"filePath", "ref": "R7" | "refs": [...], ...edit args})",
       {"filePath", "ref", "refs", "expectedRevision", "dryRun"},
       {"R7"}},
      {"{} (no arguments)", {}, {"filePath"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sketch);
    const std::set<std::string> names = sketch_names(c.sketch);
    for (const std::string& n : c.present) EXPECT_TRUE(names.contains(n)) << n;
    for (const std::string& n : c.absent) EXPECT_FALSE(names.contains(n)) << n;
  }
}

// (a) Every row, served or not, alias or not, says what its verb does, how
// it is called, with a working example, and what to do next.
TEST_F(CatalogueTexts, EveryRowHasSummaryInputExampleAndHint) {
  ASSERT_EQ(rows().size(), trelvo::verb_catalogue().size());
  std::vector<std::string> empty;
  for (const json& row : rows()) {
    std::string missing;
    for (const char* key : {"summary", "input", "example", "hint"})
      if (row.value(key, "").empty()) missing += std::string(missing.empty() ? "" : ",") + key;
    if (!missing.empty()) empty.push_back(row.value("name", "?") + " (" + missing + ")");
  }
  EXPECT_TRUE(empty.empty()) << empty.size() << " rows lack texts:\n" << [&] {
    std::string all;
    for (const std::string& e : empty) all += "  " + e + "\n";
    return all;
  }();
}

// Arguments a verb needs on a machine without the library tables that name
// its symbols: an agent learns them from the sketch alone.
TEST_F(CatalogueTexts, ArgumentsAVerbNeedsWithoutATableAreSketched) {
  const std::pair<const char*, const char*> needed[] = {
      {"kicad_sch_connect_to_net", "libraryPath"},
      {"kicad_sch_label", "libraryPath"},
      {"kicad_sch_place_symbol", "libraryPath"},
  };
  for (const auto& [verb, arg] : needed) {
    SCOPED_TRACE(verb);
    const auto row = std::find_if(rows().begin(), rows().end(), [&](const json& r) { return r.value("name", "") == verb; });
    ASSERT_NE(row, rows().end());
    EXPECT_EQ(sketch_names(row->value("input", "")).count(arg), 1u) << row->value("input", "");
  }
}

// (b) and (c): an example is the verb's name and one JSON object, and each
// of its argument names is in the row's input sketch.
TEST_F(CatalogueTexts, EveryExampleIsItsVerbAndOneObjectOfSketchedArguments) {
  for (const json& row : rows()) {
    const std::string name = row.value("name", "");
    const std::string example = row.value("example", "");
    if (example.empty()) continue;  // reported by EveryRowHasSummaryInputExampleAndHint
    SCOPED_TRACE(name);
    const std::optional<json> args = example_args(name, example);
    ASSERT_TRUE(args.has_value()) << "not `" << name << " {...}`: " << example;
    const std::set<std::string> sketched = sketch_names(row.value("input", ""));
    for (const auto& [key, value] : args->items())
      EXPECT_TRUE(sketched.contains(key)) << key << " is not in the input sketch " << row.value("input", "");
  }
}

// (d) A served verb given its own example takes every argument name in it:
// no unknown_argument, no reply that says a name is not taken. Paths point
// at copies of a KiCad 10 demo; writing examples are dry runs.
TEST_F(CatalogueTexts, ServedExamplesRunWithEveryArgumentAccepted) {
  trelvo_test::TempDir work("catalogue-examples-");
  ExamplePaths paths(work.path);
  std::vector<std::string> not_run, live_only, slow;
  std::size_t ran = 0;
  for (const RunnableRow& row : runnable_rows(&not_run)) {
    const std::string& name = row.name;
    const std::string& example = row.example;
    const std::optional<json> args = row.args;
    SCOPED_TRACE(name);
    json call = paths.rewrite("", *args);
    call["_traceArgs"] = true;
    const auto started = std::chrono::steady_clock::now();
    const trelvo_test::HttpResult r = trelvo_test::post_command(port(), {{"command", name}, {"args", call}});
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (seconds > 5) slow.push_back(name + " " + std::to_string(static_cast<int>(seconds)) + " s");
    ++ran;
    ASSERT_EQ(r.status, 200) << r.body;
    const json reply = r.json();
    ASSERT_TRUE(reply.is_object()) << r.body;
    const std::string refused = refused_argument(reply, *args);
    EXPECT_TRUE(refused.empty()) << "the example " << example << " is refused an argument: " << refused;
    if (kLiveOnly.contains(reply_text(reply, "errorCode"))) live_only.push_back(name);
    // What the verb looked up in its arguments is what its row declares, and
    // a verb that answered did look up every argument of its example.
    // (A call the road refused ran no handler: refused_argument judged it.)
    const json trace = reply.value("_argTrace", json());
    if (!trace.is_object()) continue;
    EXPECT_EQ(trace["undeclared"], json::array()) << "read but not declared";
    if (reply.value("success", false) == true) {
      for (const json& key : trace["unread"]) {
        EXPECT_TRUE(kReadElsewhere.contains({name, key.get<std::string>()}))
            << key << " is declared and given but nothing read it";
      }
    }
  }
  EXPECT_GT(ran, 100u);
  std::cout << "[ examples ] ran " << ran << "; not run (" << not_run.size() << "):\n";
  for (const std::string& n : not_run) std::cout << "  " << n << "\n";
  std::cout << "[ examples ] answered that they need the live PCB editor (" << live_only.size() << "):";
  for (const std::string& n : live_only) std::cout << " " << n;
  std::cout << "\n[ examples ] slower than 5 s (" << slow.size() << "):";
  for (const std::string& n : slow) std::cout << " " << n;
  std::cout << "\n";
  // Every path an example names is absolute once it points at this machine,
  // so none lands in the server's own working folder.
  EXPECT_TRUE(fs::is_empty(CatalogueTextsOptions::working_folder()))
      << folder_listing(CatalogueTextsOptions::working_folder());
}

// The files under a folder with their digests, KiCad's own local settings
// (.kicad_prl, which kicad-cli writes when it opens a project) left out.
std::map<std::string, std::string> designs_of(const fs::path& folder) {
  std::map<std::string, std::string> out = trelvo_test::folder_digests(folder);
  std::erase_if(out, [](const auto& entry) { return entry.first.ends_with(".kicad_prl"); });
  return out;
}

// A spelling of dryRun a verb takes is its dryRun: every served verb that
// takes one, called with its own example on copies of a KiCad 10 demo and the
// flag spelled another way (each spelling on some of them), answers as a dry
// run and writes no file.
TEST_F(CatalogueTexts, DryRunSpellingsAVerbTakesAreItsDryRunAndWriteNothing) {
  trelvo_test::TempDir work("catalogue-spellings-");
  ExamplePaths paths(work.path);
  constexpr const char* kSpelled[] = {"dryrun", "DryRun", "dry-run", "dryRun ", "_dryRun"};
  std::size_t calls = 0;
  for (const RunnableRow& row : runnable_rows()) {
    const trelvo::VerbSpec* spec = trelvo::find_verb(row.name);
    ASSERT_NE(spec, nullptr);
    const trelvo::ArgDecl* dry = trelvo::declared_arg(*spec, "dryRun");
    if (dry == nullptr || dry->kind != trelvo::ArgKind::Flag) continue;
    const std::string spelled = kSpelled[calls++ % std::size(kSpelled)];
    SCOPED_TRACE(row.name + " '" + spelled + "'");
    json args = paths.rewrite("", row.args);
    args.erase("dryRun");
    args.erase("dry_run");
    args[spelled] = true;
    const auto before = designs_of(work.path);
    const json reply = call(row.name, args);
    EXPECT_FALSE(reply_text(reply, "errorCode") == "bad_args" && reply_text(reply, "argument") == spelled)
        << reply.dump().substr(0, 1500);
    EXPECT_FALSE(reply.contains("ignoredArgs") && reply["ignoredArgs"].contains(spelled)) << reply.dump().substr(0, 1500);
    EXPECT_EQ(designs_of(work.path), before) << "a dry run wrote under " << work.path;
  }
  EXPECT_GT(calls, 80u);
  std::cout << "[ spellings ] " << calls << " dry runs\n";
}

// A safety flag (dryRun and its kin, and a verb's own flags such as a save
// that is on by default) that is no JSON boolean is refused, naming it,
// before anything is written: every served verb whose sketch shows one,
// called with its own example on copies of a KiCad 10 demo.
TEST_F(CatalogueTexts, SafetyFlagsThatAreNoBooleansAreRefusedAndNothingIsWritten) {
  trelvo_test::TempDir work("catalogue-flags-");
  ExamplePaths paths(work.path);
  const json not_booleans[] = {"true", 1, "yes", nullptr};
  std::set<std::string> covered;
  std::size_t calls = 0;
  for (const RunnableRow& row : runnable_rows()) {
    const std::set<std::string> sketched = sketch_names(row.input);
    for (std::string_view flag_view : trelvo::safety_flags_of(row.name)) {
      const std::string flag(flag_view);
      if (!sketched.contains(flag)) continue;
      covered.insert(row.name);
      const json example = paths.rewrite("", row.args);
      for (const json& value : not_booleans) {
        SCOPED_TRACE(row.name + " " + flag + ": " + value.dump());
        json args = example;
        args[flag] = value;
        const auto before = folder_state(work.path);
        const json reply = call(row.name, args);
        ++calls;
        EXPECT_EQ(reply_text(reply, "errorCode"), "bad_args") << reply.dump();
        EXPECT_EQ(reply_text(reply, "argument"), flag);
        EXPECT_NE(reply_text(reply, "error").find(flag), std::string::npos) << reply.dump();
        EXPECT_EQ(reply.value("mutated", true), false);
        EXPECT_TRUE(folder_state(work.path) == before) << "files changed under " << work.path;
      }
    }
  }
  // The verbs where a text or a number was read as false and wrote.
  for (const char* verb : {"kicad_sch_set_property", "kicad_edit_footprint", "kicad_netclasses", "kicad_custom_rules",
                           "kicad_panelize", "kicad_fp_create", "kicad_export_fab_package", "kicad_upgrade",
                           "kicad_install_library_bundle", "kicad_doc_params", "kicad_bom", "kicad_set_design_rules",
                           "kicad_add_body"})
    EXPECT_TRUE(covered.contains(verb)) << verb;
  // Aliases answer as the verbs they name.
  for (const char* alias : {"kicad_create_footprint", "kicad_create_symbol"}) {
    SCOPED_TRACE(alias);
    const json reply = call(alias, {{"libraryPath", (work.path / "New.pretty").string()}, {"name", "X"}, {"dryRun", "true"}});
    EXPECT_EQ(reply_text(reply, "errorCode"), "bad_args") << reply.dump();
    EXPECT_EQ(reply_text(reply, "argument"), "dryRun");
    EXPECT_FALSE(fs::exists(work.path / "New.pretty"));
  }
  std::cout << "[ flags ] " << covered.size() << " verbs, " << calls << " calls\n";
  EXPECT_TRUE(fs::is_empty(CatalogueTextsOptions::working_folder()))
      << folder_listing(CatalogueTextsOptions::working_folder());
}

// A relative path in any argument that names a path, nested ones included,
// is refused naming the argument, and nothing is read or written against the
// server's working folder: every served verb's example with each of its
// path arguments made relative.
TEST_F(CatalogueTexts, RelativePathsAreRefusedAndTheWorkingFolderStaysEmpty) {
  trelvo_test::TempDir work("catalogue-paths-");
  ExamplePaths paths(work.path);
  std::set<std::string> covered;
  std::size_t calls = 0;
  auto refused = [&](const std::string& verb, const json& args, const std::string& argument) {
    SCOPED_TRACE(verb + " " + argument + ": " + args.dump());
    const auto before = folder_state(work.path);
    const json reply = call(verb, args);
    ++calls;
    EXPECT_EQ(reply_text(reply, "errorCode"), "bad_args") << reply.dump();
    EXPECT_EQ(reply_text(reply, "argument"), argument);
    EXPECT_NE(reply_text(reply, "error").find(argument), std::string::npos) << reply.dump();
    EXPECT_TRUE(folder_state(work.path) == before) << "files changed under " << work.path;
  };
  for (const RunnableRow& row : runnable_rows()) {
    const json example = paths.rewrite("", row.args);
    for (const std::string& name : sketch_names(row.input)) {
      if (!trelvo::names_a_path(row.name, name)) continue;
      covered.insert(row.name);
      for (const char* relative : {"rel/New.kicad_sym", "C:/p/new.kicad_sch", "./x", "~/x.kicad_pcb"}) {
        json args = example;
        args[name] = name == "paths" ? json::array({relative}) : json(relative);
        refused(row.name, args, name);
      }
    }
  }
  // Nested paths: a footprint's model, the library symbol art is copied from.
  refused("kicad_install_footprint",
          {{"filePath", "/usr/share/kicad/footprints/Resistor_SMD.pretty/R_0603_1608Metric.kicad_mod"},
           {"model", {{"filePath", "models/R_0603.step"}}}},
          "model.filePath");
  refused("kicad_add_symbol_art",
          {{"libraryPath", (work.path / "Lib.kicad_sym").string()}, {"symbolName", "U"},
           {"artFrom", {{"libraryPath", "rel/Other.kicad_sym"}, {"symbolName", "V"}}}},
          "artFrom.libraryPath");
  // A path under an older name.
  refused("kicad_project_create", {{"directory", "rel/projects"}, {"name", "made"}}, "directory");
  // Paths inside lists: a list of project files, and a batch step's library.
  refused("kicad_cleanup_libs",
          {{"libraryPath", (work.path / "Lib.kicad_sym").string()},
           {"projects", {(work.path / "a.kicad_pro").string(), "rel/b.kicad_pro"}}},
          "projects");
  refused("kicad_sch_batch",
          {{"filePath", (work.path / "amp.kicad_sch").string()},
           {"ops", {{{"op", "wire"}, {"points", {{100, 46.19}, {100, 40}}}},
                    {{"op", "place_symbol"}, {"libId", "Mine:R"}, {"libraryPath", "rel/Mine.kicad_sym"}}}},
           {"dryRun", true}},
          "ops[1].libraryPath");
  for (const char* verb : {"kicad_sym_create", "kicad_panelize", "kicad_export_gerber", "kicad_export_pos",
                           "kicad_simulate", "kicad_project_create", "kicad_sch_set_property"})
    EXPECT_TRUE(covered.contains(verb)) << verb;
  std::cout << "[ paths ] " << covered.size() << " verbs, " << calls << " calls\n";
  EXPECT_TRUE(fs::is_empty(CatalogueTextsOptions::working_folder()))
      << folder_listing(CatalogueTextsOptions::working_folder());
}

// The check above sees a refused argument: a misspelt name sent to the one
// verb that refuses unknown names, and the reply shapes that say an argument
// is wrong or ignored.
TEST_F(CatalogueTexts, ARefusedOrIgnoredArgumentIsSeen) {
  trelvo_test::TempDir work("catalogue-refused-");
  ExamplePaths paths(work.path);
  const json args = {{"filePath", "C:/p/b.kicad_pcb"}, {"ref", "R1"}, {"x", 120}, {"y", 85}, {"rot", 90}, {"dryRun", true}};
  const json reply = command({{"command", "kicad_move_footprint"}, {"args", paths.rewrite("", args)}});
  EXPECT_FALSE(refused_argument(reply, args).empty()) << reply.dump();
  // unknown_argument is no user error by its words: the front asks for a report.
  EXPECT_TRUE(reply.contains("_reportIssues")) << reply.dump();

  struct Case {
    const char* what;
    json reply;
    bool refused;
  };
  const Case cases[] = {
      {"success", {{"success", true}}, false},
      {"a design fault", {{"success", false}, {"errorCode", "stale_board"}}, false},
      {"missing argument", {{"success", false}, {"errorCode", "missing_arg"}}, true},
      {"ignored example argument", {{"success", true}, {"ignoredArgs", {{"ref", "R1"}}}}, true},
      {"ignored other argument", {{"success", true}, {"ignoredArgs", {{"libraryName", "x"}}}}, false},
      {"worded refusal", {{"success", false}, {"error", "Unknown argument 'rot'"}}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(!refused_argument(c.reply, args).empty(), c.refused) << c.what;
}
