/*
 * Builds packets byte by byte and checks that they are decoded into TCP segments, first one frame
 * at a time and then from whole capture files on disk. A frame that cannot be decoded gives a
 * problem text and no segment. In a file such a frame is noted and passed over, while a file that
 * is cut short or is no capture at all fails as a whole. The frames come from the shared packet
 * builders, and the tests then alter single bytes, so the offsets used here follow the layout of
 * the Ethernet, IP and TCP headers.
 */
#include "tools/rtufleet/learn/capture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "packets.h"

namespace rtusim::learn {
namespace {

using test_packets::ethernet;
using test_packets::ipv4_tcp;
using test_packets::ipv6_tcp;
using bytes = std::vector<std::uint8_t>;

bytes with_header(bytes header, const bytes& packet) {
  header.insert(header.end(), packet.begin(), packet.end());
  return header;
}

TEST(decode_frame, finds_the_tcp_segment_under_every_link_type) {
  const bytes payload{0x01, 0x03, 0x00, 0x00};
  const bytes v4 = ipv4_tcp({127, 0, 0, 2}, 40000, {127, 0, 0, 1}, 502, 1000, payload);
  const bytes v6 = ipv6_tcp(40000, 502, 1000, payload);
  bytes vlan = ethernet(v4, 0x0800);
  // The tag goes in after the two 6-byte MAC addresses, which moves the original type 0x0800 from
  // offset 12 to 16. A decoder that does not step over the tag would read 0x8100 as the protocol.
  vlan.insert(vlan.begin() + 12, {0x81, 0x00, 0x00, 0x05});  // one 802.1Q tag
  // The two Linux cooked headers differ in length and in where the protocol stands: the last two
  // of 16 bytes here, the first two of 20 in the second version.
  bytes sll(16, 0);
  sll[14] = 0x08;
  bytes sll2(20, 0);
  sll2[0] = 0x86;
  sll2[1] = 0xDD;
  const struct {
    const char* name;
    int link;
    bytes frame;
    bool v6;
  } cases[] = {
      {"ethernet", link_type::ethernet, ethernet(v4, 0x0800), false},
      {"ethernet ipv6", link_type::ethernet, ethernet(v6, 0x86DD), true},
      {"vlan", link_type::ethernet, vlan, false},
      {"linux cooked", link_type::linux_sll, with_header(sll, v4), false},
      {"linux cooked v2", link_type::linux_sll2, with_header(sll2, v6), true},
      {"bsd loopback", link_type::null, with_header({2, 0, 0, 0}, v4), false},
      {"raw ip", link_type::raw, v6, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const decoded_frame d = decode_frame(c.link, c.frame, 7, 1.5);
    ASSERT_TRUE(d.problem.empty()) << d.problem;
    ASSERT_TRUE(d.segment);
    EXPECT_EQ(d.segment->payload, payload);
    EXPECT_EQ(d.segment->from.port, 40000);
    EXPECT_EQ(d.segment->to.port, 502);
    EXPECT_EQ(d.segment->sequence, 1000U);
    EXPECT_EQ(d.segment->from.v6, c.v6);
    // The frame number is handed in by the caller and has to come through unchanged, since later
    // messages name frames by it.
    EXPECT_EQ(d.segment->frame, 7U);
  }
}

TEST(decode_frame, refuses_lengths_the_frame_does_not_hold) {
  // Four bytes of payload make a packet of 44 bytes: 20 of IP, 20 of TCP and the 4. The altered
  // lengths below are wrong measured against that.
  const bytes v4 = ipv4_tcp({127, 0, 0, 2}, 40000, {127, 0, 0, 1}, 502, 1, {1, 2, 3, 4});
  bytes long_total = v4;
  long_total[3] = 0xF0;  // IPv4 total length beyond the frame
  bytes short_ip_header = v4;
  short_ip_header[0] = 0x44;  // IHL of 16 bytes
  bytes short_tcp_header = v4;
  short_tcp_header[20 + 12] = 0x30;  // TCP data offset of 12 bytes
  bytes long_tcp_header = v4;
  long_tcp_header[20 + 12] = 0xF0;  // 60 bytes of TCP header in a 24-byte segment
  // The extension header starts at offset 40, right after the fixed IPv6 header, and its length
  // byte is at 41. A value of 9 means (9 + 1) * 8 = 80 bytes, but only the 20 of the TCP header
  // follow.
  bytes v6 = ipv6_tcp(1, 2, 3, {});
  v6[6] = 0;   // a hop-by-hop header...
  v6[41] = 9;  // ...claiming 80 bytes where none are
  const struct {
    const char* name;
    int link;
    bytes frame;
  } cases[] = {
      {"ethernet cut", link_type::ethernet, bytes(10, 0)},
      {"ipv4 total", link_type::raw, long_total},
      {"ipv4 header", link_type::raw, short_ip_header},
      {"tcp header short", link_type::raw, short_tcp_header},
      {"tcp header long", link_type::raw, long_tcp_header},
      {"ipv6 extension", link_type::raw, v6},
      {"ipv4 cut", link_type::raw, bytes(v4.begin(), v4.begin() + 12)},
      {"unknown link", 9999, v4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const decoded_frame d = decode_frame(c.link, c.frame, 1, 0);
    EXPECT_FALSE(d.segment);
    EXPECT_FALSE(d.problem.empty());
  }
}

TEST(endpoint_text, writes_addresses_as_they_are_read) {
  endpoint v4{{192, 0, 2, 1}, false, 502};
  EXPECT_EQ(endpoint_text(v4), "192.0.2.1:502");
  // The longest run of zero groups is written as "::", and the brackets keep the address apart
  // from the port.
  endpoint v6{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, true, 5020};
  EXPECT_EQ(endpoint_text(v6), "[2001:db8::1]:5020");
  endpoint loopback{{}, true, 1};
  loopback.address[15] = 1;
  EXPECT_EQ(endpoint_text(loopback), "[::1]:1");
}

// A capture file as libpcap's dumper writes it, so the reader meets the real format.
class capture_file : public testing::Test {
 protected:
  // The process id keeps test programs running side by side from writing to the same file.
  std::filesystem::path path = std::filesystem::temp_directory_path() /
                               ("rtusim-capture-" + std::to_string(::getpid()) + ".pcap");
  void TearDown() override { std::filesystem::remove(path); }

  // One frame a second from 100 s.
  void write(const std::vector<bytes>& frames) {
    std::vector<std::pair<double, bytes>> timed;
    // The size is taken before the frame is added, so the first frame is at 100 s and the fourth
    // at 103 s.
    for (const bytes& f : frames) timed.emplace_back(100.0 + static_cast<double>(timed.size()), f);
    ASSERT_TRUE(test_packets::write_pcap(path.string(), timed));
  }
};

TEST_F(capture_file, reads_the_segments_and_says_which_frames_it_skipped) {
  const bytes good = ethernet(ipv4_tcp({10, 0, 0, 1}, 1, {10, 0, 0, 2}, 2, 5, {9, 9}), 0x0800);
  bytes bad = good;
  bad[14 + 3] = 0xFF;  // an IPv4 length the frame does not hold
  const bytes arp = ethernet(bytes(28, 0), 0x0806);
  write({good, bad, arp, good});
  std::string error;
  const auto read = read_capture(path.string(), error);
  ASSERT_TRUE(read) << error;
  EXPECT_EQ(read->frames, 4U);
  ASSERT_EQ(read->segments.size(), 2U);
  // Frames are numbered from 1 and skipped ones count too, so the second good segment is frame 4.
  EXPECT_EQ(read->segments[1].frame, 4U);
  EXPECT_DOUBLE_EQ(read->segments[1].time, 103.0);
  // Only the frame with the false length is a problem. The ARP frame is passed over without a
  // word, because it is merely not TCP.
  ASSERT_EQ(read->problems.size(), 1U);
  EXPECT_EQ(read->problems[0].rfind("frame 2: ", 0), 0U) << read->problems[0];
}

TEST_F(capture_file, a_truncated_file_is_an_error_at_its_frame) {
  const bytes good = ethernet(ipv4_tcp({10, 0, 0, 1}, 1, {10, 0, 0, 2}, 2, 5, {9, 9}), 0x0800);
  write({good, good, good});
  // The ten bytes are missing from the end of the third frame. The two whole frames before it do
  // not rescue the read: no capture is returned.
  std::filesystem::resize_file(path, std::filesystem::file_size(path) - 10);
  std::string error;
  EXPECT_FALSE(read_capture(path.string(), error));
  EXPECT_EQ(error.rfind("frame 3: ", 0), 0U) << error;
}

// pcapng, as Wireshark writes it: a section header, an Ethernet interface, one enhanced packet.
TEST_F(capture_file, reads_pcapng_too) {
  const bytes frame = ethernet(ipv4_tcp({10, 0, 0, 1}, 1, {10, 0, 0, 2}, 2, 5, {7, 7, 7}), 0x0800);
  bytes file;
  // Writes the low byte first. The reader learns this order from the number 0x1A2B3C4D in the
  // section header.
  auto u32 = [&file](std::uint32_t v) {
    for (int k = 0; k < 4; ++k) file.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
  };
  u32(0x0A0D0D0A), u32(28), u32(0x1A2B3C4D), u32(1), u32(0xFFFFFFFF), u32(0xFFFFFFFF), u32(28);
  u32(1), u32(20), u32(1), u32(65535), u32(20);  // link type 1 (Ethernet), snap length
  // Packet data is padded to a multiple of four. This frame has 14 + 20 + 20 + 3 = 57 bytes,
  // padded to 60, so the block is 32 + 60 = 92 bytes long, and that length stands at both its
  // ends.
  const auto padded = static_cast<std::uint32_t>((frame.size() + 3) / 4 * 4);
  u32(6), u32(32 + padded), u32(0), u32(0), u32(2'000'000);  // at 2 s, in microseconds
  // The captured and original lengths are given without the padding, so the filler bytes do not
  // count as part of the frame.
  u32(static_cast<std::uint32_t>(frame.size())), u32(static_cast<std::uint32_t>(frame.size()));
  file.insert(file.end(), frame.begin(), frame.end());
  file.resize(file.size() + (padded - frame.size()), 0);
  u32(32 + padded);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  std::string error;
  const auto read = read_capture(path.string(), error);
  ASSERT_TRUE(read) << error;
  ASSERT_EQ(read->segments.size(), 1U);
  EXPECT_EQ(read->segments[0].payload, (bytes{7, 7, 7}));
  EXPECT_DOUBLE_EQ(read->segments[0].time, 2.0);
}

TEST_F(capture_file, a_file_that_is_no_capture_is_an_error) {
  std::ofstream(path) << "this is not a capture file at all";
  std::string error;
  EXPECT_FALSE(read_capture(path.string(), error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace rtusim::learn
