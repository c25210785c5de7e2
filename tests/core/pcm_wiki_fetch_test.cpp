// The maker's private wiki behind add-on fetches: a refused wiki page is
// fetched once more through the (fake) host application, whose reply is read
// key by key; other hosts and other failures never reach the host.
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/base/hashing.h"
#include "kicad-core/host/pcm_wiki_fetch.h"
#include "tests/support/fake_desktop_api.h"

using nlohmann::json;

class PcmWikiFetch : public trelvo_test::DesktopApiTest {};

TEST_F(PcmWikiFetch, ARefusedWikiPageComesThroughTheSignedInHost) {
  use_fake_host();
  const std::string saved = (home_ / "saved.json").string();
  std::ofstream(saved) << "from a file";
  std::string inner_error;
  const kcore::PcmFetch inner = [&](const std::string&, std::uint32_t, std::uint64_t) -> kcore::Result<std::string> {
    return kcore::core_error("fetch_failed", inner_error);
  };
  const kcore::PcmFetch fetch = kcore::pcm_fetch_with_wiki_fallback(inner, "https://wiki.test");
  struct Case {
    const char* name;
    std::string url;
    std::string first;  // the anonymous fetch's failure
    std::string host;   // the host's reply body; empty: the host is never asked
    std::string want;   // the bytes, or the failure text
    bool ok;
  };
  const std::string page = "https://wiki.test/api/pages/x/repository.json";
  const Case cases[] = {
      {"base64 body", page, "HTTPError: http status: 404", R"({"success":true,"base64":")" + kcore::base64_encode("abc") + "\"}", "abc", true},
      {"text body in output data", page, "http status: 401", R"({"success":true,"output":{"data":{"text":"plain"}}})", "plain", true},
      {"a file the host saved", page, "403", R"({"success":true,"savedTo":")" + saved + "\"}", "from a file", true},
      {"the host is refused too", page, "HTTPError: http status: 404", R"({"success":true,"httpStatus":403})",
       "HTTPError: http status: 404; then HTTPError: http status: 403 (signed in through Zelk Bridge)", false},
      {"no body the bridge knows", page, "404", R"({"success":true,"weird":1})",
       "404; then wiki session fetch answered without a body field the bridge knows (keys: success, weird)", false},
      {"another host's 404 fails at once", "https://other.test/r.json", "HTTPError: http status: 404", "", "HTTPError: http status: 404", false},
      {"a wiki time-out is not a refusal", page, "TimeoutError: timed out", "", "TimeoutError: timed out", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api_.clear();
    inner_error = c.first;
    api_.set_responder([&](const trelvo_test::RecordedRequest&) { return trelvo_test::FakeDesktopReply{200, c.host}; });
    const kcore::Result<std::string> got = fetch(c.url, 5, kcore::kPcmIndexCap);
    ASSERT_EQ(static_cast<bool>(got), c.ok) << (got ? *got : got.error().message);
    EXPECT_EQ(got ? *got : got.error().message, c.want);
    const auto asked = api_.command_args("desktop_wiki_fetch");
    ASSERT_EQ(asked.size(), c.host.empty() ? 0u : 1u);
    if (!asked.empty()) { EXPECT_EQ(asked[0]["url"], c.url); }
  }
}
