#include "kicad-core/base/hashing.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <openssl/evp.h>

namespace kcore {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of each Base64 character; -1 for others, -2 for skipped white space.
struct DecodeTable {
  signed char v[256];
  constexpr DecodeTable() : v() {
    for (auto& x : v) x = -1;
    for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
    v[static_cast<unsigned char>('\t')] = -2;
    v[static_cast<unsigned char>('\n')] = -2;
    v[static_cast<unsigned char>('\r')] = -2;
    v[static_cast<unsigned char>(' ')] = -2;
  }
};
constexpr DecodeTable kDecode;

// The character starting at text[i] as it appears in an error message:
// printable ones as they are, the rest as escapes.
std::string quoted_char(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  std::string body;
  if (c == '\'') {
    body = "\\'";
  } else if (c == '\\') {
    body = "\\\\";
  } else if (c == 0) {
    body = "\\0";
  } else if (c < 0x20 || c == 0x7f) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
    body = buf;
  } else if (c < 0x80) {
    body = std::string(1, static_cast<char>(c));
  } else {
    // A multi-byte character: decode it to decide between itself and an escape.
    std::size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
    std::uint32_t cp = len == 4 ? c & 0x07 : len == 3 ? c & 0x0f : c & 0x1f;
    bool ok = len > 1 && i + len <= text.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      ok = (cc & 0xc0) == 0x80;
      cp = (cp << 6) | (cc & 0x3f);
    }
    if (!ok) cp = 0xfffd;
    if (ok && cp >= 0xa0) {
      body = std::string(text.substr(i, len));
    } else {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
      body = buf;
    }
  }
  return "'" + body + "'";
}

}  // namespace

namespace {

// The digest's implementation, fetched once: a fetch per digest would take
// the provider's locks every time.
const EVP_MD* sha256_md() {
  static EVP_MD* md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (!fetched) throw std::runtime_error("libcrypto has no SHA-256");
    return fetched;
  }();
  return md;
}

std::string hex_of(const unsigned char* raw, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[raw[i] >> 4];
    out[2 * i + 1] = kHex[raw[i] & 15];
  }
  return out;
}

[[noreturn]] void digest_failed(const char* step) {
  throw std::runtime_error(std::string("SHA-256 failed in libcrypto (") + step + ")");
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_, sha256_md(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx_);
    digest_failed("init");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

Sha256::Sha256(const Sha256& other) : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_MD_CTX_copy_ex(ctx_, other.ctx_) != 1) {
    EVP_MD_CTX_free(ctx_);
    digest_failed("copy");
  }
}

Sha256& Sha256::operator=(const Sha256& other) {
  if (this != &other && EVP_MD_CTX_copy_ex(ctx_, other.ctx_) != 1) digest_failed("copy");
  return *this;
}

Sha256::Sha256(Sha256&& other) noexcept : ctx_(other.ctx_) { other.ctx_ = nullptr; }

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  std::swap(ctx_, other.ctx_);
  return *this;
}

void Sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1) digest_failed("update");
}

std::string Sha256::finish_raw() {
  unsigned char raw[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx_, raw, &n) != 1 || n != 32) digest_failed("final");
  return std::string(reinterpret_cast<const char*>(raw), n);
}

std::string Sha256::finish_hex() {
  const std::string raw = finish_raw();
  return hex_of(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char raw[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), raw, &n, sha256_md(), nullptr) != 1 || n != 32)
    digest_failed("digest");
  return hex_of(raw, n);
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t(p[i]) << 16) | (std::uint32_t(p[i + 1]) << 8) | p[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t(p[i]) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t(p[i]) << 16) | (std::uint32_t(p[i + 1]) << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t acc = 0;
  int bits = 0;
  bool padding = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    const signed char v = kDecode.v[static_cast<unsigned char>(ch)];
    if (v == -2) continue;
    if (ch == '=') {
      padding = true;
      continue;
    }
    if (padding) return core_error("invalid_base64", "base64 data after padding");
    if (v < 0) return core_error("invalid_base64", "invalid base64 character " + quoted_char(text, i));
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

}  // namespace kcore
