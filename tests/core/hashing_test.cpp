#include "kicad-core/base/hashing.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cctype>
#include <random>
#include <string>

namespace {

std::string openssl_sha256_hex(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string openssl_base64(const std::string& data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string random_bytes(std::mt19937& rng, std::size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

TEST(Sha256, StandardVectors) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kcore::sha256_hex(c.input), c.digest) << c.input.substr(0, 20);
  }
}

TEST(Sha256, AgreesWithOpenSslOnEveryLengthAroundTheBlockEdges) {
  std::mt19937 rng(20261213);
  for (std::size_t n = 0; n <= 300; ++n) {
    const std::string data = random_bytes(rng, n);
    const std::string ours = kcore::sha256_hex(data);
    ASSERT_EQ(ours, openssl_sha256_hex(data)) << "length " << n;
    ASSERT_EQ(ours.size(), 64u);
    ASSERT_EQ(ours.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  for (std::size_t n : {1023u, 4096u, 65537u, 1000003u}) {
    const std::string data = random_bytes(rng, n);
    EXPECT_EQ(kcore::sha256_hex(data), openssl_sha256_hex(data)) << "length " << n;
  }
}

TEST(Sha256, PiecewiseUpdatesGiveTheSameDigest) {
  std::mt19937 rng(7);
  const std::string data = random_bytes(rng, 5000);
  kcore::Sha256 h;
  for (std::size_t at = 0; at < data.size();) {
    const std::size_t take = std::min<std::size_t>(rng() % 130, data.size() - at);
    h.update(std::string_view(data).substr(at, take));
    at += take;
  }
  EXPECT_EQ(h.finish_hex(), openssl_sha256_hex(data));
}

// A board's revision continues a copy of the stream where the edited text
// parts from the old one: a copy must carry the state, and finishing one
// must not disturb the other.
TEST(Sha256, ACopyContinuesOnItsOwn) {
  std::mt19937 rng(11);
  const std::string shared = random_bytes(rng, 3 * 64 + 17);
  const std::string left = random_bytes(rng, 1000), right = random_bytes(rng, 70);
  kcore::Sha256 h;
  h.update(shared);
  kcore::Sha256 copy(h);
  kcore::Sha256 assigned;
  assigned.update("something else first");
  assigned = h;
  h.update(left);
  EXPECT_EQ(h.finish_hex(), openssl_sha256_hex(shared + left));
  copy.update(right);
  EXPECT_EQ(copy.finish_hex(), openssl_sha256_hex(shared + right));
  EXPECT_EQ(assigned.finish_hex(), openssl_sha256_hex(shared));
  kcore::Sha256 started;
  started.update(left);
  kcore::Sha256 moved(std::move(started));
  kcore::Sha256 target;
  target = std::move(moved);
  target.update(right);
  EXPECT_EQ(target.finish_hex(), openssl_sha256_hex(left + right));
}

TEST(Base64, Rfc4648Vectors) {
  struct Case {
    const char* plain;
    const char* encoded;
  };
  const Case cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                        {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                        {"foobar", "Zm9vYmFy"}};
  for (const Case& c : cases) {
    EXPECT_EQ(kcore::base64_encode(c.plain), c.encoded);
    const auto back = kcore::base64_decode(c.encoded);
    ASSERT_TRUE(back) << c.encoded;
    EXPECT_EQ(*back, c.plain);
  }
  EXPECT_EQ(kcore::base64_encode(std::string("\xfb\xff\xbf", 3)), "+/+/") << "standard alphabet";
}

TEST(Base64, AgreesWithOpenSslAndRoundTripsOnRandomData) {
  std::mt19937 rng(4648);
  for (std::size_t n = 0; n <= 200; ++n) {
    const std::string data = random_bytes(rng, n);
    const std::string encoded = kcore::base64_encode(data);
    ASSERT_EQ(encoded, openssl_base64(data)) << "length " << n;
    const auto decoded = kcore::base64_decode(encoded);
    ASSERT_TRUE(decoded) << decoded.error().message;
    ASSERT_EQ(*decoded, data) << "length " << n;
  }
  const std::string big = random_bytes(rng, 1 << 20);
  EXPECT_EQ(kcore::base64_encode(big), openssl_base64(big));
}

TEST(Base64, DecoderLeniencyAndErrors) {
  struct Case {
    std::string text;
    std::string bytes_or_error;
    bool ok;
  };
  const Case cases[] = {
      {"Zm9v\r\nYmFy", "foobar", true},
      {" Zm 9v\tYg = = ", "foob", true},
      {"Zg", "f", true},                  // no padding
      {"Zh==", "f", true},                // non-zero left-over bits are dropped
      {"Zm9vY", "foo", true},             // a lone sixth of a byte is dropped
      {"====", "", true},
      {"Zg==Zg==", "base64 data after padding", false},
      {"Zg==!", "base64 data after padding", false},
      {"Zm9v!", "invalid base64 character '!'", false},
      {"Zm-_", "invalid base64 character '-'", false},  // URL-safe alphabet is refused
      {"Zm'v", "invalid base64 character '\\''", false},
      {std::string("Zm\0v", 4), "invalid base64 character '\\0'", false},
      {"Zm\x1bv", "invalid base64 character '\\u{1b}'", false},
      {"Zm\xc3\xa9v", "invalid base64 character '\xc3\xa9'", false},
      {"Zm\xc2\x85v", "invalid base64 character '\\u{85}'", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = kcore::base64_decode(c.text);
    ASSERT_EQ(static_cast<bool>(got), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.bytes_or_error);
    } else {
      EXPECT_EQ(got.error().message, c.bytes_or_error);
    }
  }
}

}  // namespace

TEST(Sha256, WrittenDigestsAreSixtyFourHexDigitsOfEitherCase) {
  const std::string lower = kcore::sha256_hex("abc");
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    std::string text;
    bool digest;
  } cases[] = {{lower, true},        {upper, true},          {lower.substr(1), false}, {lower + "0", false},
               {" " + lower.substr(1), false}, {lower.substr(1) + "g", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(kcore::is_sha256_hex(c.text), c.digest) << '"' << c.text << '"';
}
