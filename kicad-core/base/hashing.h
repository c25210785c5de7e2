#pragma once
// Our own SHA-256 and Base64 (standard alphabet, with padding).

#include <cstdint>
#include <string>
#include <string_view>

#include "kicad-core/base/util.h"

namespace kcore {

// FIPS 180-4 digest as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// Incremental form, for data that arrives in pieces.
class Sha256 {
 public:
  Sha256();
  void update(std::string_view bytes);
  // The 32-byte digest; the object must not be updated afterwards.
  std::string finish_raw();
  std::string finish_hex();

 private:
  void block(const unsigned char* p);
  std::uint32_t h_[8];
  unsigned char buf_[64];
  std::size_t buffered_ = 0;
  std::uint64_t total_ = 0;
};

// RFC 4648 Base64 with "=" padding and no line breaks.
std::string base64_encode(std::string_view bytes);

// Skips tab, line feed, carriage return and blank anywhere; only "=" and
// those may follow the first "="; left-over bits are dropped. The error
// value is a text.
Result<std::string> base64_decode(std::string_view text);

}  // namespace kcore
