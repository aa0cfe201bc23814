// Writes the application bundle's icons, drawn from the mark:
// corvel-bundle-icons DIR writes DIR/icon.icns (every size from 16 to 1024
// pixels) and DIR/32x32.png, DIR/128x128.png and DIR/128x128@2x.png.
// Plain C++, so the files can be drawn and checked on any system.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "desktop/icon_files.hpp"
#include "desktop/mark.hpp"

namespace {

bool write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) std::fprintf(stderr, "writing %s failed\n", path.string().c_str());
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace corvel::desktop;
  if (argc != 2) {
    std::fprintf(stderr, "usage: corvel-bundle-icons DIR\n");
    return 2;
  }
  const std::filesystem::path root = argv[1];
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  // The mark's own colours, as in the Linux icons.
  const Rgba upper = {0x28, 0x67, 0xe4, 255};
  const Rgba lower = {0x16, 0x17, 0x1a, 255};
  const auto png = [&](int size) { return encode_png(size, size, draw_mark(size, upper, lower)); };

  std::vector<IcnsEntry> entries;
  for (const auto& [type, size] : icns_sizes()) entries.push_back({type, png(size)});
  bool ok = write_file(root / "icon.icns", encode_icns(entries));
  ok = write_file(root / "32x32.png", png(32)) && ok;
  ok = write_file(root / "128x128.png", png(128)) && ok;
  ok = write_file(root / "128x128@2x.png", png(256)) && ok;
  return ok ? 0 : 1;
}
