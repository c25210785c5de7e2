// The context of one verb call: the caller worked out once from the headers
// and the arguments, the catalogue row, and the document uses recorded after.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-trelvo/catalog.h"
#include "kicad-trelvo/road/road.h"
#include "tests/support/test_paths.h"

using nlohmann::json;
using kcore::CallerInfo;
namespace fs = std::filesystem;

TEST(CallerIdentity, HeadersYieldToCallerArgumentsButKeepTheirReason) {
  struct Case {
    CallerInfo header;
    json args;
    CallerInfo want;
    const char* why;
  };
  const Case kCases[] = {
      {{"?", "?", ""}, {{"caller", {{"aiThread", "agent-7"}}}}, {"agent-7", "?", ""}, "aiThread replaces ?"},
      {{"?", "?", ""}, {{"caller", {{"aiThread", "   "}}}}, {"?", "?", ""}, "a blank aiThread is ignored"},
      {{"h", "c", ""}, {{"caller", {{"aiThread", " a "}, {"containerName", "box"}}}}, {" a ", "box", ""},
       "taken untrimmed"},
      {{"h", "c", ""}, {{"caller", {{"aiThread", 5}, {"containerName", ""}}}}, {"h", "c", ""},
       "non-texts and empty texts are ignored"},
      {{"h", "c", ""}, {{"caller", "agent"}}, {"h", "c", ""}, "caller must be an object"},
      {{"h", "c", "from header"}, {{"reason", "from args"}}, {"h", "c", "from header"},
       "the header reason stays"},
      {{"h", "c", ""}, {{"reason", "from args"}}, {"h", "c", "from args"}, "the argument fills an empty reason"},
      {{"h", "c", ""}, {{"reason", ""}}, {"h", "c", ""}, "even the empty text"},
      {{"h", "c", ""}, {{"reason", 3}}, {"h", "c", ""}, "a reason must be a text"},
      {{"h", "c", ""}, json::array(), {"h", "c", ""}, "arguments that are no object"},
      {kcore::composite_step_caller(), {{"caller", {{"aiThread", "agent-7"}}}},
       {"agent-7", "", "a step of a composite verb"}, "a composite step"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(trelvo::caller_from_args(c.header, c.args), c.want);
    // The context works it out the same way, once, beside the verb's row.
    const trelvo::CallContext context = trelvo::make_call_context(c.header, "kicad_describe", c.args);
    EXPECT_EQ(context.caller, c.want);
    EXPECT_EQ(context.header_caller, c.header);
  }
}

TEST(CallContext, CarriesTheRowOfTheNameThatRuns) {
  const trelvo::CallContext known = trelvo::make_call_context({"a", "", ""}, "kicad_route_net", json::object());
  ASSERT_NE(known.spec, nullptr);
  EXPECT_EQ(known.spec, trelvo::find_verb("kicad_route_net"));
  EXPECT_EQ(known.verb, "kicad_route_net");
  EXPECT_EQ(known.kicad_frame_args, nullptr);
  EXPECT_EQ(trelvo::make_call_context({}, "kicad_no_such_verb", json::object()).spec, nullptr);
}

TEST(DocumentUses, RecordedForSuccessfulVerbsThatReachKicadOrOpenADocument) {
  struct Case {
    const char* verb;
    json args;
    bool success;
    CallerInfo header;
    std::vector<std::string> want;
    const char* why;
  };
  const CallerInfo h{"agent-1", "c", ""};
  const json two_paths = {{"filePath", "C:/p/a.kicad_pcb"}, {"path", "C:/p/a.kicad_sch"}};
  const Case kCases[] = {
      {"kicad_open_document", two_paths, true, h, {"a"}, "a file verb that opens a document"},
      {"kicad_route_net", {{"boardPath", "b.kicad_pcb"}, {"file", "c.kicad_sch"}, {"pcbPath", 7}}, true, h,
       {"b", "c"}, "every named document of a live verb"},
      {"kicad_open_board", {{"schematicPath", "s.kicad_sch"}, {"project", "p.kicad_pro"}}, true, h, {"p", "s"},
       "a window verb"},
      {"kicad_open_board", {{"board", "x.kicad_pcb"}}, true, h, {}, "an argument that names no document"},
      {"kicad_board_pads", two_paths, true, h, {}, "a file verb does not reach KiCad"},
      {"kicad_close_document", two_paths, true, h, {}, "closing is no use"},
      {"kicad_open_board", two_paths, false, h, {}, "a failed verb"},
      {"kicad_open_board", two_paths, true, kcore::composite_step_caller(), {}, "a composite step"},
      {"kicad_no_such_verb", two_paths, true, h, {}, "a name not catalogued"},
  };
  const fs::path dir = trelvo_test::make_temp_dir("zelk-calldocs-");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    fs::remove_all(dir);
    kcore::DocUsersRegistry reg(dir);
    const trelvo::CallContext context = trelvo::make_call_context(c.header, c.verb, c.args);
    trelvo::record_call_documents(context, c.args, {{"success", c.success}}, reg);
    std::vector<std::string> keys;
    for (const auto& [key, users] : reg.snapshot()) {
      keys.push_back(key);
      EXPECT_EQ(users.count("agent-1"), 1u);
    }
    EXPECT_EQ(keys, c.want);
  }
  fs::remove_all(dir);
}
