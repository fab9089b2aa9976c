/*
 * Drives a device session with no socket and no running clock: each test hands it received bytes
 * and chosen instants, then reads the steps it appended to a session_output. The steps are
 * compared as letters for their order, as console text for the traces, and as bytes for the sends.
 * Expected random answers come from a second generator with the same seed, so they match only if
 * both see the same answered requests in the same order. Steps pile up in the output until a test
 * clears it, so later checks often cover earlier calls too.
 */
#include "session/device_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "modbus/crc16.h"
#include "modbus/responder.h"
#include "support/console.h"
#include "support/frames.h"
#include "support/session_steps.h"

namespace rtusim::session {
namespace {

using namespace std::chrono_literals;
using test::bytes;
using test::frames;
using test::hex;
using test::sends;

// Unit 1, function 3, address 0, quantity 2, then the CRC with its low byte first.
const bytes read_two_holding_registers{0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B};
const bytes beat{'*', '#', '#', '*'};
// Shared by the device's answers and expected_answers; with two different seeds the register
// values would not agree.
constexpr unsigned seed = 1797854400;
// A fixed instant, so that deadlines can be checked to the nanosecond without waiting.
const time_point start{std::chrono::hours(5)};

// What the output asks for, a letter a step: t a trace, f a frame event, s a send, e the end.
std::string letters(const session_output& out) {
  std::string shown;
  // The index is the position of the alternative in the step variant, so the letters must stay in
  // the order of its declaration. A fifth alternative would pick the literal's closing NUL.
  for (const step& s : out.steps) shown += "tfse"[s.index()];
  return shown;
}

std::vector<bytes> sent_bytes(const session_output& out) {
  std::vector<bytes> sent;
  for (const auto& [kind, frame] : sends(out)) sent.push_back(frame);
  return sent;
}

// Joins the text of all trace steps, so it does not show where one trace ends and the next begins;
// letters shows that.
std::string traced(const session_output& out) {
  test::kept_console console;
  test::print_traces(out, console);
  return console.text();
}

std::optional<end_cause> end_of(const session_output& out) {
  // Only the last step is looked at, so an end followed by any other step counts as no end. The
  // check for an empty list must come first, as back() needs an element.
  if (out.steps.empty()) return std::nullopt;
  const auto* end = std::get_if<end_step>(&out.steps.back());
  return end == nullptr ? std::nullopt : std::optional(end->cause);
}

// What the device's own generator answers to the requests, in order.
std::vector<bytes> expected_answers(const std::vector<bytes>& requests) {
  // One generator runs through the whole list, so an answer depends on the requests before it.
  // Callers list only the requests that get an answer; a refused one in the list would shift the
  // values after it.
  modbus::random_state random = modbus::seeded_random(seed);
  std::vector<bytes> answers;
  for (const bytes& request : requests) {
    modbus::request_frame frame;
    // The copy does not check its room: a request must fit in a request_frame.
    std::copy(request.begin(), request.end(), frame.begin());
    answers.push_back(modbus::build_response(frame, modbus::fill_random_pairs, random));
  }
  return answers;
}

// A device with rtusim's answers, begun at start.
struct device {
  // Members are initialized in the order they are declared, so settings and answers must stay
  // above session, which is built from them.
  explicit device(session_settings given = {})
      : settings(std::move(given)), answers(seed), session(settings, answers, start) {}
  session_settings settings;
  random_pairs answers;
  device_session session;
  session_output out;
};

// A driver that stops between answers takes one request a call, and what it leaves is taken on
// the next call as if it had come in one receive.
TEST(device_session, takes_one_request_a_call_when_asked_to) {
  device d;
  bytes stream = read_two_holding_registers;
  stream.insert(stream.end(), read_two_holding_registers.begin(), read_two_holding_registers.end());
  // Two whole requests and the first three bytes of a third: 8 + 8 + 3 = 19 bytes.
  stream.insert(stream.end(), read_two_holding_registers.begin(),
                read_two_holding_registers.begin() + 3);
  std::span<const std::uint8_t> input(stream);
  std::vector<std::size_t> taken;
  std::vector<std::size_t> answers;
  while (!input.empty()) {
    // The result is how many bytes the call took, held ones included. The loop relies on it being
    // above zero while input is left.
    const std::size_t count = d.session.received_one(input, start, d.out);
    taken.push_back(count);
    // The output is not cleared between calls, so this is a running total: 1, 2, and still 2 after
    // the three held bytes.
    answers.push_back(sent_bytes(d.out).size());
    input = input.subspan(count);
  }
  EXPECT_EQ(taken, (std::vector<std::size_t>{8, 8, 3}));
  EXPECT_EQ(answers, (std::vector<std::size_t>{1, 2, 2})) << "one answer a call";
  EXPECT_EQ(sent_bytes(d.out),
            expected_answers({read_two_holding_registers, read_two_holding_registers}));
  // The five bytes missing from the held start, given through the call that takes a whole receive:
  // both calls share the same held bytes.
  d.session.received(std::span(read_two_holding_registers).subspan(3), start, d.out);
  EXPECT_EQ(sent_bytes(d.out).size(), 3U) << "the held start completed";
}

TEST(device_session, answers_a_request_and_traces_it_before_the_send) {
  device d;
  d.session.received(read_two_holding_registers, start, d.out);
  const bytes answer = expected_answers({read_two_holding_registers})[0];
  EXPECT_EQ(sends(d.out), (std::vector<std::pair<send_kind, bytes>>{{send_kind::answer, answer}}));
  // The third byte counts the data: two registers of two bytes make 4.
  EXPECT_EQ(bytes(answer.begin(), answer.begin() + 3), (bytes{0x01, 0x03, 0x04}));
  // A CRC run over a frame together with its own CRC gives 0 when the two agree.
  EXPECT_EQ(modbus::crc16_modbus(answer.data(), answer.size()), 0);
  EXPECT_EQ(traced(d.out), "cmd:010300000002c40b\nresp:" + hex(answer) + "\n\n");
  // The request event, one trace with both the cmd and resp lines, the answer event, then the
  // send.
  EXPECT_EQ(letters(d.out), "ftfs") << "the trace before the send";
  EXPECT_FALSE(d.session.ended());
}

TEST(device_session, answers_split_and_back_to_back_requests_in_order) {
  const bytes write{0x01, 0x06, 0x00, 0x01, 0x00, 0x03, 0x98, 0x0B};
  // A read of coils with quantity 0, which is refused although its function is known.
  const bytes no_quantity{0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x3C, 0x0A};
  // Another unit, and 00 00 in place of the CRC, which would be 4C 4C: this device still answers
  // it.
  const bytes coils{0x05, 0x01, 0x00, 0x13, 0x00, 0x0A, 0x00, 0x00};
  bytes stream = read_two_holding_registers;
  for (const bytes* request : {&write, &no_quantity, &coils}) {
    stream.insert(stream.end(), request->begin(), request->end());
  }
  device d;
  // Thirteen bytes are the whole read and the first five of the write; the other three come a
  // second later.
  d.session.received(bytes(stream.begin(), stream.begin() + 13), start, d.out);
  EXPECT_EQ(letters(d.out), "ftfs") << "the second request is not whole yet";
  d.session.received(bytes(stream.begin() + 13, stream.end()), start + 1s, d.out);

  // The write and the read without a quantity are left out, because a refused request draws
  // nothing from the generator.
  const std::vector<bytes> answers = expected_answers({read_two_holding_registers, coils});
  EXPECT_EQ(sent_bytes(d.out), answers);
  EXPECT_EQ(traced(d.out), "cmd:" + hex(read_two_holding_registers) + "\nresp:" + hex(answers[0]) +
                               "\n\nerror cmd:" + hex(write) + "\nerror cmd:" + hex(no_quantity) +
                               "\ncmd:" + hex(coils) + "\nresp:" + hex(answers[1]) + "\n\n");
  EXPECT_EQ(letters(d.out),
            "ftfs"
            "ftf"
            "ftf"
            "ftfs");
}

TEST(device_session, a_stray_request_leaves_the_ones_after_it_in_step) {
  // Taken as eight bytes, this request would swallow the first four of the read that follows it in
  // the same receive.
  const bytes server_id = test::with_crc({0x01, 0x11});     // FC 17: 4 bytes
  const bytes unknown{0x01, 0x64, 0x00, 0x00, 0x00, 0x02};  // no function Modbus knows
  bytes stream = server_id;
  stream.insert(stream.end(), read_two_holding_registers.begin(), read_two_holding_registers.end());
  device d;
  d.session.received(stream, start, d.out);
  // Given in a receive of its own: all six bytes must pass as one frame, with none held back to
  // join the read after it.
  d.session.received(unknown, start, d.out);
  d.session.received(read_two_holding_registers, start, d.out);
  const std::vector<bytes> answers =
      expected_answers({read_two_holding_registers, read_two_holding_registers});
  EXPECT_EQ(sent_bytes(d.out), answers) << "the reads after each are answered";
  EXPECT_EQ(traced(d.out),
            "error cmd:" + hex(server_id) + "\ncmd:" + hex(read_two_holding_registers) +
                "\nresp:" + hex(answers[0]) + "\n\nerror cmd:" + hex(unknown) +
                "\ncmd:" + hex(read_two_holding_registers) + "\nresp:" + hex(answers[1]) + "\n\n");
  using e = frame_event;
  // The server id request and the first read give two frame events each, at 0 to 3, so the unknown
  // request starts at 4.
  EXPECT_EQ(frames(d.out)[4], (std::pair<frame_event, bytes>{e::request, unknown}));
  EXPECT_EQ(frames(d.out)[5], (std::pair<frame_event, bytes>{e::error_command, unknown}));
}

TEST(device_session, tells_every_frame_before_it_goes_out) {
  const bytes write{0x01, 0x06, 0x00, 0x01, 0x00, 0x03, 0x98, 0x0B};
  bytes stream = read_two_holding_registers;
  stream.insert(stream.end(), write.begin(), write.end());
  device d;
  // Eleven bytes cut the stream three bytes into the write, which must be told once and whole, not
  // piece by piece.
  d.session.received(bytes(stream.begin(), stream.begin() + 11), start, d.out);
  d.session.received(bytes(stream.begin() + 11, stream.end()), start, d.out);
  d.session.time_passed(start + default_heartbeat_period, d.out);

  const bytes answer = expected_answers({read_two_holding_registers})[0];
  using e = frame_event;
  EXPECT_EQ(frames(d.out),
            (std::vector<std::pair<frame_event, bytes>>{{e::request, read_two_holding_registers},
                                                        {e::answer, answer},
                                                        {e::request, write},
                                                        {e::error_command, write},
                                                        {e::heartbeat, beat}}));
  EXPECT_EQ(letters(d.out),
            "ftfs"
            "ftf"
            "fst")
      << "each frame told before its send, a heartbeat sent before it is traced";
  EXPECT_EQ(sends(d.out), (std::vector<std::pair<send_kind, bytes>>{{send_kind::answer, answer},
                                                                    {send_kind::heartbeat, beat}}));
}

TEST(device_session, heartbeat_after_each_period_of_silence_to_the_instant) {
  device d;
  EXPECT_EQ(d.session.next_wake(), start + 30s);
  // One nanosecond early gives nothing and the exact instant gives the beat, so the deadline
  // itself counts as reached.
  d.session.time_passed(start + 30s - 1ns, d.out);
  EXPECT_TRUE(d.out.steps.empty()) << "not before the period";
  d.session.time_passed(start + 30s, d.out);
  EXPECT_EQ(sent_bytes(d.out), std::vector<bytes>{beat});
  EXPECT_EQ(traced(d.out), "heartbeat: *##*\n");
  EXPECT_EQ(d.session.next_wake(), start + 60s) << "the heartbeat starts the next period";
  d.out.clear();

  d.session.received(read_two_holding_registers, start + 40s, d.out);
  EXPECT_EQ(d.session.next_wake(), start + 70s) << "data starts it too";
  d.out.clear();
  // A beat was due at 60 s before the data came at 40 s; that deadline must no longer hold.
  d.session.time_passed(start + 60s, d.out);
  d.session.time_passed(start + 70s - 1ns, d.out);
  EXPECT_TRUE(d.out.steps.empty());
  d.session.time_passed(start + 70s, d.out);
  // The second call at the same instant adds nothing, because the first has already moved the
  // deadline on.
  d.session.time_passed(start + 70s, d.out);
  EXPECT_EQ(sent_bytes(d.out), std::vector<bytes>{beat}) << "one heartbeat a period";
  EXPECT_FALSE(d.session.ended());
}

TEST(device_session, a_request_held_at_the_heartbeat_time_ends_the_link) {
  device d;
  // Three bytes of a request, received at 10 s, put the deadline at 40 s instead of 30 s.
  d.session.received(bytes{0x01, 0x03, 0x00}, start + 10s, d.out);
  EXPECT_TRUE(d.out.steps.empty());
  d.session.time_passed(start + 40s - 1ns, d.out);
  EXPECT_TRUE(d.out.steps.empty()) << "the period counts from the bytes held";
  d.session.time_passed(start + 40s, d.out);
  EXPECT_EQ(traced(d.out), "incomplete request:010300\n");
  EXPECT_EQ(letters(d.out), "te") << "no heartbeat";
  EXPECT_EQ(end_of(d.out), end_cause::incomplete_request);
  EXPECT_TRUE(d.session.ended());
  // The largest time point means there is nothing left to wake for.
  EXPECT_EQ(d.session.next_wake(), time_point::max());
}

TEST(device_session, ends_with_the_receives_own_error_and_does_nothing_after) {
  struct end_case {
    const char* name;
    // A plain function pointer is enough, as the lambdas below capture nothing.
    void (*end)(device_session&, session_output&);
    std::string console;
    end_cause cause;
  };
  const std::vector<end_case> cases = {
      {"closed by the server", [](device_session& s, session_output& out) { s.link_closed(out); },
       "connection closed by server.\nreceive data from server failed, ret = -1, err = 0",
       end_cause::closed},
      {"reset", [](device_session& s, session_output& out) { s.link_failed(104, out); },
       "receive data from server failed, ret = -1, err = 104", end_cause::failed},
  };
  for (const end_case& c : cases) {
    SCOPED_TRACE(c.name);
    device d;
    // Two bytes are held when the link ends. Neither console text mentions them: only the
    // heartbeat deadline reports an incomplete request.
    d.session.received(bytes{0x01, 0x03}, start, d.out);
    c.end(d.session, d.out);
    EXPECT_TRUE(d.session.ended());
    EXPECT_EQ(end_of(d.out), c.cause);
    const std::size_t steps = d.out.steps.size();
    // Every way into the session is tried after the end, with a time late enough for a heartbeat
    // and a request that would otherwise be answered.
    d.session.time_passed(start + 1h, d.out);
    d.session.received(read_two_holding_registers, start + 1h, d.out);
    d.session.link_closed(d.out);
    d.session.link_failed(1, d.out);
    EXPECT_EQ(d.out.steps.size(), steps) << "nothing after the end";
    EXPECT_EQ(traced(d.out), c.console);
    EXPECT_TRUE(sent_bytes(d.out).empty());
  }
}

TEST(device_session, the_largest_answer_is_traced_in_pieces) {
  // A quantity of 0xFFFF asks for 65535 registers.
  const bytes largest{0x01, 0x03, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00};
  device d;
  d.session.received(largest, start, d.out);
  const bytes answer = expected_answers({largest})[0];
  // 65535 registers of two bytes are 131070, and the unit, function, count byte and two CRC bytes
  // add 5.
  ASSERT_EQ(answer.size(), 131075U);
  EXPECT_EQ(sent_bytes(d.out), std::vector<bytes>{answer});
  test::kept_console console;
  test::print_traces(d.out, console);
  EXPECT_EQ(console.text(), "cmd:" + hex(largest) + "\nresp:" + hex(answer) + "\n\n");
  // The answer alone is 262150 hexadecimal digits, so prints of at most 4096 characters need 65 or
  // more, and joined they must still give the exact text.
  const std::vector<std::string> prints = console.prints();
  EXPECT_GT(prints.size(), 1U);
  for (const std::string& text : prints) EXPECT_LE(text.size(), 4096U);
}

// Answers a read of unit 1 with the seconds since start in one register, and nothing else.
struct clock_source final : answer_source {
  void append_answer(std::span<const std::uint8_t> request, time_point now,
                     std::vector<std::uint8_t>& into) override {
    // Recorded before the unit is checked, so the test also sees the requests that get no answer.
    asked.emplace_back(request.begin(), request.end());
    // Leaving the buffer untouched is how a source declines; the session then traces the request
    // as an error command.
    if (request[0] != 1) return;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - start).count();
    // The seconds go into the low byte of the register, so this holds for times up to 255 s after
    // start.
    const bytes frame = test::with_crc({1, 3, 2, 0, static_cast<std::uint8_t>(seconds)});
    into.insert(into.end(), frame.begin(), frame.end());
  }
  std::vector<bytes> asked;
};

TEST(device_session, answers_what_its_source_gives_at_the_time_the_request_is_whole) {
  const session_settings settings;
  clock_source source;
  device_session session(settings, source, start);
  session_output out;
  const bytes other_unit = test::with_crc({2, 3, 0, 0, 0, 1});
  // All but the last byte come at 3 s and the last at 7 s; the answer must hold 7, the time when
  // the request became whole.
  session.received(bytes(read_two_holding_registers.begin(), read_two_holding_registers.end() - 1),
                   start + 3s, out);
  session.received(bytes{read_two_holding_registers.back()}, start + 7s, out);
  session.received(other_unit, start + 8s, out);
  EXPECT_EQ(source.asked, (std::vector<bytes>{read_two_holding_registers, other_unit}));
  EXPECT_EQ(sent_bytes(out), std::vector<bytes>{test::with_crc({1, 3, 2, 0, 7})});
  EXPECT_EQ(traced(out), "cmd:" + hex(read_two_holding_registers) +
                             "\nresp:" + hex(test::with_crc({1, 3, 2, 0, 7})) +
                             "\n\nerror cmd:" + hex(other_unit) + "\n");
}

TEST(device_session, heartbeat_on_a_fixed_period_whatever_the_link_does) {
  session_settings settings;
  settings.heartbeat = {0xFE, 0x01};
  settings.heartbeat_period = 10s;
  settings.fixed_heartbeat = true;
  device d(settings);
  d.session.received(read_two_holding_registers, start + 5s, d.out);
  // With a heartbeat that follows the data, these two held bytes would end the link at its next
  // deadline.
  d.session.received(bytes{0x01, 0x03}, start + 6s, d.out);
  EXPECT_EQ(d.session.next_wake(), start + 10s) << "data does not move it";
  d.out.clear();
  d.session.time_passed(start + 10s, d.out);
  EXPECT_EQ(sends(d.out),
            (std::vector<std::pair<send_kind, bytes>>{{send_kind::heartbeat, {0xFE, 0x01}}}))
      << "a request held does not stop it";
  EXPECT_EQ(traced(d.out), "heartbeat: fe01\n") << "bytes that are not text in hexadecimal";
  d.out.clear();
  // Woken late, the session sends one beat a call and is due again at once until it has caught up.
  d.session.time_passed(start + 35s, d.out);
  EXPECT_EQ(d.session.next_wake(), start + 30s);
  d.session.time_passed(start + 35s, d.out);
  EXPECT_EQ(d.session.next_wake(), start + 40s);
  d.session.time_passed(start + 35s, d.out);
  EXPECT_EQ(sent_bytes(d.out), (std::vector<bytes>{{0xFE, 0x01}, {0xFE, 0x01}}));
  EXPECT_FALSE(d.session.ended());
}

TEST(device_session, restarts_the_link_after_no_data_for_the_restart_time) {
  session_settings settings;
  settings.restart_after = 45s;
  device quiet(settings);
  quiet.session.time_passed(start + 30s, quiet.out);
  EXPECT_EQ(sent_bytes(quiet.out), std::vector<bytes>{beat});
  // The next beat would be due at 60 s, but the restart at 45 s comes earlier, and next_wake gives
  // the earlier of the two.
  EXPECT_EQ(quiet.session.next_wake(), start + 45s) << "a heartbeat is no data";
  quiet.out.clear();
  quiet.session.time_passed(start + 45s - 1ns, quiet.out);
  EXPECT_TRUE(quiet.out.steps.empty());
  quiet.session.time_passed(start + 45s, quiet.out);
  EXPECT_EQ(traced(quiet.out), "no data for 45 s: restarting the link\n");
  EXPECT_EQ(letters(quiet.out), "te");
  EXPECT_EQ(end_of(quiet.out), end_cause::no_data);

  device heard(settings);
  // Data at 20 s moves the heartbeat to 50 s and the restart to 65 s, so 45 s passes without a
  // step.
  heard.session.received(read_two_holding_registers, start + 20s, heard.out);
  heard.out.clear();
  heard.session.time_passed(start + 45s, heard.out);
  EXPECT_TRUE(heard.out.steps.empty()) << "data moves the restart on";
  EXPECT_EQ(heard.session.next_wake(), start + 50s) << "the heartbeat first";
}

TEST(device_session, sends_the_registration_before_each_answer) {
  session_settings settings;
  settings.before_each_answer = {'R', 'E', 'G'};
  device d(settings);
  const bytes write{0x01, 0x06, 0x00, 0x01, 0x00, 0x03, 0x98, 0x0B};
  bytes two = read_two_holding_registers;
  two.insert(two.end(), write.begin(), write.end());
  two.insert(two.end(), read_two_holding_registers.begin(), read_two_holding_registers.end());
  d.session.received(two, start, d.out);
  d.session.time_passed(start + 30s, d.out);
  const std::vector<bytes> answers =
      expected_answers({read_two_holding_registers, read_two_holding_registers});
  const bytes reg{'R', 'E', 'G'};
  EXPECT_EQ(sends(d.out), (std::vector<std::pair<send_kind, bytes>>{{send_kind::registration, reg},
                                                                    {send_kind::answer, answers[0]},
                                                                    {send_kind::registration, reg},
                                                                    {send_kind::answer, answers[1]},
                                                                    {send_kind::heartbeat, beat}}))
      << "none before an error command or a heartbeat";
  // The registration adds only a send: it has no trace and no frame event of its own, and it goes
  // out right before the answer.
  EXPECT_EQ(letters(d.out),
            "ftfss"
            "ftf"
            "ftfss"
            "fst");
}

TEST(device_session, stays_small) {
  // A fleet keeps one session per device: it holds one request, not a receive.
  EXPECT_LE(sizeof(device_session), modbus::max_request_length + 96);
}

}  // namespace
}  // namespace rtusim::session

namespace rtusim::session {
namespace {

// Modbus TCP: the same device behind a gateway that converts, each answer under its request's
// transaction id, without a CRC.
TEST(device_session, modbus_tcp_answers_under_the_transaction_id_and_drops_bad_headers) {
  session_settings tcp;
  tcp.framing = link::framing::tcp;
  // Transaction 0x1234, protocol 0, and length 6, which counts the unit and the five bytes after
  // it.
  const bytes read{0x12, 0x34, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x00, 0x00, 0x02};
  // Only the protocol id is spoiled. The length still tells where the frame ends, so the read
  // behind it can be found.
  bytes wrong_protocol = read;
  wrong_protocol[2] = 0x00;
  wrong_protocol[3] = 0x07;
  const bytes rtu_answer = expected_answers({read_two_holding_registers})[0];
  // Length 7 is the nine bytes of the RTU answer without the two of its CRC.
  bytes answer{0x12, 0x34, 0x00, 0x00, 0x00, 0x07};
  answer.insert(answer.end(), rtu_answer.begin(), rtu_answer.end() - 2);

  device d(tcp);
  bytes stream = wrong_protocol;
  stream.insert(stream.end(), read.begin(), read.end());
  d.session.received(stream, start, d.out);
  EXPECT_EQ(sent_bytes(d.out), std::vector<bytes>{answer});
  // For a wrong protocol only the seven header bytes are traced, though all twelve are passed
  // over.
  EXPECT_EQ(traced(d.out),
            "error cmd:12340007000601\ncmd:" + hex(read) + "\nresp:" + hex(answer) + "\n\n");
  EXPECT_FALSE(d.session.ended());

  // A length in range that does not fit the function code: the frame is passed over unanswered,
  // as an error command, and the next one is answered.
  const bytes longer{0x12, 0x35, 0x00, 0x00, 0x00, 0x08, 0x01,
                     0x03, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00};
  const bytes shorter{0x12, 0x36, 0x00, 0x00, 0x00, 0x04, 0x01, 0x03, 0x00, 0x00};
  for (const bytes& misfit : {longer, shorter}) {
    SCOPED_TRACE(hex(misfit));
    device fit(tcp);
    stream = misfit;
    stream.insert(stream.end(), read.begin(), read.end());
    fit.session.received(stream, start, fit.out);
    EXPECT_EQ(sent_bytes(fit.out), std::vector<bytes>{answer});
    EXPECT_EQ(traced(fit.out),
              "error cmd:" + hex(misfit) + "\ncmd:" + hex(read) + "\nresp:" + hex(answer) + "\n\n");
    EXPECT_FALSE(fit.session.ended());
  }

  // A length out of range: the frames after it cannot be found, and the link ends unanswered.
  device lost(tcp);
  bytes too_long = read;
  // The length becomes 0x0106, which is 262.
  too_long[4] = 0x01;
  stream = too_long;
  stream.insert(stream.end(), read.begin(), read.end());
  lost.session.received(stream, start, lost.out);
  // Even the good read in the same receive stays unanswered.
  EXPECT_TRUE(sent_bytes(lost.out).empty());
  EXPECT_EQ(end_of(lost.out), end_cause::lost_step);
  EXPECT_TRUE(lost.session.ended());
}

TEST(device_session, without_a_heartbeat_the_session_never_wakes_for_one) {
  session_settings quiet;
  quiet.heartbeat.clear();
  device d(quiet);
  // No restart time is set either, so the session has no deadline at all.
  EXPECT_EQ(d.session.next_wake(), time_point::max());
  d.session.time_passed(start + 1h, d.out);
  EXPECT_TRUE(d.out.steps.empty());
}

}  // namespace
}  // namespace rtusim::session
