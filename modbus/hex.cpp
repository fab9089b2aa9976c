#include "modbus/hex.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace rtusim::modbus {

namespace {

constexpr char digits[] = "0123456789abcdef";

#if defined(__SSE2__)
// Sixteen bytes to thirty-two digits at once: a register frame of 128 KiB is traced on every
// answer.
void hex_of_16(const std::uint8_t* data, char* hex) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data));
  const __m128i nibble_mask = _mm_set1_epi8(0x0F);
  const __m128i high = _mm_and_si128(_mm_srli_epi16(bytes, 4), nibble_mask);
  const __m128i low = _mm_and_si128(bytes, nibble_mask);
  // Digit = nibble + '0', plus the gap from '9' + 1 to 'a' for nibbles above 9.
  const auto to_digits = [](__m128i nibbles) {
    const __m128i above_nine = _mm_cmpgt_epi8(nibbles, _mm_set1_epi8(9));
    const __m128i gap = _mm_and_si128(above_nine, _mm_set1_epi8('a' - '9' - 1));
    return _mm_add_epi8(_mm_add_epi8(nibbles, _mm_set1_epi8('0')), gap);
  };
  const __m128i high_digits = to_digits(high);
  const __m128i low_digits = to_digits(low);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(hex), _mm_unpacklo_epi8(high_digits, low_digits));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(hex + 16),
                   _mm_unpackhi_epi8(high_digits, low_digits));
}
#endif

}  // namespace

void write_hex(char* hex, const std::uint8_t* data, std::size_t length) {
  std::size_t k = 0;
#if defined(__SSE2__)
  for (; k + 16 <= length; k += 16) hex_of_16(data + k, hex + 2 * k);
#endif
  for (; k < length; ++k) {
    hex[2 * k] = digits[data[k] >> 4];
    hex[2 * k + 1] = digits[data[k] & 0x0F];
  }
}

}  // namespace rtusim::modbus
