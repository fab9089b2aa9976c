#include "tools/rtufleet/profile/answers.h"

#include <algorithm>
#include <chrono>

#include "modbus/frames.h"

namespace rtusim::profile {

namespace {

namespace fc = modbus::function;
namespace ex = modbus::exception_code;

std::uint16_t word_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return static_cast<std::uint16_t>(bytes[offset] << 8 | bytes[offset + 1]);
}

const unit_map* unit_of(const device_profile& profile, std::uint8_t unit) {
  const auto found = std::find_if(profile.units.begin(), profile.units.end(),
                                  [unit](const unit_map& u) { return u.unit == unit; });
  return found == profile.units.end() ? nullptr : &*found;
}

// The table a function reads or writes, and whether it reads bits.
struct function_use {
  table served;
  bool bits;
  bool write;
};

std::optional<function_use> use_of(std::uint8_t function) {
  switch (function) {
    case fc::read_coils:
      return function_use{table::coils, true, false};
    case fc::read_discrete_inputs:
      return function_use{table::discrete_inputs, true, false};
    case fc::read_holding_registers:
      return function_use{table::holding_registers, false, false};
    case fc::read_input_registers:
      return function_use{table::input_registers, false, false};
    case fc::write_single_coil:
    case fc::write_multiple_coils:
      return function_use{table::coils, true, true};
    case fc::write_single_register:
    case fc::write_multiple_registers:
      return function_use{table::holding_registers, false, true};
    default:
      return std::nullopt;
  }
}

std::vector<std::uint8_t> read_answer(device_state& device, const std::vector<map_entry>& entries,
                                      std::span<const std::uint8_t> request, bool bits,
                                      double seconds) {
  const std::uint8_t unit = request[0];
  const std::uint8_t function = request[1];
  const std::uint16_t address = word_at(request, 2);
  const std::size_t quantity = word_at(request, 4);
  const std::size_t limit = bits ? modbus::max_read_bits : modbus::max_read_registers;
  if (quantity < 1 || quantity > limit) {
    return modbus::exception_response(unit, function, ex::illegal_data_value);
  }
  std::uint16_t values[modbus::max_read_bits];
  const std::span read(values, quantity);
  if (address + quantity > 0x10000 || !read_table(device, entries, address, read, seconds)) {
    return modbus::exception_response(unit, function, ex::illegal_data_address);
  }
  std::vector<std::uint8_t> frame{unit, function};
  if (bits) {
    frame.push_back(static_cast<std::uint8_t>((quantity + 7) / 8));
    for (std::size_t k = 0; k < quantity; ++k) {
      if (k % 8 == 0) frame.push_back(0);
      if (read[k] != 0) frame.back() = static_cast<std::uint8_t>(frame.back() | 1U << (k % 8));
    }
  } else {
    frame.push_back(static_cast<std::uint8_t>(2 * quantity));
    for (const std::uint16_t word : read) {
      frame.push_back(static_cast<std::uint8_t>(word >> 8));
      frame.push_back(static_cast<std::uint8_t>(word & 0xFFU));
    }
  }
  modbus::append_crc(frame);
  return frame;
}

// The values a write request carries, one to a word (a coil as 0 or 1); nothing when they break
// Modbus's rules: a coil value other than FF00 or 0000, a quantity out of range, or a byte count
// that does not fit the quantity.
std::optional<std::vector<std::uint16_t>> written_values(std::span<const std::uint8_t> request) {
  const std::uint16_t field = word_at(request, 4);
  switch (request[1]) {
    case fc::write_single_coil:
      if (field != 0xFF00 && field != 0x0000) return std::nullopt;
      return std::vector<std::uint16_t>{static_cast<std::uint16_t>(field != 0 ? 1 : 0)};
    case fc::write_single_register:
      return std::vector<std::uint16_t>{field};
    default:
      break;
  }
  const bool bits = request[1] == fc::write_multiple_coils;
  const std::size_t limit = bits ? modbus::max_write_bits : modbus::max_write_registers;
  const std::size_t byte_count = request[modbus::write_header_length - 1];
  if (field < 1 || field > limit || byte_count != (bits ? (field + 7U) / 8 : 2U * field)) {
    return std::nullopt;
  }
  const auto data = request.subspan(modbus::write_header_length, byte_count);
  std::vector<std::uint16_t> values(field);
  for (std::size_t k = 0; k < field; ++k) {
    values[k] =
        bits ? static_cast<std::uint16_t>(data[k / 8] >> (k % 8) & 1U) : word_at(data, 2 * k);
  }
  return values;
}

std::vector<std::uint8_t> write_answer(device_state& device, const std::vector<map_entry>& entries,
                                       std::span<const std::uint8_t> request, double seconds) {
  const std::uint8_t unit = request[0];
  const std::uint8_t function = request[1];
  const std::uint16_t address = word_at(request, 2);
  const auto values = written_values(request);
  if (!values) return modbus::exception_response(unit, function, ex::illegal_data_value);
  if (address + values->size() > 0x10000) {
    return modbus::exception_response(unit, function, ex::illegal_data_address);
  }
  switch (write_table(device, entries, address, *values, seconds)) {
    case write_result::not_writable:
      return modbus::exception_response(unit, function, ex::illegal_data_address);
    case write_result::out_of_bounds:
      return modbus::exception_response(unit, function, ex::illegal_data_value);
    case write_result::done:
      break;
  }
  return modbus::write_response(request);
}

}  // namespace

std::vector<std::uint8_t> answer_request(device_state& device,
                                         std::span<const std::uint8_t> request, double seconds) {
  if (!modbus::crc_checks(request)) return {};
  const unit_map* unit = unit_of(*device.profile, request[0]);
  if (unit == nullptr) return {};
  const auto use = use_of(request[1]);
  const auto* entries = use ? &unit->tables[static_cast<std::size_t>(use->served)] : nullptr;
  if (entries == nullptr || !entries->has_value()) {
    return modbus::exception_response(request[0], request[1], ex::illegal_function);
  }
  return use->write ? write_answer(device, **entries, request, seconds)
                    : read_answer(device, **entries, request, use->bits, seconds);
}

std::vector<std::uint8_t> register_map_source::answer(std::span<const std::uint8_t> request,
                                                      session::time_point now) {
  return answer_request(device_, request, std::chrono::duration<double>(now - origin_).count());
}

}  // namespace rtusim::profile
