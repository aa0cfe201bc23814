// Writes the viewer's icons (the application's mark in the viewer's colours
// at the hicolor theme's sizes) as PNG files:
// corvel-viewer-icons DIR writes DIR/<size>x<size>/apps/app.corvel.viewer.png.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "desktop/icon_files.hpp"
#include "desktop/mark.hpp"
#include "viewer_icon.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: corvel-viewer-icons DIR\n");
    return 2;
  }
  const std::filesystem::path root = argv[1];
  for (const int size : {16, 24, 32, 48, 64, 128, 256, 512}) {
    const std::vector<std::uint8_t> png =
        corvel::desktop::encode_png(size, size, corvel::viewer::draw_viewer_icon(size));
    const std::filesystem::path dir = root / (std::to_string(size) + "x" + std::to_string(size)) / "apps";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const std::filesystem::path file = dir / "app.corvel.viewer.png";
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    if (!out) {
      std::fprintf(stderr, "writing %s failed\n", file.c_str());
      return 1;
    }
  }
  return 0;
}
