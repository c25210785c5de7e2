#include "kicad-core/base/png_image.h"

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstring>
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

namespace {

// libpng reports errors through a callback that must not return: the
// message is kept and the encoder jumps back out.
struct PngWriteSink {
  std::string out;
  std::string error;
  std::jmp_buf jump;
};

void png_sink_write(png_structp png, png_bytep data, png_size_t length) {
  auto* sink = static_cast<PngWriteSink*>(png_get_io_ptr(png));
  sink->out.append(reinterpret_cast<const char*>(data), length);
}
void png_sink_flush(png_structp) {}
[[noreturn]] void png_sink_error(png_structp png, png_const_charp message) {
  auto* sink = static_cast<PngWriteSink*>(png_get_error_ptr(png));
  sink->error = message ? message : "unknown error";
  std::longjmp(sink->jump, 1);
}
void png_sink_warning(png_structp, png_const_charp) {}

}  // namespace

Result<std::string> encode_png_rgba(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height) {
  // One pass straight into the text: the simplified writer compresses twice
  // to learn the size first, which doubles the cost of a large picture.
  PngWriteSink sink;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, png_sink_error, png_sink_warning);
  if (png == nullptr) return core_error("png_failed", "cannot start the PNG encoder");
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return core_error("png_failed", "cannot start the PNG encoder");
  }
  if (setjmp(sink.jump)) {
    png_destroy_write_struct(&png, &info);
    return core_error("png_failed", sink.error);
  }
  png_set_write_fn(png, &sink, png_sink_write, png_sink_flush);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Schematic pictures are mostly flat colour: the fastest zlib level with
  // one cheap filter keeps them small and the encoder quick.
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  png_write_info(png, info);
  const std::size_t stride = static_cast<std::size_t>(width) * 4;
  for (std::uint32_t r = 0; r < height; ++r)
    png_write_row(png, const_cast<png_bytep>(pixels + static_cast<std::size_t>(r) * stride));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::move(sink.out);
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

namespace {

struct PngReadSource {
  std::string_view bytes;
  std::size_t at = 0;
  std::string error;
  // libpng's row buffer, kept here rather than in a local: a local changed
  // after setjmp has no defined value after the jump, and would leak.
  png_bytep line = nullptr;
  std::jmp_buf jump;
};

void png_source_read(png_structp png, png_bytep data, png_size_t length) {
  auto* source = static_cast<PngReadSource*>(png_get_io_ptr(png));
  if (source->bytes.size() - source->at < length) png_error(png, "the PNG ends early");
  std::memcpy(data, source->bytes.data() + source->at, length);
  source->at += length;
}
[[noreturn]] void png_source_error(png_structp png, png_const_charp message) {
  auto* source = static_cast<PngReadSource*>(png_get_error_ptr(png));
  source->error = message ? message : "unknown error";
  std::longjmp(source->jump, 1);
}

void premultiply_row(std::uint8_t* p, std::size_t bytes) {
  for (std::size_t i = 0; i + 3 < bytes; i += 4) {
    const unsigned a = p[i + 3];
    if (a == 255) continue;
    for (int c = 0; c < 3; ++c) p[i + c] = static_cast<std::uint8_t>((p[i + c] * a + 127) / 255);
  }
}

}  // namespace

Status read_png_rows(std::string_view bytes, bool premultiply,
                     const std::function<bool(std::uint32_t, std::uint32_t)>& header,
                     const std::function<void(std::uint32_t, const std::uint8_t*)>& row) {
  PngReadSource source;
  source.bytes = bytes;
  if (bytes.size() < 8 || png_sig_cmp(reinterpret_cast<png_const_bytep>(bytes.data()), 0, 8) != 0)
    return core_error("png_failed", "not a PNG");
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &source, png_source_error, png_sink_warning);
  if (png == nullptr) return core_error("png_failed", "cannot start the PNG decoder");
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return core_error("png_failed", "cannot start the PNG decoder");
  }
  // Only plain data lives across the jump: the row buffer is libpng's own.
  if (setjmp(source.jump)) {
    if (source.line) png_free(png, source.line);
    png_destroy_read_struct(&png, &info, nullptr);
    return core_error("png_failed", source.error);
  }
  png_set_read_fn(png, &source, png_source_read);
  png_read_info(png, info);
  const std::uint32_t width = png_get_image_width(png, info), height = png_get_image_height(png, info);
  const bool interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
  if (interlaced) {
    png_destroy_read_struct(&png, &info, nullptr);
    Result<RgbaPixels> whole = decode_png_rgba(bytes, premultiply);
    if (!whole) return whole.error();
    if (!header(whole->width, whole->height)) return ok_status();
    for (std::uint32_t r = 0; r < whole->height; ++r)
      row(r, whole->pixels.data() + static_cast<std::size_t>(r) * whole->width * 4);
    return ok_status();
  }
  if (!header(width, height)) {
    png_destroy_read_struct(&png, &info, nullptr);
    return ok_status();
  }
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  png_set_filler(png, 0xff, PNG_FILLER_AFTER);
  png_read_update_info(png, info);
  source.line = static_cast<png_bytep>(png_malloc(png, static_cast<png_alloc_size_t>(width) * 4));
  for (std::uint32_t r = 0; r < height; ++r) {
    png_read_row(png, source.line, nullptr);
    if (premultiply) premultiply_row(source.line, static_cast<std::size_t>(width) * 4);
    row(r, source.line);
  }
  png_free(png, source.line);
  source.line = nullptr;
  png_destroy_read_struct(&png, &info, nullptr);
  return ok_status();
}

}  // namespace kcore
