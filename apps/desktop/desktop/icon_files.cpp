#include "desktop/icon_files.hpp"

#include <zlib.h>

#include <stdexcept>

namespace corvel::desktop {

namespace {

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void put_chunk(std::vector<std::uint8_t>& out, const char (&type)[5], const std::vector<std::uint8_t>& data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  const uLong crc = crc32(0L, out.data() + start, static_cast<uInt>(out.size() - start));
  put_u32(out, static_cast<std::uint32_t>(crc));
}

}  // namespace

std::vector<std::uint8_t> encode_png(int width, int height, const std::vector<std::uint8_t>& rgba) {
  const auto w = static_cast<std::size_t>(width);
  const auto h = static_cast<std::size_t>(height);
  if (width <= 0 || height <= 0 || rgba.size() != w * h * 4) throw std::invalid_argument("encode_png: size");
  std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

  std::vector<std::uint8_t> header;
  put_u32(header, static_cast<std::uint32_t>(width));
  put_u32(header, static_cast<std::uint32_t>(height));
  header.insert(header.end(), {8, 6, 0, 0, 0});  // 8 bits, RGBA, deflate, adaptive filters, no interlace
  put_chunk(out, "IHDR", header);

  std::vector<std::uint8_t> raw;
  raw.reserve(h * (1 + w * 4));
  for (std::size_t row = 0; row < h; ++row) {
    raw.push_back(0);  // filter: none
    const auto begin = rgba.begin() + static_cast<std::ptrdiff_t>(row * w * 4);
    raw.insert(raw.end(), begin, begin + static_cast<std::ptrdiff_t>(w * 4));
  }
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::vector<std::uint8_t> packed(packed_size);
  if (compress2(packed.data(), &packed_size, raw.data(), static_cast<uLong>(raw.size()), Z_BEST_COMPRESSION) != Z_OK) {
    throw std::runtime_error("encode_png: deflate failed");
  }
  packed.resize(packed_size);
  put_chunk(out, "IDAT", packed);
  put_chunk(out, "IEND", {});
  return out;
}

std::vector<std::uint8_t> encode_icns(const std::vector<IcnsEntry>& entries) {
  std::vector<std::uint8_t> body;
  for (const IcnsEntry& entry : entries) {
    body.insert(body.end(), entry.type.begin(), entry.type.end());
    put_u32(body, static_cast<std::uint32_t>(entry.png.size() + 8));
    body.insert(body.end(), entry.png.begin(), entry.png.end());
  }
  std::vector<std::uint8_t> out = {'i', 'c', 'n', 's'};
  put_u32(out, static_cast<std::uint32_t>(body.size() + 8));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

const std::vector<std::pair<std::array<char, 4>, int>>& icns_sizes() {
  static const std::vector<std::pair<std::array<char, 4>, int>> sizes = {
      {{'i', 'c', 'p', '4'}, 16},  {{'i', 'c', '1', '1'}, 32},  {{'i', 'c', 'p', '5'}, 32},
      {{'i', 'c', '1', '2'}, 64},  {{'i', 'c', '0', '7'}, 128}, {{'i', 'c', '1', '3'}, 256},
      {{'i', 'c', '0', '8'}, 256}, {{'i', 'c', '1', '4'}, 512}, {{'i', 'c', '0', '9'}, 512},
      {{'i', 'c', '1', '0'}, 1024},
  };
  return sizes;
}

}  // namespace corvel::desktop
