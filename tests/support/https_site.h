#pragma once
// The loopback HTTPS test server (https_test_server.py) with a fresh
// self-signed certificate for 127.0.0.1: files written into dir() are served
// under base() + "/static/<file name>".

#include <filesystem>
#include <string>

#include <sys/types.h>

namespace trelvo_test {

class HttpsTestSite {
 public:
  HttpsTestSite();
  ~HttpsTestSite();
  HttpsTestSite(const HttpsTestSite&) = delete;
  HttpsTestSite& operator=(const HttpsTestSite&) = delete;

  // Empty when the server runs, else why it does not.
  const std::string& error() const { return error_; }
  // "https://127.0.0.1:PORT"
  const std::string& base() const { return base_; }
  // The certificate to trust.
  const std::filesystem::path& cert() const { return cert_; }
  // Where served files go.
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_, cert_;
  std::string base_, error_;
  pid_t pid_ = -1;
};

}  // namespace trelvo_test
