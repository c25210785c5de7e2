#include "kicad-core/base/png_image.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <new>
#include <vector>

#include <png.h>

#include "kicad-platform/files.h"

namespace kcore {

namespace fs = std::filesystem;

std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(const fs::path& file) {
  const std::optional<std::string> bytes = kplat::read_file(file);
  if (!bytes || bytes->size() < 24) return std::nullopt;
  std::array<unsigned char, 24> head{};
  std::copy_n(bytes->begin(), head.size(), head.begin());
  static constexpr unsigned char kSig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  for (int i = 0; i < 8; ++i)
    if (head[i] != kSig[i]) return std::nullopt;
  auto be32 = [&](int at) {
    return (std::uint32_t(head[at]) << 24) | (std::uint32_t(head[at + 1]) << 16) |
           (std::uint32_t(head[at + 2]) << 8) | std::uint32_t(head[at + 3]);
  };
  return std::pair{be32(16), be32(20)};
}

std::optional<std::string> fit_png(const fs::path& file, std::uint32_t width, std::uint32_t height) {
  std::string bytes;
  if (std::optional<std::string> why = kplat::read_file(file, bytes)) return why;
  png_image in{};
  in.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&in, bytes.data(), bytes.size())) return std::string(in.message);
  in.format = PNG_FORMAT_RGBA;
  std::vector<png_byte> src(PNG_IMAGE_SIZE(in));
  if (!png_image_finish_read(&in, nullptr, src.data(), 0, nullptr)) return std::string(in.message);
  const std::uint32_t sw = in.width, sh = in.height;
  std::vector<png_byte> dst(std::size_t(width) * height * 4);
  for (std::size_t i = 0; i < dst.size(); i += 4)
    for (int c = 0; c < 4; ++c) dst[i + c] = src.empty() ? 0 : src[c];
  // Centre the source on the target: offsets may be negative (a crop).
  const long ox = (long(width) - long(sw)) / 2, oy = (long(height) - long(sh)) / 2;
  for (std::uint32_t y = 0; y < sh; ++y) {
    const long ty = long(y) + oy;
    if (ty < 0 || ty >= long(height)) continue;
    for (std::uint32_t x = 0; x < sw; ++x) {
      const long tx = long(x) + ox;
      if (tx < 0 || tx >= long(width)) continue;
      for (int c = 0; c < 4; ++c)
        dst[(std::size_t(ty) * width + std::size_t(tx)) * 4 + c] = src[(std::size_t(y) * sw + x) * 4 + c];
    }
  }
  Result<std::string> encoded = encode_png_rgba(dst.data(), width, height);
  if (!encoded) return encoded.error().message;
  if (auto failed = kplat::replace_file_atomic(file, *encoded))
    return "cannot replace " + file.string() + ": " + failed->reason;
  return std::nullopt;
}

Result<std::string> encode_png_rgba(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = width;
  img.height = height;
  img.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // The first call measures, the second writes.
  if (!png_image_write_to_memory(&img, nullptr, &size, 0, pixels, 0, nullptr))
    return core_error("png_failed", img.message);
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&img, out.data(), &size, 0, pixels, 0, nullptr))
    return core_error("png_failed", img.message);
  out.resize(size);
  return out;
}

Result<RgbaPixels> decode_png_rgba(std::string_view bytes, bool premultiply) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) return core_error("png_failed", img.message);
  img.format = PNG_FORMAT_RGBA;
  RgbaPixels out;
  out.width = img.width;
  out.height = img.height;
  try {
    out.pixels.resize(PNG_IMAGE_SIZE(img));
  } catch (const std::bad_alloc&) {
    png_image_free(&img);
    return core_error("png_failed", "cannot allocate " + std::to_string(img.width) + " x " +
                                        std::to_string(img.height) + " px");
  }
  if (!png_image_finish_read(&img, nullptr, out.pixels.data(), 0, nullptr)) return core_error("png_failed", img.message);
  if (premultiply)
    for (std::size_t i = 0; i + 3 < out.pixels.size(); i += 4) {
      const unsigned a = out.pixels[i + 3];
      if (a == 255) continue;
      for (int c = 0; c < 3; ++c) out.pixels[i + c] = static_cast<std::uint8_t>((out.pixels[i + c] * a + 127) / 255);
    }
  return out;
}

}  // namespace kcore
