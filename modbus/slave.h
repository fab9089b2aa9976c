#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "modbus/functions.h"
#include "modbus/identity.h"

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
  // Whether every address from address for quantity values is in the table: FC 23 knows its read
  // will succeed before it writes.
  virtual bool holds(std::uint8_t unit, data_table table, std::uint16_t address,
                     std::size_t quantity) = 0;
  // Reads out.size() values from address, all at one instant. False, with nothing read, when an
  // address is not in the table.
  virtual bool read(std::uint8_t unit, data_table table, std::uint16_t address,
                    std::span<std::uint16_t> out) = 0;
  // Writes the values from address: all of them, or none.
  virtual write_result write(std::uint8_t unit, data_table table, std::uint16_t address,
                             std::span<const std::uint16_t> values) = 0;
  // What the unit says of itself to FC 17 and 43/14; null for a unit that serves neither.
  virtual const device_identity* identity(std::uint8_t unit) = 0;

 protected:
  ~register_bank() = default;
};

// The unit a broadcast goes to: every slave on the line carries out a write to it, and none
// answers.
inline constexpr std::uint8_t broadcast_unit = 0;

// The slave's answer to one whole request, as a Modbus device on an RTU bus gives it: the values
// read, the echo of a write, of a mask write (FC 22) and of Return Query Data (FC 8 sub-function
// 0), the registers FC 23 reads after its write, the unit's identity (FC 17, 43/14), or an
// exception (01 for a function the unit does not serve, whatever the request's length; 03 for a
// quantity or a value Modbus or the bank does not allow; 02 for an address outside the table or
// not writable). Empty, with nothing asked of the bank, for a request with a bad CRC, for another
// unit, and for a request of another length than its function's: a device on the bus stays silent
// then. A write to the broadcast unit (FC 5, 6, 15, 16, 22) is carried out by every unit of the
// bank that can, as by every slave on the one line, and answered by none; any other request to it
// is not carried out.
std::vector<std::uint8_t> answer_request(register_bank& bank,
                                         std::span<const std::uint8_t> request);

}  // namespace rtusim::modbus
