// Any bytes as a request to a slave whose unit 1 serves every table at every address and has an
// identity: silence, or a frame whose CRC checks to 0 from unit 1 that is the answer its
// function's form gives (a read's data, a write's echo, the request itself for FC 8 and 22, a
// counted answer for FC 17 and 23, whole objects in at most 256 bytes for FC 43, or an exception
// 01 to 03, never 01 to a read or a write), and the bank is asked for addresses that exist only.

#include "modbus/slave.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "modbus/frames.h"

namespace {

using namespace rtusim::modbus;

struct every_address final : register_bank {
  bool has_unit(std::uint8_t unit) override { return unit == 1; }
  bool has_table(std::uint8_t, data_table table) override { return table != data_table::none; }
  bool holds(std::uint8_t unit, data_table, std::uint16_t address, std::size_t quantity) override {
    if (unit != 1 || quantity == 0 || address + quantity > 0x10000) std::abort();
    return true;
  }
  bool read(std::uint8_t unit, data_table, std::uint16_t address,
            std::span<std::uint16_t> out) override {
    if (unit != 1 || out.empty() || address + out.size() > 0x10000) std::abort();
    for (std::size_t k = 0; k < out.size(); ++k) out[k] = static_cast<std::uint16_t>(address + k);
    return true;
  }
  write_result write(std::uint8_t unit, data_table, std::uint16_t address,
                     std::span<const std::uint16_t> values) override {
    if (unit != 1 || values.empty() || address + values.size() > 0x10000) std::abort();
    return write_result::done;
  }
  const device_identity* identity(std::uint8_t unit) override {
    if (unit != 1) std::abort();
    return &own;
  }
  device_identity own{{0x42},
                      true,
                      {'x'},
                      {{0, std::string(100, 'v')},
                       {1, "p"},
                       {2, "1.0"},
                       {0x80, std::string(max_object_length, 'e')},
                       {0x81, ""}}};
};

// Whether the objects of a device identification answer fill it to its end exactly.
bool objects_fill(const std::vector<std::uint8_t>& answer) {
  std::size_t at = 8;
  for (std::size_t k = 0; k < answer[7]; ++k) {
    if (at + 2 > answer.size() - 2) return false;
    at += 2U + answer[at + 1];
  }
  return at == answer.size() - 2;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  every_address bank;
  const std::span<const std::uint8_t> request(data, size);
  const std::vector<std::uint8_t> answer = answer_request(bank, request);
  if (answer.empty()) return 0;
  if (!crc_checks(request) || request[0] != 1 || !crc_checks(answer) || answer[0] != 1) {
    std::abort();
  }
  const function_info* function = function_of(request[1]);
  if (answer[1] == (request[1] | 0x80U)) {
    const bool table_function = function != nullptr && function->access != function_access::other;
    if (answer.size() != 5 || answer[2] < 1 || answer[2] > 3 ||
        (answer[2] == 1 && table_function)) {
      std::abort();
    }
    return 0;
  }
  if (function == nullptr || answer[1] != request[1]) std::abort();
  switch (function->code) {
    case function::diagnostics:
    case function::mask_write_register:
      if (!std::equal(answer.begin(), answer.end(), request.begin(), request.end())) std::abort();
      return 0;
    case function::read_device_identification:
      if (answer.size() > 256 || answer.size() < 10 || !objects_fill(answer)) std::abort();
      return 0;
    default:
      break;
  }
  if (function->access == function_access::write) {
    if (answer.size() != 8 || !std::equal(answer.begin(), answer.begin() + 6, request.begin())) {
      std::abort();
    }
    return 0;
  }
  if (answer.size() != 5U + answer[2]) std::abort();
  return 0;
}
