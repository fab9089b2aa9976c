/*
 * Measures a request from its first bytes through its function's row; the compile-time checks keep
 * the table fit for that.
 */
#include "modbus/functions.h"

#include <algorithm>

namespace rtusim::modbus {

namespace {

constexpr bool counted_lengths_fit() {
  return std::all_of(function_table.begin(), function_table.end(), [](const function_info& f) {
    // Function 23 comes closest: 10 + 1 + 255 + 2 is 268, exactly the limit.
    return f.fixed_length != 0 || f.count_at + 1U + max_counted_bytes + 2U <= max_request_length;
  });
}
static_assert(counted_lengths_fit(), "max_request_length holds every counted request");

constexpr bool one_row_a_code() {
  // function_of returns the first match, so a second row for a code would never be found.
  for (std::size_t a = 0; a < function_table.size(); ++a) {
    for (std::size_t b = a + 1; b < function_table.size(); ++b) {
      if (function_table[a].code == function_table[b].code) return false;
    }
  }
  return true;
}
static_assert(one_row_a_code(), "each function code has one row");

}  // namespace

request_length_result request_length(std::span<const std::uint8_t> start) {
  if (start.size() < 2) return {length_state::too_few_bytes, 2};
  const function_info* info = function_of(start[1]);
  if (info == nullptr) return {length_state::unknown_function, 0};
  if (info->fixed_length != 0) return {length_state::known, info->fixed_length};
  const std::size_t header = info->count_at + 1U;
  if (start.size() < header) return {length_state::too_few_bytes, header};
  // For function 16 the header is 7 bytes, so a byte count of 4 gives 7 + 4 + 2 = 13.
  return {length_state::known, header + start[info->count_at] + 2U};
}

}  // namespace rtusim::modbus
