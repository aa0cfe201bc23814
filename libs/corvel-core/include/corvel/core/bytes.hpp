// Big-endian unsigned integers in byte buffers: the length prefixes of the
// control stream and of video streams, and the NAL unit lengths of H.264
// access units. Every hand-written big-endian read or write goes through here.
//
// `load_*` and `store_*` take exactly as many bytes as the integer has (a
// `std::array` converts; a longer span gives them with `first<N>()`), so they
// cannot run past a buffer; `read_*` take any span and give none when it is
// too short.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace corvel::core {

namespace detail {

template <class T>
constexpr T load_be(std::span<const std::uint8_t, sizeof(T)> in) noexcept {
  T value = 0;
  for (const std::uint8_t byte : in) value = static_cast<T>((value << 8) | byte);
  return value;
}

template <class T>
constexpr void store_be(std::span<std::uint8_t, sizeof(T)> out, T value) noexcept {
  for (std::size_t i = sizeof(T); i-- > 0;) {
    out[i] = static_cast<std::uint8_t>(value & 0xFFU);
    value = static_cast<T>(value >> 8);
  }
}

template <class T>
constexpr std::optional<T> read_be(std::span<const std::uint8_t> in) noexcept {
  if (in.size() < sizeof(T)) return std::nullopt;
  return load_be<T>(in.first<sizeof(T)>());
}

}  // namespace detail

// The integer whose big-endian form is `in`.
constexpr std::uint16_t load_be16(std::span<const std::uint8_t, 2> in) noexcept {
  return detail::load_be<std::uint16_t>(in);
}
constexpr std::uint32_t load_be32(std::span<const std::uint8_t, 4> in) noexcept {
  return detail::load_be<std::uint32_t>(in);
}
constexpr std::uint64_t load_be64(std::span<const std::uint8_t, 8> in) noexcept {
  return detail::load_be<std::uint64_t>(in);
}

// Writes the big-endian form of `value` into `out`.
constexpr void store_be16(std::span<std::uint8_t, 2> out, std::uint16_t value) noexcept {
  detail::store_be(out, value);
}
constexpr void store_be32(std::span<std::uint8_t, 4> out, std::uint32_t value) noexcept {
  detail::store_be(out, value);
}
constexpr void store_be64(std::span<std::uint8_t, 8> out, std::uint64_t value) noexcept {
  detail::store_be(out, value);
}

// The integer in big-endian form at the start of `in`; none when `in` is
// shorter than the integer. Bytes after it are ignored.
constexpr std::optional<std::uint16_t> read_be16(std::span<const std::uint8_t> in) noexcept {
  return detail::read_be<std::uint16_t>(in);
}
constexpr std::optional<std::uint32_t> read_be32(std::span<const std::uint8_t> in) noexcept {
  return detail::read_be<std::uint32_t>(in);
}
constexpr std::optional<std::uint64_t> read_be64(std::span<const std::uint8_t> in) noexcept {
  return detail::read_be<std::uint64_t>(in);
}

}  // namespace corvel::core
