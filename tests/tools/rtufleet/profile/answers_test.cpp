/*
 * Checks the Modbus answers a simulated device gives from a register map, by comparing its frames
 * byte for byte. The map text goes through the profile loader, the profile becomes a device state,
 * the state feeds a source of answers, and a session asks that source once it has gathered a
 * request. One test skips the session and calls the answering function on two states directly.
 * Time is a value handed in with the bytes, so nothing waits on a real clock. Each test builds its
 * own device, but within a test writes persist, so the order of the requests matters.
 */
#include "tools/rtufleet/profile/answers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "session/device_session.h"
#include "support/console.h"
#include "support/frames.h"
#include "support/session_steps.h"
#include "tools/rtufleet/profile/load_profile.h"

namespace rtusim::profile {
namespace {

using test::bytes;
using test::hex;
using test::with_crc;

// Unit 1 serves every table, unit 2 input registers only, and says what it is.
const char* const device_map = R"(
[[units]]
unit = 1
[[units.coils]]
address = 0
count = 4
writable = true
[[units.discrete_inputs]]
address = 0
count = 2
value = 1
[[units.holding_registers]]
address = 0
count = 2
writable = true
max = 1000
[[units.holding_registers]]
address = 2
type = "u32"
writable = true
value = 70000
[[units.holding_registers]]
address = 10
value = 42
[[units.holding_registers]]
address = 20
type = "f32"
writable = true
value = 1.5
min = 0
max = 3000
[[units.input_registers]]
address = 0
model = "counter"
step = 10

[[units]]
unit = 2
server_id = "02"
vendor = "V"
product_code = "P"
revision = "1"
[[units.input_registers]]
address = 5
value = 7
)";

// Takes the map through a real file, since the loader is given a path. The checks here are EXPECT
// because gtest's ASSERT macros need a function returning void; after a failed load the file is
// still removed and whatever was loaded is returned.
fleet_profile loaded_map() {
  char name[] = "/tmp/profile-answers-XXXXXX";
  // mkstemp creates the file and writes the chosen name over the X's, so name has to be a writable
  // array and not a pointer to a literal.
  const int fd = mkstemp(name);
  close(fd);
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the loader opens it.
  std::ofstream(name) << device_map;
  fleet_profile loaded;
  EXPECT_EQ(load_fleet_profile(name, loaded), "");
  unlink(name);
  return loaded;
}

using namespace std::chrono_literals;

const session::time_point origin{std::chrono::hours(2)};  // where the models' clock starts

// A device's session over its register map, as rtufleet drives it; now is 3 s on its clock.
struct device_fixture {
  // Members are built in the order they are declared, whatever the order here: settings is missing
  // from this list, yet is ready by the time session takes it.
  device_fixture()
      : profile(loaded_map()),
        state(make_device_state(profile.base, 1, 1)),
        answers(state, origin),
        session(settings, answers, origin) {}
  // The answer to one request, in hexadecimal; empty for silence.
  std::string answer(const bytes& request) {
    // Output gathers in out, so it is traced to the console and then cleared, or the next request
    // would see this one's sends. The console is not cleared and holds the traces of all requests
    // made through here. Only the last send is returned; a test that expects two answers from one
    // delivery calls the session itself.
    session.received(request, now, out);
    const auto sent = test::sends(out);
    test::print_traces(out, console);
    out.clear();
    return sent.empty() ? "" : hex(sent.back().second);
  }
  // The order of these fields matters: state is made from profile, answers from state, and session
  // from settings and answers. Moving one below its user would hand over an object not yet built.
  fleet_profile profile;
  device_state state;
  register_map_source answers;
  const session::session_settings settings;
  session::device_session session;
  session::session_output out;
  // Moves only when a test assigns it.
  session::time_point now = origin + 3s;
  test::kept_console console;
};

// One row of a test table. The CRC is left out so that the bytes can be read against the map;
// expect_exchanges adds it on both sides.
struct exchange {
  const char* name;
  bytes request;  // without its CRC
  bytes answer;   // without its CRC; empty: silence
};

// Sends the rows in order to the same device, so a row may read back what an earlier one wrote. A
// mismatch is reported under the row's name and the remaining rows still run.
void expect_exchanges(device_fixture& device, const std::vector<exchange>& exchanges) {
  for (const exchange& e : exchanges) {
    SCOPED_TRACE(e.name);
    // Silence is compared as an empty string, without passing the empty answer through with_crc.
    EXPECT_EQ(device.answer(with_crc(e.request)), e.answer.empty() ? "" : hex(with_crc(e.answer)));
  }
}

// Words of a u32 go high first: 70000 is 0x00011170, so registers 2 and 3 hold 0x0001 and 0x1170,
// and reading register 3 alone gives 0x1170. The two discrete inputs, both 1, pack into the low
// bits of one byte as 0x03.
TEST(register_map_source, reads_answer_with_the_map_at_the_clocks_time) {
  device_fixture device;
  // At 3 s the counter stands at 3 * 10 = 30, or 0x1E.
  expect_exchanges(
      device,
      {
          {"an input register counting 10 a second", {1, 4, 0, 0, 0, 1}, {1, 4, 2, 0x00, 0x1E}},
          {"holding registers and a u32",
           {1, 3, 0, 0, 0, 4},
           {1, 3, 8, 0, 0, 0, 0, 0x00, 0x01, 0x11, 0x70}},
          {"half of a u32", {1, 3, 0, 3, 0, 1}, {1, 3, 2, 0x11, 0x70}},
          {"coils", {1, 1, 0, 0, 0, 4}, {1, 1, 1, 0x00}},
          {"discrete inputs", {1, 2, 0, 0, 0, 2}, {1, 2, 1, 0x03}},
          {"another unit's map", {2, 4, 0, 5, 0, 1}, {2, 4, 2, 0, 7}},
      });
  // The counter steps on whole seconds: at 4.5 s it reads 4 * 10 = 40, or 0x28, and not 45.
  device.now = origin + 4500ms;
  expect_exchanges(device, {{"a second on", {1, 4, 0, 0, 0, 1}, {1, 4, 2, 0x00, 0x28}}});
}

// FC 22 keeps the bits set in its first mask and takes the others from its second. On register 3,
// 0x1170 with masks 0xFF00 and 0x0001 becomes 0x1100 + 0x01 = 0x1101, which the FC 23 row then
// reads back beside the untouched high word 0x0001.
TEST(register_map_source, masks_reads_after_writing_identifies_and_takes_broadcasts) {
  device_fixture device;
  // Rows build on each other. FC 23 leaves 7 in register 1; the two failing FC 23 rows must not
  // store their 9, even where only the read half is at fault, so 7 is read again. The broadcast to
  // unit 0 gets no answer, yet unit 1 then reads 5.
  expect_exchanges(
      device,
      {
          {"FC 8/0", {1, 8, 0, 0, 0x12, 0x34}, {1, 8, 0, 0, 0x12, 0x34}},
          {"FC 22 of a register", {1, 0x16, 0, 0, 0, 0, 0, 100}, {1, 0x16, 0, 0, 0, 0, 0, 100}},
          {"FC 22 of half a u32, the other half kept",
           {1, 0x16, 0, 3, 0xFF, 0x00, 0x00, 0x01},
           {1, 0x16, 0, 3, 0xFF, 0x00, 0x00, 0x01}},
          {"FC 22 above the bound", {1, 0x16, 0, 0, 0, 0, 0x03, 0xE9}, {1, 0x96, 3}},
          {"FC 23: written, then read",
           {1, 0x17, 0, 0, 0, 4, 0, 1, 0, 1, 2, 0, 7},
           {1, 0x17, 8, 0, 100, 0, 7, 0x00, 0x01, 0x11, 0x01}},
          {"FC 23 reading where the map has nothing",
           {1, 0x17, 0, 4, 0, 1, 0, 1, 0, 1, 2, 0, 9},
           {1, 0x97, 2}},
          {"FC 23 writing a read-only register",
           {1, 0x17, 0, 0, 0, 1, 0, 10, 0, 1, 2, 0, 9},
           {1, 0x97, 2}},
          {"nothing written by either", {1, 3, 0, 1, 0, 1}, {1, 3, 2, 0, 7}},
          {"FC 17", {2, 0x11}, {2, 0x11, 2, 0x02, 0xFF}},
          {"FC 43/14",
           {2, 0x2B, 0x0E, 1, 0},
           {2, 0x2B, 0x0E, 1, 0x81, 0, 0, 3, 0, 1, 'V', 1, 1, 'P', 2, 1, '1'}},
          {"FC 17 to a unit without an identity", {1, 0x11}, {1, 0x91, 1}},
          {"a broadcast write: silence", {0, 6, 0, 1, 0, 5}, {}},
          {"carried out", {1, 3, 0, 1, 0, 1}, {1, 3, 2, 0, 5}},
          {"a broadcast read: silence", {0, 3, 0, 1, 0, 1}, {}},
      });
}

// Two requests arrive in one delivery and must be told apart. Unit 3 is not in the map, so its
// frame is reported as a request and then as an error, with no answer after it.
TEST(register_map_source, tells_every_frame_as_rtusims_device_does) {
  device_fixture device;
  const bytes read = with_crc({1, 3, 0, 10, 0, 1});
  const bytes other_unit = with_crc({3, 3, 0, 0, 0, 1});
  bytes both = read;
  both.insert(both.end(), other_unit.begin(), other_unit.end());
  // Goes to the session directly, because answer() would clear the output before its frame events
  // could be compared.
  device.session.received(both, device.now, device.out);
  using e = session::frame_event;
  EXPECT_EQ(test::frames(device.out), (std::vector<std::pair<session::frame_event, bytes>>{
                                          {e::request, read},
                                          {e::answer, with_crc({1, 3, 2, 0, 42})},
                                          {e::request, other_unit},
                                          {e::error_command, other_unit}}));
}

// An exception answer is the function code with its top bit set, then the code: 3 becomes 0x83.
// The quantity is judged before the address: 126 input registers from 0 also run out of the map,
// yet the answer is 03 and not 02. A missing table is 01, whatever the address.
TEST(register_map_source, answers_exceptions_where_a_device_gives_them) {
  device_fixture device;
  expect_exchanges(
      device,
      {
          {"01: a table the unit lacks", {2, 3, 0, 0, 0, 1}, {2, 0x83, 1}},
          {"01: a function nobody serves", {1, 8, 0, 1, 0, 0}, {1, 0x88, 1}},
          {"01: a function of another length", {1, 17}, {1, 0x91, 1}},
          {"01: a write to a unit without holding registers", {2, 6, 0, 5, 0, 1}, {2, 0x86, 1}},
          {"02: an address outside the map", {1, 3, 0, 4, 0, 1}, {1, 0x83, 2}},
          {"02: a range that runs out of the map", {1, 3, 0, 1, 0, 4}, {1, 0x83, 2}},
          {"02: a range past 65535", {1, 4, 0xFF, 0xFF, 0, 2}, {1, 0x84, 2}},
          {"02: a write to a register that is read only", {1, 6, 0, 10, 0, 1}, {1, 0x86, 2}},
          {"03: a quantity of 0", {1, 3, 0, 0, 0, 0}, {1, 0x83, 3}},
          {"03: 126 registers", {1, 4, 0, 0, 0, 126}, {1, 0x84, 3}},
          {"03: 2001 coils", {1, 1, 0, 0, 0x07, 0xD1}, {1, 0x81, 3}},
          {"03: a coil value other than FF00 or 0", {1, 5, 0, 0, 0x12, 0x34}, {1, 0x85, 3}},
          {"03: a byte count that does not fit", {1, 16, 0, 0, 0, 1, 4, 0, 1, 0, 2}, {1, 0x90, 3}},
          {"03: 124 registers written", {1, 16, 0, 0, 0, 124, 0}, {1, 0x90, 3}},
          {"03: a value above the entry's bound", {1, 6, 0, 0, 0x03, 0xE9}, {1, 0x86, 3}},
      });
  // Flipping every bit of the last byte is sure to spoil the CRC while the rest of the frame stays
  // valid.
  bytes bad_crc = with_crc({1, 3, 0, 0, 0, 1});
  bad_crc.back() ^= 0xFF;
  EXPECT_EQ(device.answer(bad_crc), "") << "a bad CRC: silence";
  EXPECT_EQ(device.answer(with_crc({3, 3, 0, 0, 0, 1})), "") << "another unit: silence";
  // Silence on the line still leaves a trace: both unanswered frames must show as errors, while an
  // exception counts as a normal answer, printed under its command and followed by a blank line.
  const std::string trace = device.console.text();
  EXPECT_NE(trace.find("error cmd:" + hex(bad_crc) + "\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("error cmd:" + hex(with_crc({3, 3, 0, 0, 0, 1})) + "\n"), std::string::npos)
      << trace;
  EXPECT_NE(trace.find("cmd:" + hex(with_crc({2, 3, 0, 0, 0, 1})) +
                       "\nresp:" + hex(with_crc({2, 0x83, 1})) + "\n\n"),
            std::string::npos)
      << trace;
}

TEST(register_map_source, writes_change_what_reads_return) {
  device_fixture device;
  // A multiple write is answered with its first six bytes: unit, function, address and quantity.
  // The request is taken by value, so cutting it leaves the caller's copy whole.
  const auto echo = [](bytes request) {
    request.resize(6);
    return request;
  };
  // Coils pack from the lowest bit up: 0x0B is binary 1011, so coils 0, 1 and 3 are on. Turning
  // coil 0 off later leaves 0x0A.
  const bytes write_coils{1, 15, 0, 0, 0, 4, 1, 0x0B};
  const bytes write_u32{1, 16, 0, 2, 0, 2, 4, 0x00, 0x02, 0x00, 0x03};
  // A write is checked as a whole and against the full value of an entry. With 1 and 1001 for
  // registers 0 and 1, the good 1 is dropped too. Writing 0x7FC0 over the high word of 1.5
  // (0x3FC00000) would make 0x7FC00000, a NaN, so that half is refused as well. The bound itself
  // is allowed: 1000 is taken.
  expect_exchanges(
      device,
      {
          {"FC 5: one coil on", {1, 5, 0, 2, 0xFF, 0x00}, {1, 5, 0, 2, 0xFF, 0x00}},
          {"read back", {1, 1, 0, 0, 0, 4}, {1, 1, 1, 0x04}},
          {"FC 15: four coils", write_coils, echo(write_coils)},
          {"read back", {1, 1, 0, 0, 0, 4}, {1, 1, 1, 0x0B}},
          {"FC 5: a coil off", {1, 5, 0, 0, 0, 0}, {1, 5, 0, 0, 0, 0}},
          {"read back", {1, 1, 0, 0, 0, 4}, {1, 1, 1, 0x0A}},
          {"FC 6: a register, at its bound", {1, 6, 0, 1, 0x03, 0xE8}, {1, 6, 0, 1, 0x03, 0xE8}},
          {"FC 16: a u32", write_u32, echo(write_u32)},
          {"read back", {1, 3, 0, 0, 0, 4}, {1, 3, 8, 0, 0, 0x03, 0xE8, 0, 2, 0, 3}},
          {"FC 16: half of the u32 and the register before",
           {1, 16, 0, 1, 0, 2, 4, 0, 7, 0, 9},
           {1, 16, 0, 1, 0, 2}},
          {"the other half stays", {1, 3, 0, 1, 0, 3}, {1, 3, 6, 0, 7, 0, 9, 0, 3}},
          {"a write out of bounds changes nothing",
           {1, 16, 0, 0, 0, 2, 4, 0, 1, 0x03, 0xE9},
           {1, 0x90, 3}},
          {"read back", {1, 3, 0, 0, 0, 2}, {1, 3, 4, 0, 0, 0, 7}},
          {"FC 16: a NaN is within no bounds",
           {1, 16, 0, 20, 0, 2, 4, 0x7F, 0xC0, 0, 0},
           {1, 0x90, 3}},
          {"FC 6: nor is half of one", {1, 6, 0, 20, 0x7F, 0xC0}, {1, 0x86, 3}},
          {"read back", {1, 3, 0, 20, 0, 2}, {1, 3, 4, 0x3F, 0xC0, 0, 0}},
      });
}

// Both states point at the same profile, and a write shows only in the state it was made on:
// register 1 reads 9 in the first and still 0 in the second.
TEST(answer_request, devices_of_one_profile_share_its_map_and_keep_their_own_writes) {
  const fleet_profile profile = loaded_map();
  device_state first = make_device_state(profile.base, 1, 1);
  device_state second = make_device_state(profile.base, 2, 1);
  EXPECT_EQ(first.profile, second.profile);
  EXPECT_TRUE(first.states.empty()) << "no model of the map moves with its reads";
  const bytes write = with_crc({1, 6, 0, 1, 0, 9});
  const bytes read = with_crc({1, 3, 0, 0, 0, 2});
  EXPECT_EQ(hex(answer_request(first, write, 3)), hex(write));
  // The first write sizes the store for the map's whole written_count, not just for the one
  // register written.
  EXPECT_EQ(first.written_words.size(), profile.base.written_count);
  EXPECT_TRUE(second.written_words.empty()) << "a device that was only read keeps no writes";
  EXPECT_EQ(hex(answer_request(first, read, 3)), hex(with_crc({1, 3, 4, 0, 0, 0, 9})));
  EXPECT_EQ(hex(answer_request(second, read, 3)), hex(with_crc({1, 3, 4, 0, 0, 0, 0})));
}

// The write is 13 bytes with its CRC. The first piece ends halfway through the quantity, the
// second after one byte of data, and the third brings the last 5 bytes with a whole read behind
// them. The read must see the 5 and 6 just written.
TEST(register_map_source, gathers_a_write_split_or_merged_as_a_read) {
  device_fixture device;
  const bytes write = with_crc({1, 16, 0, 0, 0, 2, 4, 0, 5, 0, 6});
  const bytes read = with_crc({1, 3, 0, 0, 0, 2});
  EXPECT_EQ(device.answer(bytes(write.begin(), write.begin() + 5)), "");
  EXPECT_EQ(device.answer(bytes(write.begin() + 5, write.begin() + 8)), "")
      << "nothing before the request is whole";
  bytes rest(write.begin() + 8, write.end());
  rest.insert(rest.end(), read.begin(), read.end());
  device.session.received(rest, device.now, device.out);
  using k = session::send_kind;
  EXPECT_EQ(test::sends(device.out), (std::vector<std::pair<session::send_kind, bytes>>{
                                         {k::answer, with_crc({1, 16, 0, 0, 0, 2})},
                                         {k::answer, with_crc({1, 3, 4, 0, 5, 0, 6})}}));
  // Keeps the answers above out of the traces printed below.
  device.out.clear();

  device.session.received(bytes(write.begin(), write.begin() + 9), device.now, device.out);
  // The wait is only a later time passed in; device.now itself stays where it was.
  device.session.time_passed(device.now + 30s, device.out);
  EXPECT_TRUE(device.session.ended()) << "an incomplete request ends the link, as rtusim";
  test::print_traces(device.out, device.console);
  EXPECT_NE(device.console.text().find(
                "incomplete request:" + hex(bytes(write.begin(), write.begin() + 9)) + "\n"),
            std::string::npos);
}

}  // namespace
}  // namespace rtusim::profile
