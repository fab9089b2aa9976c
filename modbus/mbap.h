#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace rtusim::modbus {

// Modbus TCP's framing: a 7-byte MBAP header (transaction id, protocol id 0, the length of what
// follows it, the unit) in front of the PDU, and no CRC.
inline constexpr std::size_t mbap_header_length = 7;
inline constexpr std::size_t max_pdu_length = 253;
// The length field counts the unit and the PDU: at least the unit and a function code.
inline constexpr std::size_t min_mbap_length_field = 2;
inline constexpr std::size_t max_mbap_length_field = 1 + max_pdu_length;
inline constexpr std::size_t max_mbap_frame_length = mbap_header_length - 1 + max_mbap_length_field;

struct mbap_header {
  std::uint16_t transaction = 0;
  std::uint16_t protocol = 0;
  std::uint16_t length = 0;  // of the unit and the PDU
  std::uint8_t unit = 0;
};

enum class mbap_state : std::uint8_t {
  incomplete,      // fewer bytes than the header, or than the frame it announces
  good,            // a whole frame
  wrong_protocol,  // a header whose protocol id is not 0; its length is in range
  bad_length,      // a header whose length field is below 2 or above 254
};

struct mbap_frame {
  mbap_state state = mbap_state::incomplete;
  mbap_header header;  // read once the 7 header bytes are in
  // The whole frame, header and PDU, as the length field gives it; 0 until the header is in.
  std::size_t length = 0;
};

// Reads the MBAP frame at the front of bytes, as a server's gathering or a capture reader does.
mbap_frame mbap(std::span<const std::uint8_t> bytes);

// An RTU frame (unit, PDU, CRC) as the MBAP frame of transaction, appended to into; the CRC is
// left out. A frame shorter than unit, function and CRC appends nothing.
void append_mbap_of_rtu(std::vector<std::uint8_t>& into, std::uint16_t transaction,
                        std::span<const std::uint8_t> rtu);

// The unit and PDU of a whole MBAP frame with the CRC an RTU line carries, into out (which has
// room for max_mbap_length_field + 2 bytes); its length.
std::size_t rtu_of_mbap(std::span<const std::uint8_t> frame, std::span<std::uint8_t> out);

}  // namespace rtusim::modbus
