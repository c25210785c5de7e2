#include "kicad-core/server_state/doc_users.h"

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/files.h"
#include "tests/support/test_paths.h"

using nlohmann::json;
using kcore::CallerInfo;
namespace fs = std::filesystem;

namespace {

using trelvo_test::read_file;

class DocUsersTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = trelvo_test::make_temp_dir("zelk-docusers-"); }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

}  // namespace

TEST(CallerIdentity, CurrentCallerBelongsToTheThreadAndBlankClearsIt) {
  kcore::set_current_caller({"", " ", ""});
  EXPECT_FALSE(kcore::current_caller());
  EXPECT_EQ(kcore::caller_name_or_unknown(), "unknown");
  kcore::set_current_caller({" agent ", "", ""});
  EXPECT_EQ(kcore::caller_name_or_unknown(), " agent ");
  EXPECT_EQ(kcore::caller_or_current(std::string("given")), "given");
  kcore::set_current_caller({" ", "", "just a reason"});
  EXPECT_EQ(kcore::caller_name_or_unknown(), "unknown");
  EXPECT_TRUE(kcore::current_caller());

  // Another worker never sees this thread's caller, and this one keeps its own.
  kcore::set_current_caller({"agent-a", "box-a", ""});
  std::string seen_elsewhere = "unset";
  std::thread other([&] {
    seen_elsewhere = kcore::caller_name_or_unknown();
    kcore::set_current_caller({"agent-b", "box-b", ""});
  });
  other.join();
  EXPECT_EQ(seen_elsewhere, "unknown");
  EXPECT_EQ(kcore::current_caller_thread(), "agent-a");

  // A scope puts the previous caller back (a composite step inside a verb).
  {
    kcore::CallerScope step(kcore::composite_step_caller());
    EXPECT_EQ(kcore::current_caller_thread(), "kicad-trelvo");
  }
  EXPECT_EQ(kcore::current_caller_thread(), "agent-a");
  kcore::set_current_caller(CallerInfo{});
  EXPECT_FALSE(kcore::current_caller());
}

TEST(CallerIdentity, WorkerSlotIsFilledForAVerbAndRestored) {
  EXPECT_EQ(kcore::thread_doc_user(), std::make_pair(std::string(), std::string()));
  {
    kcore::DocUserSlotScope outer({"?", "?", ""}, {"agent-1", "?", "why"});
    EXPECT_EQ(kcore::thread_doc_user(), std::make_pair(std::string("agent-1"), std::string("why")));
    {
      kcore::DocUserSlotScope step(kcore::composite_step_caller(), kcore::composite_step_caller());
      EXPECT_EQ(kcore::thread_doc_user().first, "agent-1");  // a step leaves the slot alone
    }
    {
      kcore::DocUserSlotScope nested({"x", "", ""}, {"agent-2", "", ""});
      EXPECT_EQ(kcore::thread_doc_user().first, "agent-2");
    }
    EXPECT_EQ(kcore::thread_doc_user().first, "agent-1");
  }
  EXPECT_EQ(kcore::thread_doc_user().first, "");
}

TEST(CallerIdentity, AnonymousNames) {
  const std::pair<const char*, bool> kCases[] = {
      {"", true},           {"  ", true},         {"?", true},
      {" ? ", true},        {"Unknown", true},    {" UNKNOWN ", true},
      {"kicad-trelvo", true}, {"kicad trelvo (self)", true}, {" kicad-trelvo", false},
      {"agent-7", false},   {"unknowns", false},
  };
  for (auto [name, anonymous] : kCases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(kcore::is_anonymous_caller(name), anonymous);
  }
}

TEST(DocumentKeys, FromPathsAndWindowTitleNames) {
  const std::pair<const char*, const char*> kCases[] = {
      {"C:\\Proj\\Board.KICAD_PCB", "board"},
      {"Board", "board"},
      {"C:/x/readme.txt", nullptr},
      {"notes.txt", "notes.txt"},
      {"  /home/u/Amp.kicad_sch ", "amp"},
      {"/p/.kicad_pro", nullptr},
      {"", nullptr},
      {"   ", nullptr},
      {"/p/\xC3\x84RGER.kicad_pcb", "\xC3\xA4rger"},  // Unicode lower case
      {"D:/a.b/Thing.v2.kicad_pro", "thing.v2"},
  };
  for (auto [text, key] : kCases) {
    SCOPED_TRACE(text);
    const auto got = kcore::document_from_path(text);
    if (!key) EXPECT_FALSE(got) << *got;
    else EXPECT_EQ(got.value_or("<none>"), key);
  }
}

TEST_F(DocUsersTest, OnlyNamedDesignDocumentsOfKnownCallersAreRecorded) {
  struct Case {
    std::vector<std::string> named;
    CallerInfo header;
    CallerInfo effective;
    std::vector<std::string> want;
    const char* why;
  };
  const CallerInfo h{"agent-1", "c", ""};
  const std::vector<std::string> two_paths = {"C:/p/a.kicad_pcb", "C:\\p\\A.kicad_sch"};
  const Case kCases[] = {
      {two_paths, h, h, {"a"}, "one document, once"},
      {{"b.kicad_pcb", " c.kicad_sch ", "d.kicad_pro"}, h, h, {"b", "c", "d"}, "every named document"},
      {{"notes.txt", "", "C:/p/"}, h, h, {}, "no design file"},
      {two_paths, h, {"?", "", ""}, {}, "anonymous"},
      {two_paths, h, {"Unknown", "", ""}, {}, "anonymous"},
      {two_paths, kcore::composite_step_caller(), {"agent-9", "", ""}, {}, "a composite step"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    fs::remove_all(dir_);
    kcore::DocUsersRegistry reg(dir_);
    kcore::record_document_use(c.named, c.effective, c.header, reg);
    std::vector<std::string> keys;
    for (const auto& [key, users] : reg.snapshot()) {
      keys.push_back(key);
      EXPECT_EQ(users.count(c.effective.thread), 1u);
    }
    EXPECT_EQ(keys, c.want);
    EXPECT_EQ(fs::exists(reg.file_path()), !c.want.empty());
  }
}

TEST_F(DocUsersTest, UsersExpireAfterTwelveHours) {
  const std::int64_t now = 1'000'000;
  std::ofstream(dir_ / "kicad-trelvo-doc-users.json")
      << json{{"amp", {{"old", now - 43'200}, {"recent", now - 43'199}, {"future", now + 50},
                       {"?", now}, {"me", now - 5}}}}.dump();
  kcore::DocUsersRegistry reg(dir_);
  // Listing: newest first, without the asker, the anonymous and the expired.
  EXPECT_EQ(reg.other_users("amp", "me", now), (std::vector<std::string>{"future", "recent"}));
  EXPECT_TRUE(reg.other_users("nothing", "me", now).empty());
  // The next recording at `now` drops the one seen 43,200 s ago.
  reg.record_use({"other"}, "me", now);
  const auto users = reg.snapshot().at("amp");
  EXPECT_EQ(users.count("old"), 0u);
  EXPECT_EQ(users.count("recent"), 1u);
  // A document whose every user expired disappears.
  reg.record_use({"later"}, "me", now + 100'000);
  EXPECT_EQ(reg.snapshot().size(), 1u);
  // The file is compact JSON with no final newline, and loads back.
  const std::string text = read_file(reg.file_path());
  EXPECT_EQ(text, R"({"later":{"me":1100000}})");
  kcore::DocUsersRegistry again(dir_);
  EXPECT_EQ(again.snapshot(), reg.snapshot());
}

TEST_F(DocUsersTest, PruneKeepsOnlyOpenDocumentsAndBadFilesReadEmpty) {
  kcore::DocUsersRegistry reg(dir_);
  reg.record_use({"amp", "psu", "cpu"}, "agent", 10);
  reg.prune({"C:\\x\\AMP.kicad_pcb", "Psu", "/some/readme.txt"});
  std::vector<std::string> keys;
  for (const auto& [key, users] : reg.snapshot()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"amp", "psu"}));
  reg.prune({});
  EXPECT_TRUE(reg.snapshot().empty());

  for (const char* bad : {"nope", "[]", R"({"a":{"t":"x"}})", R"({"a":5})", R"({"a":{"t":1.5}})"}) {
    SCOPED_TRACE(bad);
    std::ofstream(dir_ / "kicad-trelvo-doc-users.json") << bad;
    kcore::DocUsersRegistry r(dir_);
    EXPECT_TRUE(r.snapshot().empty());
  }
}
