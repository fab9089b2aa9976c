#include "tools/rtufleet/learn/transactions.h"

#include <algorithm>
#include <map>

#include "modbus/frames.h"
#include "modbus/functions.h"
#include "modbus/master.h"
#include "modbus/mbap.h"

namespace rtusim::learn {

namespace {

constexpr std::size_t crc_length = 2;
constexpr std::size_t mbap_header = modbus::mbap_header_length;

// A request as it came: its unit, PDU and where its last byte stood.
struct request_seen {
  std::uint8_t unit = 0;
  std::vector<std::uint8_t> pdu;
  double time = 0;
  std::uint16_t transaction = 0;  // Modbus TCP's
};

// An MBAP frame, either way: its first byte's time is an answer's, its last byte's a request's.
struct mbap_seen {
  std::uint8_t unit = 0;
  std::vector<std::uint8_t> pdu;
  double first_time = 0;
  double last_time = 0;
  std::uint16_t transaction = 0;
  std::size_t length = 0;
};

bool printable(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) {
    return (b >= 0x20 && b < 0x7F) || b == '\r' || b == '\n';
  });
}

std::size_t piece_end(const stream_direction& d, std::size_t offset) {
  const auto after =
      std::upper_bound(d.pieces.begin(), d.pieces.end(), offset,
                       [](std::size_t o, const piece_mark& p) { return o < p.offset; });
  return after == d.pieces.end() ? d.bytes.size() : after->offset;
}

std::vector<request_seen> rtu_requests(const stream_direction& d, std::size_t& unreadable) {
  std::vector<request_seen> found;
  const std::span<const std::uint8_t> all(d.bytes);
  for (std::size_t at = 0; at < all.size();) {
    const auto length = modbus::request_length(all.subspan(at));
    if (length.state == modbus::length_state::known && at + length.length <= all.size() &&
        modbus::crc_checks(all.subspan(at, length.length))) {
      const auto frame = all.subspan(at, length.length);
      found.push_back({frame[0],
                       {frame.begin() + 1, frame.end() - crc_length},
                       d.time_at(at + length.length - 1)});
      at += length.length;
    } else {
      ++unreadable;  // no request starts here: look one byte on
      ++at;
    }
  }
  return found;
}

struct mbap_frame {
  std::uint16_t transaction = 0;
  std::uint8_t unit = 0;
  std::size_t length = 0;  // the whole ADU
};

// An MBAP header at the front of bytes whose protocol is Modbus (0) and whose length holds a unit
// and a PDU of one to 253 bytes, with a function code Modbus has; none otherwise, or while it is
// not whole.
std::optional<mbap_frame> read_mbap(std::span<const std::uint8_t> bytes) {
  const modbus::mbap_frame frame = modbus::mbap(bytes);
  if (frame.state != modbus::mbap_state::good) return std::nullopt;
  const std::uint8_t function = bytes[mbap_header] & ~modbus::exception_flag;
  if (modbus::function_of(function) == nullptr) return std::nullopt;
  return mbap_frame{frame.header.transaction, frame.header.unit, frame.length};
}

// The MBAP frames of one direction, and between them the texts a device in client mode sends.
void mbap_frames(const stream_direction& d, std::vector<mbap_seen>& frames,
                 std::vector<device_text>* texts, std::size_t& unreadable) {
  const std::span<const std::uint8_t> all(d.bytes);
  for (std::size_t at = 0; at < all.size();) {
    if (const auto f = read_mbap(all.subspan(at))) {
      const auto adu = all.subspan(at, f->length);
      frames.push_back({f->unit,
                        {adu.begin() + mbap_header, adu.end()},
                        d.time_at(at),
                        d.time_at(at + f->length - 1),
                        f->transaction,
                        f->length});
      at += f->length;
      continue;
    }
    const std::size_t end = piece_end(d, at);
    const auto rest = all.subspan(at, end - at);
    if (texts != nullptr && printable(rest)) {
      texts->push_back({d.time_at(at), std::string(rest.begin(), rest.end())});
    } else {
      unreadable += rest.size();
    }
    at = end;
  }
}

// The answers a device gave, paired with the requests in order: an answer goes to the earliest
// request still open that it fits and that came before it; the open ones it passes get none.
// Between answers, printable pieces are the device's texts.
void pair_rtu(const stream_direction& device, const std::vector<request_seen>& requests,
              modbus_stream& found) {
  const std::span<const std::uint8_t> all(device.bytes);
  std::size_t next = 0;  // the first request not yet answered
  auto answer_for = [&](std::size_t at, std::size_t& which) -> std::size_t {
    const double time = device.time_at(at);
    for (std::size_t k = next; k < requests.size() && requests[k].time <= time; ++k) {
      if (requests[k].unit == 0) continue;  // a broadcast has no answer
      if (const std::size_t length =
              rtu_answer_length(requests[k].unit, requests[k].pdu, all.subspan(at))) {
        which = k;
        return length;
      }
    }
    return 0;
  };
  auto close_until = [&](std::size_t k) {
    for (; next < k; ++next) {
      const request_seen& r = requests[next];
      if (r.unit != 0) ++found.unanswered;
      found.transactions.push_back({r.time, r.time, r.unit, r.pdu, {}, 0});
    }
  };
  for (std::size_t at = 0; at < all.size();) {
    std::size_t which = 0;
    if (const std::size_t length = answer_for(at, which)) {
      close_until(which);
      const request_seen& r = requests[which];
      found.transactions.push_back(
          {r.time, device.time_at(at), r.unit, r.pdu,
           std::vector<std::uint8_t>(
               all.begin() + static_cast<std::ptrdiff_t>(at) + 1,
               all.begin() + static_cast<std::ptrdiff_t>(at + length - crc_length)),
           length});
      next = which + 1;
      at += length;
      continue;
    }
    // A text runs to the end of its piece, or to an answer inside it.
    const std::size_t end = piece_end(device, at);
    std::size_t stop = at + 1;
    while (stop < end && answer_for(stop, which) == 0) ++stop;
    const auto text = all.subspan(at, stop - at);
    if (printable(text)) {
      found.texts.push_back({device.time_at(at), std::string(text.begin(), text.end())});
    } else {
      found.unreadable_bytes += text.size();
    }
    at = stop;
  }
  close_until(requests.size());
}

// Answers go to the open request of their transaction id and unit; an answer to none is
// unreadable. Each answer is matched once every request sent before it is open.
void pair_mbap(const std::vector<mbap_seen>& requests, const std::vector<mbap_seen>& answers,
               modbus_stream& found) {
  std::multimap<std::uint16_t, std::size_t> open;  // transaction id: the transaction's place
  auto take = [&](const mbap_seen& a) {
    auto match = open.equal_range(a.transaction);
    auto same_unit = std::find_if(match.first, match.second, [&](const auto& o) {
      return found.transactions[o.second].unit == a.unit;
    });
    if (same_unit == match.second) {
      found.unreadable_bytes += a.length;
      return;
    }
    transaction& t = found.transactions[same_unit->second];
    t.answer = a.pdu;
    t.answer_time = a.first_time;
    t.answer_length = a.length;
    open.erase(same_unit);
  };
  std::size_t next_answer = 0;
  for (const mbap_seen& r : requests) {
    for (; next_answer < answers.size() && answers[next_answer].first_time < r.last_time;
         ++next_answer) {
      take(answers[next_answer]);
    }
    open.emplace(r.transaction, found.transactions.size());
    found.transactions.push_back({r.last_time, r.last_time, r.unit, r.pdu, {}, 0});
  }
  for (; next_answer < answers.size(); ++next_answer) take(answers[next_answer]);
  found.unanswered += open.size();
}

std::optional<modbus_stream> find_rtu(const tcp_stream& stream, bool forced, std::string& why_not) {
  std::size_t to_server_noise = 0;
  std::size_t to_client_noise = 0;
  const auto from_client = rtu_requests(stream.to_server, to_server_noise);
  const auto from_server = rtu_requests(stream.to_client, to_client_noise);
  // The master's side is the one whose bytes are requests; a device's answers parse as requests
  // seldom, and its login and heartbeats never.
  const bool server_asks = from_server.size() >= from_client.size();
  const auto& requests = server_asks ? from_server : from_client;
  if (requests.empty() && !forced) {
    why_not = "no RTU request whose CRC checks";
    return std::nullopt;
  }
  modbus_stream found;
  found.how = framing::rtu;
  found.device_dialed = server_asks;
  found.unreadable_bytes = server_asks ? to_client_noise : to_server_noise;
  pair_rtu(server_asks ? stream.to_server : stream.to_client, requests, found);
  return found;
}

std::optional<modbus_stream> find_tcp(const tcp_stream& stream, bool forced, std::string& why_not) {
  std::vector<mbap_seen> to_server;
  std::vector<mbap_seen> to_client;
  std::vector<device_text> texts_to_server;
  std::vector<device_text> texts_to_client;
  std::size_t noise_to_server = 0;
  std::size_t noise_to_client = 0;
  mbap_frames(stream.to_server, to_server, &texts_to_server, noise_to_server);
  mbap_frames(stream.to_client, to_client, &texts_to_client, noise_to_client);
  if ((to_server.empty() || to_client.empty()) && !forced) {
    why_not = "no MBAP frames both ways";
    return std::nullopt;
  }
  // Requests and answers look alike: the master is the side whose frames the other's answer.
  // Paired both ways, the way that pairs more is the stream's; alike, the master spoke first.
  auto paired_as = [&](bool client_asks) {
    modbus_stream found;
    found.how = framing::tcp;
    found.device_dialed = !client_asks;
    found.texts = client_asks ? texts_to_client : texts_to_server;
    found.unreadable_bytes = noise_to_server + noise_to_client;
    pair_mbap(client_asks ? to_server : to_client, client_asks ? to_client : to_server, found);
    return found;
  };
  modbus_stream client_asking = paired_as(true);
  modbus_stream server_asking = paired_as(false);
  const auto client_answers = answered_requests(client_asking);
  const auto server_answers = answered_requests(server_asking);
  const bool client_spoke_first =
      to_client.empty() ||
      (!to_server.empty() && to_server.front().first_time <= to_client.front().first_time);
  const bool client_asks =
      client_answers != server_answers ? client_answers > server_answers : client_spoke_first;
  return client_asks ? client_asking : server_asking;
}

}  // namespace

std::size_t rtu_answer_length(std::uint8_t unit, const std::vector<std::uint8_t>& request,
                              std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4 || bytes[0] != unit || request.empty()) return 0;
  const std::uint8_t function = request[0];
  auto checked = [&](std::size_t length) -> std::size_t {
    return length <= bytes.size() && modbus::crc_checks(bytes.first(length)) ? length : 0;
  };
  if (bytes[1] == (function | modbus::exception_flag)) return checked(modbus::exception_length);
  if (bytes[1] != function) return 0;
  switch (function) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 12:
    case 17:
    case 20:
    case 21:
    case 23:
      return checked(3U + bytes[2] + crc_length);  // a byte count
    case 5:
    case 6:
    case 8:
    case 15:
    case 16:
      return checked(8);  // the echo of the address and the quantity or value
    case 7:
      return checked(5);
    case 11:
      return checked(8);
    case 22:
      return checked(10);
    default:
      // The rest (device identification, the FIFO queue) have lengths of their own making: the
      // shortest frame whose CRC checks.
      for (std::size_t length = 4; length <= std::min(bytes.size(), modbus::max_pdu_length + 3);
           ++length) {
        if (modbus::crc_checks(bytes.first(length))) return length;
      }
      return 0;
  }
}

std::size_t answered_requests(const modbus_stream& m) {
  return static_cast<std::size_t>(
      std::count_if(m.transactions.begin(), m.transactions.end(),
                    [](const transaction& t) { return !t.answer.empty(); }));
}

std::optional<modbus_stream> find_modbus(const tcp_stream& stream, std::optional<framing> forced,
                                         std::string& why_not) {
  if (forced) {
    return *forced == framing::tcp ? find_tcp(stream, true, why_not)
                                   : find_rtu(stream, true, why_not);
  }
  // Either framing may read a stretch of the other's bytes (an RTU request for address 0 looks
  // like the start of an MBAP header): the one that pairs more answers is the stream's.
  std::string tcp_why;
  std::string rtu_why;
  auto as_tcp = find_tcp(stream, false, tcp_why);
  auto as_rtu = find_rtu(stream, false, rtu_why);
  if (!as_tcp && !as_rtu) {
    why_not = tcp_why + ", and " + rtu_why;
    return std::nullopt;
  }
  if (!as_tcp || !as_rtu) return as_tcp ? as_tcp : as_rtu;
  const auto tcp_answers = answered_requests(*as_tcp);
  const auto rtu_answers = answered_requests(*as_rtu);
  if (tcp_answers != rtu_answers) return tcp_answers > rtu_answers ? as_tcp : as_rtu;
  return as_tcp->unreadable_bytes <= as_rtu->unreadable_bytes ? as_tcp : as_rtu;
}

}  // namespace rtusim::learn
