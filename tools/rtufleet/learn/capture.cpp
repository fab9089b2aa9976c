/*
 * Turns a capture file into TCP segments. Both read_capture overloads open the file with libpcap
 * and hand the handle to read_all, which gives each frame to a fresh frame_reader. The reader
 * peels one layer per method, link then IP then TCP, passing on a narrower span each time, and
 * leaves its outcome in one shared result: a segment, a problem, or neither for traffic that is
 * not TCP. A bad frame costs only itself, while a libpcap read error discards the whole capture.
 */
#include "tools/rtufleet/learn/capture.h"

#include <pcap/pcap.h>

#include <algorithm>
#include <memory>

namespace rtusim::learn {

namespace {

// Network byte order. Neither helper checks bounds, so the caller must have shown that at + 2
// (be32: at + 4) bytes exist.
std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}
std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{be16(b, at)} << 16 | be16(b, at + 2);
}

constexpr std::uint16_t ethertype_ipv4 = 0x0800;
constexpr std::uint16_t ethertype_ipv6 = 0x86DD;
constexpr std::uint16_t ethertype_vlan = 0x8100;
constexpr std::uint16_t ethertype_qinq = 0x88A8;
constexpr std::uint8_t protocol_tcp = 6;

struct frame_reader {
  std::span<const std::uint8_t> bytes;
  std::size_t frame;
  double time;
  decoded_frame result;

  // Like bad(), records the reason and hands back the shared result, so a layer can report and
  // stop in one return. Both run before a segment is set, so a frame never carries both.
  decoded_frame& cut(const char* layer, std::size_t needed) {
    result.problem = std::string(layer) + " needs " + std::to_string(needed) +
                     " bytes, the frame has " + std::to_string(bytes.size());
    return result;
  }
  decoded_frame& bad(std::string why) {
    result.problem = std::move(why);
    return result;
  }

  decoded_frame& tcp(const endpoint& from_ip, const endpoint& to_ip,
                     std::span<const std::uint8_t> t) {
    if (t.size() < 20) return cut("the TCP header", 20);
    // The high nibble counts 32-bit words: 0x50 gives 5 * 4 = 20 bytes, 0x80 gives 32 with 12
    // bytes of options.
    const std::size_t header = (t[12] >> 4) * 4U;
    if (header < 20) return bad("TCP header length " + std::to_string(header) + " is below 20");
    if (header > t.size()) return cut("the TCP header with its options", header);
    tcp_segment s;
    s.frame = frame;
    s.time = time;
    s.from = from_ip;
    s.to = to_ip;
    s.from.port = be16(t, 0);
    s.to.port = be16(t, 2);
    s.sequence = be32(t, 4);
    s.fin = (t[13] & 0x01) != 0;
    s.syn = (t[13] & 0x02) != 0;
    s.rst = (t[13] & 0x04) != 0;
    s.ack = (t[13] & 0x10) != 0;
    // Copied, because the bytes belong to the caller and libpcap reuses its buffer for the next
    // frame. A bare ACK has header equal to t.size() and gets an empty payload.
    s.payload.assign(t.begin() + static_cast<std::ptrdiff_t>(header), t.end());
    result.segment = std::move(s);
    return result;
  }

  decoded_frame& ipv4(std::span<const std::uint8_t> p) {
    if (p.size() < 20) return cut("the IPv4 header", 20);
    const std::size_t header = (p[0] & 0x0F) * 4U;
    const std::size_t total = be16(p, 2);
    if (header < 20) return bad("IPv4 header length " + std::to_string(header) + " is below 20");
    if (total < header) {
      return bad("IPv4 total length " + std::to_string(total) + " is below its header");
    }
    // A frame cut at the snap length holds less than the packet: the bytes missing are a gap in
    // the stream, which reassembly sees, so the segment is dropped here rather than guessed at.
    if (total > p.size()) return cut("the IPv4 packet", total);
    if (p[9] != protocol_tcp) return result;
    // The mask takes the more-fragments bit and the 13-bit offset but not don't-fragment (0x4000),
    // which ordinary TCP packets often set. A later fragment has no TCP header, so its data would
    // be misread as ports and a sequence number.
    if ((be16(p, 6) & 0x3FFF) != 0) return bad("an IPv4 fragment (fragments are not joined)");
    endpoint from, to;
    std::copy_n(p.begin() + 12, 4, from.address.begin());
    std::copy_n(p.begin() + 16, 4, to.address.begin());
    // Ends at the total length, not at the end of p: Ethernet pads short frames, so a 40-byte
    // packet can arrive with 6 bytes of padding, which would otherwise enter the stream as
    // payload.
    return tcp(from, to, p.subspan(header, total - header));
  }

  decoded_frame& ipv6(std::span<const std::uint8_t> p) {
    if (p.size() < 40) return cut("the IPv6 header", 40);
    const std::size_t total = 40U + be16(p, 4);
    if (total > p.size()) return cut("the IPv6 packet", total);
    endpoint from, to;
    from.v6 = to.v6 = true;
    std::copy_n(p.begin() + 8, 16, from.address.begin());
    std::copy_n(p.begin() + 24, 16, to.address.begin());
    std::uint8_t next = p[6];
    std::size_t at = 40;
    // Hop-by-hop, routing and destination options come between the header and TCP.
    while (next == 0 || next == 43 || next == 60) {
      // Eight bytes is the smallest extension header; the check also covers the reads of p[at] and
      // p[at + 1] below.
      if (at + 8 > total) return cut("an IPv6 extension header", at + 8);
      // The length byte counts 8-byte units beyond the first: 0 gives 8 bytes, 1 gives 16. It is
      // never zero, so the loop always advances and ends at total at the latest.
      const std::size_t length = (p[at + 1] + 1U) * 8U;
      // Must be read before at moves on, since the type of the following header stands in this
      // one.
      next = p[at];
      at += length;
      if (at > total) return cut("an IPv6 extension header", at);
    }
    if (next == 44) return bad("an IPv6 fragment (fragments are not joined)");
    if (next != protocol_tcp) return result;
    return tcp(from, to, p.subspan(at, total - at));
  }

  decoded_frame& ip(std::span<const std::uint8_t> p) {
    if (p.empty()) return cut("the IP header", 1);
    switch (p[0] >> 4) {
      case 4:
        return ipv4(p);
      case 6:
        return ipv6(p);
      default:
        return result;
    }
  }

  // Other types, ARP for one, leave result untouched: no segment and no problem, which read_all
  // counts as a frame and otherwise passes over.
  decoded_frame& by_ethertype(std::uint16_t type, std::span<const std::uint8_t> p) {
    if (type == ethertype_ipv4) return ipv4(p);
    if (type == ethertype_ipv6) return ipv6(p);
    return result;
  }

  decoded_frame& decode(int link) {
    switch (link) {
      case link_type::ethernet: {
        std::size_t at = 12;
        if (bytes.size() < at + 2) return cut("the Ethernet header", at + 2);
        std::uint16_t type = be16(bytes, at);
        // Each tag pushes the real type 4 bytes on: with one tag it is at 16 and the packet starts
        // at 18. After two tags the loop stops, and a third leaves a tag type that by_ethertype
        // ignores.
        for (int tags = 0; (type == ethertype_vlan || type == ethertype_qinq) && tags < 2; ++tags) {
          at += 4;
          if (bytes.size() < at + 2) return cut("a VLAN tag", at + 2);
          type = be16(bytes, at);
        }
        return by_ethertype(type, bytes.subspan(at + 2));
      }
      case link_type::linux_sll:
        if (bytes.size() < 16) return cut("the Linux cooked header", 16);
        return by_ethertype(be16(bytes, 14), bytes.subspan(16));
      case link_type::linux_sll2:
        if (bytes.size() < 20) return cut("the Linux cooked (v2) header", 20);
        return by_ethertype(be16(bytes, 0), bytes.subspan(20));
      case link_type::null:
      case link_type::loop:
        // The family is the capturing machine's AF_INET or AF_INET6, in its byte order for null
        // and in network order for loop: the IP version nibble says which it is, whatever the
        // machine was.
        if (bytes.size() < 4) return cut("the loopback header", 4);
        return ip(bytes.subspan(4));
      case link_type::raw:
      case link_type::ipv4:
      case link_type::ipv6:
        return ip(bytes);
      default:
        return bad("link type " + std::to_string(link) + " is not one this reader knows");
    }
  }
};

struct pcap_closer {
  void operator()(pcap_t* p) const { pcap_close(p); }
};

std::optional<capture> read_all(pcap_t* opened, const char* errors, std::string& error) {
  if (opened == nullptr) {
    error = errors;
    return std::nullopt;
  }
  // Owns the handle from here, so every return below closes it.
  const std::unique_ptr<pcap_t, pcap_closer> handle(opened);
  const int link = pcap_datalink(opened);
  capture read;
  for (;;) {
    pcap_pkthdr* header = nullptr;
    const std::uint8_t* data = nullptr;
    const int status = pcap_next_ex(opened, &header, &data);
    if (status == PCAP_ERROR_BREAK) break;  // the end of the file
    if (status != 1) {
      // The count rises only after a successful read, so the frame that failed is the next one.
      error = "frame " + std::to_string(read.frames + 1) + ": " + pcap_geterr(opened);
      return std::nullopt;
    }
    ++read.frames;
    // libpcap has checked caplen against the snap length and read that many bytes; the frame's
    // own lengths are checked as it is decoded.
    const double time =
        static_cast<double>(header->ts.tv_sec) + static_cast<double>(header->ts.tv_usec) / 1e9;
    // Must be a copy: decode returns a reference into the temporary reader, which is gone at the
    // end of this statement.
    decoded_frame decoded =
        frame_reader{{data, header->caplen}, read.frames, time, {}}.decode(link);
    if (!decoded.problem.empty()) {
      read.problems.push_back("frame " + std::to_string(read.frames) + ": " + decoded.problem);
    } else if (decoded.segment) {
      read.segments.push_back(std::move(*decoded.segment));
    }
  }
  return read;
}

}  // namespace

std::string endpoint_text(const endpoint& end) {
  char text[64];
  std::string address;
  if (end.v6) {
    // The longest run of two or more zero groups is written "::", as addresses are read.
    std::array<unsigned, 8> groups{};
    for (std::size_t k = 0; k < 8; ++k)
      groups[k] = unsigned{end.address[2 * k]} << 8U | end.address[2 * k + 1];
    // run_at 8 means no run. Starting run at 1 keeps a lone zero group as "0", and the strict
    // comparison below lets the first of two equal runs win.
    std::size_t run_at = 8, run = 1;
    for (std::size_t k = 0; k < 8;) {
      std::size_t n = 0;
      while (k + n < 8 && groups[k + n] == 0) ++n;
      if (n > run) run_at = k, run = n;
      k += n == 0 ? 1 : n;
    }
    address = "[";
    for (std::size_t k = 0; k < 8; ++k) {
      if (k == run_at) {
        address += "::";
        // One less than the run, as the loop adds the last step. For 2001:db8::1 the run is 5
        // groups at 2, so k goes to 6 and then 7, where after_run drops the colon that "::"
        // already supplied.
        k += run - 1;
        continue;
      }
      const bool after_run = run_at < 8 && k == run_at + run;
      std::snprintf(text, sizeof text, "%s%x", k == 0 || after_run ? "" : ":", groups[k]);
      address += text;
    }
    address += "]";
  } else {
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", end.address[0], end.address[1], end.address[2],
                  end.address[3]);
    address = text;
  }
  return address + ":" + std::to_string(end.port);
}

decoded_frame decode_frame(int link, std::span<const std::uint8_t> bytes, std::size_t frame,
                           double time) {
  return frame_reader{bytes, frame, time, {}}.decode(link);
}

std::optional<capture> read_capture(const std::string& path, std::string& error) {
  char errors[PCAP_ERRBUF_SIZE] = "";
  // Passing errors beside the call that fills it is fine in either evaluation order: only the
  // pointer is passed, and read_all reads the text later.
  return read_all(
      pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, errors),
      errors, error);
}

std::optional<capture> read_capture(std::FILE* file, std::string& error) {
  char errors[PCAP_ERRBUF_SIZE] = "";
  pcap_t* opened =
      pcap_fopen_offline_with_tstamp_precision(file, PCAP_TSTAMP_PRECISION_NANO, errors);
  if (opened == nullptr) std::fclose(file);  // libpcap closes it only once it has taken it
  return read_all(opened, errors, error);
}

}  // namespace rtusim::learn
