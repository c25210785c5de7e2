#include "kicad-trelvo/families/routing/freerouting_replies.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/freerouting/freerouting_install.h"

using nlohmann::json;

namespace {

TEST(FreeroutingReplies, NotInstalledOffersTheInstallAndAsksFirst) {
  kcore::FreeroutingLocation location;
  location.home = "/home/u/.local/share/Zelk Bridge/freerouting";
  location.url = std::string(kcore::kFreeroutingDownloadUrl);
  location.kind = "msi";
  const json reply = trelvo::freerouting_not_installed_reply(location);
  EXPECT_EQ(reply["success"], false);
  EXPECT_EQ(reply["errorCode"], "freerouting_not_installed");
  EXPECT_EQ(reply["engine"], "freerouting");
  EXPECT_EQ(reply["mutated"], false);
  EXPECT_EQ(reply["error"], "Freerouting is not installed on this box");
  EXPECT_EQ(reply["install"], (json{{"call", "kicad_freerouting {\"action\":\"install\"}"}, {"elevation", "none"}}));
  EXPECT_EQ(reply["dir"], "/home/u/.local/share/Zelk Bridge/freerouting");
  EXPECT_EQ(reply["download"]["mb"], 88);
  EXPECT_EQ(reply["download"]["bytes"], 88'235'097);
  EXPECT_EQ(reply["_hint"],
            "ASK THE USER BEFORE INSTALLING: Freerouting 2.4.1 is a 88 MB download and 141 MB on disk (its own Java "
            "runtime, no UAC, into /home/u/.local/share/Zelk Bridge/freerouting). If they say yes, call "
            "kicad_freerouting {\"action\":\"install\"} (about a minute), then this autoroute call again. If they "
            "would rather not install anything, engine ai routes now with kicad_route_net: kicad_autoroute "
            "{\"engine\":\"ai\"}.");
}

}  // namespace
