#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "modbus/functions.h"

namespace rtusim::modbus {

enum class write_result { done, not_writable, out_of_bounds };

// The data a slave serves, unit by unit and table by table; values are one to a word, a bit as 0
// or 1. The slave checks every rule Modbus sets before it asks, so a bank only knows its
// addresses and values.
class register_bank {
 public:
  // Whether the slave is this unit: another unit's requests get no answer.
  virtual bool has_unit(std::uint8_t unit) = 0;
  // Whether the unit serves the table at all: a function of a table it lacks is illegal.
  virtual bool has_table(std::uint8_t unit, data_table table) = 0;
  // Reads out.size() values from address, all at one instant. False, with nothing read, when an
  // address is not in the table.
  virtual bool read(std::uint8_t unit, data_table table, std::uint16_t address,
                    std::span<std::uint16_t> out) = 0;
  // Writes the values from address: all of them, or none.
  virtual write_result write(std::uint8_t unit, data_table table, std::uint16_t address,
                             std::span<const std::uint16_t> values) = 0;

 protected:
  ~register_bank() = default;
};

// The slave's answer to one whole request, as a Modbus device on an RTU bus gives it: the values
// read, the echo of a write, or an exception (01 for a function the unit does not serve, whatever
// the request's length; 03 for a quantity or a value Modbus or the bank does not allow; 02 for an
// address outside the table or not writable). Empty, with nothing asked of the bank, for a
// request with a bad CRC, for another unit, and for a read or write of another length than its
// function's: a device on the bus stays silent then.
std::vector<std::uint8_t> answer_request(register_bank& bank,
                                         std::span<const std::uint8_t> request);

}  // namespace rtusim::modbus
