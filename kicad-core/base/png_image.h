#pragma once
// PNG size checks, the fitting of a rendered image to the asked size, and the
// PNG codec of 8-bit RGBA pictures.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kicad-core/base/util.h"

namespace kcore {

// Width and height from the PNG header; none when the file is not a PNG.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(const std::filesystem::path& file);

// Rewrites the PNG at exactly width x height: the image stays centred, cut
// where it is larger and padded with its top-left pixel's colour where it is
// smaller. The error text when it cannot be read or written.
std::optional<std::string> fit_png(const std::filesystem::path& file, std::uint32_t width,
                                   std::uint32_t height);

// 8-bit RGBA pixels, rows top to bottom, no padding.
struct RgbaPixels {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> pixels;
};

// PNG bytes of an RGBA picture (straight alpha). The error value is the
// encoder's message.
Result<std::string> encode_png_rgba(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height);
// The picture in PNG bytes as 8-bit RGBA; `premultiply` scales red, green and
// blue by alpha. The error value is the decoder's message.
Result<RgbaPixels> decode_png_rgba(std::string_view bytes, bool premultiply = false);
// The same picture one row at a time, so only a row is held: `header` hears
// the size first and may stop the read by answering false; `row` hears each
// row (width x 4 bytes) top to bottom. An interlaced PNG is decoded whole.
// The error value is the decoder's message.
Status read_png_rows(std::string_view bytes, bool premultiply,
                     const std::function<bool(std::uint32_t width, std::uint32_t height)>& header,
                     const std::function<void(std::uint32_t row, const std::uint8_t* pixels)>& row);

}  // namespace kcore
