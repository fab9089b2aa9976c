/*
 * Answers one whole request on behalf of a register_bank, which holds all the data. answer_request
 * first sorts out what gets silence or an illegal function exception, then hands over to
 * read_answer or write_answer. Both check quantity or values before the address range and call the
 * bank last, so the bank is never given a range that runs past address 0xFFFF.
 */
#include "modbus/slave.h"

#include <algorithm>
#include <optional>

#include "modbus/crc16.h"
#include "modbus/fields.h"
#include "modbus/frames.h"

namespace rtusim::modbus {

namespace {

namespace ex = exception_code;

// The most values any read may ask for: a read never needs more room than this.
constexpr std::size_t max_read_values = [] {
  // Worked out at compile time from function_table, so raising a read's max_quantity there also
  // enlarges the buffer in read_answer.
  std::size_t most = 0;
  for (const function_info& f : function_table) {
    if (f.access == function_access::read) most = std::max<std::size_t>(most, f.max_quantity);
  }
  return most;
}();

std::vector<std::uint8_t> read_answer(register_bank& bank, const function_info& function,
                                      std::span<const std::uint8_t> request) {
  const std::uint8_t unit = request[0];
  const std::uint16_t address = word_at(request, 2);
  const std::size_t quantity = word_at(request, 4);
  // Must come before the span is made: values has room for max_read_values entries, and this bound
  // keeps quantity within it.
  if (quantity < 1 || quantity > function.max_quantity) {
    return exception_response(unit, function.code, ex::illegal_data_value);
  }
  std::uint16_t values[max_read_values];
  const std::span read(values, quantity);
  // The sum is a size_t and does not wrap at 16 bits: address 0xFFFF with quantity 1 gives 0x10000
  // and passes, quantity 2 is refused. The bank is not asked when the range is too long.
  if (address + quantity > 0x10000 || !bank.read(unit, function.table, address, read)) {
    return exception_response(unit, function.code, ex::illegal_data_address);
  }
  std::vector<std::uint8_t> frame{unit, function.code};
  if (function.bits) {
    // Rounds up to whole bytes: 10 bits take 2.
    frame.push_back(static_cast<std::uint8_t>((quantity + 7) / 8));
    append_packed_bits(frame, read);
  } else {
    // Holds the true count only up to 127 registers, which the function's max_quantity has to
    // ensure.
    frame.push_back(static_cast<std::uint8_t>(2 * quantity));
    for (const std::uint16_t word : read) append_word(frame, word);
  }
  put_crc(frame);
  return frame;
}

// The values a write request carries, one to a word (a coil as 0 or 1); nothing when they break
// Modbus's rules: a coil value other than FF00 or 0000, a quantity out of range, or a byte count
// that does not fit the quantity.
std::optional<std::vector<std::uint16_t>> written_values(const function_info& function,
                                                         std::span<const std::uint8_t> request) {
  // For a function of fixed length this word is the value itself; for the others it is the
  // quantity.
  const std::uint16_t field = word_at(request, 4);
  if (function.fixed_length != 0) {  // one value, in the quantity's place
    if (!function.bits) return std::vector<std::uint16_t>{field};
    if (field != 0xFF00 && field != 0x0000) return std::nullopt;
    return std::vector<std::uint16_t>{static_cast<std::uint16_t>(field != 0 ? 1 : 0)};
  }
  const std::size_t byte_count = request[function.count_at];
  // 10 coils must come with a byte count of 2, 10 registers with 20. The products are unsigned
  // int, so a large quantity cannot wrap into a matching count.
  if (field < 1 || field > function.max_quantity ||
      byte_count != (function.bits ? (field + 7U) / 8 : 2U * field)) {
    return std::nullopt;
  }
  // The data starts right after the byte count. The request's length has already been matched in
  // answer_request.
  const auto data = request.subspan(function.count_at + 1U, byte_count);
  std::vector<std::uint16_t> values(field);
  for (std::size_t k = 0; k < field; ++k) {
    values[k] = function.bits ? packed_bit(data, k) : word_at(data, 2 * k);
  }
  return values;
}

std::vector<std::uint8_t> write_answer(register_bank& bank, const function_info& function,
                                       std::span<const std::uint8_t> request) {
  const std::uint8_t unit = request[0];
  const std::uint16_t address = word_at(request, 2);
  const auto values = written_values(function, request);
  if (!values) return exception_response(unit, function.code, ex::illegal_data_value);
  // Same limit as for reads, checked here so that the bank gets no range that wraps round to
  // address 0.
  if (address + values->size() > 0x10000) {
    return exception_response(unit, function.code, ex::illegal_data_address);
  }
  // The two refusals give different codes: not_writable is a fault of the address (02),
  // out_of_bounds one of the value (03).
  switch (bank.write(unit, function.table, address, *values)) {
    case write_result::not_writable:
      return exception_response(unit, function.code, ex::illegal_data_address);
    case write_result::out_of_bounds:
      return exception_response(unit, function.code, ex::illegal_data_value);
    case write_result::done:
      break;
  }
  return write_response(request);
}

}  // namespace

std::vector<std::uint8_t> answer_request(register_bank& bank,
                                         std::span<const std::uint8_t> request) {
  // The bytes at 0 and 1 are read only once the size is known to be at least 4.
  if (!crc_checks(request) || request.size() < 4 || !bank.has_unit(request[0])) return {};
  const function_info* function = function_of(request[1]);
  // Decided before the length is looked at, so an unserved function gets its exception even when
  // its request has an odd length.
  if (function == nullptr || function->access == function_access::other ||
      !bank.has_table(request[0], function->table)) {
    return exception_response(request[0], request[1], ex::illegal_function);
  }
  // From here on the request is exactly as long as its function demands, which lets the two
  // handlers index into it without size checks of their own.
  if (const request_length_result length = request_length(request);
      length.state != length_state::known || length.length != request.size()) {
    return {};
  }
  return function->access == function_access::write ? write_answer(bank, *function, request)
                                                    : read_answer(bank, *function, request);
}

}  // namespace rtusim::modbus
