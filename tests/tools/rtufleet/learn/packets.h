#pragma once

#include <array>
#include <cstdint>
#include <vector>

// Packets as they stand in a capture, for the capture reader's tests.
namespace rtusim::learn::test_packets {

using bytes = std::vector<std::uint8_t>;

inline bytes tcp_header(std::uint16_t from, std::uint16_t to, std::uint32_t sequence,
                        std::uint8_t flags) {
  return {static_cast<std::uint8_t>(from >> 8),
          static_cast<std::uint8_t>(from),
          static_cast<std::uint8_t>(to >> 8),
          static_cast<std::uint8_t>(to),
          static_cast<std::uint8_t>(sequence >> 24),
          static_cast<std::uint8_t>(sequence >> 16),
          static_cast<std::uint8_t>(sequence >> 8),
          static_cast<std::uint8_t>(sequence),
          0,
          0,
          0,
          0,
          0x50,
          flags,
          0xFF,
          0xFF,
          0,
          0,
          0,
          0};
}

inline constexpr std::uint8_t psh_ack = 0x18;

inline bytes ipv4_tcp(std::array<std::uint8_t, 4> from, std::uint16_t from_port,
                      std::array<std::uint8_t, 4> to, std::uint16_t to_port, std::uint32_t sequence,
                      const bytes& payload, std::uint8_t flags = psh_ack) {
  bytes p{0x45, 0, 0, 0, 0, 0, 0x40, 0, 64, 6, 0, 0};
  p.insert(p.end(), from.begin(), from.end());
  p.insert(p.end(), to.begin(), to.end());
  const bytes t = tcp_header(from_port, to_port, sequence, flags);
  p.insert(p.end(), t.begin(), t.end());
  p.insert(p.end(), payload.begin(), payload.end());
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  return p;
}

// From [::1]:from_port to [::1]:to_port.
inline bytes ipv6_tcp(std::uint16_t from_port, std::uint16_t to_port, std::uint32_t sequence,
                      const bytes& payload) {
  bytes p(40, 0);
  p[0] = 0x60;
  const std::size_t length = 20 + payload.size();
  p[4] = static_cast<std::uint8_t>(length >> 8);
  p[5] = static_cast<std::uint8_t>(length);
  p[6] = 6;
  p[7] = 64;
  p[23] = 1;
  p[39] = 1;
  const bytes t = tcp_header(from_port, to_port, sequence, psh_ack);
  p.insert(p.end(), t.begin(), t.end());
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

inline bytes ethernet(const bytes& packet, std::uint16_t type) {
  bytes f(12, 0x02);
  f.push_back(static_cast<std::uint8_t>(type >> 8));
  f.push_back(static_cast<std::uint8_t>(type));
  f.insert(f.end(), packet.begin(), packet.end());
  return f;
}

}  // namespace rtusim::learn::test_packets
