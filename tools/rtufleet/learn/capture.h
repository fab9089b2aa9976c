#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace rtusim::learn {

// An IPv4 or IPv6 address and a port, as a capture shows one end of a TCP connection.
struct endpoint {
  std::array<std::uint8_t, 16> address{};  // IPv4 in the first four bytes
  bool v6 = false;
  std::uint16_t port = 0;

  auto operator<=>(const endpoint&) const = default;
};

// "192.0.2.1:502", "[2001:db8::1]:502".
std::string endpoint_text(const endpoint& end);

// The TCP part of one captured frame: what reassembly needs and nothing of the layers below.
struct tcp_segment {
  std::size_t frame = 0;  // from 1, as Wireshark numbers them
  double time = 0;        // seconds since the epoch, as the capture stamped the frame
  endpoint from;
  endpoint to;
  std::uint32_t sequence = 0;
  bool syn = false;
  bool fin = false;
  bool rst = false;
  bool ack = false;
  std::vector<std::uint8_t> payload;
};

// The link types a capture of a device's traffic comes in: Ethernet (with VLAN tags), Linux cooked
// (SLL and SLL2, "tcpdump -i any"), BSD loopback (in either byte order of its family field) and raw
// IP. The numbers are libpcap's DLT_ values, as pcap_datalink gives them.
namespace link_type {
inline constexpr int null = 0;
inline constexpr int ethernet = 1;
inline constexpr int raw = 12;
inline constexpr int loop = 108;
inline constexpr int linux_sll = 113;
inline constexpr int ipv4 = 228;
inline constexpr int ipv6 = 229;
inline constexpr int linux_sll2 = 276;
}  // namespace link_type

// What one frame holds: a TCP segment, nothing of interest (ARP, UDP, ...), or a frame that claims
// more than it carries, with the reason. Every length in the frame is checked against the bytes
// the capture holds before it is used.
struct decoded_frame {
  std::optional<tcp_segment> segment;
  std::string problem;  // empty unless the frame is malformed or cut short
};
decoded_frame decode_frame(int link, std::span<const std::uint8_t> bytes, std::size_t frame,
                           double time);

// A whole capture file's TCP segments, in capture order, and the frames that could not be read.
struct capture {
  std::vector<tcp_segment> segments;
  std::vector<std::string> problems;  // "frame 12: ...", one a malformed frame
  std::size_t frames = 0;
};

// Reads a pcap or pcapng file with libpcap. An unreadable or truncated file is an error with the
// frame it stopped at; a malformed frame inside a sound file is a problem, and reading goes on.
std::optional<capture> read_capture(const std::string& path, std::string& error);

// The same from an open file, which it closes.
std::optional<capture> read_capture(std::FILE* file, std::string& error);

}  // namespace rtusim::learn
