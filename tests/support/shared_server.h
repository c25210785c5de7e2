#pragma once
// One real server for a whole test suite, for tests that do not care which
// command it saw first. `Options` gives its start-up options and whether the
// first-command slot is used up before the tests run.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/http_client.h"
#include "tests/support/server_process.h"

namespace trelvo_test {

struct PlainServer {
  static ServerOptions options() { return {}; }
  static constexpr bool kWarmUp = true;
};

template <typename Options = PlainServer>
class SharedServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ServerProcess(Options::options());
    // Use up the first-command slot so later replies follow the usual rule.
    if (Options::kWarmUp) post_command(server_->port(), {{"command", "describe"}});
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static std::uint16_t port() { return server_->port(); }
  // A command that must answer HTTP 200; its JSON body.
  static nlohmann::json command(const nlohmann::json& body) {
    const HttpResult r = post_command(port(), body);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  }
  // One verb with its arguments.
  static nlohmann::json call(const std::string& verb, const nlohmann::json& args) {
    return command({{"command", verb}, {"args", args}});
  }
  static inline ServerProcess* server_ = nullptr;
};

}  // namespace trelvo_test
