/*
 * Checks how the bytes waiting from a device are told apart: a heartbeat, an answer to the request
 * in hand, or too little to say. Each case reads one stream against one request.
 */
#include "link/reply.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/frames.h"

namespace rtusim::link {
namespace {

using modbus::answer_status;
using test::bytes;
using test::with_crc;

// The status is compared only for an answer; other kinds leave it at its default.
struct reply_case {
  const char* name;
  modbus::request_frame request;
  bytes stream;
  reply_kind kind;
  std::size_t length;
  answer_status status = answer_status::incomplete;
};

TEST(read_reply, tells_heartbeats_from_answers) {
  const auto holding = modbus::make_read_request(1, 3, 0, 2);
  // The unit number '*' is also a heartbeat's first byte, so that byte alone decides nothing: 0x03
  // after it makes an answer, '#' a heartbeat's start.
  const auto star_unit = modbus::make_read_request('*', 3, 0, 1);
  const bytes good = with_crc({0x01, 0x03, 0x04, 0x00, 0x0A, 0x00, 0x0B});
  bytes heartbeat_then_answer{'*', '#', '#', '*'};
  heartbeat_then_answer.insert(heartbeat_then_answer.end(), good.begin(), good.end());
  bytes bad_crc = good;
  // One flipped bit in the CRC leaves the length as it was: 3 bytes of header, 4 of data and 2 of
  // CRC, 9 in all.
  bad_crc.back() ^= 0x01;
  const std::vector<reply_case> cases = {
      {"heartbeat, an answer behind it", holding, heartbeat_then_answer, reply_kind::heartbeat, 4},
      {"start of a heartbeat waits", holding, {'*', '#', '#'}, reply_kind::incomplete, 0},
      {"a lone asterisk waits", holding, {'*'}, reply_kind::incomplete, 0},
      {"good answer", holding, good, reply_kind::answer, 9, answer_status::good},
      {"bad answer", holding, bad_crc, reply_kind::answer, 9, answer_status::bad_crc},
      {"part of an answer waits", holding, bytes(good.begin(), good.end() - 2),
       reply_kind::incomplete, 0},
      {"unit '*' answer is not a heartbeat", star_unit, with_crc({'*', 0x03, 0x02, 0x00, 0x07}),
       reply_kind::answer, 7, answer_status::good},
      {"unit '*' still waits on the start of a heartbeat",
       star_unit,
       {'*', '#'},
       reply_kind::incomplete,
       0},
  };
  for (const reply_case& c : cases) {
    SCOPED_TRACE(c.name);
    const reply r = read_reply(c.request, c.stream);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.length, c.length);
    if (c.kind == reply_kind::answer) {
      EXPECT_EQ(r.status, c.status);
    }
  }
}

}  // namespace
}  // namespace rtusim::link
