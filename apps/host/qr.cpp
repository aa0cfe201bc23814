/*
 * Encodes text as a QR code through libqrencode and draws the resulting grid of modules as lines
 * of terminal text.
 */
#include "qr.hpp"

#include <cerrno>
#include <memory>

#include <qrencode.h>

namespace corvel::host_cli {

core::Result<QrModules> qr_modules(std::string_view text) {
  // The library reads up to a zero byte, which a string_view does not guarantee; the copy supplies
  // it.
  const std::string copy(text);
  // Cleared so that a failure does not report an error left by an earlier call.
  errno = 0;
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(QRcode_encodeString8bit(copy.c_str(), 0, QR_ECLEVEL_M),
                                                       &QRcode_free);
  if (!code) return core::fail(core::Error::system(errno).context("encoding the QR code"));
  const auto width = static_cast<std::size_t>(code->width);
  QrModules modules(width, std::vector<bool>(width));
  for (std::size_t y = 0; y < width; ++y) {
    // Only the lowest bit of each byte holds the colour.
    for (std::size_t x = 0; x < width; ++x) modules[y][x] = (code->data[y * width + x] & 1) != 0;
  }
  return modules;
}

std::string draw_half_blocks(const QrModules& modules, int quiet) {
  const auto size = static_cast<long>(modules.size());
  // Everything outside the grid is light, which yields the quiet zone and fills the last half
  // line: 21 modules with a quiet zone of 4 make 29 rows, drawn as 15 lines.
  const auto dark = [&](long y, long x) {
    return y >= 0 && y < size && x >= 0 && x < size &&
           modules[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)];
  };
  std::string out;
  for (long y = -quiet; y < size + quiet; y += 2) {
    out += "\x1b[30;47m";  // black on white
    for (long x = -quiet; x < size + quiet; ++x) {
      const bool top = dark(y, x);
      const bool bottom = dark(y + 1, x);
      out += top ? (bottom ? "\u2588" : "\u2580") : (bottom ? "\u2584" : " ");
    }
    out += "\x1b[0m\n";
  }
  return out;
}

}  // namespace corvel::host_cli
