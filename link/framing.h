#pragma once

#include <cstdint>

namespace rtusim::link {

// How requests and answers are framed on a link: RTU (unit, PDU, CRC) as a serial line carries
// them, or Modbus TCP (an MBAP header in front of unit and PDU, no CRC).
enum class framing : std::uint8_t { rtu, tcp };

}  // namespace rtusim::link
