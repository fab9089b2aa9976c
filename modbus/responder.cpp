#include "modbus/responder.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "modbus/random.h"

namespace rtusim::modbus {

void write_data_pairs(std::uint8_t* pairs, const int* drawn, std::size_t count) {
  std::size_t i = 0;
#if defined(__SSE2__)
  // Sixteen pairs at a time: the low bytes of sixteen values packed into one register (each masked
  // to 0-255 first, so packing never saturates), zeros turned to 0xFF, then interleaved after zero
  // bytes.
  const __m128i low_byte = _mm_set1_epi32(0xFF);
  const auto low_bytes_of_four = [&](const int* values) {
    return _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(values)), low_byte);
  };
  const __m128i zero = _mm_setzero_si128();
  for (; i + 16 <= count; i += 16) {
    const __m128i first_eight =
        _mm_packs_epi32(low_bytes_of_four(drawn + i), low_bytes_of_four(drawn + i + 4));
    const __m128i second_eight =
        _mm_packs_epi32(low_bytes_of_four(drawn + i + 8), low_bytes_of_four(drawn + i + 12));
    __m128i values = _mm_packus_epi16(first_eight, second_eight);
    values = _mm_or_si128(values, _mm_cmpeq_epi8(values, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pairs + 2 * i), _mm_unpacklo_epi8(zero, values));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pairs + 2 * i + 16),
                     _mm_unpackhi_epi8(zero, values));
  }
#endif
  for (; i < count; ++i) {
    const auto value = static_cast<std::uint8_t>(static_cast<unsigned>(drawn[i]) & 0xFFU);
    pairs[2 * i] = 0x00;
    pairs[2 * i + 1] = value == 0 ? 0xFF : value;
  }
}

response_frame build_response(const request_frame& request) {
  return build_response_from_blocks(request, draw_random_block);
}

}  // namespace rtusim::modbus
