#include "modbus/crc16.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace rtusim::modbus {

namespace {

// The CRC register in the usual reflected form: its low byte is the first state byte of the
// two-table method, its high byte the second.
constexpr std::uint16_t table_entry(std::size_t i) {
  return static_cast<std::uint16_t>(crc16_table.high[i] << 8 | crc16_table.low[i]);
}

// Slicing by sixteen: entry k of table j advances the register by byte value k followed by j zero
// bytes, so sixteen bytes take one step of independent look-ups instead of sixteen chained ones.
constexpr std::size_t slice = 16;

struct sliced_tables {
  std::array<std::array<std::uint16_t, 256>, slice> t{};
};

constexpr sliced_tables make_sliced_tables() {
  sliced_tables s;
  for (std::size_t i = 0; i < 256; ++i) s.t[0][i] = table_entry(i);
  for (std::size_t j = 1; j < slice; ++j) {
    for (std::size_t i = 0; i < 256; ++i) {
      const std::uint16_t previous = s.t[j - 1][i];
      s.t[j][i] = static_cast<std::uint16_t>(previous >> 8 ^ s.t[0][previous & 0xFF]);
    }
  }
  return s;
}

constexpr sliced_tables sliced = make_sliced_tables();

// The register (reflected form) advanced over the bytes by table look-ups.
std::uint16_t crc16_by_tables(std::uint16_t crc, const std::uint8_t* data, std::size_t length) {
  std::size_t k = 0;
  for (; k + slice <= length; k += slice) {
    const std::uint8_t* block = data + k;
    const auto& t = sliced.t;
    std::uint16_t next = t[slice - 1][static_cast<std::uint8_t>(crc & 0xFF) ^ block[0]] ^
                         t[slice - 2][static_cast<std::uint8_t>(crc >> 8) ^ block[1]];
    for (std::size_t j = 2; j < slice; ++j) next ^= t[slice - 1 - j][block[j]];
    crc = next;
  }
  // The rest byte by byte, as the two tables define it.
  for (; k < length; ++k) {
    const std::uint8_t i = static_cast<std::uint8_t>(crc & 0xFF) ^ data[k];
    crc = static_cast<std::uint16_t>(crc >> 8 ^ sliced.t[0][i]);
  }
  return crc;
}

#if defined(__x86_64__)
// x^n mod P for the generator P = x^16 + x^15 + x^2 + 1, bit d standing for x^d.
constexpr std::uint32_t power_mod_generator(unsigned n) {
  std::uint32_t r = 1;
  for (unsigned k = 0; k < n; ++k) {
    r <<= 1;
    if ((r & 0x10000U) != 0) r ^= 0x18005U;
  }
  return r;
}

// A remainder of degree below 16 in the reflected order of 64-bit lanes: x^d at bit 63 - d.
constexpr std::uint64_t reflected_lane(std::uint32_t remainder) {
  std::uint64_t lane = 0;
  for (unsigned d = 0; d < 16; ++d) {
    if ((remainder >> d & 1U) != 0) lane |= std::uint64_t{1} << (63 - d);
  }
  return lane;
}

// Folding: a 16-byte block A followed by 16 more bytes has the CRC of F(A) xor those bytes, where
// F(A) = A_first * (x^191 mod P) + A_second * (x^127 mod P) (the halves in sending order). The
// carry-less product of two reflected lanes lands one bit short of the block's own order, which
// the powers one below x^192 and x^128 make up for. Four blocks are folded at a time, 64 bytes
// apart, then the four into one, and the last 16 bytes go through the tables.
constexpr std::uint64_t fold_16_first = reflected_lane(power_mod_generator(191));
constexpr std::uint64_t fold_16_second = reflected_lane(power_mod_generator(127));
constexpr std::uint64_t fold_64_first = reflected_lane(power_mod_generator(575));
constexpr std::uint64_t fold_64_second = reflected_lane(power_mod_generator(511));

__attribute__((target("pclmul,sse2"))) __m128i fold(__m128i block, __m128i constants,
                                                    __m128i next) {
  const __m128i first = _mm_clmulepi64_si128(block, constants, 0x00);
  const __m128i second = _mm_clmulepi64_si128(block, constants, 0x11);
  return _mm_xor_si128(_mm_xor_si128(first, second), next);
}

__attribute__((target("pclmul,sse2"))) std::uint16_t crc16_by_folding(std::uint16_t crc,
                                                                      const std::uint8_t* data,
                                                                      std::size_t length) {
  const auto load = [data](std::size_t at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
  };
  const __m128i by_64 =
      _mm_set_epi64x(static_cast<long long>(fold_64_second), static_cast<long long>(fold_64_first));
  const __m128i by_16 =
      _mm_set_epi64x(static_cast<long long>(fold_16_second), static_cast<long long>(fold_16_first));
  // The register enters as the first two bytes of the message, which then runs from zero.
  __m128i lanes[4] = {_mm_xor_si128(load(0), _mm_cvtsi32_si128(crc)), load(16), load(32), load(48)};
  std::size_t at = 64;
  for (; at + 64 <= length; at += 64) {
    for (std::size_t k = 0; k < 4; ++k) lanes[k] = fold(lanes[k], by_64, load(at + 16 * k));
  }
  __m128i block = fold(fold(fold(lanes[0], by_16, lanes[1]), by_16, lanes[2]), by_16, lanes[3]);
  for (; at + 16 <= length; at += 16) block = fold(block, by_16, load(at));
  std::uint8_t last[16];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(last), block);
  return crc16_by_tables(crc16_by_tables(0, last, sizeof last), data + at, length - at);
}

bool has_carry_less_multiply() {
  static const bool available = __builtin_cpu_supports("pclmul") != 0;
  return available;
}
#endif

// The register keeps the byte sent first low; the value crc16_modbus gives keeps it high.
constexpr std::uint16_t swap_bytes(std::uint16_t value) {
  return static_cast<std::uint16_t>(value << 8 | value >> 8);
}

}  // namespace

std::uint16_t crc16_modbus(const std::uint8_t* data, std::size_t length) {
  return crc16_modbus_continue(crc16_modbus_start, data, length);
}

std::uint16_t crc16_modbus_continue(std::uint16_t previous, const std::uint8_t* data,
                                    std::size_t length) {
  std::uint16_t crc = swap_bytes(previous);
#if defined(__x86_64__)
  constexpr std::size_t folding_threshold = 128;
  if (length >= folding_threshold && has_carry_less_multiply()) {
    crc = crc16_by_folding(crc, data, length);
  } else {
    crc = crc16_by_tables(crc, data, length);
  }
#else
  crc = crc16_by_tables(crc, data, length);
#endif
  return swap_bytes(crc);
}

}  // namespace rtusim::modbus
