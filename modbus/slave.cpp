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

std::vector<std::uint8_t> read_frame(std::uint8_t unit, std::uint8_t code, bool bits,
                                     std::span<const std::uint16_t> values) {
  std::vector<std::uint8_t> frame{unit, code};
  if (bits) {
    frame.push_back(static_cast<std::uint8_t>((values.size() + 7) / 8));
    append_packed_bits(frame, values);
  } else {
    frame.push_back(static_cast<std::uint8_t>(2 * values.size()));
    for (const std::uint16_t word : values) append_word(frame, word);
  }
  put_crc(frame);
  return frame;
}

std::vector<std::uint8_t> read_answer(register_bank& bank, const function_info& function,
                                      std::span<const std::uint8_t> request) {
  const std::uint8_t unit = request[0];
  const std::uint16_t address = word_at(request, 2);
  const std::size_t quantity = word_at(request, 4);
  if (quantity < 1 || quantity > function.max_quantity) {
    return exception_response(unit, function.code, ex::illegal_data_value);
  }
  std::uint16_t values[max_read_values];
  const std::span read(values, quantity);
  if (address + quantity > 0x10000 || !bank.read(unit, function.table, address, read)) {
    return exception_response(unit, function.code, ex::illegal_data_address);
  }
  return read_frame(unit, function.code, function.bits, read);
}

// The exception a write the bank refused gets; none for a write done.
std::optional<std::uint8_t> refusal(write_result result) {
  switch (result) {
    case write_result::not_writable:
      return ex::illegal_data_address;
    case write_result::out_of_bounds:
      return ex::illegal_data_value;
    case write_result::done:
      break;
  }
  return std::nullopt;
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
  if (address + values->size() > 0x10000) {
    return exception_response(unit, function.code, ex::illegal_data_address);
  }
  if (const auto code = refusal(bank.write(unit, function.table, address, *values))) {
    return exception_response(unit, function.code, *code);
  }
  return write_response(request);
}

// FC 22: the register becomes (current AND and_mask) OR (or_mask AND NOT and_mask), and the
// request is echoed.
std::vector<std::uint8_t> mask_write_answer(register_bank& bank,
                                            std::span<const std::uint8_t> request) {
  const std::uint8_t unit = request[0];
  const std::uint16_t address = word_at(request, 2);
  const std::uint16_t and_mask = word_at(request, 4);
  const std::uint16_t or_mask = word_at(request, 6);
  std::uint16_t current = 0;
  if (!bank.read(unit, data_table::holding_registers, address, std::span(&current, 1))) {
    return exception_response(unit, function::mask_write_register, ex::illegal_data_address);
  }
  const auto masked = static_cast<std::uint16_t>((current & and_mask) | (or_mask & ~and_mask));
  if (const auto code = refusal(
          bank.write(unit, data_table::holding_registers, address, std::span(&masked, 1)))) {
    return exception_response(unit, function::mask_write_register, *code);
  }
  return {request.begin(), request.end()};
}

// FC 23: the write is done first and the read then sees it, as Modbus orders them; a read of
// addresses the table lacks is refused before anything is written.
std::vector<std::uint8_t> read_write_answer(register_bank& bank,
                                            std::span<const std::uint8_t> request) {
  constexpr std::size_t most_read = 125;
  constexpr std::size_t most_written = 121;
  constexpr std::uint8_t code = function::read_write_multiple_registers;
  const std::uint8_t unit = request[0];
  const std::uint16_t read_address = word_at(request, 2);
  const std::size_t read_quantity = word_at(request, 4);
  const std::uint16_t write_address = word_at(request, 6);
  const std::size_t write_quantity = word_at(request, 8);
  if (read_quantity < 1 || read_quantity > most_read || write_quantity < 1 ||
      write_quantity > most_written || request[10] != 2 * write_quantity) {
    return exception_response(unit, code, ex::illegal_data_value);
  }
  if (read_address + read_quantity > 0x10000 || write_address + write_quantity > 0x10000 ||
      !bank.holds(unit, data_table::holding_registers, read_address, read_quantity)) {
    return exception_response(unit, code, ex::illegal_data_address);
  }
  std::uint16_t values[most_read];
  for (std::size_t k = 0; k < write_quantity; ++k) values[k] = word_at(request, 11 + 2 * k);
  if (const auto refused =
          refusal(bank.write(unit, data_table::holding_registers, write_address,
                             std::span<const std::uint16_t>(values, write_quantity)))) {
    return exception_response(unit, code, *refused);
  }
  const std::span read(values, read_quantity);
  if (!bank.read(unit, data_table::holding_registers, read_address, read)) {
    return exception_response(unit, code, ex::illegal_data_address);
  }
  return read_frame(unit, code, false, read);
}

constexpr std::uint8_t mei_device_identification = 0x0E;

// Whether the unit serves the request's function (and, for FC 8 and 43, its sub-function and MEI
// type): a request it does not is answered 01 whatever its length.
bool serves(register_bank& bank, const function_info& function,
            std::span<const std::uint8_t> request) {
  const std::uint8_t unit = request[0];
  const device_identity* identity = nullptr;
  switch (function.code) {
    case function::diagnostics:  // only Return Query Data, the ping masters send
      return request.size() >= 6 && word_at(request, 2) == 0;
    case function::mask_write_register:
    case function::read_write_multiple_registers:
      return bank.has_table(unit, data_table::holding_registers);
    case function::report_server_id:
      identity = bank.identity(unit);
      return identity != nullptr && !identity->server_id.empty();
    case function::read_device_identification:
      identity = bank.identity(unit);
      return identity != nullptr && !identity->objects.empty() &&
             request[2] == mei_device_identification;
    default:
      return function.access != function_access::other && bank.has_table(unit, function.table);
  }
}

std::vector<std::uint8_t> unit_answer(register_bank& bank, std::span<const std::uint8_t> request) {
  const function_info* function = function_of(request[1]);
  if (function == nullptr || !serves(bank, *function, request)) {
    return exception_response(request[0], request[1], ex::illegal_function);
  }
  if (const request_length_result length = request_length(request);
      length.state != length_state::known || length.length != request.size()) {
    return {};
  }
  switch (function->code) {
    case function::diagnostics:
      return {request.begin(), request.end()};
    case function::mask_write_register:
      return mask_write_answer(bank, request);
    case function::read_write_multiple_registers:
      return read_write_answer(bank, request);
    case function::report_server_id:
      return report_server_id_response(request[0], *bank.identity(request[0]));
    case function::read_device_identification:
      return device_identification_response(*bank.identity(request[0]), request);
    default:
      return function->access == function_access::write ? write_answer(bank, *function, request)
                                                        : read_answer(bank, *function, request);
  }
}

// Each unit of the bank carries out the broadcast write as though it were its own, its answer
// dropped: one that cannot (it lacks the table, the address, or the value is out of bounds)
// leaves it undone, as a slave on the line would.
void carry_out_broadcast(register_bank& bank, std::span<const std::uint8_t> request) {
  const function_info* function = function_of(request[1]);
  if (function == nullptr || (function->access != function_access::write &&
                              function->code != function::mask_write_register)) {
    return;
  }
  std::vector<std::uint8_t> own(request.begin(), request.end() - 2);
  own.resize(own.size() + 2);
  for (unsigned unit = 1; unit <= 247; ++unit) {
    if (!bank.has_unit(static_cast<std::uint8_t>(unit))) continue;
    own[0] = static_cast<std::uint8_t>(unit);
    put_crc(std::span(own));
    unit_answer(bank, own);
  }
}

}  // namespace

std::vector<std::uint8_t> answer_request(register_bank& bank,
                                         std::span<const std::uint8_t> request) {
  if (!crc_checks(request) || request.size() < 4) return {};
  if (request[0] == broadcast_unit) {
    carry_out_broadcast(bank, request);
    return {};
  }
  if (!bank.has_unit(request[0])) return {};
  return unit_answer(bank, request);
}

}  // namespace rtusim::modbus
