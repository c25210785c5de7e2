#include "kicad-core/schematic/sch_render.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include <cairo.h>
#include <librsvg/rsvg.h>
#include <nlohmann/json.hpp>

#include "kicad-platform/json_read.h"
#include "kicad-core/base/file_write.h"
#include "kicad-core/base/png_image.h"
#include "kicad-core/kicad_env/kicad_python.h"
#include "kicad-core/schematic/sch_reasons.h"
#include "kicad-platform/files.h"
#include "kicad-platform/folders.h"
#include "kicad-platform/time_stamps.h"

namespace kcore {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Rows rasterised per cairo surface: cairo's images stop at 32767 pixels a side.
constexpr std::uint32_t kRenderBandRows = 4096;
constexpr int kUnchangedDelta = 24;

CoreError render_error(std::string code, std::string message, SchReason why) {
  return with_reason(core_error(std::move(code), std::move(message)), why);
}

std::string render_norm(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') out.push_back(static_cast<char>(c - 'A' + 'a'));
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
  }
  return out;
}

// The sheet path without its outer slashes, inner ones turned into "-".
std::string render_path_part(std::string_view sheet_path) {
  const std::size_t b = sheet_path.find_first_not_of('/');
  if (b == std::string_view::npos) return {};
  const std::size_t e = sheet_path.find_last_not_of('/');
  std::string out(sheet_path.substr(b, e - b + 1));
  std::replace(out.begin(), out.end(), '/', '-');
  return out;
}

double render_round(double v, int decimals) {
  const double f = std::pow(10.0, decimals);
  return std::round(v * f) / f + 0.0;
}

std::optional<std::string> render_read_file(const fs::path& path, std::string& why) {
  std::string text;
  if (auto err = kplat::read_file(path, text)) {
    why = *err;
    return std::nullopt;
  }
  return text;
}

std::vector<fs::path> svg_files_in(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (lowercase_extension(it->path()) == "svg") out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

// Renames, or copies when the folders lie on different file systems.
std::optional<std::string> move_file(const fs::path& from, const fs::path& to) {
  if (!kplat::move_into_place(from, to)) return std::nullopt;
  std::error_code ec;
  std::string why;
  const auto bytes = render_read_file(from, why);
  if (!bytes) return why;
  if (auto err = write_file_atomic(to, *bytes)) return err;
  fs::remove(from, ec);
  return std::nullopt;
}

struct GErrorText {
  GError* error = nullptr;
  ~GErrorText() {
    if (error) g_error_free(error);
  }
  std::string text() const { return error && error->message ? error->message : "unknown error"; }
};

}  // namespace

namespace {

struct SvgHandle {
  RsvgHandle* h = nullptr;
  double width = 0, height = 0;  // in 1/96 inch
  ~SvgHandle() {
    if (h) g_object_unref(h);
  }
};

Status open_svg(std::string_view svg, SvgHandle& out) {
  GErrorText err;
  out.h = rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg.data()), svg.size(), &err.error);
  if (out.h == nullptr) return core_error("render_failed", "cannot parse the SVG: " + err.text());
  rsvg_handle_set_dpi(out.h, 96.0);
  gdouble w = 0, h = 0;
  if (!rsvg_handle_get_intrinsic_size_in_pixels(out.h, &w, &h) || !(w > 0) || !(h > 0))
    return core_error("render_failed", "the SVG has no size");
  out.width = w;
  out.height = h;
  return ok_status();
}

// Draws the window (left, top, image.width x image.height) of the page
// scaled by `scale` onto white, in bands: cairo's images stop at 32767 pixels
// a side.
Status draw_svg_window(const SvgHandle& svg, double scale, std::uint32_t left, std::uint32_t top, RasterImage& image) {
  try {
    image.pixels.resize(static_cast<std::size_t>(image.width) * image.height * 4);
  } catch (const std::bad_alloc&) {
    return core_error("render_failed", "cannot allocate the image");
  }
  const RsvgRectangle viewport{0, 0, svg.width, svg.height};
  for (std::uint32_t band = 0; band < image.height; band += kRenderBandRows) {
    const std::uint32_t rows = std::min(kRenderBandRows, image.height - band);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(image.width),
                                                          static_cast<int>(rows));
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(surface);
      return core_error("render_failed", "cannot allocate the image");
    }
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_translate(cr, -static_cast<double>(left), -static_cast<double>(top + band));
    cairo_scale(cr, scale, scale);
    GErrorText draw_err;
    const bool drawn = rsvg_handle_render_document(svg.h, cr, &viewport, &draw_err.error);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    if (!drawn) {
      cairo_surface_destroy(surface);
      return core_error("render_failed", "cannot draw the SVG: " + draw_err.text());
    }
    // Cairo keeps premultiplied ARGB in native 32-bit words.
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (std::uint32_t r = 0; r < rows; ++r) {
      const auto* src = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::size_t>(r) * stride);
      std::uint8_t* dst = image.pixels.data() + (static_cast<std::size_t>(band + r) * image.width) * 4;
      for (std::uint32_t c = 0; c < image.width; ++c) {
        const std::uint32_t px = src[c];
        dst[c * 4 + 0] = static_cast<std::uint8_t>(px >> 16);
        dst[c * 4 + 1] = static_cast<std::uint8_t>(px >> 8);
        dst[c * 4 + 2] = static_cast<std::uint8_t>(px);
        dst[c * 4 + 3] = static_cast<std::uint8_t>(px >> 24);
      }
    }
    cairo_surface_destroy(surface);
  }
  return ok_status();
}

std::string too_large_text(std::uint64_t w, std::uint64_t h) {
  return std::to_string(w) + " x " + std::to_string(h) + " px is too large; pass a smaller width";
}

// Runs one render on a thread of its own. Pango keeps a font map per thread,
// and one thread drawing SVG after SVG has seen cairo fail with
// "FreetypeError" on a later picture; a fresh thread gets fresh fonts.
template <class Work>
auto on_fresh_thread(Work work) -> decltype(work()) {
  std::optional<decltype(work())> out;
  try {
    std::thread([&] { out.emplace(work()); }).join();
  } catch (const std::system_error&) {
    return work();  // no thread to be had: draw here
  }
  return std::move(*out);
}

Result<RasterImage> rasterize_svg_here(std::string_view svg, std::uint32_t width);
Result<FramedRegion> frame_svg_region_here(std::string_view svg, const FrameRequest& request);

}  // namespace

Result<RasterImage> rasterize_svg(std::string_view svg, std::uint32_t width) {
  return on_fresh_thread([&] { return rasterize_svg_here(svg, width); });
}

Result<FramedRegion> frame_svg_region(std::string_view svg, const FrameRequest& request) {
  return on_fresh_thread([&] { return frame_svg_region_here(svg, request); });
}

namespace {

Result<RasterImage> rasterize_svg_here(std::string_view svg, std::uint32_t width) {
  if (width < kMinRenderWidth || width > kMaxRenderWidth)
    return core_error("render_failed", "width " + std::to_string(width) + " is out of range (16 to 16384 px)");
  SvgHandle handle;
  if (Status opened = open_svg(svg, handle); !opened) return opened.error();
  const double scale = static_cast<double>(width) / handle.width;
  const double raw_h = std::round(handle.height * scale);
  const std::uint64_t height = static_cast<std::uint64_t>(std::clamp(raw_h, 1.0, 4294967295.0));
  if (static_cast<std::uint64_t>(width) * height > kMaxRenderPixels)
    return core_error("render_failed", too_large_text(width, height));
  RasterImage image;
  image.width = width;
  image.height = static_cast<std::uint32_t>(height);
  image.pageWidthMm = handle.width * 25.4 / 96.0;
  image.pageHeightMm = handle.height * 25.4 / 96.0;
  if (Status drawn = draw_svg_window(handle, scale, 0, 0, image); !drawn) return drawn.error();
  return image;
}

Result<FramedRegion> frame_svg_region_here(std::string_view svg, const FrameRequest& request) {
  SvgHandle handle;
  if (Status opened = open_svg(svg, handle); !opened) return opened.error();
  const double page_w = handle.width * 25.4 / 96.0, page_h = handle.height * 25.4 / 96.0;
  const auto [x0, y0, x1, y1] = request.regionMm;
  // The page drawn so the asked region spans the asked width; only the
  // region's own pixels are rasterised.
  const double full = std::clamp(std::round(request.width * page_w / std::max(x1 - x0, 1.0)), 64.0,
                                 static_cast<double>(kMaxRenderWidth));
  const double k = full / page_w;  // pixels per mm
  const double cx0 = std::max(x0, 0.0), cy0 = std::max(y0, 0.0);
  const double cx1 = std::min(x1, page_w), cy1 = std::min(y1, page_h);
  if (!(x1 > x0) || !(y1 > y0)) return core_error("render_failed", "the framed region is empty");
  if (!(cx1 > cx0) || !(cy1 > cy0)) return core_error("render_failed", "the framed region is off the page");
  const double left = std::round(k * cx0), top = std::round(k * cy0);
  const double w = std::max(1.0, std::round(k * (cx1 - cx0))), h = std::max(1.0, std::round(k * (cy1 - cy0)));
  if (w * h > static_cast<double>(kMaxRenderPixels))
    return core_error("render_failed", too_large_text(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h)));
  FramedRegion out;
  RasterImage& image = out.image;
  image.width = static_cast<std::uint32_t>(w);
  image.height = static_cast<std::uint32_t>(h);
  image.pageWidthMm = page_w;
  image.pageHeightMm = page_h;
  const double scale = full / handle.width;
  if (Status drawn = draw_svg_window(handle, scale, static_cast<std::uint32_t>(left), static_cast<std::uint32_t>(top),
                                     image);
      !drawn)
    return drawn.error();
  const double line = std::max(2.0, std::round(0.15 * k));
  for (const std::array<double, 4>& box : request.outlines)
    outline_rect(image, k * (box[0] - 1) - left, k * (box[1] - 1) - top, k * (box[2] + 1) - left,
                 k * (box[3] + 1) - top, static_cast<std::uint32_t>(line), {220, 30, 30});
  out.regionMm = {render_round(left / k, 2), render_round(top / k, 2), render_round((left + w) / k, 2),
                  render_round((top + h) / k, 2)};
  return out;
}

}  // namespace

void outline_rect(RasterImage& image, double x0, double y0, double x1, double y1, std::uint32_t line,
                  std::array<std::uint8_t, 3> rgb) {
  const auto to_px = [](double v, std::uint32_t limit) {
    return static_cast<std::int64_t>(std::clamp(std::round(v), -1.0, static_cast<double>(limit) + 1));
  };
  const std::int64_t l = to_px(x0, image.width), t = to_px(y0, image.height);
  const std::int64_t r = to_px(x1, image.width), b = to_px(y1, image.height);
  const std::int64_t n = line;
  auto fill = [&](std::int64_t fx0, std::int64_t fy0, std::int64_t fx1, std::int64_t fy1) {
    fx0 = std::max<std::int64_t>(fx0, 0), fy0 = std::max<std::int64_t>(fy0, 0);
    fx1 = std::min<std::int64_t>(fx1, image.width), fy1 = std::min<std::int64_t>(fy1, image.height);
    for (std::int64_t y = fy0; y < fy1; ++y)
      for (std::int64_t x = fx0; x < fx1; ++x) {
        std::uint8_t* p = image.pixels.data() + (static_cast<std::size_t>(y) * image.width + x) * 4;
        p[0] = rgb[0], p[1] = rgb[1], p[2] = rgb[2], p[3] = 255;
      }
  };
  // Strokes centred on the rectangle's edges.
  const std::int64_t h = n / 2;
  fill(l - h, t - h, r - h + n, t - h + n);  // top
  fill(l - h, b - h, r - h + n, b - h + n);  // bottom
  fill(l - h, t - h, l - h + n, b - h + n);  // left
  fill(r - h, t - h, r - h + n, b - h + n);  // right
}

Status write_png(const RasterImage& image, const fs::path& path) {
  // The picture is opaque, so premultiplied and straight alpha agree.
  Result<std::string> bytes = encode_png_rgba(image.pixels.data(), image.width, image.height);
  if (!bytes) return core_error("write_failed", "cannot encode PNG: " + bytes.error().message);
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return core_error("write_failed", "cannot create " + path_to_utf8(path.parent_path()) + ": " + ec.message());
  }
  if (auto why = write_file_atomic(path, *bytes)) return core_error("write_failed", *why);
  return ok_status();
}

Result<fs::path> choose_sheet_svg(const std::vector<fs::path>& svgs, const fs::path& root,
                                  const std::optional<RenderSheet>& sheet) {
  const std::string root_stem = file_stem_string(root);
  std::string stems;
  for (const fs::path& s : svgs) stems += (stems.empty() ? "" : ", ") + file_stem_string(s);
  const std::string wanted = sheet ? sheet->name : std::string("root");
  auto none = [&](const std::string& detail) {
    // The verb words the advice (it names the verb that lists the sheets).
    return render_error("sheet_not_found", "no SVG for sheet " + wanted + " among " + stems + detail,
                        SchReason::SheetSvgMissing);
  };
  if (!sheet) {
    for (const fs::path& s : svgs)
      if (file_stem_string(s) == root_stem) return s;
    if (svgs.empty()) return none("");
    return *std::min_element(svgs.begin(), svgs.end(), [](const fs::path& a, const fs::path& b) {
      return file_stem_string(a).size() < file_stem_string(b).size();
    });
  }
  // A path of punctuation only would make the key the root page's own.
  const std::string path_key = render_norm(render_path_part(sheet->sheet_path));
  const std::string key = render_norm(root_stem) + path_key;
  if (!path_key.empty())
    for (const fs::path& s : svgs)
      if (render_norm(file_stem_string(s)) == key) return s;
  const std::string name = render_norm(sheet->name);
  // A name without letters or digits would match any file: no guess.
  if (name.empty()) return none("");
  for (const bool suffix : {true, false}) {
    std::vector<fs::path> hits;
    for (const fs::path& s : svgs) {
      const std::string stem = file_stem_string(s);
      if (stem == root_stem) continue;
      const std::string n = render_norm(stem);
      if (suffix ? n.ends_with(name) : n.find(name) != std::string::npos) hits.push_back(s);
    }
    if (hits.size() == 1) return hits.front();
    if (hits.size() > 1) {
      std::string list;
      for (const fs::path& h : hits) list += (list.empty() ? "" : ", ") + file_stem_string(h);
      return none(" (" + list + " all fit; pass the sheet's full path)");
    }
  }
  return none("");
}

std::string render_base_name(const fs::path& root, const std::optional<RenderSheet>& sheet) {
  const std::string part = sheet ? render_path_part(sheet->sheet_path) : std::string();
  std::string raw = file_stem_string(root);
  if (!part.empty()) raw += "-" + part;
  for (char& c : raw) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_';
    if (!keep) c = '_';
  }
  return raw;
}

std::string render_source_hash(const std::vector<fs::path>& files) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  std::string bytes;
  for (const fs::path& f : files) {
    if (kplat::read_file(f, bytes)) continue;  // an unreadable file adds nothing
    for (const char c : bytes) {
      h ^= static_cast<unsigned char>(c);
      h *= 0x100000001b3ull;
    }
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
  return text;
}

namespace {

// One row of the comparison: counts and bounds its changed pixels and, with
// `diff` (which may be `now` itself: each pixel is read before it is
// written), paints the diff colours.
void compare_row(const std::uint8_t* now, const std::uint8_t* baseline, std::uint32_t width, std::uint32_t row,
                 PixelComparison& out, std::uint8_t* diff) {
  for (std::uint32_t c = 0; c < width; ++c) {
    const std::uint8_t* a = &now[c * 4];
    const std::uint8_t* b = &baseline[c * 4];
    const bool changed = std::abs(a[0] - b[0]) > kUnchangedDelta || std::abs(a[1] - b[1]) > kUnchangedDelta ||
                         std::abs(a[2] - b[2]) > kUnchangedDelta;
    if (diff) {
      std::uint8_t* d = &diff[c * 4];
      if (changed) {
        d[0] = 230, d[1] = 0, d[2] = 0;
      } else {
        for (int k = 0; k < 3; ++k) d[k] = static_cast<std::uint8_t>((a[k] >> 2) | 0xC0);
      }
      d[3] = 255;
    }
    if (!changed) continue;
    if (out.changed++ == 0) {
      out.min_col = out.max_col = c;
      out.min_row = out.max_row = row;
      continue;
    }
    out.min_col = std::min(out.min_col, c), out.max_col = std::max(out.max_col, c);
    out.min_row = std::min(out.min_row, row), out.max_row = std::max(out.max_row, row);
  }
}

}  // namespace

PixelComparison compare_pixels(const std::vector<std::uint8_t>& now, const std::vector<std::uint8_t>& baseline,
                               std::uint32_t width, std::uint32_t height, bool with_diff) {
  PixelComparison out;
  if (with_diff) out.diff.resize(now.size());
  const std::size_t stride = static_cast<std::size_t>(width) * 4;
  for (std::uint32_t r = 0; r < height; ++r)
    compare_row(&now[r * stride], &baseline[r * stride], width, r, out, with_diff ? &out.diff[r * stride] : nullptr);
  return out;
}

namespace {

struct StoredMeta {
  bool present = false;
  json value;
  const json* key(const char* name) const {
    if (!value.is_object()) return nullptr;
    const auto it = value.find(name);
    return it == value.end() ? nullptr : &*it;
  }
  std::optional<std::string> text(const char* name) const {
    const json* v = key(name);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
  }
};

StoredMeta read_meta(const fs::path& path) {
  StoredMeta meta;
  std::string why;
  const auto text = render_read_file(path, why);
  if (!text) return meta;
  json parsed = kplat::outside_json_or_discarded(*text);
  if (parsed.is_discarded()) return meta;
  meta.present = true;
  meta.value = std::move(parsed);
  return meta;
}

std::string rasterizer_text() {
  return "librsvg " + std::to_string(LIBRSVG_MAJOR_VERSION) + "." + std::to_string(LIBRSVG_MINOR_VERSION) + "." +
         std::to_string(LIBRSVG_MICRO_VERSION) + " with cairo " + CAIRO_VERSION_STRING;
}

Result<BaselineResult> set_baseline(const fs::path& png, const fs::path& meta_path, const StoredMeta& stored,
                                    const RasterImage& image, const SheetRender& render, const std::string& renderer) {
  if (Status written = write_png(image, png); !written)
    return render_error("write_failed", written.error().message, SchReason::BaselineUnwritable);
  const json meta = {{"createdAt", kplat::utc_iso_timestamp()},
                     {"height", image.height},
                     {"width", image.width},
                     {"rasterizer", rasterizer_text()},
                     {"renderer", renderer},
                     {"sheet", render.sheet},
                     {"sheetPath", render.sheetPath},
                     {"sourceHash", render.sourceHash}};
  if (auto why = write_file_atomic(meta_path, json_text(meta, 2)))
    return render_error("write_failed", *why, SchReason::BaselineUnwritable);
  BaselineResult out;
  out.mode = BaselineMode::Set;
  out.png = png;
  out.meta = meta_path;
  out.replaced = stored.present;
  return out;
}

// With no record there is no baseline, whatever picture lies beside it: the
// message names the record looked for.
Result<BaselineResult> compare_baseline(const std::string& base, const fs::path& png, const fs::path& meta_path,
                                        const StoredMeta& stored, RasterImage& image, const SheetRender& render,
                                        const RenderRequest& request) {
  if (!stored.present)
    return render_error("no_baseline",
                        "no baseline stored for " + base + " (looked for " + to_forward_slashes(meta_path) + ")",
                        SchReason::NoBaseline);
  std::string why;
  const auto bytes = render_read_file(png, why);
  if (!bytes) return render_error("no_baseline", "cannot read " + to_forward_slashes(png) + ": " + why, SchReason::BaselineDamaged);
  BaselineResult out;
  out.mode = BaselineMode::Compare;
  out.png = png;
  out.threshold = request.threshold;
  const auto stored_renderer = stored.text("renderer");
  out.rendererChanged = stored_renderer && *stored_renderer != request.renderer;
  const auto stored_hash = stored.text("sourceHash");
  out.sourceChanged = !stored_hash || *stored_hash != render.sourceHash;
  out.baselineRenderer = stored_renderer;
  out.createdAt = stored.text("createdAt");
  // The stored picture is read row by row against the new one, which (its
  // PNG already written) turns into the diff picture in place: one full
  // picture in memory.
  std::uint32_t old_w = 0, old_h = 0;
  PixelComparison cmp;
  const std::size_t stride = static_cast<std::size_t>(image.width) * 4;
  Status read = read_png_rows(
      *bytes, true,
      [&](std::uint32_t w, std::uint32_t h) {
        old_w = w, old_h = h;
        return w == image.width && h == image.height;
      },
      [&](std::uint32_t r, const std::uint8_t* row) {
        std::uint8_t* now = image.pixels.data() + r * stride;
        compare_row(now, row, image.width, r, cmp, now);
      });
  if (!read)
    return render_error("no_baseline", "cannot read " + to_forward_slashes(png) + ": " + read.error().message,
                        SchReason::BaselineDamaged);
  if (old_w != image.width || old_h != image.height) {
    out.sizeChanged = true;
    out.detail = "sizes differ: baseline " + std::to_string(old_w) + "x" + std::to_string(old_h) + ", now " +
                 std::to_string(image.width) + "x" + std::to_string(image.height);
    out.driftPercent = 100;
    out.pass = false;
    return out;
  }
  out.totalPixels = static_cast<std::uint64_t>(image.width) * image.height;
  out.changedPixels = cmp.changed;
  const double drift = static_cast<double>(cmp.changed) * 100.0 / static_cast<double>(out.totalPixels);
  out.driftPercent = render_round(drift, 3);
  out.pass = drift <= request.threshold;
  if (cmp.changed) {
    out.changedRegionPx = std::array<std::uint32_t, 4>{cmp.min_col, cmp.min_row, cmp.max_col, cmp.max_row};
    const double s = image.width / image.pageWidthMm;
    out.changedRegionMm = std::array<double, 4>{
        render_round(cmp.min_col / s, 2), render_round(cmp.min_row / s, 2), render_round((cmp.max_col + 1) / s, 2),
        render_round((cmp.max_row + 1) / s, 2)};
  }
  out.diffPng = request.outputDir / (base + "-diff.png");
  (void)write_png(image, out.diffPng);  // the comparison stands without its picture
  return out;
}

}  // namespace

Result<SheetRender> render_schematic_sheet(const RenderRequest& request, const fs::path& kicad_cli,
                                           const CliRunner& run) {
  // A width no picture can have fails before kicad-cli plots anything (in
  // compare mode the baseline's stored width decides, so it waits).
  if (request.baseline != BaselineMode::Compare &&
      (request.width < kMinRenderWidth || request.width > kMaxRenderWidth))
    return render_error("render_failed",
                        "width " + std::to_string(request.width) + " is out of range (16 to 16384 px)",
                        SchReason::RenderWidthOutOfRange);
  const fs::path svg_dir = request.outputDir / "svg";
  std::error_code ec;
  fs::create_directories(svg_dir, ec);
  if (ec) return render_error("cli_failed", "cannot create " + path_to_utf8(svg_dir) + ": " + ec.message(), SchReason::PlotFailed);
  // kicad-cli plots into a folder of this run's own, so no file of the
  // caller's is deleted and two renders never list each other's pictures.
  std::string why;
  const fs::path plot_dir = kplat::make_temp_dir("zelk-sch-svg-", &why);
  if (plot_dir.empty()) return render_error("cli_failed", "cannot create a temporary folder: " + why, SchReason::PlotFailed);
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code e;
      fs::remove_all(dir, e);
    }
  } cleanup{plot_dir};
  std::vector<std::string> args = {"sch", "export", "svg", "--output", to_forward_slashes(plot_dir)};
  if (!request.drawingSheet) args.push_back("--exclude-drawing-sheet");
  if (request.blackAndWhite) args.push_back("--black-and-white");
  if (request.theme) {
    args.push_back("--theme");
    args.push_back(*request.theme);
  }
  args.push_back(to_forward_slashes(request.root));
  const CliRun cli = run(kicad_cli, args, kSvgExportTimeLimit);
  const std::vector<fs::path> plotted = svg_files_in(plot_dir);
  if (cli.timedOut)
    return render_error("cli_failed", "kicad-cli sch export svg timed out after 240 s", SchReason::PlotFailed);
  if (plotted.empty()) {
    std::string detail = trim_ws(keep_last_chars(cli.stderr_text, 400));
    if (detail.empty()) detail = trim_ws(cli.stdout_text);
    return render_error("cli_failed",
                        "kicad-cli sch export svg wrote no SVG (exit " + std::to_string(cli.exitCode) + "): " + detail,
                        SchReason::PlotFailed);
  }
  SheetRender out;
  for (const fs::path& p : plotted) {
    const fs::path target = svg_dir / p.filename();
    if (auto err = move_file(p, target))
      return render_error("write_failed", "cannot move " + file_name_string(p) + " into " + path_to_utf8(svg_dir) +
                                              ": " + *err,
                          SchReason::OutputDirUnwritable);
    out.svgFiles.push_back(target);
  }
  Result<fs::path> chosen = choose_sheet_svg(out.svgFiles, request.root, request.sheet);
  if (!chosen) return chosen.error();
  out.svg = *chosen;
  const std::string base = render_base_name(request.root, request.sheet);
  const fs::path baseline_dir = request.projectDir / ".zelk" / "baselines";
  const fs::path baseline_png = baseline_dir / (base + ".png");
  const fs::path baseline_meta = baseline_dir / (base + ".json");
  StoredMeta stored;
  std::uint32_t width = request.width;
  if (request.baseline != BaselineMode::None) stored = read_meta(baseline_meta);
  if (request.baseline == BaselineMode::Compare)
    if (const json* w = stored.key("width"); w && w->is_number_integer() && w->get<std::int64_t>() >= 0)
      width = static_cast<std::uint32_t>(w->get<std::uint64_t>());
  const auto svg = render_read_file(out.svg, why);
  if (!svg)
    return render_error("read_failed", "cannot read " + to_forward_slashes(out.svg) + ": " + why,
                        SchReason::ExportUnreadable);
  Result<RasterImage> image = rasterize_svg(*svg, width);
  if (!image)
    return render_error("render_failed", image.error().message,
                        SchReason::SvgNotRasterised);
  out.png = request.outputDir / (base + ".png");
  if (Status written = write_png(*image, out.png); !written)
    return render_error("write_failed", written.error().message, SchReason::OutputDirUnwritable);
  out.sourceHash = render_source_hash(request.files);
  if (request.sheet) {
    out.sheet = request.sheet->name;
    out.sheetPath = request.sheet->sheet_path;
  }
  out.width = image->width;
  out.height = image->height;
  out.pageWidthMm = image->pageWidthMm;
  out.pageHeightMm = image->pageHeightMm;
  if (request.baseline == BaselineMode::Set) {
    Result<BaselineResult> b = set_baseline(baseline_png, baseline_meta, stored, *image, out, request.renderer);
    if (!b) return b.error();
    out.baseline = std::move(*b);
  } else if (request.baseline == BaselineMode::Compare) {
    Result<BaselineResult> b = compare_baseline(base, baseline_png, baseline_meta, stored, *image, out, request);
    if (!b) return b.error();
    out.baseline = std::move(*b);
  }
  return out;
}

json baseline_json(const BaselineResult& b) {
  if (b.mode == BaselineMode::Set)
    return {{"set", true}, {"png", to_forward_slashes(b.png)}, {"meta", to_forward_slashes(b.meta)}, {"replaced", b.replaced}};
  json out = {{"stored", true},
              {"png", to_forward_slashes(b.png)},
              {"driftPercent", b.driftPercent},
              {"pass", b.pass},
              {"threshold", b.threshold},
              {"sourceChanged", b.sourceChanged},
              {"rendererChanged", b.rendererChanged}};
  if (b.sizeChanged) {
    out["sizeChanged"] = true;
    out["detail"] = b.detail;
    return out;
  }
  out["createdAt"] = b.createdAt ? json(*b.createdAt) : json(nullptr);
  out["changedPixels"] = b.changedPixels;
  out["totalPixels"] = b.totalPixels;
  out["changedRegionPx"] = b.changedRegionPx ? json(*b.changedRegionPx) : json(nullptr);
  out["changedRegionMm"] = b.changedRegionMm ? json(*b.changedRegionMm) : json(nullptr);
  out["diffPng"] = to_forward_slashes(b.diffPng);
  out["baselineRenderer"] = b.baselineRenderer ? json(*b.baselineRenderer) : json(nullptr);
  return out;
}

json sheet_render_json(const SheetRender& r) {
  json files = json::array();
  for (const fs::path& f : r.svgFiles) files.push_back(to_forward_slashes(f));
  json out = {{"png", to_forward_slashes(r.png)},
              {"svg", to_forward_slashes(r.svg)},
              {"svgFiles", files},
              {"sheet", r.sheet},
              {"sheetPath", r.sheetPath},
              {"width", r.width},
              {"height", r.height},
              {"pageMm", json::array({render_round(r.pageWidthMm, 2), render_round(r.pageHeightMm, 2)})},
              {"sourceHash", r.sourceHash}};
  if (r.baseline) out["baseline"] = baseline_json(*r.baseline);
  return out;
}

}  // namespace kcore
