#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace rtusim::modbus {

// The four tables of a Modbus device's data model.
enum class data_table : std::uint8_t {
  coils,
  discrete_inputs,
  holding_registers,
  input_registers,
  none,  // a function that serves none of the four
};

// The table's name as a user reads it, "holding registers"; empty for none.
constexpr std::string_view table_name(data_table table) {
  switch (table) {
    case data_table::coils:
      return "coils";
    case data_table::discrete_inputs:
      return "discrete inputs";
    case data_table::holding_registers:
      return "holding registers";
    case data_table::input_registers:
      return "input registers";
    case data_table::none:
      break;
  }
  return {};
}

// What a function does with its table: reads it, writes it, or another thing (diagnostics, device
// identification, mask writes, file records and the like, each of which the slave serves, or not,
// by its code).
enum class function_access : std::uint8_t { read, write, other };

// One function code and what a device, a master and the gathering of a request stream need to
// know of it. A request is either of a fixed length or a header whose last byte counts the data
// bytes after it; both lengths include the two CRC bytes.
struct function_info {
  std::uint8_t code;
  std::string_view name;
  function_access access;
  data_table table;            // meaningful for reads and writes only
  bool bits;                   // coils and discrete inputs: one bit a value
  std::uint16_t max_quantity;  // the most values one request may carry; 0 where no quantity
  std::uint8_t fixed_length;   // the whole request; 0 when a byte count tells it
  std::uint8_t count_at;       // where the byte count of a counted request stands
};

namespace function {
inline constexpr std::uint8_t read_coils = 1;
inline constexpr std::uint8_t read_discrete_inputs = 2;
inline constexpr std::uint8_t read_holding_registers = 3;
inline constexpr std::uint8_t read_input_registers = 4;
inline constexpr std::uint8_t write_single_coil = 5;
inline constexpr std::uint8_t write_single_register = 6;
inline constexpr std::uint8_t diagnostics = 8;
inline constexpr std::uint8_t write_multiple_coils = 15;
inline constexpr std::uint8_t write_multiple_registers = 16;
inline constexpr std::uint8_t report_server_id = 17;
inline constexpr std::uint8_t mask_write_register = 22;
inline constexpr std::uint8_t read_write_multiple_registers = 23;
inline constexpr std::uint8_t read_device_identification = 43;
}  // namespace function

// The public function codes of the Modbus application protocol with a serial-line request form.
// Read Device Identification (43 with MEI type 14) is the form of 43 masters send.
inline constexpr std::array<function_info, 19> function_table = {{
    {1, "read coils", function_access::read, data_table::coils, true, 2000, 8, 0},
    {2, "read discrete inputs", function_access::read, data_table::discrete_inputs, true, 2000, 8,
     0},
    {3, "read holding registers", function_access::read, data_table::holding_registers, false, 125,
     8, 0},
    {4, "read input registers", function_access::read, data_table::input_registers, false, 125, 8,
     0},
    {5, "write single coil", function_access::write, data_table::coils, true, 1, 8, 0},
    {6, "write single register", function_access::write, data_table::holding_registers, false, 1, 8,
     0},
    {7, "read exception status", function_access::other, data_table::none, false, 0, 4, 0},
    {8, "diagnostics", function_access::other, data_table::none, false, 0, 8, 0},
    {11, "get comm event counter", function_access::other, data_table::none, false, 0, 4, 0},
    {12, "get comm event log", function_access::other, data_table::none, false, 0, 4, 0},
    {15, "write multiple coils", function_access::write, data_table::coils, true, 1968, 0, 6},
    {16, "write multiple registers", function_access::write, data_table::holding_registers, false,
     123, 0, 6},
    {17, "report server id", function_access::other, data_table::none, false, 0, 4, 0},
    {20, "read file record", function_access::other, data_table::none, false, 0, 0, 2},
    {21, "write file record", function_access::other, data_table::none, false, 0, 0, 2},
    {22, "mask write register", function_access::other, data_table::none, false, 0, 10, 0},
    {23, "read/write multiple registers", function_access::other, data_table::none, false, 0, 0,
     10},
    {24, "read fifo queue", function_access::other, data_table::none, false, 0, 6, 0},
    {43, "read device identification", function_access::other, data_table::none, false, 0, 7, 0},
}};

// The function's row; null for a code the table does not know.
constexpr const function_info* function_of(std::uint8_t code) {
  for (const function_info& f : function_table) {
    if (f.code == code) return &f;
  }
  return nullptr;
}

// The most values a request of the function may carry.
constexpr std::size_t max_quantity_of(std::uint8_t code) {
  return function_of(code)->max_quantity;
}

// The most data bytes a response or a counted request carries: its byte count is one byte.
inline constexpr std::size_t max_counted_bytes = 255;
// The longest request: a counted one with the longest header and a byte count of 255.
inline constexpr std::size_t max_request_length = 11 + max_counted_bytes + 2;

// What the bytes that start a request say of its length.
enum class length_state : std::uint8_t { known, too_few_bytes, unknown_function };

struct request_length_result {
  length_state state;
  std::size_t length;  // known: the request's; too_few_bytes: the bytes needed to tell
};

// The length of the request that starts with these bytes, from its function's row.
request_length_result request_length(std::span<const std::uint8_t> start);

}  // namespace rtusim::modbus
