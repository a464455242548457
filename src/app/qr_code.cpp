/*
 * Draws a text as a QR code and wraps the picture as PNG bytes or as a data URL. The modules from
 * libqrencode are scaled into a square greyscale buffer, zlib packs its rows, and the chunks are
 * put together by hand. A failure in encoding or packing is passed up as an error.
 */
#include "app/qr_code.h"

#include <qrencode.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "base/base64.h"

namespace ottersend::app {
namespace {

// PNG stores its integers with the highest byte first, whatever the machine's own order.
void PutU32(std::string& out, uint32_t v) {
  char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
  out.append(b, 4);
}

// The checksum covers the type and the data but not the length, which is why those two are joined
// first.
void Chunk(std::string& png, const char* type, const std::string& data) {
  PutU32(png, static_cast<uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  png += body;
  PutU32(png, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

// An 8-bit greyscale PNG of `pixels` (width x width, 0 black / 255 white).
Result<std::string> EncodePNG(const std::vector<unsigned char>& pixels, uint32_t width) {
  // Each row carries a leading filter byte, so a 100 px image takes 101 * 100 = 10100 bytes before
  // packing.
  std::string raw;
  raw.reserve((width + 1) * width);
  for (uint32_t y = 0; y < width; ++y) {
    raw.push_back('\0');  // filter: none
    raw.append(reinterpret_cast<const char*>(&pixels[y * width]), width);
  }
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), 9) != Z_OK)
    return Error("failed to compress image");
  // compress2 has replaced the upper bound in size with the real length.
  packed.resize(size);

  std::string png = "\x89PNG\r\n\x1a\n";
  std::string header;
  PutU32(header, width);
  PutU32(header, width);
  // The explicit length is needed because the zero bytes would otherwise end the string early.
  header += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit greyscale, deflate, no filter set, no interlace
  Chunk(png, "IHDR", header);
  Chunk(png, "IDAT", packed);
  Chunk(png, "IEND", "");
  return png;
}

}  // namespace

Result<std::string> QRCodePNG(const std::string& text) {
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M), &QRcode_free);
  if (!code) return Error(std::string("failed to encode QR code: ") + std::strerror(errno));
  const int modules = code->width + 2;  // one quiet module on each side
  // A 21-module code makes 23 with its margin and is stretched to 100 px; a 101-module code makes
  // 103 and gets 412 px.
  const uint32_t width = modules > 100 ? static_cast<uint32_t>(modules) * 4 : 100;
  std::vector<unsigned char> pixels(width * width, 255);
  for (uint32_t y = 0; y < width; ++y) {
    // Subtracting one turns the margin into -1. With 23 modules on 100 px, rows 0 to 4 give -1 and
    // row 5 gives module 0.
    int my = static_cast<int>(y * modules / width) - 1;
    for (uint32_t x = 0; x < width; ++x) {
      int mx = static_cast<int>(x * modules / width) - 1;
      // The range tests have to come before the array access, as margin pixels have no module. The
      // lowest bit of a module's byte is its colour, 1 for black.
      bool dark = mx >= 0 && my >= 0 && mx < code->width && my < code->width &&
                  (code->data[my * code->width + mx] & 1);
      if (dark) pixels[y * width + x] = 0;
    }
  }
  return EncodePNG(pixels, width);
}

Result<std::string> QRCodeDataURL(const std::string& text) {
  auto png = QRCodePNG(text);
  if (!png) return png.error();
  std::string url = "data:image/png;base64,";
  AppendBase64(url, *png);
  return url;
}

}  // namespace ottersend::app
