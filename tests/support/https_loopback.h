#pragma once
// A loopback HTTPS server (tests/support/https_test_server.py) with a
// self-signed certificate made for it: tests trust `cert` as their CA file.
// Files placed in `dir` are served under /static/NAME.

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace trelvo_test {

class HttpsLoopback {
 public:
  // Starts the server; on failure `error` says why (a missing openssl or
  // python3, or no port within 60 s) and `base` is empty.
  HttpsLoopback();
  ~HttpsLoopback();
  HttpsLoopback(const HttpsLoopback&) = delete;
  HttpsLoopback& operator=(const HttpsLoopback&) = delete;

  std::filesystem::path dir;
  std::filesystem::path cert;
  std::string base;  // "https://127.0.0.1:PORT"
  std::string error;

 private:
  pid_t pid_ = -1;
};

}  // namespace trelvo_test
