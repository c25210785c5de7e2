// A window's picture through PrintWindow into a 32-bit top-down DIB; every
// DC and bitmap is released on every path.
#include "kicad-platform/win/win_desktop.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace kplat::desktop {

namespace {
// Renders DirectComposition and GL content too (PW_RENDERFULLCONTENT).
constexpr UINT kPrintFullContent = 2;
}  // namespace

Outcome<RawCapture> win32_print_window(Hwnd h, std::int32_t width, std::int32_t height) {
  HWND window = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(h));
  HDC window_dc = GetDC(window);
  if (!window_dc) return fail("GetDC failed");
  HDC memory_dc = CreateCompatibleDC(window_dc);
  HBITMAP bitmap = CreateCompatibleBitmap(window_dc, width, height);
  if (!memory_dc || !bitmap) {
    if (bitmap) DeleteObject(bitmap);
    if (memory_dc) DeleteDC(memory_dc);
    ReleaseDC(window, window_dc);
    return fail("CreateCompatibleDC/Bitmap failed");
  }
  HGDIOBJ previous = SelectObject(memory_dc, bitmap);
  RawCapture raw;
  raw.printed = PrintWindow(window, memory_dc, kPrintFullContent) != FALSE;
  raw.bgra.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;  // rows from the top
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  raw.lines = GetDIBits(memory_dc, bitmap, 0, static_cast<UINT>(height), raw.bgra.data(), &info, DIB_RGB_COLORS);
  SelectObject(memory_dc, previous);
  DeleteObject(bitmap);
  DeleteDC(memory_dc);
  ReleaseDC(window, window_dc);
  return raw;
}

}  // namespace kplat::desktop
