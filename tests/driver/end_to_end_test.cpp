#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modbus/crc16.h"
#include "modbus/hex.h"
#include "support/frames.h"
#include "support/link_end.h"
#include "support/rtusim_session.h"

namespace rtusim {
namespace {

using test::bytes;
using test::hex;

TEST(rtusim_end_to_end, console_and_wire_agree_over_a_whole_run) {
  test::rtusim_session session;
  ASSERT_EQ(session.login, "*dev1#code#parser*");

  const bytes read_two_holding_registers{0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B};
  const bytes coils{0x05, 0x01, 0x00, 0x13, 0x00, 0x0A, 0x00, 0x00};
  const bytes write{0x01, 0x06, 0x00, 0x01, 0x00, 0x03, 0x98, 0x0B};
  bytes stream = read_two_holding_registers;
  stream.insert(stream.end(), write.begin(), write.end());
  stream.insert(stream.end(), coils.begin(), coils.end());
  test::write_all(session.server.get(), stream);

  const bytes first = test::read_exactly(session.server.get(), 9, 10000);
  const bytes second = test::read_exactly(session.server.get(), 7, 10000);
  ASSERT_EQ(first.size(), 9U);
  ASSERT_EQ(second.size(), 7U);
  EXPECT_EQ(modbus::crc16_modbus(first.data(), first.size()), 0);
  EXPECT_EQ(modbus::crc16_modbus(second.data(), second.size()), 0);
  EXPECT_EQ(bytes(second.begin(), second.begin() + 3), (bytes{0x05, 0x01, 0x02}));
  session.server.reset();

  const test::program_result result = session.program.finish(10000);
  EXPECT_EQ(result.exit_status, 0);
  const std::string expected =
      "login data: *dev1#<redacted>#parser*\n"
      "cmd:" +
      hex(read_two_holding_registers) + "\nresp:" + hex(first) +
      "\n\n"
      "error cmd:" +
      hex(write) +
      "\n"
      "cmd:" +
      hex(coils) + "\nresp:" + hex(second) + "\n\n" + test::closed_link_end;
  EXPECT_EQ(result.out, expected);
  EXPECT_EQ(result.err, "");
}

}  // namespace
}  // namespace rtusim
