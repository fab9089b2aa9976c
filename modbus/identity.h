#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace rtusim::modbus {

// What a unit says of itself to Report Server ID (FC 17) and Read Device Identification (FC 43,
// MEI type 14). Plain data a profile fills in once.

namespace object_id {
inline constexpr std::uint8_t vendor_name = 0x00;
inline constexpr std::uint8_t product_code = 0x01;
inline constexpr std::uint8_t major_minor_revision = 0x02;
inline constexpr std::uint8_t vendor_url = 0x03;
inline constexpr std::uint8_t product_name = 0x04;
inline constexpr std::uint8_t model_name = 0x05;
inline constexpr std::uint8_t user_application_name = 0x06;
inline constexpr std::uint8_t last_regular = 0x7F;  // above: the extended objects, to 0xFF
inline constexpr std::uint8_t first_extended = 0x80;
}  // namespace object_id

struct identity_object {
  std::uint8_t id;
  std::string value;
};

// The longest object value: one object, with its id and length, after the seven bytes that
// start an answer fills the 253-byte PDU.
inline constexpr std::size_t max_object_length = 253 - 7 - 2;
// The most bytes the server id and the additional data of FC 17 take together: the PDU holds the
// function, the byte count and the run indicator besides.
inline constexpr std::size_t max_server_id_bytes = 253 - 3;

struct device_identity {
  std::vector<std::uint8_t> server_id;        // FC 17's server id; empty: FC 17 is not served
  bool running = true;                        // FC 17's run indicator, 0xFF on, 0x00 off
  std::vector<std::uint8_t> additional_data;  // after the run indicator
  // Sorted by id, each value at most max_object_length bytes; the basic ones (0 to 2) present
  // when any is. Empty: FC 43/14 is not served.
  std::vector<identity_object> objects;
};

// The answer to Report Server ID: unit, 0x11, the byte count, the server id, the run indicator,
// the additional data, the CRC.
std::vector<std::uint8_t> report_server_id_response(std::uint8_t unit,
                                                    const device_identity& identity);

// The answer to a whole Read Device Identification request (unit, 0x2B, 0x0E, the read device id
// code, the object id, the CRC). Codes 1 to 3 read the basic, regular or extended objects as a
// stream from the object id (from the first when the id is none of the stream's), as many as the
// PDU holds, with "more follows" and the next object's id when some are left; code 4 reads the
// one object. Exception 03 for another code, 02 for code 4 of an object the unit lacks.
std::vector<std::uint8_t> device_identification_response(const device_identity& identity,
                                                         std::span<const std::uint8_t> request);

}  // namespace rtusim::modbus
