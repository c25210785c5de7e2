#pragma once
// PNG size checks and the fitting of a rendered image to the asked size.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace kcore {

// Width and height from the PNG header; none when the file is not a PNG.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(const std::filesystem::path& file);

// Rewrites the PNG at exactly width x height: the image stays centred, cut
// where it is larger and padded with its top-left pixel's colour where it is
// smaller. The error text when it cannot be read or written.
std::optional<std::string> fit_png(const std::filesystem::path& file, std::uint32_t width,
                                   std::uint32_t height);

}  // namespace kcore
