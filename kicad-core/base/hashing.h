#pragma once
// SHA-256 (libcrypto's, which uses the CPU's SHA instructions where it has
// them) and our own Base64 (standard alphabet, with padding).

#include <cstdint>
#include <string>
#include <string_view>

#include "kicad-core/base/util.h"

struct evp_md_ctx_st;

namespace kcore {

// FIPS 180-4 digest as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// True for a SHA-256 digest written out: exactly 64 hexadecimal digits, of
// either case (callers compare its lower-case form).
bool is_sha256_hex(std::string_view text);

// Incremental form, for data that arrives in pieces. A copy carries the
// state so far, so one stream can be continued two ways.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256& other);
  Sha256& operator=(const Sha256& other);
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;

  void update(std::string_view bytes);
  // The 32-byte digest; the object must not be updated afterwards.
  std::string finish_raw();
  std::string finish_hex();

 private:
  evp_md_ctx_st* ctx_ = nullptr;
};

// RFC 4648 Base64 with "=" padding and no line breaks.
std::string base64_encode(std::string_view bytes);

// Skips tab, line feed, carriage return and blank anywhere; only "=" and
// those may follow the first "="; left-over bits are dropped. The error
// value is a text.
Result<std::string> base64_decode(std::string_view text);

}  // namespace kcore
