// Writes the application's icons (the mark at the hicolor theme's sizes) as
// PNG files: corvel-icons DIR writes DIR/<size>x<size>/apps/app.corvel.host.png.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "desktop/mark.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: corvel-icons DIR\n");
    return 2;
  }
  const std::filesystem::path root = argv[1];
  // The mark's own colours: the page's primary (oklch(55% .2 262) in sRGB)
  // above, the near-black foreground below.
  const corvel::desktop::Rgba upper = {0x28, 0x67, 0xe4, 255};
  const corvel::desktop::Rgba lower = {0x16, 0x17, 0x1a, 255};
  for (const int size : {16, 24, 32, 48, 64, 128, 256, 512}) {
    std::vector<std::uint8_t> rgba = corvel::desktop::draw_mark(size, upper, lower);
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, size, size,
                                                 size * 4, nullptr, nullptr);
    const std::filesystem::path dir = root / (std::to_string(size) + "x" + std::to_string(size)) / "apps";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    GError* error = nullptr;
    const std::string file = (dir / "app.corvel.host.png").string();
    if (!gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr)) {
      std::fprintf(stderr, "writing %s: %s\n", file.c_str(), error->message);
      g_error_free(error);
      g_object_unref(pixbuf);
      return 1;
    }
    g_object_unref(pixbuf);
  }
  return 0;
}
