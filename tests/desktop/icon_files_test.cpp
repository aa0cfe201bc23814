// The bundle's icon files: PNG pictures a decoder reads back exactly, and the
// icns container's layout.
#include "desktop/icon_files.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>

#include "desktop/mark.hpp"

namespace corvel::desktop {
namespace {

std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24U) | (std::uint32_t{b[at + 1]} << 16U) | (std::uint32_t{b[at + 2]} << 8U) |
         b[at + 3];
}

TEST(IconFiles, PngChunksCarryThePictureUnchanged) {
  const int size = 32;
  const auto rgba = draw_mark(size, {0x28, 0x67, 0xe4, 255}, {0x16, 0x17, 0x1a, 255});
  const auto png = encode_png(size, size, rgba);
  ASSERT_GT(png.size(), 8U);
  EXPECT_EQ(std::memcmp(png.data(), "\x89PNG\r\n\x1a\n", 8), 0);

  std::vector<std::uint8_t> idat;
  std::vector<std::string> types;
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::uint32_t length = u32(png, at);
    const std::string type(png.begin() + static_cast<std::ptrdiff_t>(at + 4), png.begin() + static_cast<std::ptrdiff_t>(at + 8));
    types.push_back(type);
    // Each chunk's CRC covers its type and data.
    const uLong crc = crc32(0L, png.data() + at + 4, length + 4);
    EXPECT_EQ(u32(png, at + 8 + length), static_cast<std::uint32_t>(crc)) << type;
    if (type == "IHDR") {
      EXPECT_EQ(u32(png, at + 8), 32U);
      EXPECT_EQ(u32(png, at + 12), 32U);
      EXPECT_EQ(png[at + 16], 8);  // bit depth
      EXPECT_EQ(png[at + 17], 6);  // RGBA
    }
    if (type == "IDAT") idat.insert(idat.end(), png.begin() + static_cast<std::ptrdiff_t>(at + 8), png.begin() + static_cast<std::ptrdiff_t>(at + 8 + length));
    at += 12 + length;
  }
  EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));

  std::vector<std::uint8_t> raw(static_cast<std::size_t>(size) * (1 + size * 4));
  uLongf raw_size = raw.size();
  ASSERT_EQ(uncompress(raw.data(), &raw_size, idat.data(), idat.size()), Z_OK);
  ASSERT_EQ(raw_size, raw.size());
  for (int row = 0; row < size; ++row) {
    const std::size_t line = static_cast<std::size_t>(row) * (1 + size * 4);
    EXPECT_EQ(raw[line], 0);
    EXPECT_EQ(std::memcmp(raw.data() + line + 1, rgba.data() + static_cast<std::size_t>(row) * size * 4, size * 4), 0);
  }
}

TEST(IconFiles, IcnsListsEveryEntryWithItsLength) {
  const std::vector<IcnsEntry> entries = {{{'i', 'c', '0', '7'}, {1, 2, 3}}, {{'i', 'c', '1', '3'}, {4}}};
  const auto icns = encode_icns(entries);
  ASSERT_EQ(icns.size(), 8U + 11U + 9U);
  EXPECT_EQ(std::string(icns.begin(), icns.begin() + 4), "icns");
  EXPECT_EQ(u32(icns, 4), icns.size());
  EXPECT_EQ(std::string(icns.begin() + 8, icns.begin() + 12), "ic07");
  EXPECT_EQ(u32(icns, 12), 11U);
  EXPECT_EQ(icns[16], 1);
  EXPECT_EQ(std::string(icns.begin() + 19, icns.begin() + 23), "ic13");
  EXPECT_EQ(u32(icns, 23), 9U);
  EXPECT_EQ(icns[27], 4);

  // A complete icon: 1x and 2x of every size from 16 to 512 points.
  EXPECT_EQ(icns_sizes().size(), 10U);
  EXPECT_EQ(icns_sizes().back().second, 1024);
}

}  // namespace
}  // namespace corvel::desktop
