#pragma once

#include <pcap/pcap.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tools/rtufleet/learn/capture.h"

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

// The parts one after the other. Made at its full size at once: gcc 12's Release build misreads a
// vector grown from a short list as a write past its first bytes.
inline bytes joined_bytes(std::initializer_list<std::span<const std::uint8_t>> parts) {
  std::size_t size = 0;
  for (const auto& part : parts) size += part.size();
  bytes out(size);
  auto at = out.begin();
  for (const auto& part : parts) at = std::copy(part.begin(), part.end(), at);
  return out;
}

inline bytes ipv4_tcp(std::array<std::uint8_t, 4> from, std::uint16_t from_port,
                      std::array<std::uint8_t, 4> to, std::uint16_t to_port, std::uint32_t sequence,
                      const bytes& payload, std::uint8_t flags = psh_ack) {
  const std::array<std::uint8_t, 12> start{0x45, 0, 0, 0, 0, 0, 0x40, 0, 64, 6, 0, 0};
  bytes p =
      joined_bytes({start, from, to, tcp_header(from_port, to_port, sequence, flags), payload});
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  return p;
}

// From [::1]:from_port to [::1]:to_port.
inline bytes ipv6_tcp(std::uint16_t from_port, std::uint16_t to_port, std::uint32_t sequence,
                      const bytes& payload) {
  bytes p =
      joined_bytes({bytes(40, 0), tcp_header(from_port, to_port, sequence, psh_ack), payload});
  p[0] = 0x60;
  const std::size_t length = 20 + payload.size();
  p[4] = static_cast<std::uint8_t>(length >> 8);
  p[5] = static_cast<std::uint8_t>(length);
  p[6] = 6;
  p[7] = 64;
  p[23] = 1;
  p[39] = 1;
  return p;
}

inline bytes ethernet(const bytes& packet, std::uint16_t type) {
  bytes header(14, 0x02);
  header[12] = static_cast<std::uint8_t>(type >> 8);
  header[13] = static_cast<std::uint8_t>(type);
  return joined_bytes({header, packet});
}

// A segment as an Ethernet frame carries it over IPv4.
inline bytes ethernet_frame(const tcp_segment& s) {
  constexpr std::uint8_t fin = 0x01;
  constexpr std::uint8_t syn = 0x02;
  constexpr std::uint8_t ack = 0x10;
  const auto flags = static_cast<std::uint8_t>(
      s.syn || s.fin || s.rst ? (s.syn ? syn : 0) | (s.fin ? fin : 0) | (s.ack ? ack : 0)
                              : psh_ack);
  auto v4 = [](const endpoint& e) {
    return std::array<std::uint8_t, 4>{e.address[0], e.address[1], e.address[2], e.address[3]};
  };
  return ethernet(
      ipv4_tcp(v4(s.from), s.from.port, v4(s.to), s.to.port, s.sequence, s.payload, flags), 0x0800);
}

// A capture file as libpcap's dumper writes it, each frame with its time in seconds: false when
// it cannot be written.
inline bool write_pcap(const std::string& path,
                       const std::vector<std::pair<double, bytes>>& frames) {
  pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
  pcap_dumper_t* dumper = pcap_dump_open(dead, path.c_str());
  if (dumper == nullptr) {
    pcap_close(dead);
    return false;
  }
  for (const auto& [time, f] : frames) {
    pcap_pkthdr header{};
    const double second = std::floor(time);
    header.ts.tv_sec = static_cast<time_t>(second);
    header.ts.tv_usec = static_cast<suseconds_t>(std::lround((time - second) * 1e6));
    header.caplen = header.len = static_cast<bpf_u_int32>(f.size());
    pcap_dump(reinterpret_cast<u_char*>(dumper), &header, f.data());
  }
  pcap_dump_close(dumper);
  pcap_close(dead);
  return true;
}

}  // namespace rtusim::learn::test_packets
