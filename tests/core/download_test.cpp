#include "kicad-core/kicad_env/download.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "kicad-core/kicad_env/software_gl.h"
#include "tests/support/files.h"
#include "tests/support/https_site.h"
#include "tests/support/peak_memory.h"
#include "tests/support/run_argv.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_paths.h"


namespace fs = std::filesystem;

namespace {

using trelvo_test::read_file;

std::string expected_body(std::size_t n, std::size_t start = 0) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((start + i) % 251);
  return s;
}

std::string openssl_sha256(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

class DownloadTest : public ::testing::Test {
 protected:
  // One self-signed server for the whole suite: making the key is the slow part.
  // A failure here is kept for SetUp to report: a fatal failure in the suite's
  // set-up would only mark the tests skipped.
  static void SetUpTestSuite() {
    site_ = new trelvo_test::HttpsTestSite();
    setup_error_ = site_->error();
    dir_ = site_->dir();
    cert_ = site_->cert();
    base_ = site_->base();
  }

  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(setup_error_.empty()) << setup_error_;
    out_ = trelvo_test::make_temp_dir("zelk-dl-out-");
    // The record of files written into KiCad's folders lands here, not in
    // the user's own state folder.
    state_env_.set("USERPROFILE", out_.string());
  }
  void TearDown() override { fs::remove_all(out_); }
  trelvo_test::ScopedEnv state_env_;

  kcore::DownloadOptions trusted() const {
    kcore::DownloadOptions o;
    o.ca_file = cert_;
    o.progress = [this](std::uint64_t mib) { told_.push_back(mib); };
    return o;
  }

  // Nothing is left in the output folder but what the test put there.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(out_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  static inline fs::path dir_, cert_;
  static inline trelvo_test::HttpsTestSite* site_ = nullptr;
  static inline std::string base_, setup_error_;
  fs::path out_;
  mutable std::vector<std::uint64_t> told_;  // the MiB each progress step was told at
};

TEST_F(DownloadTest, SelfSignedServerIsRefusedWithoutTrust) {
  const fs::path dest = out_ / "a.bin";
  kcore::DownloadOptions plain;
  auto r = kcore::download_file(base_ + "/file?size=100", dest, plain);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "download_failed");
  EXPECT_NE(r.error().message.find("certificate"), std::string::npos) << r.error().message;
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(DownloadTest, TrustedServerDownloadsWithAndWithoutLength) {
  struct Case {
    std::string path;
    std::size_t size;
    std::optional<std::uint64_t> known;
    bool total_known;
    std::uint64_t total;
  };
  const Case cases[] = {
      {"/file?size=300000", 300000, std::nullopt, true, 300000},
      {"/nolength?size=70000", 70000, std::nullopt, false, 0},
      {"/nolength?size=10", 10, 99, true, 99},
      {"/file?size=0", 0, std::nullopt, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const fs::path dest = out_ / "f.bin";
    auto o = trusted();
    o.known_size = c.known;
    auto r = kcore::download_file(base_ + c.path, dest, o);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->bytes, c.size);
    EXPECT_EQ(r->total_known, c.total_known);
    EXPECT_EQ(r->total, c.total);
    EXPECT_EQ(read_file(dest), expected_body(c.size));
    EXPECT_EQ(leftovers(), std::vector<std::string>{"f.bin"});
  }
}

TEST_F(DownloadTest, ExistingFileIsReplacedAndStalePartOverwritten) {
  const fs::path dest = out_ / "x.zip";
  std::ofstream(dest) << "old";
  std::ofstream(kcore::download_part_path(dest)) << std::string(5000, 'z');
  auto r = kcore::download_file(base_ + "/file?size=1000", dest, trusted());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(read_file(dest), expected_body(1000));
  EXPECT_EQ(leftovers(), std::vector<std::string>{"x.zip"});
}

TEST_F(DownloadTest, Sha256IsCheckedBeforeTheFileTakesItsName) {
  const fs::path dest = out_ / "pinned.bin";
  const std::string good = openssl_sha256(expected_body(123456));
  auto o = trusted();
  o.expected_sha256 = good;
  auto ok = kcore::download_file(base_ + "/file?size=123456", dest, o);
  ASSERT_TRUE(ok) << ok.error().message;

  std::ofstream(dest, std::ios::trunc) << "the earlier good copy";
  std::string upper = good;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  o.expected_sha256 = upper;  // case does not matter
  EXPECT_TRUE(kcore::download_file(base_ + "/file?size=123456", dest, o));

  std::ofstream(dest, std::ios::trunc) << "the earlier good copy";
  o.expected_sha256 = openssl_sha256(expected_body(123455));
  auto bad = kcore::download_file(base_ + "/file?size=123456", dest, o);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("SHA-256 of " + base_ + "/file?size=123456 is " + good + ", expected "),
            std::string::npos)
      << bad.error().message;
  EXPECT_EQ(read_file(dest), "the earlier good copy");
  EXPECT_EQ(leftovers(), std::vector<std::string>{"pinned.bin"});
}

TEST_F(DownloadTest, FailedAndCutDownloadsLeaveNothingBehind) {
  struct Case {
    std::string path;
    std::string message_part;
    std::chrono::seconds head_limit{60};
    std::chrono::seconds body_limit{900};
  };
  const Case cases[] = {
      {"/cut?size=3000000&send=1500000", "read failed after 1500000 bytes: "},
      {"/missing", "404"},
      {"/stall?send=2000", "read failed after 2000 bytes: the body did not arrive within 2 s", std::chrono::seconds(60),
       std::chrono::seconds(2)},
      {"/slowhead", "no response within 1 s", std::chrono::seconds(1)},
      {"/redirect?to=http://127.0.0.1:1/file", "Protocol \"http\" not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const fs::path dest = out_ / "cut.bin";
    auto o = trusted();
    o.head_limit = c.head_limit;
    o.body_limit = c.body_limit;
    auto r = kcore::download_file(base_ + c.path, dest, o);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find(c.message_part), std::string::npos) << r.error().message;
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(DownloadTest, RedirectsAreFollowedOnlyToHttps) {
  const fs::path dest = out_ / "r.bin";
  auto r = kcore::download_file(base_ + "/redirect?to=" + base_ + "/file%3Fsize%3D77", dest, trusted());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(read_file(dest), expected_body(77));
}

TEST_F(DownloadTest, OnlyHttpsUrlsAndWritableFolders) {
  auto plain = kcore::download_file("http://127.0.0.1:1/x", out_ / "x", trusted());
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message, "only https downloads are allowed: http://127.0.0.1:1/x");
  auto nofolder = kcore::download_file(base_ + "/file?size=1", out_ / "no" / "x", trusted());
  ASSERT_FALSE(nofolder);
  EXPECT_EQ(nofolder.error().message.rfind("cannot create " + (out_ / "no" / "x.part").string() + ": ", 0), 0u)
      << nofolder.error().message;
}

// The body's progress is told at every 25 MiB it passes, and a whole body
// that cannot take its name stays under the ".part" one.
TEST_F(DownloadTest, ProgressStepsAndWhatAFailedMoveLeaves) {
  struct Case {
    const char* why;
    std::size_t size;
    bool destination_is_a_folder;
    std::vector<std::uint64_t> told;
    std::vector<std::string> left;
  };
  const Case cases[] = {
      {"a 60 MiB download", 60u << 20, false, {25, 50}, {"big.bin"}},
      {"a destination the body cannot replace", 5000, true, {}, {"big.bin", "big.bin.part"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    fs::remove_all(out_);
    fs::create_directories(out_);
    told_.clear();
    const fs::path dest = out_ / "big.bin";
    if (c.destination_is_a_folder) {
      fs::create_directories(dest);
      std::ofstream(dest / "kept") << "x";
    }
    auto r = kcore::download_file(base_ + "/file?size=" + std::to_string(c.size), dest, trusted());
    EXPECT_EQ(told_, c.told);
    EXPECT_EQ(leftovers(), c.left);
    if (!c.destination_is_a_folder) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->bytes, c.size);
      continue;
    }
    ASSERT_FALSE(r);
    const std::string part = kcore::download_part_path(dest).string();
    EXPECT_EQ(r.error().message.rfind("cannot move " + part + " into place: ", 0), 0u) << r.error().message;
    EXPECT_EQ(read_file(part), expected_body(c.size));
  }
}

// ---- packages fetched into memory, and the software OpenGL package ----

// A ZIP written by Python's zipfile (DEFLATE): name=text pairs.
std::string python_zip(const fs::path& zip, const std::vector<std::pair<std::string, std::string>>& entries) {
  std::vector<std::string> argv = {"/usr/bin/python3", "-c",
                                   "import sys, zipfile\n"
                                   "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                                   "    for pair in sys.argv[2:]:\n"
                                   "        name, text = pair.split('=', 1)\n"
                                   "        z.writestr(name, text * 50)\n",
                                   zip.string()};
  for (const auto& [name, text] : entries) argv.push_back(name + "=" + text);
  const trelvo_test::ArgvResult r = trelvo_test::run_argv(argv);
  EXPECT_EQ(r.exit_code, 0) << "python3 zipfile: " << r.err;
  return read_file(zip);
}

std::vector<std::string> tree_of(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(e.path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(DownloadTest, FetchIntoMemoryKeepsItsPinAndItsLimits) {
  const std::string body = expected_body(5000);
  kcore::FetchOptions o;
  o.ca_file = cert_;
  auto plain = kcore::fetch_pcm_url(base_ + "/file?size=5000", o);
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(*plain, body);
  o.expected_sha256 = openssl_sha256(body);
  EXPECT_TRUE(kcore::fetch_pcm_url(base_ + "/file?size=5000", o));
  o.expected_sha256 = openssl_sha256(expected_body(4999));
  auto pinned = kcore::fetch_pcm_url(base_ + "/file?size=5000", o);
  ASSERT_FALSE(pinned);
  EXPECT_EQ(pinned.error().code, "download_failed");
  EXPECT_NE(pinned.error().message.find("SHA-256 of "), std::string::npos) << pinned.error().message;
  o.expected_sha256.reset();
  o.most_bytes = 1000;
  auto big = kcore::fetch_pcm_url(base_ + "/file?size=5000", o);
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().message.find("larger than 1000 bytes"), std::string::npos) << big.error().message;
  EXPECT_FALSE(kcore::fetch_pcm_url(base_ + "/missing", {.ca_file = cert_}));
  EXPECT_FALSE(kcore::fetch_pcm_url("http://127.0.0.1:1/x", {}));
  kcore::FetchOptions untrusted;  // the self-signed server is not trusted by default
  EXPECT_FALSE(kcore::fetch_pcm_url(base_ + "/file?size=10", untrusted));
}

TEST_F(DownloadTest, SoftwareGlPackageIsRefusedOnAWrongHashAndDeployedOnTheRightOne) {
  const std::string zip = python_zip(dir_ / "mesa.zip", {{"x64/opengl32.dll", "GL"},
                                                         {"x64/libgallium_wgl.dll", "GALLIUM"},
                                                         {"x64/dxil.dll", "DXIL"}});
  const fs::path bin = out_ / "KiCad" / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "pcbnew.exe") << "exe";
  std::ofstream(bin / "kicad.exe") << "exe";
  const std::vector<std::string> before = tree_of(out_);

  kcore::FetchOptions o;
  o.ca_file = cert_;
  o.expected_sha256 = openssl_sha256(zip + "x");
  auto refused = kcore::enable_software_gl(base_ + "/static/mesa.zip", o, {bin});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "download_failed");
  EXPECT_EQ(tree_of(out_), before) << "a refused package writes nothing";

  o.expected_sha256 = openssl_sha256(zip);
  std::vector<std::string> heard;
  auto done = kcore::enable_software_gl(base_ + "/static/mesa.zip", o, {bin},
                                        [&](const std::string& f) { heard.push_back(f); });
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(done->enabledIn, std::vector<std::string>{bin.string()});
  EXPECT_TRUE(done->errors.empty());
  EXPECT_EQ(heard, done->enabledIn);
  std::string dxil;
  for (int i = 0; i < 50; ++i) dxil += "DXIL";
  EXPECT_EQ(read_file(bin / "dxil.dll"), dxil) << "inflated from Python's DEFLATE";
  EXPECT_EQ(tree_of(bin), (std::vector<std::string>{"dxil.dll", "kicad.exe", "kicad.exe.local", "libgallium_wgl.dll",
                                                    "opengl32.dll", "pcbnew.exe", "pcbnew.exe.local"}));
  EXPECT_EQ(read_file(bin / "pcbnew.exe.local"), "");
}

// A package that never ends is cut at the cap on its way to disk: the
// process never holds it, and nothing of it is left beside KiCad.
TEST_F(DownloadTest, SoftwareGlPackageWithoutEndStopsAtTheCapOutsideMemory) {
  const fs::path bin = out_ / "KiCad" / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "pcbnew.exe") << "exe";
  const std::vector<std::string> before = tree_of(out_);
  kcore::FetchOptions o;
  o.ca_file = cert_;
  o.expected_sha256 = std::string(64, '0');
  o.most_bytes = 96u << 20;
  trelvo_test::reset_peak_resident(getpid());
  const std::uint64_t start = trelvo_test::peak_resident_bytes(getpid());
  auto endless = kcore::enable_software_gl(base_ + "/nolength?size=" + std::to_string(200u << 20), o, {bin});
  const std::uint64_t peak = trelvo_test::peak_resident_bytes(getpid());
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().code, "download_failed");
  EXPECT_NE(endless.error().message.find("larger than 100663296 bytes"), std::string::npos) << endless.error().message;
  ASSERT_GT(start, 0u);
  if (trelvo_test::kResidentBoundsHold) { EXPECT_LT(peak - start, 32u << 20) << "the body went to disk, not memory"; }
  EXPECT_EQ(tree_of(out_), before);
}

TEST_F(DownloadTest, SoftwareGlTargetsAndPerFolderFailures) {
  const fs::path a = out_ / "A" / "bin", b = out_ / "B" / "Bin", c = out_ / "C";
  fs::create_directories(a);
  fs::create_directories(b);
  fs::create_directories(c / "bin");
  auto install = [](std::string bin, std::string base) {
    kcore::KicadInstall i;
    i.binDir = std::move(bin);
    i.baseDir = std::move(base);
    return i;
  };
  const auto targets = kcore::software_gl_targets({install(a.string(), ""), install(a.string() + "/", ""),
                                                   install(b.string(), ""), install("", c.string()),
                                                   install((out_ / "gone").string(), "")});
  EXPECT_EQ(targets, (std::vector<fs::path>{a, b, c / "bin"})) << "same folder once; Bin kept; base + bin; missing dropped";

  const std::string no_dxil = python_zip(out_ / "two.zip", {{"opengl32.dll", "GL"}, {"libgallium_wgl.dll", "G"}});
  const kcore::ByteView bytes(reinterpret_cast<const std::uint8_t*>(no_dxil.data()), no_dxil.size());
  fs::permissions(b, fs::perms::owner_write, fs::perm_options::remove);
  auto done = kcore::deploy_software_gl(bytes, {a, b});
  fs::permissions(b, fs::perms::owner_write, fs::perm_options::add);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->enabledIn.empty());
  ASSERT_EQ(done->errors.size(), 2u);
  EXPECT_EQ(done->errors[0], a.string() + ": dxil.dll missing from the Mesa zip");
  if (::geteuid() != 0) {
    EXPECT_EQ(done->errors[1], b.string() + ": permission denied (writing KiCad's bin needs elevation)");
  }
  EXPECT_TRUE(fs::exists(a / "opengl32.dll")) << "what came before the failure stays";

  const std::string junk = "not a zip at all";
  auto bad = kcore::deploy_software_gl(kcore::ByteView(reinterpret_cast<const std::uint8_t*>(junk.data()), junk.size()), {a});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "download_failed");
}

}  // namespace
