#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "modbus/random.h"
#include "modbus/slave.h"
#include "tools/rtufleet/profile/models.h"
#include "tools/rtufleet/profile/profile.h"

namespace rtusim::profile {

// Registers a value of the type takes; a bit takes one place of its table.
std::size_t registers_of(value_type type);

// The registers that hold value in the entry's type, order and scale: value / scale, rounded and
// held within the type's range for the integer types; a bit is 1 when the value rounds to other
// than 0. words holds registers_of(type).
void encode_value(const map_entry& entry, double value, std::span<std::uint16_t> words);

// The value the registers hold: the inverse of encode_value, scale applied.
double decode_value(const map_entry& entry, std::span<const std::uint16_t> words);

// One device of a profile: only what moves or was written, as the profile holds the rest for all
// its devices. It outlives the device's links, as a device's registers outlive the gateway's
// connection.
struct device_state {
  const device_profile* profile;
  long number;
  modbus::random_state random;
  std::vector<value_state> states;  // one for each value whose model keeps a state
  // The registers (or bits) of the writable entries as written, and which values a write set;
  // empty until the first write, as most devices are only read.
  std::vector<std::uint16_t> written_words;
  std::vector<bool> written;
};

device_state make_device_state(const device_profile& profile, long number, unsigned seed);

// The most a device of the profile keeps of its own, in bytes: its states, and its written values
// once every writable one is written.
std::size_t device_state_bytes(const device_profile& profile);

// Whether every address from address for quantity places is in the table.
bool table_holds(const std::vector<map_entry>& entries, std::uint16_t address,
                 std::size_t quantity);

// Reads quantity registers (or bits, one to a word) of a table from address, all at one instant
// of the device's clock. False, with nothing read and no state moved, when an address is not in
// the table.
bool read_table(device_state& device, const std::vector<map_entry>& entries, std::uint16_t address,
                std::span<std::uint16_t> out, double seconds);

using modbus::write_result;

// Writes registers (or bits) of a table from address: all of them or, when an address is not in
// the table or not writable, or a value falls outside its entry's bounds, none.
write_result write_table(device_state& device, const std::vector<map_entry>& entries,
                         std::uint16_t address, std::span<const std::uint16_t> words,
                         double seconds);

}  // namespace rtusim::profile
